// The update marker beside a freshly installed build: the crash-loop check that rolls a build
// back after three starts within two minutes, the probation that marks a surviving build
// stable, the rollback after a failed handover, and the one way the backup goes back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorvel::update {

inline constexpr std::string_view kMarkerDir = "/var/lib/gpu-quorvel";
inline constexpr std::string_view kMarkerName = "workerd-update.json";
inline constexpr std::int64_t kCrashLoopWindowMs = 120'000;
inline constexpr std::size_t kCrashLoopBoots = 3;

struct UpdateMarker {
  std::string state;  // "fresh", "rolled_back", "stable"
  std::string version;
  std::int64_t updated_at_ms = 0;
  std::vector<std::int64_t> boots;
  bool rolled_back = false;
  std::optional<std::string> rollback_reason;
  bool operator==(const UpdateMarker&) const = default;
};

std::filesystem::path update_marker_path(const std::filesystem::path& directory = std::string(kMarkerDir));

// Missing, unreadable and undecodable markers read as none.
std::optional<UpdateMarker> read_update_marker(const std::filesystem::path& path);
std::expected<UpdateMarker, std::string> decode_update_marker(std::string_view text);
std::string encode_update_marker(const UpdateMarker& marker);
std::expected<void, std::error_code> write_update_marker(const std::filesystem::path& path, const UpdateMarker& marker);

// /proc/self/exe without the " (deleted)" the kernel appends to a replaced file.
std::expected<std::filesystem::path, std::error_code> current_executable_path();

// The executable's siblings "<name>.new" (staging copy) and "<name>.bak" (backup).
std::filesystem::path staging_path(const std::filesystem::path& executable);
std::filesystem::path backup_path(const std::filesystem::path& executable);

// Renames the backup over the executable; the error text otherwise.
std::expected<void, std::string> restore_backup_binary(const std::filesystem::path& executable);

// Marks the marker rolled back with `reason`; failures are logged.
void persist_failed_handover_marker(const std::filesystem::path& marker_path, const std::string& reason);

struct RollbackCheck {
  std::filesystem::path marker_path = update_marker_path();
  std::optional<std::filesystem::path> executable;  // none: current_executable_path()
  std::optional<std::string> running_build;          // none: this build's own id
  std::int64_t now_ms = 0;                           // 0: the current time
  // Probation runs here when set; without an executor no probation starts.
  std::optional<boost::asio::any_io_executor> executor;
};

// Records this daemon start in a fresh marker and rolls the executable back at the third
// start within 120 s. False when the process must end (status 70) so the old build starts.
// A build that finds no marker of its own (a marker naming another build and no rollback, or
// none at all beside a backup) was installed without one, as a kill between the install's
// swap and its marker leaves it: it starts its probation under a fresh marker of its own.
bool crash_loop_rollback_check(const RollbackCheck& check = {});

// After 120 s, turns a still-fresh marker of this install (same updated_at_ms) stable.
boost::asio::awaitable<void> probation_watch(std::filesystem::path marker_path, std::int64_t updated_at_ms,
                                             std::chrono::milliseconds delay = std::chrono::milliseconds(kCrashLoopWindowMs));

// Stages `bytes` as "<exe>.new" (0755, flushed), copies the running executable to "<exe>.bak"
// and renames the new file over the executable, flushing its directory.
std::expected<void, std::string> install_staged_binary(const std::filesystem::path& executable, std::string_view bytes);
// The same with the backup copied from `running_image` (the form above: "/proc/self/exe").
std::expected<void, std::string> install_staged_binary(const std::filesystem::path& executable, std::string_view bytes,
                                                       const std::filesystem::path& running_image);

using MarkerWriter =
    std::function<std::expected<void, std::error_code>(const std::filesystem::path&, const UpdateMarker&)>;

// Writes the fresh marker of an install that has just swapped the binary. When that fails the
// install is taken back: the marker goes again if the write got as far as its rename (only a
// later flush failed), and the backup goes back over the executable. The write's error
// otherwise.
std::expected<void, std::error_code> record_installed_marker(const std::filesystem::path& executable,
                                                             const std::filesystem::path& marker_path,
                                                             const UpdateMarker& fresh,
                                                             const MarkerWriter& write = write_update_marker);

std::int64_t unix_now_ms();

}  // namespace quorvel::update
