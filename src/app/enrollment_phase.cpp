// The enrollment phase: local file loop and LAN loop.
#include "app/enrollment_phase.hpp"

#include <algorithm>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/cli.hpp"
#include "core/health.hpp"
#include "identity/discovery.hpp"

namespace quorvel::app {

using core::WorkerError;
using namespace std::chrono_literals;

namespace {

// Enrolls a node that has no identity and keeps trying until it succeeds, is refused for good, or
// finds the configuration unusable. enrollment_phase fills in missing callbacks, publishes health
// state and enters one of two endless loops. local_loop re-reads a token file, while lan_loop asks
// find_controller for a peer and enrolls with it without a token. Both sleep between attempts for
// a time that next_enrollment_wait doubles. Failed attempts are logged and retried inside the
// loops, so the error results come from the configuration checks made before a loop starts.
constexpr std::string_view kEnrollmentPhaseLog = "gpu_quorvel_worker";
// The pauses run 2, 4, 8, 16, 30, 30 seconds and so on, since the step after 16 would be 32 and is
// cut to the cap.
constexpr auto kFirstWait = 2000ms;
constexpr auto kWaitCap = std::chrono::milliseconds(30'000);
constexpr auto kSearchWindow = std::chrono::milliseconds(5000);

// duration_cast truncates towards zero; the waits used here are whole seconds, so 16000 ms logs as
// exactly 16.
std::int64_t as_secs(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

asio::awaitable<std::expected<EnrollmentOutcome, WorkerError>> local_loop(core::WorkerConfig config,
                                                                          EnrollmentPhaseOptions options) {
  // Dereferenced unchecked, as is controller_urls.front() below: enrollment_phase enters this loop
  // only with a file path set and at least one URL.
  const std::string path = *config.self_enroll_file;
  auto wait = kFirstWait;
  for (;;) {
    // Read afresh on each pass, so a token published or replaced while the worker waits is picked
    // up without a restart.
    auto bytes = base::fs::read_file(path);
    if (bytes && base::is_valid_utf8(*bytes)) {
      // A file holding "abc" and a newline yields "abc"; one holding only whitespace yields an
      // empty token and is waited on like a blank file.
      std::string token(base::trim_unicode_whitespace(*bytes));
      if (token.empty()) {
        log::info(kEnrollmentPhaseLog, "local enrollment file is empty; waiting", {{"path", path}});
      } else {
        // Only the first configured URL is used for token enrollment; further ones are not tried
        // here.
        std::string url = config.controller_urls.front();
        auto enrolled = co_await options.enrollment.enroll_with_token(std::move(url), std::move(token));
        if (enrolled) {
          log::info(kEnrollmentPhaseLog, "local enrollment accepted and persisted", {{"path", path}});
          co_return EnrollmentOutcome::Enrolled;
        }
        log::warn(kEnrollmentPhaseLog, "local enrollment attempt ended; waiting for token rotation",
                  {{"error", enrolled.error().message()}});
      }
    } else if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
      // A file that does not exist yet is the normal state before publication, so it logs at info,
      // while other read errors and bad UTF-8 warn.
      log::info(kEnrollmentPhaseLog, "waiting for the controller to publish local enrollment", {{"path", path}});
    } else {
      // Reached with bytes set when the read worked but the text was not UTF-8; error() may be
      // called only when bytes holds no value.
      const std::string why = bytes ? std::string("stream did not contain valid UTF-8") : bytes.error().message();
      log::warn(kEnrollmentPhaseLog, "cannot read local enrollment file", {{"path", path}, {"error", why}});
    }
    // The wait is never reset in this loop, so after four passes a new token can go unnoticed for
    // up to 30 seconds.
    co_await options.sleep(wait);
    wait = next_enrollment_wait(wait);
  }
}

// One cycle's search: the announce, none, or the ambiguous count.
struct Found {
  // At most one of the two fields is set; with no controller and a zero count the cycle found
  // nothing.
  std::optional<identity::DiscoveredController> controller;
  std::size_t ambiguous = 0;
};

// Takes references although it is a coroutine, so the caller must keep both objects alive until it
// finishes; lan_loop does so by awaiting it at once on its own parameters.
asio::awaitable<Found> find_controller(const core::WorkerConfig& config, const EnrollmentPhaseOptions& options) {
  Found found;
  std::string cluster = config.cluster;
  if (!config.controller_urls.empty()) {
    // Copied because the call consumes the list, while config is needed again on the next cycle.
    std::vector<std::string> targets = config.controller_urls;
    found.controller = co_await options.enrollment.discover_controllers(kSearchWindow, std::move(cluster),
                                                                        std::move(targets), config.discovery_port);
    // A directed query leaves ambiguous at 0, so lan_loop's ambiguity branch is reached only
    // through the broadcast search.
    co_return found;
  }
  auto outcome = co_await options.enrollment.search_lan_controllers(kSearchWindow, std::move(cluster), config.discovery_port);
  // Any outcome kind other than these two leaves Found empty, which lan_loop treats as no
  // controller.
  if (outcome.kind == identity::LanSearchOutcome::Kind::Ambiguous) found.ambiguous = outcome.controllers;
  if (outcome.kind == identity::LanSearchOutcome::Kind::Found) found.controller = std::move(outcome.controller);
  co_return found;
}

asio::awaitable<std::expected<EnrollmentOutcome, WorkerError>> lan_loop(core::WorkerConfig config,
                                                                        core::SharedGpuProvider gpu,
                                                                        std::uint64_t gpu_count,
                                                                        EnrollmentPhaseOptions options) {
  // Built once and reused, so each retry presents the same host name, display name and GPU
  // summary; the strings are copied per attempt because the call consumes them.
  const link::EnrollmentMetadata meta = link::enrollment_metadata(config, *gpu, gpu_count);
  const bool directed = !config.controller_urls.empty();
  if (directed) {
    log::info(kEnrollmentPhaseLog, "not enrolled; querying configured controller address(es)",
              {{"cluster", config.cluster}, {"controller_count", config.controller_urls.size()}, {"broadcast", false}});
  } else {
    log::info(kEnrollmentPhaseLog, "not enrolled; searching for a controller on the LAN", {{"cluster", config.cluster}, {"broadcast", true}});
  }
  auto backoff = kFirstWait;
  for (;;) {
    Found found = co_await find_controller(config, options);
    if (found.ambiguous != 0) {
      core::set_health_controller_count(found.ambiguous);
      log::warn(kEnrollmentPhaseLog, "automatic LAN enrollment is ambiguous; choose a cluster or controller address",
                {{"cluster", config.cluster}, {"controller_count", found.ambiguous}, {"discovery_backoff", as_secs(backoff)}});
    } else if (!found.controller) {
      log::info(kEnrollmentPhaseLog, "awaiting LAN enrollment",
                {{"cluster", config.cluster}, {"directed", directed}, {"discovery_backoff", as_secs(backoff)}});
    } else {
      core::set_health_controller_count(0);
      // A closed controller is not contacted; control falls through to the sleep and the backoff
      // goes on growing.
      if (!identity::enrollment_enabled(found.controller->enrollment_mode)) {
        log::info(kEnrollmentPhaseLog, "controller found; LAN enrollment is closed", {{"host", found.controller->host}});
      } else {
        // Restarts the backoff once an open controller answers. With the backoff at 16 s, a failed
        // attempt now sleeps 2 s, and as long as open controllers keep answering each retry comes
        // after 2 s.
        backoff = kFirstWait;
        // Copied before found.controller is moved from, because the log lines after the attempt
        // still need it.
        const std::string host = found.controller->host;
        identity::DiscoveredController controller = std::move(*found.controller);
        std::string cluster = config.cluster;
        std::string hostname = meta.hostname;
        std::string display = meta.display_name;
        std::string summary = meta.gpu_summary;
        auto enrolled = co_await options.enrollment.enroll_via_discovery(
            std::move(controller), std::move(cluster), std::move(hostname), std::move(display), std::move(summary));
        if (enrolled) {
          log::info(kEnrollmentPhaseLog, "LAN enrollment accepted and persisted", {{"host", host}});
          co_return EnrollmentOutcome::Enrolled;
        }
        // This refusal ends the search: retrying without a token is given up, so the coroutine
        // parks until shutdown and then reports Stopped.
        if (enrolled.error().kind() == WorkerError::Kind::TokenlessRefused) {
          core::set_health_explicit_token_required();
          log::warn(kEnrollmentPhaseLog, "tokenless LAN enrollment was rejected; waiting for explicit token enrollment",
                    {{"host", host}, {"reason", enrolled.error().text()}});
          co_await options.shutdown();
          co_return EnrollmentOutcome::Stopped;
        }
        log::warn(kEnrollmentPhaseLog, "LAN enrollment attempt ended; retrying discovery",
                  {{"host", host}, {"error", enrolled.error().message()}});
      }
    }
    co_await options.sleep(backoff);
    backoff = next_enrollment_wait(backoff);
  }
}

}  // namespace

// Capping after doubling keeps the value bounded: 8 s gives 16 s, 16 s gives 30 s, and 30 s stays
// 30 s.
std::chrono::milliseconds next_enrollment_wait(std::chrono::milliseconds current) {
  return std::min(current * 2, kWaitCap);
}

asio::awaitable<std::expected<EnrollmentOutcome, WorkerError>> enrollment_phase(core::WorkerConfig config,
                                                                                core::SharedGpuProvider gpu,
                                                                                std::uint64_t gpu_count,
                                                                                EnrollmentPhaseOptions options) {
  // The loops call these callbacks without checking them, so the defaults must be in place before
  // options is moved into either loop.
  options.enrollment = link::complete_enrollment_ops(std::move(options.enrollment));
  if (!options.sleep) options.sleep = [](std::chrono::steady_clock::duration d) { return link::steady_sleep(d); };
  if (!options.shutdown) options.shutdown = [] { return core::shutdown_signal(); };

  // Set before the configuration checks, so a run that ends in a configuration error still shows
  // as awaiting enrollment.
  core::set_health_awaiting_enrollment(true);
  core::set_health_controller_count(0);
  std::expected<EnrollmentOutcome, WorkerError> outcome;
  if (config.self_enroll_file) {
    if (config.controller_urls.empty()) {
      co_return std::unexpected(
          WorkerError::config("VREL_SELF_ENROLL_FILE requires a controller URL in VREL_CONTROLLER_URLS"));
    }
    outcome = co_await local_loop(std::move(config), std::move(options));
  } else {
    // Configured addresses are enough on their own: lan_loop then queries them directly even with
    // discovery disabled. Only the lack of both is an error.
    if (config.controller_urls.empty() && !config.discovery_enabled) {
      co_return std::unexpected(WorkerError::config("worker is not enrolled and LAN discovery is disabled"));
    }
    outcome = co_await lan_loop(std::move(config), std::move(gpu), gpu_count, std::move(options));
  }
  // The flag is cleared only on Enrolled, so Stopped leaves it set; outcome is tested first
  // because an error result has no value to dereference.
  if (outcome && *outcome == EnrollmentOutcome::Enrolled) core::set_health_awaiting_enrollment(false);
  co_return outcome;
}

}  // namespace quorvel::app
