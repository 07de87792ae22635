// Spawning and watching the replacement process.
#include "update/successor.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/async_sync.hpp"
#include "base/async_time.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"

// Starts a program as a child process and turns its end into a result that several coroutines can
// await. start spawns the child and gives a dedicated thread the blocking waitpid; that thread
// stores the outcome in State, sets done, then wakes the waiters. wait_exit, exited and stop work
// from that State, while running asks the kernel without collecting the child.
// environment_without_handover builds a variable map of the kind start takes.
extern char** environ;

namespace quorvel::update {

// Held by shared_ptr from both the Successor and the waiter thread, so it stays alive until the
// later of the two lets go. outcome is guarded by mutex and means nothing until done is true.
struct Successor::State {
  pid_t pid = -1;
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::expected<std::string, std::string> outcome{std::string()};
  base::Broadcast changed;
  std::thread waiter;
};

Successor::Successor(std::shared_ptr<State> state) : state_(std::move(state)) {}

Successor::~Successor() {
  // The waiter thread owns nothing of ours but the state; let it finish on its own.
  if (state_->waiter.joinable()) state_->waiter.detach();
}

std::expected<std::shared_ptr<Successor>, std::string> Successor::start(const std::filesystem::path& program,
                                                                       const std::vector<std::string>& args,
                                                                       const std::map<std::string, std::string>& env) {
  base::proc::SpawnRequest request;
  request.program = program.string();
  request.args = args;
  // Its log lines go where ours go; none of our other descriptors (node lock, sockets) follow it.
  request.inherit_stdio = true;
  request.capture_stdout = false;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  request.env = std::move(env_text);
  auto spawned = base::proc::spawn(request);
  if (!spawned) return std::unexpected(base::fs::errno_text(spawned.error()));
  auto state = std::make_shared<State>();
  state->pid = spawned->pid;
  // The lambda copies the shared_ptr, which is what lets the destructor detach this thread while
  // the child still runs.
  state->waiter = std::thread([state] {
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(state->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    {
      std::lock_guard lock(state->mutex);
      if (r < 0) {
        state->outcome = std::unexpected(base::fs::errno_text(errno));
      } else if (WIFEXITED(status)) {
        state->outcome = fmt::format("exit status: {}", WEXITSTATUS(status));
      } else {
        state->outcome = fmt::format("signal: {}", WTERMSIG(status));
      }
    }
    // Set only after outcome is written, and before the notification, so a woken coroutine finds
    // both in place.
    state->done.store(true, std::memory_order_release);
    state->changed.notify_all();
  });
  return std::shared_ptr<Successor>(new Successor(std::move(state)));
}

pid_t Successor::pid() const { return state_->pid; }
bool Successor::exited() const { return state_->done.load(std::memory_order_acquire); }

void Successor::kill() {
  if (!exited()) ::kill(state_->pid, SIGKILL);
}

bool Successor::running() const {
  if (exited()) return false;
  // WNOWAIT leaves the collection to the waiter thread; ECHILD means it already collected.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // With WNOHANG, waitid also returns 0 when the child has not ended; the zeroed si_pid then stays
  // 0, which tells the two cases apart.
  return info.si_pid == 0;
}

asio::awaitable<void> Successor::stop(std::chrono::steady_clock::duration grace) {
  if (exited()) co_return;
  ::kill(state_->pid, SIGTERM);
  // Index 0 means the exit came before the grace period ran out; otherwise SIGKILL follows.
  auto first = co_await base::select(wait_exit(), base::sleep_for(grace));
  if (first.index() == 0) co_return;
  kill();
  (void)co_await wait_exit();
}

asio::awaitable<std::expected<std::string, std::string>> Successor::wait_exit() {
  auto state = state_;
  for (;;) {
    // The generation is taken before done is checked, so an exit landing between the check and the
    // wait changes it and the wake-up is not lost.
    const auto seen = state->changed.generation();
    if (state->done.load(std::memory_order_acquire)) {
      std::lock_guard lock(state->mutex);
      co_return state->outcome;
    }
    co_await state->changed.wait_changed(seen);
  }
}

std::map<std::string, std::string> environment_without_handover(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (name.starts_with("VREL_HANDOVER_") && name != "VREL_HANDOVER_DATA_PORT") continue;
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives "A" and "b=c". For a
    // repeated name emplace keeps the first entry, while extra below overwrites.
    out.emplace(std::move(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [k, v] : extra) out[k] = v;
  return out;
}

}  // namespace quorvel::update
