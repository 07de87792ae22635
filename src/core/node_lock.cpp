// Acquisition and checks of the node lock file, the pid record in it, and a handover
// replacement's claim of the handover record and later takeover of the lock.
#include "core/node_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"

namespace quorvel::core {

namespace {

// Keeps one worker per node through an exclusive flock on a single file, and lets a handover
// replacement take that lock over from its predecessor. A normal start goes through
// acquire_node_lock, where lock_file opens, locks, checks and stamps the file before the
// descriptor goes into a handle. A replacement claims the handover record with claim_handover,
// under a separate state lock, and wait_for_node_lock then retries the same lock_file until the
// predecessor's descriptor is gone. Closing the descriptor is what releases either lock, so the
// lifetime of each UniqueFd is the lifetime of its lock.
constexpr std::string_view kNodeLockLog = "gpu_quorvel_worker::core::node_lock";
constexpr mode_t kLockFileMode = 0644;
constexpr auto kTakeoverPollInterval = std::chrono::milliseconds(100);
// A replacement that cannot take the lock over must not keep serving as a second worker.
constexpr int kTakeoverFailureStatus = 70;

constexpr std::string_view kClaimName = "worker-handover.claim";
constexpr std::string_view kAuthorizationMismatch =
    "handover authorization does not match the live lock holder and replacement";

// Goes from false to true and is not reset here. wait_for_node_lock sets it only after
// mark_complete succeeded, so a replacement that owns the lock but has an incomplete record still
// reads false.
std::atomic<bool> handover_finished_flag{false};

std::unexpected<WorkerError> lock_error(const std::filesystem::path& path, IoError cause) {
  return std::unexpected(WorkerError::node_lock(path, std::move(cause)));
}

// Opens the lock file for writing where we may, else for reading only (the flock works on
// either). `writable` tells which it was.
std::expected<base::fs::UniqueFd, IoError> open_lock_file(const std::filesystem::path& path,
                                                          bool& writable) {
  // O_NOFOLLOW fails the open when the last path component is a symbolic link. O_CLOEXEC keeps a
  // program started by exec from inheriting the descriptor, which would keep the flock alive after
  // this process ended.
  constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC;
  writable = true;
  // The umask narrows the mode given here: with umask 077 a new file starts as 0600, and
  // check_lock_inode later brings it to 0644.
  base::fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, kLockFileMode));
  // Only EACCES leads to a second try; other errors are reported as they are. The retry has no
  // O_CREAT, so it can only open a file that already exists, and the errno read below belongs to
  // whichever open ran last.
  if (!fd && errno == EACCES) {
    writable = false;
    fd.reset(::open(path.c_str(), O_RDONLY | kFlags));
  }
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  return fd;
}

// The inode must be ours to trust before anything changes on it: the owner is checked
// before the mode is repaired, so another user's file is never touched.
std::expected<void, IoError> check_lock_inode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError::invalid_data("lock inode is not a regular file"));
  // With two links, the chmod and truncation that follow would also change the file under its
  // other name. With zero links the name was removed after the open, and a lock on that inode
  // would not exclude a worker that creates the path anew.
  if (st.st_nlink != 1) {
    return std::unexpected(
        IoError::invalid_data("lock inode must have exactly one filesystem link"));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(
        IoError::invalid_data("lock inode must be owned by root or the current user"));
  }
  // Only the permission bits are compared. A root-owned file with another mode fails here for an
  // ordinary user, because fchmod needs the owner or privilege.
  if ((st.st_mode & 0777) != kLockFileMode) {
    if (::fchmod(fd, kLockFileMode) != 0) return std::unexpected(IoError::from_errno(errno));
    // The mode is read back because a filesystem may accept fchmod without applying it.
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if ((st.st_mode & 0777) != kLockFileMode) {
      return std::unexpected(IoError::invalid_data("lock inode mode must be 0644"));
    }
  }
  return {};
}

// Replaces the file's content with "<pid>\n". Permission denied is not a failure: the lock
// is what proves ownership, the pid is only a hint for self-update.
std::expected<void, IoError> record_pid(int fd) {
  std::string content = std::to_string(::getpid()) + "\n";
  int err = 0;
  // The chain stops at the first failing step, so nothing is written unless the old content was
  // cut and the offset is at 0. Without the truncation, "42\n" written over "12345\n" would leave
  // "42\n45\n".
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !base::fs::write_all(fd, content)) {
    err = errno;
  } else {
    while (::fdatasync(fd) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
  }
  if (err == 0 || err == EACCES || err == EPERM) return {};
  return std::unexpected(IoError::from_errno(err));
}

