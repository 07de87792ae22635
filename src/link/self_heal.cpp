// Protocol self-heal.
#include "link/self_heal.hpp"

#include <mutex>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "link/process_facts.hpp"
#include "link/renewal.hpp"
#include "link/systemd_notify.hpp"

#include <fmt/format.h>

namespace quorvel::link {

namespace {

// Decides whether a worker build offered by the controller should be installed after a protocol
// mismatch, and runs that update. choose_heal_build filters the offer; run_protocol_self_heal then
// starts the update and waits for this process to be replaced. Each path on which the process is
// still running afterwards remembers the build, and the filter reads that memory, so the same
// build is not tried twice in a row.
constexpr std::string_view kSelfHealLog = "gpu_quorvel_worker::connection";

// Guards g_last_build, which lives only in memory: a restarted process begins with no remembered
// build.
std::mutex g_last_lock;
std::optional<std::string> g_last_build;

std::optional<std::string> last_self_heal_build() {
  std::lock_guard guard(g_last_lock);
  return g_last_build;
}

// The marker records a rollback away from `build`.
bool rolled_back_from(const std::filesystem::path& marker, std::string_view build) {
  // A marker that is missing, unreadable or not a JSON object counts as no rollback and does not
  // block the update.
  auto bytes = base::fs::read_file(marker);
  if (!bytes) return false;
  auto parsed = base::json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return false;
  const auto state = parsed->find("state");
  const auto version = parsed->find("version");
  // The type checks come before the reads because get<std::string> throws on a value that is not a
  // string.
  return state != parsed->end() && version != parsed->end() && state->is_string() && version->is_string() &&
         state->get<std::string>() == "rolled_back" && version->get<std::string>() == build;
}

}  // namespace

bool SelfUpdater::process_runtime() const { return engine_runtime_kind() == "process"; }

// Gives a build only when the offer is complete and the build is neither the running one, nor the
// last one tried, nor one that was rolled back. The marker file is read last, after the checks in
// memory.
std::optional<std::string> choose_heal_build(const std::optional<SessionOutcome::Offer>& offer,
                                             const SelfUpdater& updater) {
  if (!offer) return std::nullopt;
  const std::string build(base::trim_unicode_whitespace(offer->build_id));
  const std::string_view base = quorvel::base::trim_unicode_whitespace(offer->release_base);
  if (build.empty() || base.empty()) return std::nullopt;
  if (build == core::build_id()) return std::nullopt;
  if (last_self_heal_build() == build) return std::nullopt;
  if (rolled_back_from(updater.update_marker_path(), build)) return std::nullopt;
  return build;
}

void remember_self_heal_build(std::string build) {
  std::lock_guard guard(g_last_lock);
  g_last_build = std::move(build);
}

void reset_self_heal_memory() {
  std::lock_guard guard(g_last_lock);
  g_last_build.reset();
}

nlohmann::ordered_json self_heal_payload(std::string_view release_base, std::string_view build) {
  // A non-empty environment value wins over the offered base. Trailing slashes are dropped so the
  // joined path has just one: "host/rel//" becomes "host/rel/gpu-quorvel-worker".
  std::string base = core::env_non_empty("VREL_CONTROLLER_RELEASE_URL").value_or(std::string(release_base));
  while (!base.empty() && base.back() == '/') base.pop_back();
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["url"] = base + "/gpu-quorvel-worker";
  payload["version"] = std::string(build);
  return payload;
}

asio::awaitable<SelfHealResult> run_protocol_self_heal(std::string attempt_url, std::string release_base,
                                                       std::string build, std::shared_ptr<SelfUpdater> updater,
                                                       SelfHealHandover handover) {
  if (!handover.sleep) handover.sleep = [](std::chrono::steady_clock::duration d) { return steady_sleep(d); };
  log::info(kSelfHealLog, "worker protocol mismatch — self-updating to the controller's worker build",
            {{"controller", attempt_url}, {"from", core::build_id()}, {"to", build}});
  (void)notify_systemd_status(fmt::format("Protocol mismatch: self-updating to worker build {}", build));

  std::expected<nlohmann::ordered_json, std::string> update;
  // Phrased as an update error so that this case takes the same logging and give-up path as a
  // failed update.
  if (updater->process_runtime()) {
    update = std::unexpected(std::string("self-update unavailable in immutable process runtime"));
  } else {
    set_release_base(release_base);
    nlohmann::ordered_json payload = self_heal_payload(release_base, build);
    // Cutting the file name off the finished URL gives back the base after override and slash
    // removal, so both arguments agree. This relies on self_heal_payload ending the URL with
    // exactly this suffix.
    std::string base = payload["url"].get<std::string>();
    base.resize(base.size() - std::string_view("/gpu-quorvel-worker").size());
    update = co_await updater->protocol_heal_self_update(std::move(base), std::move(payload));
  }
  if (!update) {
    log::warn(kSelfHealLog, "protocol self-heal failed", {{"error", update.error()}, {"build", build}});
    remember_self_heal_build(build);
    co_return SelfHealResult::GiveUp;
  }
  // Members are looked up only in an object; any other reply, or a "handover" that is not a
  // boolean, counts as not started.
  const auto handover_flag = update->is_object() ? update->find("handover") : update->end();
  const bool started = update->is_object() && handover_flag != update->end() && handover_flag->is_boolean() &&
                       handover_flag->get<bool>();
  if (!started) {
    // Leaves 30 seconds for a restart to end this process; getting past the wait means that none
    // came.
    co_await handover.sleep(std::chrono::seconds(30));
    log::warn(kSelfHealLog, "protocol self-heal restart did not happen", {{"build", build}});
    remember_self_heal_build(build);
    co_return SelfHealResult::GiveUp;
  }
  // Both hooks are optional. Coming back from the pause means this process outlived the handover,
  // which is why it is reported as abandoned.
  if (handover.in_progress && handover.in_progress() && handover.pause) co_await handover.pause();
  log::warn(kSelfHealLog, "protocol self-heal handover was abandoned", {{"build", build}});
  remember_self_heal_build(build);
  co_return SelfHealResult::HandoverAbandoned;
}

}  // namespace quorvel::link
