// The benchmark tool's output as the pipeline reads it: standard output framed into lines and
// handed over to the pipeline, standard error kept to a bounded tail.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"
#include "benchmark/protocol.hpp"

namespace quorvel::benchmark {

// The tool's protocol sets no line length; this only bounds the memory one line may take.
inline constexpr std::size_t kMaxToolLineBytes = std::size_t{1} << 26;

// The tool's output lines as the reader hands them over; `wake` tells the pipeline that lines,
// the end of the output, an engine notice or the tool's exit may be there. Only wake-ups are
// raced, never values, so nothing that arrives together with another event is lost.
struct ToolOutput {
  std::mutex mu;
  std::deque<std::string> lines;
  bool closed = false;
  bool overlong = false;  // a line past kMaxToolLineBytes was dropped
  base::Broadcast wake;

  void push(std::string line) {
    {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    wake.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    wake.notify_all();
  }
};

// Reads the tool's standard output until it ends, fails or a line is not UTF-8; closes
// `output` however it ends.
boost::asio::awaitable<void> read_tool_stdout(int fd, std::shared_ptr<ToolOutput> output);

// Keeps the tail of the tool's standard error in `tail` until it ends.
boost::asio::awaitable<void> collect_bench_stderr(int fd, std::shared_ptr<StderrTail> tail);

}  // namespace quorvel::benchmark
