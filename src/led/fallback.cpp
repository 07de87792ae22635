// Running the ledBinary program.
#include "led/fallback.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.hpp"
#include "base/proc.hpp"

// Runs a configured program for a limited time and returns its output and exit code. The pipes are
// drained first and the child is reaped afterwards, both against one deadline; once it passes, the
// process group is killed. The child has to stay unreaped until that kill, because its pid names
// the group.
extern char** environ;

namespace quorvel::led {
namespace {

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
    // The time left is cut to whole milliseconds, so less than one counts as passed.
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
        // With a cap of 1048576 and 1046528 bytes held, a 4096-byte chunk adds 2048.
        sinks[i]->append(chunk, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll ignores negative descriptors, so a finished stream drops out while the other is
        // still read. Closing it is left to the caller's UniqueFd.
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
    // Reached when the program has closed its outputs but keeps running. The flag makes the kill
    // happen once; the loop then goes on until the child is reaped.
    if (!timed_out && std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
    }
    ::usleep(10'000);
  }
}

}  // namespace

bool is_allowed_led_argument(std::string_view argument) {
  // The empty test is needed because all_of is true for an empty range.
  return !argument.empty() && argument.size() <= 64 && std::all_of(argument.begin(), argument.end(), allowed_char);
}

std::vector<std::string> led_binary_environment(const std::vector<std::string>& host) {
  std::vector<std::string> out;
  for (const auto& entry : host) {
    // An entry without '=' is taken whole as the name.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name.starts_with("VREL_") || name == "NOTIFY_SOCKET") continue;
    out.push_back(entry);
  }
  return out;
}

std::expected<LedBinaryOutcome, std::string> run_led_binary(const std::string& program, const std::vector<std::string>& args,
                                                            std::chrono::milliseconds timeout, std::size_t cap) {
  std::vector<std::string> host;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) host.emplace_back(*e);
  base::proc::SpawnRequest request;
  request.program = program;  // the path exactly as configured: no search along PATH
  request.args = args;
  request.new_process_group = true;
  request.env = led_binary_environment(host);
  auto child = base::proc::spawn(request);
  if (!child) return std::unexpected(base::fs::errno_text(child.error()));
  const pid_t pid = child->pid;
  base::fs::UniqueFd out_r = std::move(child->out);
  base::fs::UniqueFd err_r = std::move(child->err);

  LedBinaryOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = !drain(out_r.get(), err_r.get(), outcome, cap, deadline);
  // The negative pid addresses the whole group, so helpers still in it are killed too.
  if (timed_out) ::kill(-pid, SIGKILL);
  const int status = wait_for(pid, deadline, timed_out);
  // Death by a signal, the SIGKILL above included, leaves the code empty.
  if (WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
  return outcome;
}

}  // namespace quorvel::led
