// The outbound writer loop.
#include "link/writer.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async_time.hpp"
#include "base/log.hpp"

namespace quorvel::link {
namespace {

constexpr std::string_view kWriterLog = "gpu_quorvel_worker::connection";

// What the writer sends in one go: the queued messages in order, or a ping when empty.
using OutgoingFrames = std::vector<std::string>;

// Messages already waiting go out with the one that woke the writer, in one visit to the
// connection: a busy session pays one hand-over per batch instead of one per message.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = 1 << 20;

std::optional<std::string> encode(const core::WsMessage& message) {
  try {
    return core::encode_ws_message(message);
  } catch (...) {
    return std::nullopt;
  }
}

boost::asio::awaitable<bool> write_frames(const WsStream& sink, OutgoingFrames frames,
                                          std::chrono::steady_clock::duration deadline) {
  // Two statements, not one conditional expression: g++ 12 destroys the result of a
  // co_await inside ?: twice.
  auto op = [](WsStream sink, OutgoingFrames frames) -> boost::asio::awaitable<bool> {
    if (!frames.empty()) {
      const auto written = co_await sink.write_texts(std::move(frames));
      co_return written.has_value();
    }
    const auto written = co_await sink.ping();
    co_return written.has_value();
  };
  const std::optional<bool> written = co_await base::with_deadline(deadline, op(sink, std::move(frames)));
  co_return written.value_or(false);
}

}  // namespace

boost::asio::awaitable<void> run_outbound_writer(WsStream sink, core::OutboundReceiver queue,
                                                 std::chrono::steady_clock::duration keepalive) {
  const auto deadline = keepalive * kWriteDeadlinePeriods;
  base::Interval ticker(co_await boost::asio::this_coro::executor, keepalive);
  while (true) {
    // Biased toward the ticker: a tick that is due goes out before any queued message.
    bool ping = ticker.try_tick();
    // A message already queued is taken without a wait (and without arming the ticker).
    std::optional<core::WsMessage> message = ping ? std::nullopt : queue.try_recv();
    if (!ping && !message) {
      auto next = co_await base::select(ticker.tick(), queue.recv());
      if (next.index() == 0) {
        ping = true;
      } else {
        auto& received = std::get<1>(next);
        if (!received) co_return;  // every sending end is gone
        message = std::move(*received);
        ping = ticker.try_tick();  // both were ready together: the ping first
      }
    }
    if (ping) {
      OutgoingFrames none;
      if (!co_await write_frames(sink, std::move(none), deadline)) break;
    }
    if (!message) continue;
    OutgoingFrames batch;
    std::size_t bytes = 0;
    for (std::optional<core::WsMessage> next = std::move(message); next;) {
      if (auto text = encode(*next)) {
        bytes += text->size();
        batch.push_back(std::move(*text));
      }
      if (batch.size() >= kBatchMessages || bytes >= kBatchBytes) break;
      next = queue.try_recv();
    }
    if (batch.empty()) continue;
    if (!co_await write_frames(sink, std::move(batch), deadline)) break;
  }
  log::warn(kWriterLog, "controller WebSocket write failed or timed out; reconnecting");
}

}  // namespace quorvel::link
