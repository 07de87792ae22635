/*
 * Starts a child by turning a request into file actions, attributes and argument arrays for a
 * single posix_spawn call, then hands back the pid with the read ends of whichever pipes were
 * made. A failed pipe, descriptor duplicate or spawn comes back as an errno value. Separately, it
 * reads a process's start time by loading its stat text and parsing one field out of it.
 */
#include "base/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <string>

extern char** environ;

namespace quorvel::base::proc {

std::expected<SpawnedChild, int> spawn(const SpawnRequest& request) {
  const bool capture_out = request.capture_stdout && !request.inherit_stdio;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (capture_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  fs::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (!request.inherit_stdio && ::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  fs::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  // A duplicate above kExecFd stays clear of the standard streams' steps and of a source that
  // already sits at kExecFd.
  fs::UniqueFd exec_src;
  if (request.exec_fd >= 0) {
    exec_src.reset(::fcntl(request.exec_fd, F_DUPFD_CLOEXEC, kExecFd + 1));
    if (!exec_src) return std::unexpected(errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!request.inherit_stdio) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (capture_out) {
      // dup2 leaves close-on-exec off the copy, so standard output survives the exec while the
      // pipe's original descriptors do not.
      posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  }
  // The executable's descriptor goes to kExecFd after the standard streams are in place.
  if (exec_src) posix_spawn_file_actions_adddup2(&actions, exec_src.get(), kExecFd);
  // Sockets of the networking library are not all close-on-exec: keep them out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, request.exec_fd >= 0 ? kExecFd + 1 : STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec; without this reset a child would inherit, say, our
  // ignored SIGPIPE.
  for (const int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  // These pointers borrow the request's strings, which must stay unchanged until the spawn call
  // returns.
  std::vector<char*> argv{const_cast<char*>(request.program.c_str())};
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (request.env) {
    for (const auto& e : *request.env) envp.push_back(const_cast<char*>(e.c_str()));
    // An empty list still gets its terminator, so the child has an empty environment rather than
    // ours.
    envp.push_back(nullptr);
  }
  char** const env = request.env ? envp.data() : environ;

  const std::string fd_path = "/proc/self/fd/" + std::to_string(kExecFd);
  pid_t pid = -1;
  // A given descriptor takes precedence over search_path.
  const int rc = request.exec_fd >= 0 ? ::posix_spawn(&pid, fd_path.c_str(), &actions, &attr, argv.data(), env)
                 : request.search_path
                     ? ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), env)
                     : ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return std::unexpected(rc);
  // The write ends stay behind and close with this scope; otherwise a reader would never see end
  // of file.
  return SpawnedChild{pid, std::move(out_r), std::move(err_r)};
}

std::optional<std::uint64_t> stat_start_ticks(std::string_view stat_text) {
  const auto close = stat_text.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = stat_text.substr(close + 2);
  std::size_t field = 2;  // pid and command name are behind us
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    const std::size_t begin = i;
    while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (begin == i) break;
    // The first token after the name raises the count from 2 to 3, so the 20th token is field 22.
    if (++field < 22) continue;
    const std::string_view text = rest.substr(begin, i - begin);
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
    // The whole token must be a number that fits: "12x" or an overflow yields nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return ticks;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return stat_start_ticks(*text);
}

}  // namespace quorvel::base::proc
