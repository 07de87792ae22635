// Running the ledBinary program.
#include "led/fallback.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/fs.hpp"

extern char** environ;

namespace quorvel::led {
namespace {

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool allowed_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == ',' ||
         c == '-' || c == '.' || c == '=' || c == '_';
}

// Reads both pipes until they close or the deadline passes; false on the deadline.
bool drain(int out_fd, int err_fd, LedBinaryOutcome& outcome, std::size_t cap,
           std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.stdout_bytes, &outcome.stderr_bytes};
  int open = 2;
  char chunk[4096];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        // Output past the cap is read and dropped, so the program never blocks on a full pipe.
        const std::size_t room = cap - std::min(cap, sinks[i]->size());
        sinks[i]->append(chunk, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

int wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return status;
    if (!timed_out && std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
    }
    ::usleep(10'000);
  }
}

}  // namespace

bool is_allowed_led_argument(std::string_view argument) {
  return !argument.empty() && argument.size() <= 64 && std::all_of(argument.begin(), argument.end(), allowed_char);
}

std::vector<std::string> led_binary_environment(const std::vector<std::string>& host) {
  std::vector<std::string> out;
  for (const auto& entry : host) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name.starts_with("VREL_") || name == "NOTIFY_SOCKET") continue;
    out.push_back(entry);
  }
  return out;
}

std::expected<LedBinaryOutcome, std::string> run_led_binary(const std::string& program, const std::vector<std::string>& args,
                                                            std::chrono::milliseconds timeout, std::size_t cap) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  base::fs::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  base::fs::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  // Sockets of the networking library are not close-on-exec: keep them out of the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> host;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) host.emplace_back(*e);
  const std::vector<std::string> env = led_binary_environment(host);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  // The path exactly as configured: no search along PATH.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  out_w.reset();
  err_w.reset();

  LedBinaryOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = !drain(out_r.get(), err_r.get(), outcome, cap, deadline);
  if (timed_out) ::kill(-pid, SIGKILL);
  const int status = wait_for(pid, deadline, timed_out);
  if (WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
  return outcome;
}

}  // namespace quorvel::led
