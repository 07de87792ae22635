// What the benchmarks that start the worker and its peers share: what a failed or killed run
// must not leave behind (the children it started, each the leader of a process group of its
// own, and its folders), a network of its own, a folder in tmpfs and the CPUs it may use.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.hpp"
#include "support/process.hpp"

namespace quorvel::bench {

namespace fs = std::filesystem;
namespace testing = quorvel::testing;

// Thrown instead of exiting, so that the children and the folders go with the stack.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& what) { throw BenchFailure(what); }

// What a signal must not leave behind: the children still running (each leads a process
// group of its own) and the folders. A handler only writes the signal to a pipe; a thread
// of its own stops the children, removes the folders and ends the process.
class Leftovers {
 public:
  static Leftovers& get() {
    static Leftovers leftovers;
    return leftovers;
  }

  void add_child(pid_t pid) {
    std::lock_guard lock(mu_);
    children_.push_back(pid);
  }
  void remove_child(pid_t pid) {
    std::lock_guard lock(mu_);
    std::erase(children_, pid);
  }
  void add_folder(const fs::path& path) {
    std::lock_guard lock(mu_);
    folders_.push_back(path);
  }
  void remove_folder(const fs::path& path) {
    std::lock_guard lock(mu_);
    std::erase(folders_, path);
  }

  // `program` names the benchmark in the line a signal leaves on stderr.
  void catch_signals(const char* program) {
    program_ = program;
    if (::pipe2(pipe_, O_CLOEXEC) != 0) fail("pipe2 failed");
    struct sigaction action {};
    action.sa_handler = &Leftovers::on_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
    std::thread([this] { watch(); }).detach();
  }

 private:
  static void on_signal(int sig) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(get().pipe_[1], &byte, 1);
  }

  [[noreturn]] void watch() {
    unsigned char sig = 0;
    while (::read(pipe_[0], &sig, 1) != 1) {
    }
    std::fprintf(stderr, "%s: signal %d, stopping what it started\n", program_, sig);
    std::lock_guard lock(mu_);
    for (const pid_t pid : children_) ::kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const pid_t pid : children_) {
      // Gone once reaped (by us or by its owner) or a zombie.
      while (std::chrono::steady_clock::now() < deadline && ::waitpid(pid, nullptr, WNOHANG) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(-pid, SIGKILL);
    }
    for (const auto& folder : folders_) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    std::_Exit(128 + sig);
  }

  std::mutex mu_;
  std::vector<pid_t> children_;
  std::vector<fs::path> folders_;
  int pipe_[2] = {-1, -1};
  const char* program_ = "bench";
};

// Keeps a child (the leader of its process group) and a folder on the list while in scope.
class TrackedPid {
 public:
  explicit TrackedPid(pid_t pid) : pid_(pid) { Leftovers::get().add_child(pid_); }
  ~TrackedPid() { Leftovers::get().remove_child(pid_); }
  TrackedPid(const TrackedPid&) = delete;
  TrackedPid& operator=(const TrackedPid&) = delete;

 private:
  pid_t pid_;
};

class TrackedChild {
 public:
  TrackedChild(const std::string& program, const testing::ProcessOptions& options)
      : child_(testing::ChildProcess::start(program, options)), tracked_(child_.pid()) {}
  testing::ChildProcess& operator*() { return child_; }
  testing::ChildProcess* operator->() { return &child_; }
  const testing::ChildProcess* operator->() const { return &child_; }

 private:
  testing::ChildProcess child_;
  TrackedPid tracked_;  // off the list before the child is killed and reaped
};

inline testing::ProcessResult run_tracked(const std::string& program, const testing::ProcessOptions& options) {
  TrackedChild child(program, options);
  return child->wait(options.timeout);
}

// Busy and total jiffies of the CPUs this process may run on.
struct CpuTimes {
  double busy = 0, total = 0;
};

inline CpuTimes allowed_cpu_times() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  CpuTimes t;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    fields >> cpu;
    if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) continue;
    double v[8] = {};
    for (double& x : v) fields >> x;
    const double total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    t.total += total;
    t.busy += total - v[3] - v[4];  // all but idle and iowait
  }
  return t;
}

// Only loopback from here on, for this process and every child.
inline void enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET) failed (run as root)");
  testing::ProcessOptions o;
  o.args = {"link", "set", "lo", "up"};
  if (testing::run_process("/sbin/ip", o).exit_code != 0) fail("cannot bring loopback up");
}

// A folder in tmpfs, removed at the end.
struct ShmDir {
  // `program` names the folder: /dev/shm/quorvel-<program>-XXXXXX.
  explicit ShmDir(const char* program) {
    std::string name = "/dev/shm/quorvel-" + std::string(program) + "-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) fail("cannot create a folder in /dev/shm");
    path = name;
    Leftovers::get().add_folder(path);
  }
  ~ShmDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
    Leftovers::get().remove_folder(path);
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  fs::path path;
};


// Context switches (voluntary and forced) over all threads of a process: each is a thread
// that slept or was put off a CPU.
inline double process_context_switches(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      }
    }
  }
  return total;
}

// How many CPUs this process may run on (0 when that cannot be read).
inline int allowed_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  return CPU_COUNT(&allowed);
}

}  // namespace quorvel::bench
