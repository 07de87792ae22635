// The records of process workloads: the error kinds, an engine's output buffer, the reaping
// of a child, the process-wide table and the census of the engines it holds.
#include "workload/process_workloads.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "base/async_time.hpp"
#include "workload/process_internal.hpp"
#include "base/utf8.hpp"

namespace quorvel::workload {

// Holds the state that the other workload operations share: a bounded output buffer filled by the
// pipe readers, a child handle that remembers its exit, and the process-wide table of records.
// Exits are found by polling without blocking, so a look can be made under the table lock. A
// reaped exit is kept in the child handle, which lets several observers ask in any order and get
// the same answer.
std::string_view ProcessRuntimeError::report_kind() const {
  switch (form) {
    case Form::state: return "storage.disk";
    case Form::encode: return "unhandled";
    case Form::spawn: return "engine.launch";
  }
  return "unhandled";
}

void EngineOutputBuffer::append(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // A piece as large as the limit replaces everything, keeping only its own tail. This also keeps
  // the subtraction below within the stored data.
  if (bytes.size() >= kEngineOutputLimit) {
    data_.assign(bytes.end() - kEngineOutputLimit, bytes.end());
    return;
  }
  const std::size_t total = data_.size() + bytes.size();
  // Drops just enough of the oldest bytes: with 262144 stored and 4096 arriving, the total is
  // 266240 and the first 4096 go.
  if (total > kEngineOutputLimit) data_.erase(data_.begin(), data_.begin() + (total - kEngineOutputLimit));
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

std::string EngineOutputBuffer::bytes() const {
  std::lock_guard lock(mu_);
  return std::string(data_.begin(), data_.end());
}

void EngineOutputBuffer::reader_started() {
  std::lock_guard lock(mu_);
  ++readers_;
}

void EngineOutputBuffer::reader_ended() {
  {
    std::lock_guard lock(mu_);
    --readers_;
  }
  reader_ends_.notify_all();
}

boost::asio::awaitable<void> EngineOutputBuffer::readers_ended() {
  for (;;) {
    // The generation is read before the count. A reader that ends between the check and the wait
    // has then already changed it, so the wake-up is not lost.
    const std::uint64_t seen = reader_ends_.generation();
    {
      std::lock_guard lock(mu_);
      if (readers_ <= 0) co_return;
    }
    co_await reader_ends_.wait_changed(seen);
  }
}

// Trimming works on bytes and can cut a character at the front of the buffer, so even valid output
// may begin with a replacement character.
std::string read_output_text(const EngineOutputBuffer& buffer) { return base::utf8_lossy(buffer.bytes()); }

std::expected<std::optional<ExitRecord>, int> ChildProcess::try_wait() {
  std::lock_guard lock(mu_);
  // Once reaped, the pid may be reused, so waitpid must not be asked again.
  if (exit_) return exit_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::optional<ExitRecord>{};
  // The error is not kept: exit_ stays empty and the next call asks waitpid again.
  if (r < 0) return std::unexpected(errno);
  if (WIFEXITED(status)) exit_ = ExitRecord{true, WEXITSTATUS(status)};
  else if (WIFSIGNALED(status)) exit_ = ExitRecord{false, 0, WTERMSIG(status), WCOREDUMP(status) != 0};
  else exit_ = ExitRecord{false, 0};
  return exit_;
}

asio::awaitable<std::optional<ExitRecord>> wait_child(ChildProcess& child,
                                                      std::optional<std::chrono::steady_clock::duration> limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto status = child.try_wait();
    if (!status) co_return std::nullopt;
    if (*status) co_return **status;
    // Checked after the look at the child, so even a zero limit gets one look. The sleep can
    // overrun the limit by about 20 ms; without a limit the polling goes on until the child ends
    // or the wait fails.
    if (limit && std::chrono::steady_clock::now() - start >= *limit) co_return std::nullopt;
    co_await base::sleep_for(std::chrono::milliseconds(20));
  }
}

ProcessWorkloadTable& ProcessWorkloadTable::process() {
  // Allocated once and never destroyed, so tasks still running at process exit do not meet a dead
  // table.
  static ProcessWorkloadTable* table = new ProcessWorkloadTable();
  return *table;
}

asio::awaitable<ProcessWorkloadTable::Locked> ProcessWorkloadTable::lock() {
  auto guard = co_await mu_.lock();
  // The records reference may be used only while the returned guard lives.
  co_return Locked{std::move(guard), records_};
}

asio::awaitable<std::vector<std::string>> process_workload_census() {
  std::vector<std::string> out;
  auto table = co_await ProcessWorkloadTable::process().lock();
  for (const auto& [id, r] : table.records) {
    if (!r.child) continue;
    auto status = r.child->try_wait();
    // A failed wait is left out here, like an ended engine. An exit reaped by this look stays in
    // the child handle, so take_exit can still handle it later.
    if (!status || *status) continue;
    std::string line = r.recipe.program;
    for (const auto& a : r.recipe.args) line += " " + a;
    for (const auto& [n, v] : r.recipe.env) line += " " + n + "=" + v;
    out.push_back(std::move(line));
  }
  co_return out;
}

}  // namespace quorvel::workload
