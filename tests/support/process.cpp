// Child-process runner for tests: posix_spawn with three pipes, one thread that feeds
// stdin and drains stdout/stderr, and a bounded wait for the exit status.
#include "support/process.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorvel::testing {

const char* worker_binary() { return QUORVEL_WORKER_BIN; }

namespace {

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  if (options.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& name : options.unset_env) merged.erase(name);
  for (const auto& [k, v] : options.env) merged[k] = v;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  bool reaped = false;
  ProcessResult result;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  std::string pending_stdin;
  std::thread io;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string out, err;
  bool io_done = false;

  void pump() {
    std::size_t written = 0;
    if (pending_stdin.empty() && in_fd >= 0) {
      ::close(in_fd);
      in_fd = -1;
    }
    while (out_fd >= 0 || err_fd >= 0) {
      pollfd fds[3];
      int n = 0;
      int idx_out = -1, idx_err = -1, idx_in = -1;
      if (out_fd >= 0) { idx_out = n; fds[n++] = {out_fd, POLLIN, 0}; }
      if (err_fd >= 0) { idx_err = n; fds[n++] = {err_fd, POLLIN, 0}; }
      if (in_fd >= 0) { idx_in = n; fds[n++] = {in_fd, POLLOUT, 0}; }
      int r = ::poll(fds, n, 1000);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      auto drain = [&](int idx, int& fd, std::string& sink) {
        if (idx < 0 || fds[idx].revents == 0) return;
        char buf[8192];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          std::lock_guard lock(mu);
          sink.append(buf, static_cast<std::size_t>(got));
          cv.notify_all();
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(fd);
          fd = -1;
        }
      };
      drain(idx_out, out_fd, out);
      drain(idx_err, err_fd, err);
      if (idx_in >= 0 && fds[idx_in].revents != 0) {
        ssize_t w = (fds[idx_in].revents & POLLOUT)
                        ? ::write(in_fd, pending_stdin.data() + written, pending_stdin.size() - written)
                        : -1;
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == pending_stdin.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
      }
    }
    if (in_fd >= 0) ::close(in_fd);
    in_fd = -1;
    std::lock_guard lock(mu);
    io_done = true;
    cv.notify_all();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess ChildProcess::start(const std::string& program, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Sockets opened by the networking library are not close-on-exec; a child holding a test
  // server's listener would keep its port taken after the server stops.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, default signal dispositions: the test's own SIGPIPE handling or
  // blocked signals must not leak into the child.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_store = build_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  }
  auto state = std::make_unique<State>();
  state->pid = pid;
  state->in_fd = in[1];
  state->out_fd = out[0];
  state->err_fd = err[0];
  state->pending_stdin = options.stdin_data;
  // A child that exits before reading its stdin must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  State* raw = state.get();
  state->io = std::thread([raw] { raw->pump(); });
  return ChildProcess(std::move(state));
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  if (!state_->reaped) {
    ::kill(state_->pid, SIGKILL);
    ::waitpid(state_->pid, nullptr, 0);
    state_->reaped = true;
  }
  if (state_->io.joinable()) state_->io.join();
}

pid_t ChildProcess::pid() const { return state_->pid; }

void ChildProcess::send_signal(int sig) const {
  if (!state_->reaped) ::kill(state_->pid, sig);
}

std::string ChildProcess::out() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

bool ChildProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout,
                                   bool on_stderr) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    const std::string& text = on_stderr ? state_->err : state_->out;
    return text.find(needle) != std::string::npos || state_->io_done;
  }) && (on_stderr ? state_->err : state_->out).find(needle) != std::string::npos;
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto& st = *state_;
  if (!st.reaped) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(st.pid, &status, WNOHANG);
      if (r == st.pid) break;
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        st.result.timed_out = true;
        ::kill(st.pid, SIGKILL);
        ::waitpid(st.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    st.reaped = true;
    if (WIFEXITED(status)) {
      st.result.exited = true;
      st.result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      st.result.term_signal = WTERMSIG(status);
    }
    if (st.io.joinable()) st.io.join();
  }
  ProcessResult result = st.result;
  std::lock_guard lock(st.mu);
  result.out = st.out;
  result.err = st.err;
  return result;
}

ProcessResult run_process(const std::string& program, const ProcessOptions& options) {
  auto child = ChildProcess::start(program, options);
  return child.wait(options.timeout);
}

}  // namespace quorvel::testing
