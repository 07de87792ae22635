// Local and LAN re-enrollment.
#include "link/reenroll.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/health.hpp"
#include "identity/enroll_approval.hpp"
#include "identity/enroll_token.hpp"
#include "identity/token.hpp"
#include "link/host_facts.hpp"

namespace quorvel::link {

using core::WorkerError;

namespace {

// Enrolls the worker again when its controller's CA pin is no longer valid, either with a token
// from a local file or by discovery directed at the controller's address. Both routes are
// coroutines that work through EnrollmentOps, whose empty slots are filled with the identity
// functions. Each raises the awaiting-enrollment health flag before it tries and lowers it only on
// success, so a failed attempt leaves the node marked as waiting. The caller learns from the
// result whether to reconnect, try later or wait for an explicit token.
constexpr std::string_view kReenrollLog = "gpu_quorvel_worker::connection";
constexpr auto kDirectedWindow = std::chrono::milliseconds(5000);

}  // namespace

// Only empty slots are filled, so a caller can replace one operation and keep the real ones for
// the rest, and completing an already complete set changes nothing.
EnrollmentOps complete_enrollment_ops(EnrollmentOps ops) {
  if (!ops.enroll_with_token) {
    ops.enroll_with_token = [](std::string address, std::string token) {
      return identity::enroll_with_token(std::move(address), std::move(token));
    };
  }
  if (!ops.discover_controllers) {
    ops.discover_controllers = [](std::chrono::milliseconds window, std::string cluster, std::vector<std::string> targets,
                                  std::uint16_t port) {
      return identity::discover_controllers(window, std::move(cluster), std::move(targets), port);
    };
  }
  if (!ops.search_lan_controllers) {
    ops.search_lan_controllers = [](std::chrono::milliseconds window, std::string cluster, std::uint16_t port) {
      return identity::search_lan_controllers(window, std::move(cluster), port);
    };
  }
  if (!ops.find_lan_controller) {
    ops.find_lan_controller = [](std::chrono::milliseconds window, std::string cluster, std::uint16_t port) {
      return identity::find_lan_controller(window, std::move(cluster), port);
    };
  }
  if (!ops.enroll_via_discovery) {
    ops.enroll_via_discovery = [](identity::DiscoveredController controller, std::string cluster, std::string hostname,
                                  std::string display_name, std::string gpu_summary) {
      return identity::enroll_via_discovery(std::move(controller), std::move(cluster), std::move(hostname),
                                            std::move(display_name), std::move(gpu_summary));
    };
  }
  return ops;
}

// Parameters are taken by value because the coroutine suspends: its frame must own them rather
// than refer to a caller's objects that may be gone by then. False covers every case in which no
// new identity was obtained, from a missing setting to a refused token.
asio::awaitable<bool> local_reenroll(core::WorkerConfig config, std::string controller_url,
                                     std::optional<std::string> dead_pin, EnrollmentOps ops) {
  // Without a configured file this route does not apply, so it leaves before the health flag is
  // touched.
  if (!config.self_enroll_file) co_return false;
  const std::string path = *config.self_enroll_file;
  core::set_health_awaiting_enrollment(true);
  auto bytes = base::fs::read_file(path);
  // An unreadable file and one that is not UTF-8 share this exit; the error of `bytes` may be read
  // only in the first case, hence the choice below.
  if (!bytes || !base::is_valid_utf8(*bytes)) {
    const std::string why = bytes ? std::string("stream did not contain valid UTF-8") : bytes.error().message();
    log::warn(kReenrollLog, "cannot read local enrollment file", {{"path", path}, {"error", why}});
    co_return false;
  }
  // Trimmed so that the newline usually found at the end of a file does not become part of the
  // token; a file of blanks alone ends up empty and is refused next.
  std::string token(base::trim_unicode_whitespace(*bytes));
  if (token.empty()) {
    log::warn(kReenrollLog, "local enrollment file is empty", {{"path", path}});
    co_return false;
  }
  // Compares the pin inside the token with the one known to be dead. If both are "ab12", enrolling
  // would lead back to the CA that was replaced, so the attempt stops. A token that does not parse
  // is not stopped here and is left to the enrollment call to judge.
  if (dead_pin) {
    auto parsed = identity::parse_enrollment_token(token);
    if (parsed && parsed->pin_half == *dead_pin) {
      log::info(kReenrollLog, "the published local token still carries the dead CA pin — waiting for the controller to republish it",
                {{"path", path}});
      co_return false;
    }
  }
  log::info(kReenrollLog, "trying controller-managed local re-enrollment", {{"path", path}});
  ops = complete_enrollment_ops(std::move(ops));
  // The URL and token are moved into the call and must not be used after it.
  auto enrolled = co_await ops.enroll_with_token(std::move(controller_url), std::move(token));
  if (!enrolled) {
    log::warn(kReenrollLog, "local re-enrollment is not ready; retrying after backoff", {{"error", enrolled.error().message()}});
    co_return false;
  }
  // Lowered only here: every failure above leaves the flag raised.
  core::set_health_awaiting_enrollment(false);
  log::info(kReenrollLog, "local worker re-enrolled; reconnecting with the replacement certificate");
  co_return true;
}

std::string_view lan_reenroll_result_name(LanReenrollResult result) {
  // Without a default label the compiler can warn about an enumerator that has no name yet; the
  // final return serves only values outside the enumeration.
  switch (result) {
    case LanReenrollResult::Reenrolled: return "Reenrolled";
    case LanReenrollResult::NotReady: return "NotReady";
    case LanReenrollResult::TokenRequired: return "TokenRequired";
  }
  return "?";
}

EnrollmentMetadata enrollment_metadata(const core::WorkerConfig& config, const core::GpuProvider& gpu,
                                       std::uint64_t gpu_count) {
  std::optional<std::string> vendor;
  // The vendor is named only when at least one GPU was counted, so a host with none reports no
  // vendor even though a provider object exists.
  if (gpu_count != 0) vendor = std::string(gpu.provider_name());
  const HostFacts facts = collect_host_facts(std::move(vendor), gpu.read_driver_version());
  EnrollmentMetadata meta;
  meta.hostname = facts.hostname;
  // An empty configured name falls back to the hostname, so the controller is given the same text
  // twice in that case.
  meta.display_name = config.display_name.empty() ? facts.hostname : config.display_name;
  meta.gpu_summary = fmt::format("{} GPU(s)", gpu_count);
  return meta;
}

asio::awaitable<LanReenrollResult> lan_reenroll(std::string attempt_url, std::string dead_pin, core::WorkerConfig config,
                                                core::SharedGpuProvider gpu, EnrollmentOps ops) {
  // Tokenless enrollment takes the CA of whoever answers at the controller's address. Only an
  // operator who chose LAN trust (discovery on) accepts that; a node given its controller
  // URLs keeps its identity and pin until someone enrolls it with a token.
  if (!config.discovery_enabled) {
    // Decided before any network traffic. The awaiting flag is not raised here, because no attempt
    // is being made.
    core::set_health_explicit_token_required();
    log::warn(kReenrollLog,
              "LAN re-enrollment is off because LAN discovery is disabled for this node; keeping the existing "
              "identity and its CA pin — enroll again with an explicit token");
    co_return LanReenrollResult::TokenRequired;
  }
  ops = complete_enrollment_ops(std::move(ops));
  core::set_health_awaiting_enrollment(true);
  // The single target makes this a query to the controller that was being tried, not a search of
  // the whole network.
  std::vector<std::string> targets{attempt_url};
  std::string cluster = config.cluster;
  auto found = co_await ops.discover_controllers(kDirectedWindow, std::move(cluster), std::move(targets),
                                                 config.discovery_port);
  if (!found) {
    log::info(kReenrollLog, "no directed LAN discovery response from the controller; keeping the existing identity");
    co_return LanReenrollResult::NotReady;
  }
  // The same pin means the controller still presents the CA that failed, so enrolling would gain
  // nothing. This is checked before the mode, and NotReady lets a later attempt find the new pin.
  if (found->spki_pin == dead_pin) {
    log::info(kReenrollLog, "the discovery response still names the dead CA pin; keeping the existing identity",
              {{"host", found->host}});
    co_return LanReenrollResult::NotReady;
  }
  if (!identity::enrollment_enabled(found->enrollment_mode)) {
    log::info(kReenrollLog, "controller found, but LAN re-enrollment is disabled", {{"host", found->host}});
    co_return LanReenrollResult::NotReady;
  }
  const core::GpuCount count = gpu->count_gpus();
  // A failed count is treated as zero whatever number came with it, so the metadata reads "0
  // GPU(s)" and names no vendor, and enrollment still goes ahead.
  EnrollmentMetadata meta = enrollment_metadata(config, *gpu, count.gpu_error ? 0 : count.gpu_count);
  log::info(kReenrollLog, "trying LAN re-enrollment after controller CA replacement",
            {{"host", found->host}, {"mode", identity::enrollment_mode_word(found->enrollment_mode)}});
  identity::DiscoveredController controller = *found;
  std::string enroll_cluster = config.cluster;
  auto enrolled = co_await ops.enroll_via_discovery(std::move(controller), std::move(enroll_cluster),
                                                    std::move(meta.hostname), std::move(meta.display_name),
                                                    std::move(meta.gpu_summary));
  if (enrolled) {
    core::set_health_awaiting_enrollment(false);
    log::info(kReenrollLog, "LAN re-enrollment persisted; reconnecting with the replacement CA");
    co_return LanReenrollResult::Reenrolled;
  }
  // Only this refusal asks for an operator's token; any other error falls through to NotReady with
  // the awaiting flag still raised.
  if (enrolled.error().kind() == WorkerError::Kind::TokenlessRefused) {
    core::set_health_explicit_token_required();
    log::warn(kReenrollLog, "LAN re-enrollment requires an explicit token", {{"reason", enrolled.error().text()}});
    co_return LanReenrollResult::TokenRequired;
  }
  log::warn(kReenrollLog, "LAN re-enrollment is not ready; keeping the existing identity",
            {{"error", enrolled.error().message()}});
  co_return LanReenrollResult::NotReady;
}

}  // namespace quorvel::link
