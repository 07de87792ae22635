// The reap at start: the process groups an earlier worker recorded in the mirror file are
// ended, and a file that cannot be trusted is set aside unread.
#include "workload/state_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/async_time.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/runtime.hpp"
#include "workload/process_internal.hpp"

namespace quorvel::workload {
namespace {

using base::fs::errno_text;

std::atomic<std::int64_t> g_reap_grace_ms{500};

// The state file, opened without following a link and kept open so that the checked file is
// the one read and rewritten.
struct StateFile {
  base::fs::UniqueFd fd;
  std::string content;
};

// None when there is no file. Only a regular file of the worker's own user (root for the
// daemon) with mode 0600 is trusted: anyone else who could plant one would choose which
// process groups the worker kills.
RuntimeResult<std::optional<StateFile>> open_state_file(const std::filesystem::path& path) {
  auto fail = [](std::string why) { return std::unexpected(state_error("read process state: " + std::move(why))); };
  StateFile file;
  file.fd.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.fd) {
    const int err = errno;
    if (err == ENOENT) return std::optional<StateFile>{};
    if (err == ELOOP) return fail(path.string() + " is a symbolic link");
    return fail(errno_text(err));
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("{} is owned by uid {}, not by the worker's uid {}", path.string(), st.st_uid, ::geteuid()));
  if ((st.st_mode & 07777) != 0600)
    return fail(fmt::format("{} has mode {:04o}, not 0600", path.string(), st.st_mode & 07777));
  std::array<char, 8192> chunk{};
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;
    file.content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return std::optional<StateFile>(std::move(file));
}

// The cleared table goes through a synced temporary file and a rename, so that a crash leaves
// the old table or the new one, never an empty or partial file.
RuntimeResult<void> rewrite_state_file(const std::filesystem::path& path, std::string_view text) {
  if (auto replaced = base::fs::replace_file_atomically(path, text, 0600); !replaced)
    return std::unexpected(state_error("clear process state: " + replaced.error().message()));
  return {};
}

// Moves a table that cannot be read or trusted out of the way under a name of its own, never
// over an earlier one, and keeps it for the operator; the new name.
RuntimeResult<std::filesystem::path> set_aside_state_file(const std::filesystem::path& path) {
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format("{}.untrusted-{}", path.filename().string(), stamp.count());
    if (attempt > 0) name += fmt::format("-{}", attempt);
    const auto aside = path.parent_path() / name;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      (void)base::fs::sync_directory(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
      return aside;
    }
    if (errno != EEXIST || attempt >= 1000)
      return std::unexpected(state_error("set aside process state: " + errno_text(errno)));
  }
}

// Whether the process holding the id `pgid` is still the leader recorded with it.
enum class Leader : std::uint8_t { recorded, gone, other };
Leader check_leader(std::int32_t pgid, std::uint64_t recorded_start) {
  const auto now = base::proc::process_start_ticks(static_cast<pid_t>(pgid));
  if (!now) return Leader::gone;
  return *now == recorded_start ? Leader::recorded : Leader::other;
}

}  // namespace

void set_reap_grace_for_testing(std::chrono::milliseconds grace) { g_reap_grace_ms = grace.count(); }

asio::awaitable<RuntimeResult<void>> clear_stale_process_workloads(std::filesystem::path runtime_dir,
                                                                   SharedWorkloadHooks hooks) {
  const auto path = process_workloads_path(runtime_dir);
  auto open_job = [path] { return open_state_file(path); };
  auto opened = co_await base::run_blocking(std::move(open_job));
  std::optional<std::string> untrusted;
  base::json::Result<PersistedState> state = std::unexpected(std::string());
  if (!opened) {
    untrusted = std::move(opened.error().text);
  } else if (!*opened) {
    co_return RuntimeResult<void>{};
  } else {
    state = state_record().decode_text((*opened)->content);
    if (!state) untrusted = "parse process state: " + state.error();
  }
  opened = RuntimeResult<std::optional<StateFile>>{};  // closes the table before it is moved or replaced
  if (untrusted) {
    // Kept as it was, it would fail every later launch; read, it could name any process group.
    auto aside_job = [path] { return set_aside_state_file(path); };
    auto aside = co_await base::run_blocking(std::move(aside_job));
    if (!aside) {
      log::warn(kProcessWorkloadsLog, "process state cannot be trusted and cannot be set aside",
                {{"error", *untrusted}, {"set_aside_error", aside.error().text}});
      co_return std::unexpected(std::move(aside.error()));
    }
    log::warn(kProcessWorkloadsLog, "process state cannot be trusted; set aside, nothing reaped",
              {{"error", *untrusted}, {"set_aside", aside->string()}});
    co_return RuntimeResult<void>{};
  }
  if (state->supervisor_instance_token && *state->supervisor_instance_token == current_instance_token())
    co_return RuntimeResult<void>{};
  // Only groups whose leader is still the recorded process are signalled: after the leader
  // ended its pid may belong to someone else.
  std::vector<const PersistedProcess*> reaped;
  for (const auto& w : state->workloads) {
    if (w.pgid <= 0) continue;
    if (!w.leader_start_time) {
      log::warn(kProcessWorkloadsLog, "process group of a previous worker left alone: no leader start time recorded",
                {{"workload_id", w.workload_id}, {"pgid", w.pgid}});
      continue;
    }
    if (check_leader(w.pgid, *w.leader_start_time) != Leader::recorded) {
      log::info(kProcessWorkloadsLog, "process group of a previous worker is gone",
                {{"workload_id", w.workload_id}, {"pgid", w.pgid}});
      continue;
    }
    signal_process_group(w.pgid, SIGTERM);
    reaped.push_back(&w);
  }
  // The grace is for the groups just signalled; with none there is nobody to wait for.
  if (!reaped.empty()) co_await base::sleep_for(std::chrono::milliseconds(g_reap_grace_ms.load()));
  for (const PersistedProcess* w : reaped) {
    // The leader may have ended on SIGTERM while the rest of its group lives on; only a new
    // process under the same id stops the kill.
    if (check_leader(w->pgid, *w->leader_start_time) != Leader::other) signal_process_group(w->pgid, SIGKILL);
  }
  for (const auto& w : state->workloads) {
    if (!w.gpu_ids.empty() && hooks && hooks->register_host_gpus) {
      hooks->register_host_gpus(w.workload_id, w.gpu_ids);
      if (hooks->mark_released) hooks->mark_released(w.workload_id);
    }
  }
  auto rewrite_job = [path, text = state_text({})] { return rewrite_state_file(path, text); };
  auto cleared = co_await base::run_blocking(std::move(rewrite_job));
  co_return cleared;
}

}  // namespace quorvel::workload
