// Runs a program (normally the built worker binary) as a child process with chosen
// arguments, environment and standard input, capturing its output and exit status.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel::testing {

// Path of the gpu-quorvel-worker executable under test.
const char* worker_binary();

struct ProcessOptions {
  std::vector<std::string> args;                // arguments after the program name
  std::map<std::string, std::string> env;       // set (or replaced) in the child
  std::vector<std::string> unset_env;           // removed from the child's environment
  bool inherit_env = true;                      // start from this process's environment
  std::string stdin_data;                       // written, then stdin is closed
  std::chrono::milliseconds timeout{60000};     // run_process kills the child after this
};

struct ProcessResult {
  int exit_code = -1;  // valid when exited
  int term_signal = 0; // non-zero when killed by a signal
  bool exited = false;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A running child in its own process group; its output is drained continuously so it
// never blocks on a full pipe. The destructor kills a child that is still running.
class ChildProcess {
 public:
  static ChildProcess start(const std::string& program, const ProcessOptions& options);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const;
  void send_signal(int sig) const;
  std::string out() const;
  std::string err() const;
  // Waits until `needle` appears on stdout (or stderr when `on_stderr`); false on timeout
  // or when the child ended without writing it.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout,
                       bool on_stderr = false) const;
  // Waits for the child to end; kills it (SIGKILL) at the timeout and reports timed_out.
  ProcessResult wait(std::chrono::milliseconds timeout);

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

ProcessResult run_process(const std::string& program, const ProcessOptions& options);
inline ProcessResult run_worker(const ProcessOptions& options) {
  return run_process(worker_binary(), options);
}

}  // namespace quorvel::testing
