// The benchmark tool's process: environment, start and process group.
#include "benchmark/tool_process.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "base/async_time.hpp"

extern char** environ;

namespace quorvel::benchmark {

std::vector<std::string> bench_tool_environment(const std::vector<std::string>& host) {
  std::vector<std::string> out;
  bool has_path = false;
  for (const std::string& entry : host) {
    const auto eq = entry.find('=');
    // An entry without "=" has no name and is skipped. "LC_ALL=C" has the name "LC_ALL" and passes
    // by its prefix.
    if (eq == std::string::npos) continue;
    const std::string_view name(entry.data(), eq);
    const bool locale = name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_");
    if (name == "PATH" || name == "HOME" || locale) out.push_back(entry);
    has_path = has_path || name == "PATH";
  }
  // Without a PATH from the host the tool gets this fixed one, so programs it looks up by name can
  // still be found.
  if (!has_path) out.emplace_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  return out;
}

boost::asio::awaitable<std::expected<base::proc::SpawnedChild, int>> spawn_bench_tool(const std::filesystem::path& program,
                                                                                       int exec_fd,
                                                                                       const std::filesystem::path& job_path) {
  base::proc::SpawnRequest request;
  request.program = program.string();
  request.exec_fd = exec_fd;
  request.args = {"--job", job_path.string()};
  request.new_process_group = true;
  std::vector<std::string> host;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) host.emplace_back(*e);
  request.env = bench_tool_environment(host);
  auto spawned = base::proc::spawn(request);
  // A writer of the copy forked by another thread for a moment makes exec fail; try again.
  for (int attempt = 0; !spawned && spawned.error() == ETXTBSY && attempt < 20; ++attempt) {
    co_await base::sleep_for(std::chrono::milliseconds(25));
    spawned = base::proc::spawn(request);
  }
  co_return spawned;
}

ToolProcess::ToolProcess(pid_t pid) : child_(std::make_shared<workload::ChildProcess>(pid)) {}

ToolProcess::~ToolProcess() {
  if (exited()) return;
  // The polling below both waits for the leader and collects it through exited(), so no zombie is
  // left. It blocks the calling thread, for about two seconds at the most.
  kill_group();
  // SIGKILL cannot be caught: the leader is a zombie within moments.
  for (int i = 0; i < 2000 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ToolProcess::kill_group() {
  // Once the leader is collected its pid may be given to another process, so nothing is sent then.
  if (exited()) return;
  ::kill(-child_->pid(), SIGKILL);
}

void ToolProcess::end_group() { ::kill(-child_->pid(), SIGKILL); }

bool ToolProcess::exited() {
  std::lock_guard lock(mu_);
  // The result is kept because an exit can be collected just once. After a failed wait this
  // returns true while exit_record() stays empty, so callers have to handle an ended tool without
  // a record.
  if (exit_ || wait_failed_) return true;
  auto polled = child_->try_wait();
  if (!polled) {
    wait_failed_ = true;
    return true;
  }
  if (*polled) exit_ = **polled;
  return exit_.has_value();
}

std::optional<workload::ExitRecord> ToolProcess::exit_record() {
  std::lock_guard lock(mu_);
  return exit_;
}

}  // namespace quorvel::benchmark
