// Protocol self-heal: when the controller refuses this worker's protocol revision and offers
// a build, install that build once per process through the self-update subsystem, which
// hands the node over to a new process; whatever that does not settle is a give-up.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "link/incoming.hpp"

namespace quorvel::link {

inline constexpr std::string_view kDefaultUpdateMarkerPath = "/var/lib/gpu-quorvel/workerd-update.json";

// What self-heal needs of the self-update subsystem; the composition root supplies it. The
// defaults are a worker without self-update: every update fails.
class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // The engine runtime is the immutable "process" kind (no self-update there); by default
  // the configured VREL_ENGINE_RUNTIME.
  virtual bool process_runtime() const;
  // Downloads, verifies and installs the build the payload names; the JSON result's
  // "handover" is true when a handover to the new process was started. The error is the
  // command error's text.
  virtual boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> protocol_heal_self_update(
      std::string /*release_base*/, nlohmann::ordered_json /*payload*/) {
    co_return std::unexpected(std::string("self-update is not available in this build"));
  }
  virtual std::filesystem::path update_marker_path() const { return std::filesystem::path(kDefaultUpdateMarkerPath); }
};

enum class SelfHealResult : std::uint8_t { HandoverAbandoned, GiveUp };

// The build to install for this offer, or none (blank, own build, tried before, rolled back).
std::optional<std::string> choose_heal_build(const std::optional<SessionOutcome::Offer>& offer,
                                             const SelfUpdater& updater);
void remember_self_heal_build(std::string build);
// Forgets the remembered build (tests).
void reset_self_heal_memory();

// The self-update payload {"url": base + "/gpu-quorvel-worker", "version": build}; the base is
// VREL_CONTROLLER_RELEASE_URL when set and not empty, else `release_base`, without trailing "/".
nlohmann::ordered_json self_heal_payload(std::string_view release_base, std::string_view build);

// Hooks of the connect loop a self-heal run needs around a started handover.
struct SelfHealHandover {
  std::function<bool()> in_progress;                           // empty: false
  std::function<boost::asio::awaitable<void>()> pause;         // yield, stop listener, wait idle, restart
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;  // empty: real
};

boost::asio::awaitable<SelfHealResult> run_protocol_self_heal(std::string attempt_url, std::string release_base,
                                                              std::string build, std::shared_ptr<SelfUpdater> updater,
                                                              SelfHealHandover handover);

}  // namespace quorvel::link
