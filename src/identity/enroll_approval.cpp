// Enrollment by approval: the discovery request, the pending request and its claim loop.
#include "identity/enroll_approval.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "identity/enroll_token.hpp"
#include "identity/keys.hpp"
#include "identity/machine_id.hpp"
#include "identity/pem.hpp"
#include "identity/tls_config.hpp"

namespace quorvel::identity {
namespace {

constexpr std::string_view kEnrollApprovalLog = "gpu_quorvel_worker::enroll";

// The 202 answer to the first request; claim_secret is what each later claim sends back.
struct PendingEnrollResponse {
  std::string request_id;
  std::string claim_secret;
  std::string status;
  std::string expires_at;
  std::string spki_pin;
};

// The body of a 202 answer to a claim; the reason is used only when the request was rejected or
// has expired.
struct ClaimStatusResponse {
  std::string status;
  std::optional<std::string> reason;
};

const json::Record<PendingEnrollResponse>& pending_record() {
  static const auto record = json::Record<PendingEnrollResponse>("PendingEnrollResponse")
                                 .required("request_id", &PendingEnrollResponse::request_id)
                                 .required("claim_secret", &PendingEnrollResponse::claim_secret)
                                 .required("status", &PendingEnrollResponse::status)
                                 .required("expires_at", &PendingEnrollResponse::expires_at)
                                 .required("spki_pin", &PendingEnrollResponse::spki_pin)
                                 .ignore_unknown();
  return record;
}

const json::Record<ClaimStatusResponse>& claim_record() {
  static const auto record = json::Record<ClaimStatusResponse>("ClaimStatusResponse")
                                 .required("status", &ClaimStatusResponse::status)
                                 .optional("reason", &ClaimStatusResponse::reason)
                                 .ignore_unknown();
  return record;
}

// The value of every "claim_secret" string in the text replaced by a marker, whether or not
// the text is valid JSON (a cut-off body still carries the secret's first bytes).
std::string redact_claim_secret(std::string text) {
  static constexpr std::string_view kKey = "\"claim_secret\"";
  static constexpr std::string_view kMarker = "[redacted]";
  std::size_t at = 0;
  // Each round goes on behind the key or the marker just written, so the search always advances
  // and handles repeated keys.
  while ((at = text.find(kKey, at)) != std::string::npos) {
    std::size_t i = at + kKey.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i < text.size() && text[i] == ':') {
      ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
      // Only a string value is replaced; with any other value, or with no colon after the key, the
      // text stays as it is.
      if (i < text.size() && text[i] == '"') {
        const std::size_t start = i + 1;
        std::size_t end = start;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        // An escape counts as two characters, so a backslash cut off at the very end steps past
        // the text: in 20 characters with a backslash at index 19, end becomes 21 and is brought
        // back to 20.
        end = std::min(end, text.size());
        text.replace(start, end - start, kMarker);
        i = start + kMarker.size();
      }
    }
    at = i;
  }
  return text;
}

// The positional form carries the secret as its second element.
std::string redacted_pending_body(std::string_view body) {
  std::string text = redact_claim_secret(std::string(body));
  // An array has no key for the text search to find, so the second element is replaced by
  // position: ["r1","s1","pending"] becomes ["r1","[redacted]","pending"].
  if (auto parsed = json::parse(text); parsed && parsed->is_array() && parsed->size() >= 2 && (*parsed)[1].is_string()) {
    (*parsed)[1] = "[redacted]";
    return parsed->dump();
  }
  return text;
}

// The characters a URI may carry unescaped. Plain range checks keep the answer independent of the
// locale.
bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Suspends only the calling coroutine; the timer lives in this coroutine's frame until the wait is
// over.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Doubles up to the limit: from 2 s with a maximum of 10 s the delays run 2, 4, 8, 10, 10. A delay
// of zero stays zero.
std::chrono::milliseconds next_claim_delay(std::chrono::milliseconds delay, std::chrono::milliseconds max) {
  return std::min(delay * 2, max);
}

std::string display_name_for(std::string_view hostname) {
  // A variable that is set but empty counts as unset, so the hostname is used.
  if (const char* name = std::getenv("NODE_DISPLAY_NAME"); name != nullptr && *name != '\0') return name;
  return std::string(hostname);
}

std::string gpu_summary_text(std::size_t gpu_count) { return fmt::format("{} GPU(s)", gpu_count); }

// Escaping keeps the id within one path segment: "a/b" gives /enroll/requests/a%2Fb/claim.
std::string claim_path(std::string_view request_id) {
  std::string path = "/enroll/requests/";
  for (const char c : request_id) {
    if (is_unreserved(c)) {
      path.push_back(c);
    } else {
      // The cast matters where char is signed: byte 0xE9 would otherwise be formatted as a
      // negative number instead of %E9.
      path += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  path += "/claim";
  return path;
}

// Both the pin the response states and the pin computed from its CA must equal the discovered one;
// the caller stores nothing before this succeeds.
std::expected<EnrollResponse, WorkerError> check_discovery_enroll_response(std::string_view body,
                                                                           std::string_view pin) {
  auto decoded = decode_enroll_response(body);
  if (!decoded) {
    return std::unexpected(
        WorkerError::identity_store(fmt::format("enroll response: {} — body={}", decoded.error(), body)));
  }
  if (decoded->spki_pin != pin) {
    return std::unexpected(WorkerError::pin_verification("controller returned a different CA than the discovery pin"));
  }
  // The stated pin is just a field in the response, so the CA itself is hashed as well. A PEM that
  // yields no pin fails in the same way as a wrong one.
  const auto ca_pin = spki_pin_from_pem(decoded->ca);
  if (!ca_pin || *ca_pin != pin) {
    return std::unexpected(WorkerError::pin_verification("returned CA PEM does not hash to the discovery pin"));
  }
  return std::move(*decoded);
}

// Parameters are taken by value because the coroutine uses them across suspensions. It succeeds
// only once the identity is persisted, and it sets no time limit of its own on the approval.
boost::asio::awaitable<std::expected<void, WorkerError>> enroll_via_discovery(DiscoveredController controller,
                                                                              std::string cluster,
                                                                              std::string hostname,
                                                                              std::string display_name,
                                                                              std::string gpu_summary,
                                                                              ClaimPacing pacing) {
  // Comes first, so a disabled controller costs no key generation and no request.
  if (controller.enrollment_mode == EnrollmentMode::disabled) {
    co_return std::unexpected(WorkerError::enroll_http(403, "controller discovery enrollment is disabled"));
  }
  auto machine_id = load_or_create_machine_id();
  if (!machine_id) co_return std::unexpected(std::move(machine_id.error()));
  // The first element is the private key, which stays in this coroutine until finish() persists
  // it; the second is the signing request sent to the controller.
  auto key_and_csr = generate_key_and_csr();
  if (!key_and_csr) co_return std::unexpected(std::move(key_and_csr.error()));
  // Built once from the discovered pin and used for the request and all claims, so the expected
  // pin cannot change between them.
  auto config = build_mtls_client_config(controller.spki_pin, std::nullopt);
  if (!config) co_return std::unexpected(std::move(config.error()));

  json::Json request = json::Json::object();
  request["csr"] = key_and_csr->second;
  request["cluster"] = cluster;
  request["installation_id"] = *machine_id;
  json::Json metadata = json::Json::object();
  metadata["hostname"] = hostname;
  metadata["display_name"] = display_name;
  metadata["gpu_summary"] = gpu_summary;
  request["metadata"] = std::move(metadata);
  std::string body = request.dump();
  std::string host = controller.host;
  std::string path = "/enroll/discovery";
  auto reply = co_await post_enrollment_json(*config, std::move(host), controller.mtls_port, std::move(path),
                                             std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  // Shared by the immediate answer and the approved claim, so both pass the same pin checks before
  // anything is persisted.
  auto finish = [&](std::string_view identity_body) -> std::expected<void, WorkerError> {
    auto identity = check_discovery_enroll_response(identity_body, controller.spki_pin);
    if (!identity) return std::unexpected(std::move(identity.error()));
    return persist_identity(controller.host, controller.mtls_port, key_and_csr->first, *identity);
  };

  // 200 and 201 carry the identity right away, 202 means approval is pending, and everything else
  // is a failure.
  if (reply->status == 200 || reply->status == 201) co_return finish(reply->body);
  if (reply->status != 202) {
    if (auto parsed = json::parse(reply->body); parsed) {
      const auto pointer = json::Json::json_pointer("/error/code");
      // The contains() test must come first, since at() throws when the pointer leads nowhere.
      // Other codes and bodies that are not JSON fall through to the plain HTTP error.
      if (parsed->contains(pointer) && parsed->at(pointer) == "discovery_ip_blocked") {
        co_return std::unexpected(WorkerError::tokenless_refused("this source IP was rejected by the controller"));
      }
    }
    co_return std::unexpected(WorkerError::enroll_http(reply->status, std::move(reply->body)));
  }

  auto pending = pending_record().decode_text(reply->body);
  if (!pending) {
    co_return std::unexpected(WorkerError::identity_store(
        fmt::format("pending enrollment response: {} — body={}", pending.error(), redacted_pending_body(reply->body))));
  }
  // Checked before the first claim, so the secret is not sent back once the controller has stated
  // a different pin.
  if (pending->status != "pending" || pending->spki_pin != controller.spki_pin) {
    co_return std::unexpected(WorkerError::pin_verification("pending enrollment response changed the discovery CA pin"));
  }
  log::info(kEnrollApprovalLog, "LAN enrollment is awaiting administrator approval",
            {{"request_id", pending->request_id}, {"expires_at", pending->expires_at}});

  json::Json claim = json::Json::object();
  claim["claim_secret"] = pending->claim_secret;
  const std::string claim_body = claim.dump();
  const std::string claim_target = claim_path(pending->request_id);
  std::chrono::milliseconds delay = pacing.initial;
  while (true) {
    // The callback may be empty. It runs before the sleep, and the sleep before the first claim,
    // so even that one waits for the initial delay.
    if (pacing.on_wait) pacing.on_wait(delay);
    co_await sleep_for(delay);
    // Fresh copies each round, because the call below moves its arguments and the originals are
    // needed for the next claim.
    std::string claim_host = controller.host;
    std::string claim_request = claim_body;
    std::string claim_at = claim_target;
    auto answer = co_await post_enrollment_json(*config, std::move(claim_host), controller.mtls_port,
                                                std::move(claim_at), std::move(claim_request));
    // A failed exchange ends the enrollment; only a pending or approved status leads to another
    // claim.
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->status == 200) co_return finish(answer->body);
    if (answer->status != 202) {
      co_return std::unexpected(
          WorkerError::enroll_http(answer->status, redact_claim_secret(std::move(answer->body))));
    }
    auto status = claim_record().decode_text(answer->body);
    if (!status) {
      co_return std::unexpected(WorkerError::identity_store(fmt::format(
          "claim response: {} — body={}", status.error(), redact_claim_secret(std::move(answer->body)))));
    }
    // "approved" in a 202 answer still brings no identity, so polling goes on until a 200 delivers
    // it.
    if (status->status == "pending" || status->status == "approved") {
      delay = next_claim_delay(delay, pacing.max);
      continue;
    }
    if (status->status == "rejected") {
      co_return std::unexpected(WorkerError::tokenless_refused(status->reason.value_or("rejected")));
    }
    if (status->status == "expired") {
      // Reported as a 403 although the answer itself was a 202, which keeps expiry apart from an
      // administrator's rejection.
      co_return std::unexpected(WorkerError::enroll_http(403, status->reason.value_or("expired")));
    }
    // An unknown status ends the loop; treating it as pending could poll forever.
    co_return std::unexpected(
        WorkerError::identity_store(fmt::format("unknown enrollment claim status: {}", status->status)));
  }
}

}  // namespace quorvel::identity
