// Reading the benchmark tool's output: line framing of standard output, the tail of
// standard error.
#include "benchmark/tool_output.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "benchmark/pipeline.hpp"

namespace quorvel::benchmark {

namespace {

constexpr std::size_t kStderrBuffer = 8192;

// Bytes read, or nothing once the pipe ended or failed; a cancel still propagates.
asio::awaitable<std::optional<std::size_t>> read_some_or_end(asio::posix::stream_descriptor& pipe,
                                                             std::vector<char>& buffer) {
  try {
    co_return co_await pipe.async_read_some(asio::buffer(buffer), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // The end of the pipe also arrives as an exception and is turned into an empty result; an
    // aborted operation is rethrown so that cancellation unwinds the reader.
    if (e.code() == asio::error::operation_aborted) throw;
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> read_tool_stdout(int fd, std::shared_ptr<ToolOutput> output) {
  // The destructor closes the output on normal returns and on exceptions alike, so the pipeline
  // does not wait for lines from a reader that is gone.
  struct Closer {
    std::shared_ptr<ToolOutput> output;
    ~Closer() { output->close(); }
  } closer{output};
  // The descriptor object takes over `fd` and closes it when the coroutine ends.
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  LineSplitter splitter(kMaxToolLineBytes);
  std::vector<char> buffer(65536);
  std::size_t warned = 0;
  for (;;) {
    const std::optional<std::size_t> got = co_await read_some_or_end(pipe, buffer);
    const std::size_t n = got.value_or(0);
    const bool ended = !got;
    splitter.feed(std::string_view(buffer.data(), n));
    std::vector<std::string> ready;
    while (auto line = splitter.next()) ready.push_back(std::move(*line));
    if (ended) {
      if (auto last = splitter.finish()) ready.push_back(std::move(*last));
    }
    for (auto& line : ready) {
      // Lines ahead of the bad one have already been pushed; it and the lines after it are lost.
      if (!base::is_valid_utf8(line)) co_return;  // counts as a read error: stop reading
      output->push(std::move(line));
    }
    // The splitter's count is cumulative, so comparing it with the last reported value gives one
    // warning per read, however many lines that read dropped.
    if (splitter.dropped() > warned) {
      warned = splitter.dropped();
      log::warn(kPipelineLog, "bench tool output line too long; dropped", {{"limit_bytes", kMaxToolLineBytes}});
      {
        // The flag is set under the mutex before the wake-up, so a woken pipeline sees it.
        std::lock_guard lock(output->mu);
        output->overlong = true;
      }
      output->wake.notify_all();
    }
    if (ended) co_return;
  }
}

asio::awaitable<void> collect_bench_stderr(int fd, std::shared_ptr<StderrTail> tail) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  // Splitting keeps long error text that standard output's reader would drop, since here the text
  // matters and not the framing.
  LineSplitter splitter(StderrTail::kHigh, /*split_long=*/true);
  std::vector<char> buffer(kStderrBuffer);
  for (;;) {
    const std::optional<std::size_t> got = co_await read_some_or_end(pipe, buffer);
    const std::size_t n = got.value_or(0);
    const bool ended = !got;
    // At the end this feeds zero bytes, which changes nothing; finish() then yields the
    // unterminated rest. The tail has no lock of its own, so code sharing it must not read while
    // this coroutine may be adding lines.
    splitter.feed(std::string_view(buffer.data(), n));
    while (auto line = splitter.next()) tail->add_line(*line);
    if (ended) {
      if (auto last = splitter.finish()) tail->add_line(*last);
      co_return;
    }
  }
}

}  // namespace quorvel::benchmark
