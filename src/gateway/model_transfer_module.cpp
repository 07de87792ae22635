// Model transfer module: status of the local listener and a one-request probe of a peer's.
#include "gateway/model_transfer_module.hpp"

#include <array>
#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async_time.hpp"
#include "base/name_lookup.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "gateway/listener.hpp"
#include "gateway/model_transfer_listener.hpp"
#include "gateway/peer_files.hpp"
#include "identity/controller_address.hpp"
#include "link/registration.hpp"

namespace quorvel::gateway {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// Answers two commands: one reports the local listener's state, the other connects to a peer,
// sends one GET and classifies what comes back. For a probe, `handle` decodes the payload,
// `probe_model_transfer` checks the host and sets the deadline, `run_probe` does the network work,
// and `reply` turns the outcome into JSON. An unreachable peer or a bad host is still a successful
// command whose reply carries a code; command errors are kept for undecodable payloads and unknown
// commands.
constexpr std::array<std::string_view, 2> kCommands = {"cmd:model_transfer_status", "cmd:probe_model_transfer"};
constexpr std::size_t kMaxProbeHeader = 4096;

// The record description is built on the first call and reused; a payload lacking one of the three
// fields gives an error that `handle` passes on as a bad payload.
json::Result<ProbeRequest> decode_probe(const Json& value) {
  static const auto record = json::Record<ProbeRequest>("ProbeRequest")
                                 .required("host", &ProbeRequest::host)
                                 .required("port", &ProbeRequest::port)
                                 .required("timeoutMs", &ProbeRequest::timeoutMs);
  return record.decode(value);
}

struct ProbeOutcome {
  std::string code;
  std::string detail;
  std::optional<std::uint16_t> http_status;
};

// The range covers tab, line feed, vertical tab, form feed and carriage return. Unlike `isspace`,
// it does not depend on the locale and accepts bytes above 127 without trouble.
bool is_space_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "HTTP/1.1 204 No Content" gives 204. The first word is skipped without being checked, and a head
// without a line feed is read as one line.
std::optional<std::uint16_t> status_of(std::string_view head) {
  const auto lf = head.find('\n');
  std::string_view line = head.substr(0, lf);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The second white-space separated word.
  std::size_t at = 0;
  auto next_word = [&]() -> std::string_view {
    while (at < line.size() && is_space_byte(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_space_byte(line[at])) ++at;
    return line.substr(start, at - start);
  };
  next_word();
  const std::string_view word = next_word();
  // At most five digits get through, so `stoul` sees 99999 at the largest and cannot throw. The
  // next check then drops 65536 to 99999, which would not fit the 16-bit result.
  if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos || word.size() > 5) return std::nullopt;
  const unsigned long value = std::stoul(std::string(word));
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Failures of the peer or the network come back as a `ProbeOutcome`, while cancellation leaves as
// an exception, so that the deadline in `probe_model_transfer` decides what is reported.
asio::awaitable<ProbeOutcome> run_probe(std::string host, std::uint16_t port, std::string address,
                                        std::chrono::milliseconds budget) {
  const auto executor = co_await asio::this_coro::executor;
  error_code ec;
  const auto looked_up = co_await base::lookup_name(host, std::to_string(port), budget);
  if (!looked_up && looked_up.error() == asio::error::host_not_found) {
    co_return ProbeOutcome{"dns_error", fmt::format("{} resolved to no address", address), {}};
  }
  if (!looked_up) {
    co_return ProbeOutcome{"dns_error", fmt::format("cannot resolve {}: {}", address, looked_up.error().message()), {}};
  }
  const std::vector<tcp::endpoint>& results = *looked_up;
  tcp::socket socket(executor);
  error_code last;
  bool connected = false;
  for (const auto& entry : results) {
    error_code ignored;
    // A socket that failed to connect is closed before the next address. `async_connect` then
    // opens it again for that endpoint's protocol, so IPv4 and IPv6 results can be mixed; on the
    // first pass there is nothing to close.
    socket.close(ignored);
    co_await socket.async_connect(entry, asio::redirect_error(asio::use_awaitable, last));
    if (!last) {
      connected = true;
      break;
    }
  }
  // `last` holds the error of the final address tried. If the first address times out and the
  // second refuses, the code is "connection_refused".
  if (!connected) {
    if (last == asio::error::operation_aborted) throw boost::system::system_error(last);
    std::string code = "network_error";
    if (last == asio::error::timed_out) code = "timeout";
    if (last == asio::error::connection_refused) code = "connection_refused";
    co_return ProbeOutcome{code, fmt::format("cannot connect to {}: {}", address, last.message()), {}};
  }
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", kModelTransferProbePath, address);
  // The buffer only refers to `request`, which therefore has to be a named local that outlives the
  // write.
  co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return ProbeOutcome{"network_error", fmt::format("cannot write to {}: {}", address, ec.message()), {}};
  std::string head;
  std::array<char, 1024> chunk{};
  for (;;) {
    // The whole head is searched after each read, so a blank line split between two reads is still
    // found.
    if (head.find("\r\n\r\n") != std::string::npos) break;
    // The size is checked before a read, not after it: with 4095 bytes held, one more read may
    // bring the head to 5119, and it is still accepted if the blank line is now in it.
    if (head.size() >= kMaxProbeHeader) {
      co_return ProbeOutcome{"unexpected_http",
                             fmt::format("HTTP response header from {} exceeds {} bytes", address, kMaxProbeHeader), {}};
    }
    const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // A peer that closes early is judged by what it sent: "HTTP/1.1 204" without a blank line
    // still counts as 204, while an empty head ends as an invalid HTTP response.
    if (ec == asio::error::eof) break;
    // Cancelled by the deadline: the caller reports the time-out, not a network error.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return ProbeOutcome{"network_error", fmt::format("cannot read from {}: {}", address, ec.message()), {}};
    head.append(chunk.data(), n);
  }
  const auto status = status_of(head);
  // Only 204 counts as available. A web server answering 200 on that port is reachable but yields
  // "unexpected_http", with 200 passed on in `httpStatus`.
  if (status && *status == 204) {
    co_return ProbeOutcome{"available", fmt::format("{} returned the model-transfer probe response", address), 204};
  }
  if (status) {
    co_return ProbeOutcome{"unexpected_http", fmt::format("{} returned {} instead of HTTP 204", address, *status), status};
  }
  co_return ProbeOutcome{"unexpected_http",
                         fmt::format("{} returned {} instead of HTTP 204", address, "an invalid HTTP response"), {}};
}

// The latency runs from the start of `probe_model_transfer`, so it takes in the name lookup and
// the connect as well as the HTTP exchange.
Json reply(const ProbeOutcome& outcome, std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  Json out = Json::object();
  out["code"] = outcome.code;
  out["detail"] = outcome.detail;
  out["latencyMs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  out["httpStatus"] = outcome.http_status ? Json(*outcome.http_status) : Json(nullptr);
  return out;
}

class ModelTransferModule final : public core::WorkerModule {
 public:
  std::string_view name() const override { return "model_transfer"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  asio::awaitable<core::CommandResult> handle(std::string_view type, Json payload, const core::ModuleContext&) override {
    // Commands are matched by their position in `kCommands`, so reordering that array would swap
    // the two actions.
    if (type == kCommands[0]) co_return model_transfer_status_reply();
    if (type == kCommands[1]) {
      auto request = decode_probe(payload);
      if (!request) co_return std::unexpected(core::CommandError::bad_payload(std::move(request.error())));
      auto probing = probe_model_transfer(std::move(*request));
      co_return co_await std::move(probing);
    }
    co_return std::unexpected(core::CommandError::bad_payload(fmt::format("unsupported command: {}", type)));
  }

  core::ModuleStatus status(const core::ModuleContext&) override {
    return {"plain-LAN listener status and peer reachability diagnostics", "model_transfer", true};
  }
};

}  // namespace

// State, ports and detail come from the published record, but the two connection counts are read
// live, because the record's own counts date from the last state change.
Json model_transfer_status_reply() {
  const ModelTransferListenerState record = model_transfer_state();
  const ListenerConfig& config = model_transfer_listener_config();
  Json out = Json::object();
  out["state"] = record.state;
  out["configuredPort"] = record.configured_port;
  out["boundPort"] = record.bound_port ? Json(*record.bound_port) : Json(nullptr);
  out["detail"] = record.detail ? Json(*record.detail) : Json(nullptr);
  out["activeConnections"] = config.counters->active_connections.load();
  out["rejectedConnections"] = config.counters->rejected_connections.load();
  out["maxConnections"] = static_cast<std::uint64_t>(record.max_connections);
  return out;
}

asio::awaitable<Json> probe_model_transfer(ProbeRequest request) {
  const auto started = std::chrono::steady_clock::now();
  // `host` is a view into `request`, which stays valid across the awaits because the coroutine
  // owns the request by value.
  const std::string_view host = identity::unbracketed_host(base::trim_unicode_whitespace(request.host));
  // The host ends up in the Host header, so white space, line breaks included, must not get
  // through. The slash, question mark and hash tests turn away pasted URLs, and the last trim
  // catches Unicode white space at the edges that only shows once brackets are gone.
  const bool bad = host.empty() || host.size() > 253 ||
                   std::any_of(host.begin(), host.end(), [](char c) { return is_space_byte(c); }) ||
                   host.find_first_of("/?#") != std::string_view::npos || host.find("://") != std::string_view::npos ||
                   base::trim_unicode_whitespace(host).size() != host.size();
  if (bad) co_return reply({"invalid_address", "host must be a bare IP address or DNS name", {}}, started);
  // A request for 50 ms is given 100, and one for 60000 ms is cut to 10000.
  const std::uint64_t budget_ms = std::clamp<std::uint64_t>(request.timeoutMs, 100, 10000);
  // A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
  // with port 8080 becomes "[::1]:8080".
  const std::string address = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, request.port)
                                                                        : fmt::format("{}:{}", host, request.port);
  // Named first: g++ 12 may destroy a by-value temporary inside a co_await expression twice.
  auto probing = run_probe(std::string(host), request.port, address, std::chrono::milliseconds(budget_ms));
  // The name lookup gets the same budget on its own, but this deadline spans lookup, connect,
  // write and read together. Running out of it gives an empty outcome, reported as "timeout".
  auto outcome = co_await base::with_deadline(std::chrono::milliseconds(budget_ms), std::move(probing));
  if (!outcome) {
    co_return reply({"timeout", fmt::format("{} did not answer within {} ms", address, budget_ms), {}}, started);
  }
  co_return reply(*outcome, started);
}

std::shared_ptr<core::WorkerModule> make_model_transfer_module() { return std::make_shared<ModelTransferModule>(); }

}  // namespace quorvel::gateway
