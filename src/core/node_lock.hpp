// The node lock: an exclusive flock on one fixed file that the daemon holds for its whole
// life, so that at most one worker manages a node; and the one sanctioned exception, a
// handover replacement that claims the handover record instead and takes the lock over
// once its predecessor lets it go.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "core/worker_error.hpp"

namespace quorvel::core {

inline constexpr std::string_view kNodeLockPath = "/run/lock/gpu-quorvel-worker.lock";

// "/run/lock/gpu-quorvel-worker.lock"; there is no environment override.
std::filesystem::path node_lock_path();

// The lock path and a shared slot for the locked descriptor. Copies share the slot; the
// descriptor (and with it the flock) goes when the last copy goes. The slot is empty while a
// handover replacement waits for its predecessor. The file itself is never deleted.
class NodeLockHandle {
 public:
  explicit NodeLockHandle(std::filesystem::path path);
  NodeLockHandle(std::filesystem::path path, base::fs::UniqueFd locked);

  const std::filesystem::path& path() const { return path_; }
  bool holds_lock() const;
  // Puts a newly locked descriptor into the shared slot, closing the one held before.
  void install(base::fs::UniqueFd locked);

 private:
  struct Slot;
  std::filesystem::path path_;
  std::shared_ptr<Slot> slot_;
};

// Takes the lock at `path` without blocking and records this process's pid in it.
// `AlreadyRunning` when another open file holds it; `NodeLock` with the cause otherwise.
std::expected<NodeLockHandle, WorkerError> acquire_node_lock(const std::filesystem::path& path);

// Set once a handover replacement owns the lock and completed the handover record; from
// then on the process no longer presents itself as a replacement.
bool handover_finished();
void set_handover_finished();

// A handover replacement's environment, as its predecessor passed it.
struct HandoverEnv {
  std::string generation;
  std::string token;
  std::uint16_t gateway_port = 0;
  std::uint32_t old_pid = 0;
};

// The port the data gateway binds and registration announces: the handover's when this
// process is a replacement, else data_port().
std::uint16_t data_gateway_listen_port(const std::optional<HandoverEnv>& handover);

// What other folders read of the handover record: the node lock, whether a replacement may
// claim it; registration, what a replacement or a resumed old worker announces.
struct HandoverRecordView {
  std::string state;  // wire name, "prepared" ...
  std::string generation;
  std::string token;
  std::string expected_artifact_sha256;
  std::uint32_t old_pid = 0;
  std::uint64_t old_start_ticks = 0;
  std::uint16_t gateway_port = 0;
  std::uint16_t old_gateway_port = 0;
  std::uint64_t created_at_ms = 0;  // 0 for a stamp before the epoch
  std::int64_t expires_at_ms = 0;
};

// What the node lock needs of the handover record. The self-update subsystem owns the
// record, its state machine and systemd, and supplies this; errors are the display text of
// its handover error.
class HandoverRecords {
 public:
  virtual ~HandoverRecords() = default;
  // The folder of "worker-handover.json", ".claim" and ".state.lock".
  virtual std::filesystem::path runtime_dir() const = 0;
  // Reads "worker-handover.json" after checking that it is a private file.
  virtual std::expected<HandoverRecordView, std::string> read_record() = 0;
  // True when `pid` runs and started at `start_ticks` (clock ticks since boot).
  virtual bool process_matches(std::uint32_t pid, std::uint64_t start_ticks) = 0;
  // Moves the record to "claimed" for this replacement; the caller holds the state lock.
  virtual std::expected<void, std::string> mark_claimed(const HandoverEnv& env) = 0;
  // Takes the state lock, moves the record to "complete" and removes the claim marker.
  virtual std::expected<void, std::string> mark_complete() = 0;
  // Tells systemd that `pid` is now the service's main process.
  virtual std::expected<void, std::string> transfer_main_pid(std::uint32_t pid) = 0;
};

inline constexpr std::string_view kHandoverStateLockName = "worker-handover.state.lock";
// What a handover file that fails is_private_handover_file is refused with.
inline constexpr std::string_view kHandoverPrivateFileText =
    "handover record must be a private, singly-linked regular file owned by root or the effective user";

// A handover file may be trusted: a regular file with one link, mode 0600 exactly (no set-id
// or sticky bit), owned by root or the effective user.
bool is_private_handover_file(const struct stat& st);

// Opens "worker-handover.state.lock" in `runtime_dir` (created 0600, links not followed),
// requires a private file and takes its flock, waiting. The lock lasts as long as the
// descriptor. The failed step ("open handover state lock", "stat handover record", "lock
// handover state") with its cause; no cause when the file is not private.
std::expected<base::fs::UniqueFd, base::fs::FsError> open_handover_state_lock(
    const std::filesystem::path& runtime_dir);

// open_handover_state_lock with errors as handover error texts.
std::expected<base::fs::UniqueFd, std::string> lock_handover_state(
    const std::filesystem::path& runtime_dir);

// A replacement that found the lock held claims the record its predecessor prepared for
// exactly this process and executable. A failure to hash the executable is `Io`; every
// other failure is `NodeLock` at `lock_path` whose cause is the handover error.
std::expected<void, WorkerError> claim_handover(const std::filesystem::path& lock_path,
                                                const HandoverEnv& env, HandoverRecords& records);

// A replacement's background task: polls the lock every 100 ms until the predecessor lets
// go, installs it in `handle`'s slot, moves the systemd main process and completes the
// record. Failures other than "held" end the process with status 70.
boost::asio::awaitable<void> wait_for_node_lock(NodeLockHandle handle,
                                                std::shared_ptr<HandoverRecords> records);

// Polls every 100 ms, for at most `limit`, until nothing holds the lock at `path` (a fresh
// open file takes it and lets it go at once); whether it was seen free. A missing file is
// free, and an error other than "held" does not wait: the acquisition reports it. A process
// killed while its threads run keeps its descriptors, and with them the lock, a moment after
// /proc already shows it as a zombie.
boost::asio::awaitable<bool> wait_node_lock_free(std::filesystem::path path,
                                                 std::chrono::steady_clock::duration limit);

}  // namespace quorvel::core
