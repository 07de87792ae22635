// The replacement worker process as its predecessor sees it: started with an explicit
// environment, watched until it exits. Its exit can be awaited any number of times.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvel::update {

class Successor {
 public:
  // Starts `program` with `args` and exactly `env` (standard input, output and error
  // inherited, no other descriptor of ours).
  static std::expected<std::shared_ptr<Successor>, std::string> start(const std::filesystem::path& program,
                                                                      const std::vector<std::string>& args,
                                                                      const std::map<std::string, std::string>& env);
  ~Successor();
  Successor(const Successor&) = delete;
  Successor& operator=(const Successor&) = delete;

  pid_t pid() const;
  // The exit in the usual display ("exit status: 1", "signal: 9"), or the wait's error.
  boost::asio::awaitable<std::expected<std::string, std::string>> wait_exit();
  bool exited() const;
  // Still running: not ended, not even as a zombie the waiter has yet to collect.
  bool running() const;
  void kill();
  // Asks it to end (SIGTERM), waits up to `grace`, then kills it and waits for its end.
  boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration grace);

 private:
  struct State;
  explicit Successor(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// This process's environment without any VREL_HANDOVER_* variable, plus `extra`.
std::map<std::string, std::string> environment_without_handover(const std::map<std::string, std::string>& extra = {});

}  // namespace quorvel::update