std::expected<base::fs::UniqueFd, WorkerError> lock_file(const std::filesystem::path& path) {
  // Refuses "" and a bare root such as "/", which name no file to lock.
  if (path.empty() || !path.has_relative_path()) {
    return lock_error(path, IoError::invalid_input("node lock path has no parent directory"));
  }
  // A bare file name such as "worker.lock" has an empty parent and is opened in the current
  // directory, so there is nothing to create.
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return lock_error(path, IoError::from_code(ec));
  }
  bool writable = false;
  auto fd = open_lock_file(path, writable);
  if (!fd) return lock_error(path, std::move(fd.error()));
  // The lock comes before the inode check and the pid record, so a process that loses the race
  // leaves the holder's pid and the file mode untouched. EWOULDBLOCK gets its own error kind
  // because wait_for_node_lock retries on that kind alone.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(WorkerError::already_running(path));
    return lock_error(path, IoError::from_errno(errno));
  }
  // From here on an error return destroys the descriptor and so gives the lock back.
  if (auto checked = check_lock_inode(fd->get()); !checked)
    return lock_error(path, std::move(checked.error()));
  // A holder that could open the file for reading only holds the lock without a pid record:
  // truncating a read-only descriptor could never succeed.
  if (writable) {
    if (auto recorded = record_pid(fd->get()); !recorded)
      return lock_error(path, std::move(recorded.error()));
  }
  return std::move(*fd);
}

std::expected<void, std::string> claim_record(const HandoverEnv& env, HandoverRecords& records,
                                              const std::string& artifact_sha256) {
  auto dir = records.runtime_dir();
  // Held until this function returns, so the read, the checks, the claim marker and mark_claimed
  // form one step for others that take the state lock.
  auto state_lock = lock_handover_state(dir);
  if (!state_lock) return std::unexpected(std::move(state_lock.error()));

  auto record = records.read_record();
  if (!record) return std::unexpected(std::move(record.error()));
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Every field must match; one difference refuses the claim. The expiry is inclusive: a record
  // expiring at 5000 ms is accepted at 5000 and refused at 5001. The process check runs last, only
  // when the rest agrees, and compares start ticks as well so that a reused pid does not pass for
  // the predecessor.
  bool authorized = record->state == "prepared" && record->expires_at_ms >= now_ms &&
                    record->generation == env.generation && record->token == env.token &&
                    record->old_pid == env.old_pid && record->gateway_port == env.gateway_port &&
                    record->expected_artifact_sha256 == artifact_sha256 &&
                    records.process_matches(record->old_pid, record->old_start_ticks);
  if (!authorized) return std::unexpected(std::string(kAuthorizationMismatch));

  auto claim_path = dir / kClaimName;
  // O_EXCL makes creation the deciding step: of several replacements holding the same
  // authorization, only one can create the marker.
  base::fs::UniqueFd claim(
      ::open(claim_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim) {
    return std::unexpected("handover authorization was already claimed: " +
                           IoError::from_errno(errno).text);
  }
  std::string content = std::to_string(::getpid()) + "\n";
  // The marker reaches the disk before mark_claimed changes the record.
  if (!base::fs::write_all(claim.get(), content) || ::fsync(claim.get()) != 0) {
    return std::unexpected("persist handover claim: " + IoError::from_errno(errno).text);
  }
  return records.mark_claimed(env);
}

// Whether the lock could be taken just now; closing the descriptor lets it go again.
bool node_lock_free_now(const std::filesystem::path& path) {
  base::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return true;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno != EWOULDBLOCK;
  }
  return true;
}

}  // namespace

// The mutex guards fd, since copies of one handle may install and query the descriptor from
// different threads.
struct NodeLockHandle::Slot {
  std::mutex mutex;
  base::fs::UniqueFd fd;
};

NodeLockHandle::NodeLockHandle(std::filesystem::path path)
    : path_(std::move(path)), slot_(std::make_shared<Slot>()) {}

NodeLockHandle::NodeLockHandle(std::filesystem::path path, base::fs::UniqueFd locked)
    : NodeLockHandle(std::move(path)) {
  // No mutex is needed, as no other copy of the handle exists during construction.
  slot_->fd = std::move(locked);
}

bool NodeLockHandle::holds_lock() const {
  std::lock_guard lock(slot_->mutex);
  return static_cast<bool>(slot_->fd);
}

void NodeLockHandle::install(base::fs::UniqueFd locked) {
  std::lock_guard lock(slot_->mutex);
  slot_->fd = std::move(locked);
}

std::filesystem::path node_lock_path() { return std::string(kNodeLockPath); }

