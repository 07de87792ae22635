// The connect loop: one session after another, with the reactions to each outcome.
#include "link/connect_loop.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/lanes.hpp"
#include "base/log.hpp"
#include "core/health.hpp"
#include "identity/pem.hpp"
#include "link/controller_url.hpp"
#include "link/systemd_notify.hpp"

namespace quorvel::link {

using core::WorkerError;
using namespace std::chrono_literals;

namespace {

// Keeps the worker connected by running one controller session after another. Each round reloads
// the identity, chooses a URL, runs the session, and turns its result into a next step: wait and
// retry, retry at once, park, or return. The reactions also repair what broke the session, by
// re-enrolling, following a redirect or starting a self-update. A handover to a replacement
// process takes precedence over them all. The state between rounds lives in Loop, and its
// reactions run one at a time within the loop's own coroutine.
constexpr std::string_view kConnectLoopLog = "gpu_quorvel_worker::connection";
constexpr auto kBackoffCap = std::chrono::milliseconds(30'000);
constexpr auto kRedirectPause = 250ms;
constexpr auto kBroadcastWindow = std::chrono::milliseconds(10'000);
// Searched for inside the text of a TLS error, so it must stay the same as the wording used where
// that error is made. If they drift apart, a replaced CA is treated as an ordinary connection
// error and no re-enrollment starts.
constexpr std::string_view kPinMismatch = "SPKI pin not found in server chain";

constexpr std::string_view kRemovedNode =
    "this node was removed or its certificate revoked — re-enroll with a fresh token (on the controller: Nodes & GPU "
    "→ Add nodes; on this host: wipe the identity dir then 'sudo vrel install --mode worker --controller <url> "
    "--enroll-token <token>'). Backing off 30s.";
constexpr std::string_view kLanRecoveryUnavailable =
    "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — generate a fresh token "
    "(Nodes & GPU → Add nodes) and run 'sudo vrel install --mode worker --controller <url> --enroll-token <token>'";

// What the attempt loop does after one reaction.
enum class Next { BackoffStep, Immediately, Park, Return };

// Holds everything that outlasts a single session. The lambdas and coroutines made here refer to
// this object, so it must stay in place until run() ends.
class Loop {
 public:
  // Fills each option the caller left empty with the real implementation, so run() can call them
  // all without checks.
  Loop(core::WorkerConfig config, core::SharedGpuProvider gpu, ConnectLoopOptions options)
      : config_(std::move(config)), gpu_(std::move(gpu)), o_(std::move(options)) {
    if (o_.identity_dir.empty()) o_.identity_dir = identity::identity_dir();
    if (!o_.handover) o_.handover = std::make_shared<LinkHandover>();
    if (!o_.listeners) o_.listeners = std::make_shared<LinkListeners>();
    if (!o_.self_update) o_.self_update = std::make_shared<SelfUpdater>();
    if (!o_.sleep) o_.sleep = [](std::chrono::steady_clock::duration d) { return steady_sleep(d); };
    if (!o_.now_unix_ms) o_.now_unix_ms = [] { return unix_time_ms(); };
    // Must come before the two re-enrollment defaults below, which copy these operations into
    // their captures.
    o_.enrollment = complete_enrollment_ops(std::move(o_.enrollment));
    if (!o_.session) {
      o_.session = [services = o_.session_services](std::string url, identity::WorkerIdentity identity,
                                                     core::WorkerConfig config, core::SharedGpuProvider gpu) {
        return controller_session(std::move(url), std::move(identity), std::move(config), std::move(gpu),
                                  kConnectTimeout, std::chrono::seconds(10), services);
      };
    }
    if (!o_.local_reenroll) {
      o_.local_reenroll = [ops = o_.enrollment](core::WorkerConfig config, std::string url,
                                                 std::optional<std::string> dead_pin) {
        return local_reenroll(std::move(config), std::move(url), std::move(dead_pin), ops);
      };
    }
    if (!o_.lan_reenroll) {
      o_.lan_reenroll = [ops = o_.enrollment](std::string url, std::string dead_pin, core::WorkerConfig config,
                                               core::SharedGpuProvider gpu) {
        return lan_reenroll(std::move(url), std::move(dead_pin), std::move(config), std::move(gpu), ops);
      };
    }
  }

  // Returns an error when the identity cannot be loaded, when the replacement is not ready, or
  // when a replacement is aborted. Ordinary connection failures stay inside the loop.
  asio::awaitable<std::expected<void, WorkerError>> run() {
    // Checked before the background tasks start, so a worker without a usable identity fails
    // without leaving any behind.
    if (auto first = identity::load_identity(o_.identity_dir); !first) co_return std::unexpected(std::move(first.error()));
    start_background(co_await asio::this_coro::executor);
    auto ready = co_await o_.handover->replacement_readiness();
    if (!ready) co_return std::unexpected(std::move(ready.error()));

    backoff_ = 1000ms;
    rotation_ = 0;
    pending_redirect_.reset();
    for (;;) {
      // Read again on each attempt, so that an identity written by a re-enrollment or a renewal is
      // used by the next session.
      auto identity = identity::load_identity(o_.identity_dir);
      if (!identity) co_return std::unexpected(std::move(identity.error()));
      identity_ = std::move(*identity);
      std::string url = co_await choose_url();
      // Kept because url is moved into the session below, while the reactions still need the
      // address that was tried.
      attempt_url_ = url;
      log::info(kConnectLoopLog, "connecting", {{"url", attempt_url_}});
      if (o_.on_attempt) o_.on_attempt(attempt_url_);
      identity::WorkerIdentity session_identity = identity_;
      core::WorkerConfig session_config = config_;
      core::SharedGpuProvider session_gpu = gpu_;
      // The session's socket, reader and writer stay on one lane: a command answered at once
      // then costs no hand-over between runtime threads.
      auto session = o_.session(std::move(url), std::move(session_identity), std::move(session_config),
                                std::move(session_gpu));
      const asio::any_io_executor lane = base::next_lane(co_await asio::this_coro::executor);
      auto on_lane = base::run_on(lane, std::move(session));
      SessionResult result = co_await std::move(on_lane);

      // Both handover checks come before react(), so a session that ended because of a handover
      // does not trigger a re-enrollment or a backoff.
      if (o_.handover->replacement_abort_requested()) {
        co_return std::unexpected(co_await o_.handover->finish_replacement_abort());
      }
      if (o_.handover->handover_in_progress()) {
        co_await handover_pause();
        backoff_ = 1000ms;
        continue;
      }

      std::optional<SessionOutcome> outcome;
      // Stays empty after a connection error, which tells backoff_step to use the growing delay
      // and not a fixed one.
      if (result) outcome = *result;
      Next next = co_await react(result);
      if (next == Next::Return) co_return std::expected<void, WorkerError>{};
      if (next == Next::Park) {
        // Nothing wakes a parked loop: it waits to be dropped at shutdown.
        base::Notify never;
        for (;;) co_await never.notified();
      }
      if (next == Next::Immediately) continue;
      co_await backoff_step(outcome);
    }
  }

 private:
  void start_background(const asio::any_io_executor& executor) {
    if (o_.start_renewal) {
      o_.start_renewal(o_.identity_dir);
    } else {
      auto watchdog = cert_renewal_watchdog(o_.identity_dir);
      (void)base::spawn(executor, std::move(watchdog));
    }
    o_.listeners->start_data_gateway();
    transfer_listener_ = o_.listeners->start_model_transfer_listener();
  }

  // Order of choice: a pending redirect, the configured URLs in turn, the URL stored in the
  // identity, then LAN discovery. When none gives an address, the empty string goes through
  // normalize_controller_url.
  asio::awaitable<std::string> choose_url() {
    if (pending_redirect_) {
      std::string url = std::move(*pending_redirect_);
      // A redirect serves one attempt. If it fails, the next round goes back to the usual choice.
      pending_redirect_.reset();
      co_return url;
    }
    if (!config_.controller_urls.empty()) {
      // With two URLs and a rotation of 3 the index is 1, the second one. The empty check above
      // keeps the modulo from dividing by zero.
      co_return normalize_controller_url(config_.controller_urls[rotation_ % config_.controller_urls.size()]);
    }
    if (!identity_.meta.controller_url.empty()) co_return normalize_controller_url(identity_.meta.controller_url);
    if (config_.discovery_enabled) {
      std::string cluster = config_.cluster;
      auto found = co_await o_.enrollment.find_lan_controller(kBroadcastWindow, std::move(cluster), config_.discovery_port);
      if (found) co_return controller_ws_url(found->host, found->mtls_port);
    }
    co_return normalize_controller_url("");
  }

  // Signals the yield, stops the transfer listener and waits until the handover is idle. The
  // listener is started again only after that, so it does not run during the wait. The self-heal
  // uses this same pause through its hooks.
  asio::awaitable<void> handover_pause() {
    o_.handover->signal_yield_to_replacement();
    if (transfer_listener_.valid()) transfer_listener_.abort();
    co_await o_.handover->wait_handover_idle();
    transfer_listener_ = o_.listeners->start_model_transfer_listener();
  }

  // Turns a session result into the next step. A pin mismatch is split off from other errors
  // because retrying cannot cure it: the stored CA itself is out of date.
  asio::awaitable<Next> react(const SessionResult& result) {
    if (!result) {
      const WorkerError& error = result.error();
      if (error.kind() == WorkerError::Kind::Tls && error.text().find(kPinMismatch) != std::string::npos) {
        co_return co_await controller_ca_replaced(error);
      }
      log::warn(kConnectLoopLog, "connection error", {{"error", error.message()}});
      co_return Next::BackoffStep;
    }
    const SessionOutcome& outcome = *result;
    if (outcome.is<SessionOutcome::Reconnect>()) co_return Next::BackoffStep;
    if (outcome.is<SessionOutcome::Rejected>()) {
      log::warn(kConnectLoopLog, "registration rejected — backing off 30s");
      co_return Next::BackoffStep;
    }
    if (const auto* refused = outcome.get_if<SessionOutcome::CertificateRefused>()) {
      log::warn(kConnectLoopLog, "controller refused the connection", {{"reason", refused->reason}});
      core::WorkerConfig config = config_;
      std::string url = attempt_url_;
      // No pin is declared dead here, unlike in controller_ca_replaced, because the controller
      // refused the connection without its CA being found wrong.
      std::optional<std::string> no_pin;
      if (co_await o_.local_reenroll(std::move(config), std::move(url), std::move(no_pin))) {
        backoff_ = 1000ms;
        // Skips backoff_step, so the new identity is tried without delay and on the same place in
        // the URL rotation.
        co_return Next::Immediately;
      }
      if (config_.self_enroll_file) {
        log::warn(kConnectLoopLog, "waiting for the controller-managed local enrollment token; backing off 30s");
      } else {
        log::error(kConnectLoopLog, kRemovedNode);
      }
      co_return Next::BackoffStep;
    }
    if (const auto* redirect = outcome.get_if<SessionOutcome::Redirect>()) {
      log::info(kConnectLoopLog, "following leader redirect", {{"url", redirect->url}});
      pending_redirect_ = redirect->url;
      co_await o_.sleep(kRedirectPause);
      co_return Next::Immediately;
    }
    // Every other kind has returned above, so the pointer is taken as non-null. A new kind of
    // SessionOutcome needs its own branch before this line.
    const auto& mismatch = *outcome.get_if<SessionOutcome::ProtocolMismatch>();
    co_return co_await protocol_mismatch(mismatch);
  }

  // Tries local re-enrollment first and the LAN way only if that fails. Both get the dead pin, so
  // they know which trust anchor no longer holds.
  asio::awaitable<Next> controller_ca_replaced(const WorkerError& error) {
    log::warn(kConnectLoopLog, "the controller does not present the pinned CA — this identity's trust anchor is dead",
              {{"error", error.message()}});
    // Computed from the stored CA certificate; the pin in the metadata is used only when that
    // fails.
    std::string dead_pin = identity::spki_pin_from_pem(identity_.ca_pem).value_or(identity_.meta.spki_pin);
    core::WorkerConfig config = config_;
    std::string url = attempt_url_;
    std::optional<std::string> pin = dead_pin;
    if (co_await o_.local_reenroll(std::move(config), std::move(url), std::move(pin))) {
      backoff_ = 1000ms;
      co_return Next::Immediately;
    }
    core::WorkerConfig lan_config = config_;
    std::string lan_url = attempt_url_;
    core::SharedGpuProvider gpu = gpu_;
    const LanReenrollResult lan =
        co_await o_.lan_reenroll(std::move(lan_url), std::move(dead_pin), std::move(lan_config), std::move(gpu));
    switch (lan) {
      case LanReenrollResult::Reenrolled:
        backoff_ = 1000ms;
        co_return Next::Immediately;
      case LanReenrollResult::NotReady:
        if (!config_.self_enroll_file) log::error(kConnectLoopLog, kLanRecoveryUnavailable);
        // This path starts from an error, so backoff_step has no outcome to override the value and
        // really sleeps 30 seconds.
        backoff_ = 30'000ms;
        co_return Next::BackoffStep;
      case LanReenrollResult::TokenRequired:
        log::error(kConnectLoopLog, "LAN re-enrollment was rejected — a fresh explicit enrollment token is required");
        // Without a new token a retry cannot succeed, so the loop stops trying for good.
        co_return Next::Park;
    }
    co_return Next::BackoffStep;
  }

  // Records the mismatch, then tries to update to the offered build. Only an abandoned handover
  // leads to an immediate retry; any other end of the self-heal, or no suitable build, falls
  // through to the 15-minute wait.
  asio::awaitable<Next> protocol_mismatch(const SessionOutcome::ProtocolMismatch& mismatch) {
    core::set_protocol_mismatch(mismatch.expected_revision, mismatch.received_revision);
    if (auto build = choose_heal_build(mismatch.offer, *o_.self_update)) {
      SelfHealHandover hooks;
      auto handover = o_.handover;
      hooks.in_progress = [handover] { return handover->handover_in_progress(); };
      hooks.pause = [this]() { return handover_pause(); };
      hooks.sleep = o_.sleep;
      std::string url = attempt_url_;
      // The offer is read only inside this branch, where choose_heal_build has picked a build from
      // it.
      std::string base = mismatch.offer->release_base;
      std::string heal = *build;
      const SelfHealResult healed =
          co_await run_protocol_self_heal(std::move(url), std::move(base), std::move(heal), o_.self_update, std::move(hooks));
      if (healed == SelfHealResult::HandoverAbandoned) {
        backoff_ = 1000ms;
        co_return Next::Immediately;
      }
    }
    (void)notify_systemd_status(fmt::format("Protocol mismatch: controller {}, worker {}; rebuild worker",
                                            mismatch.expected_revision, mismatch.received_revision));
    log::warn(kConnectLoopLog, "worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 minutes",
              {{"controller", attempt_url_},
               {"expected_revision", mismatch.expected_revision},
               {"received_revision", mismatch.received_revision}});
    co_return Next::BackoffStep;
  }

  // Uses the outcome's fixed delay if there is one, sleeps, and then grows the delay for next
  // time. After a Reconnect it sleeps 1 second and stores 2 seconds plus jitter, which a
  // connection error right afterwards would use.
  asio::awaitable<void> backoff_step(const std::optional<SessionOutcome>& outcome) {
    if (outcome) backoff_ = std::chrono::seconds(reconnect_delay(*outcome));
    // Advances only on rounds that wait. Retries made at once stay with the same entry in the
    // list.
    if (config_.controller_urls.size() >= 2) ++rotation_;
    const std::int64_t now = o_.now_unix_ms();
    co_await o_.sleep(backoff_);
    // After a 900-second mismatch wait the cap brings the stored delay down to 30 seconds, so the
    // long wait does not carry over to a later connection error.
    backoff_ = next_backoff(backoff_, now);
  }

  core::WorkerConfig config_;
  core::SharedGpuProvider gpu_;
  ConnectLoopOptions o_;
  std::chrono::milliseconds backoff_{1000};
  std::uint64_t rotation_ = 0;
  std::optional<std::string> pending_redirect_;
  // Replaced after each handover pause; it may be invalid, so check it before aborting.
  base::TaskHandle transfer_listener_;
  identity::WorkerIdentity identity_;
  std::string attempt_url_;
};

}  // namespace

// Whole seconds to wait after a session that ended with an outcome. 900 is the 15 minutes named in
// the mismatch log line.
std::uint64_t reconnect_delay(const SessionOutcome& outcome) {
  if (outcome.is<SessionOutcome::Rejected>() || outcome.is<SessionOutcome::CertificateRefused>()) return 30;
  if (outcome.is<SessionOutcome::ProtocolMismatch>()) return 900;
  return 1;  // Reconnect and Redirect
}

// Doubles the delay and adds up to 999 ms taken from the clock, so that workers do not all retry
// in step. 4000 ms at a time ending in 123 gives 8123 ms, and 16000 ms gives the 30000 ms cap.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::int64_t unix_ms) {
  // The remainder of a negative number is negative in C++, so a clock before 1970 gets no jitter
  // instead of a shorter delay.
  const std::int64_t jitter = unix_ms < 0 ? 0 : unix_ms % 1000;
  return std::min(current * 2 + std::chrono::milliseconds(jitter), kBackoffCap);
}

asio::awaitable<std::expected<void, WorkerError>> controller_connect_loop(core::WorkerConfig config,
                                                                          core::SharedGpuProvider gpu,
                                                                          ConnectLoopOptions options) {
  // The loop lives in this coroutine's frame, which keeps it alive for as long as run() is
  // awaited.
  Loop loop(std::move(config), std::move(gpu), std::move(options));
  co_return co_await loop.run();
}

}  // namespace quorvel::link