std::expected<NodeLockHandle, WorkerError> acquire_node_lock(const std::filesystem::path& path) {
  auto fd = lock_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return NodeLockHandle(path, std::move(*fd));
}

std::uint16_t data_gateway_listen_port(const std::optional<HandoverEnv>& handover) {
  // Port 0 in the handover means none was given and falls back to data_port(); 8443 there would be
  // returned unchanged.
  if (handover && handover->gateway_port != 0) return handover->gateway_port;
  return data_port();
}

// The acquire load pairs with the release store below: a thread that sees true also sees what the
// setting thread wrote before it.
bool handover_finished() { return handover_finished_flag.load(std::memory_order_acquire); }

void set_handover_finished() { handover_finished_flag.store(true, std::memory_order_release); }

bool is_private_handover_file(const struct stat& st) {
  // The mask includes the set-id and sticky bits, so 04600 is refused just like 0640.
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 07777) == 0600 &&
         (st.st_uid == 0 || st.st_uid == ::geteuid());
}

std::expected<base::fs::UniqueFd, base::fs::FsError> open_handover_state_lock(
    const std::filesystem::path& runtime_dir) {
  using base::fs::FsError;
  using base::fs::last_error;
  const auto path = runtime_dir / kHandoverStateLockName;
  base::fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(FsError{"open handover state lock", last_error()});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FsError{"stat handover record", last_error()});
  // The empty error code marks a file that is not private; lock_handover_state relies on it to
  // tell this case from a failed system call.
  if (!is_private_handover_file(st)) return std::unexpected(FsError{"handover state lock", {}});
  // Without LOCK_NB this blocks the calling thread until the holder lets go; a signal only
  // restarts the wait.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(FsError{"lock handover state", last_error()});
  }
  return fd;
}

std::expected<base::fs::UniqueFd, std::string> lock_handover_state(
    const std::filesystem::path& runtime_dir) {
  auto fd = open_handover_state_lock(runtime_dir);
  if (fd) return std::move(*fd);
  if (!fd.error().code) return std::unexpected(std::string(kHandoverPrivateFileText));
  return std::unexpected(fd.error().message());
}

std::expected<void, WorkerError> claim_handover(const std::filesystem::path& lock_path,
                                                const HandoverEnv& env, HandoverRecords& records) {
  // The artifact hash is obtained before the state lock is taken, so a slow hash does not hold up
  // others waiting for that lock.
  auto info = build_info();
  if (!info) return std::unexpected(WorkerError::io(std::move(info.error())));
  auto claimed = claim_record(env, records, info->artifact_sha256);
  if (!claimed) return lock_error(lock_path, IoError::invalid_data(std::move(claimed.error())));
  return {};
}

asio::awaitable<void> wait_for_node_lock(NodeLockHandle handle,
                                         std::shared_ptr<HandoverRecords> records) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Opening, locking and the pid's fdatasync are file work: off the runtime threads.
    auto fd = co_await base::run_blocking([&handle] { return lock_file(handle.path()); });
    // Installing into the shared slot makes holds_lock() true for all copies of the handle, before
    // systemd or the record hears of the takeover.
    if (fd) {
      handle.install(std::move(*fd));
      break;
    }
    if (fd.error().kind() != WorkerError::Kind::AlreadyRunning) {
      log::error(kNodeLockLog, "replacement could not acquire the node lock after old generation exit",
                 {{"error", fd.error().message()}});
      // _Exit skips destructors and atexit handlers; the kernel closes the descriptors.
      std::_Exit(kTakeoverFailureStatus);
    }
    timer.expires_after(kTakeoverPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // A failure here is only logged: the lock is already ours, and the record is still completed.
  if (auto moved = records->transfer_main_pid(static_cast<std::uint32_t>(::getpid())); !moved) {
    log::error(kNodeLockLog, "replacement acquired the node lock but could not refresh systemd MainPID",
               {{"error", moved.error()}});
  }
  if (auto completed = records->mark_complete(); !completed) {
    log::error(kNodeLockLog, "replacement owns the node lock but could not complete its handover record",
               {{"error", completed.error()}});
  } else {
    set_handover_finished();
  }
}

asio::awaitable<bool> wait_node_lock_free(std::filesystem::path path, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto probe = [&path] { return node_lock_free_now(path); };
    if (co_await base::run_blocking(std::move(probe))) co_return true;
    // The deadline is tested after a failed probe, so even a zero limit probes once. With a limit
    // of 250 ms and instant probes, they run at about 0, 100, 200 and 300 ms, and the last one can
    // still return true.
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(kTakeoverPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quorvel::core
