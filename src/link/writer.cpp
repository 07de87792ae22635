// The outbound writer loop.
#include "link/writer.hpp"

#include <optional>
#include <string>
#include <variant>

#include "base/async_time.hpp"
#include "base/log.hpp"

namespace quorvel::link {
namespace log = base::log;
namespace {

constexpr std::string_view kTarget = "gpu_quorvel_worker::connection";

// One frame the writer sends: a ping when `text` is none.
using OutgoingFrame = std::optional<std::string>;

std::optional<std::string> encode(const core::WsMessage& message) {
  try {
    return core::encode_ws_message(message);
  } catch (...) {
    return std::nullopt;
  }
}

boost::asio::awaitable<bool> write_frame(const WsStream& sink, OutgoingFrame frame,
                                         std::chrono::steady_clock::duration deadline) {
  auto op = [](WsStream sink, OutgoingFrame frame) -> boost::asio::awaitable<bool> {
    auto written = frame ? co_await sink.write_text(std::move(*frame)) : co_await sink.ping();
    co_return written.has_value();
  };
  const std::optional<bool> written = co_await base::with_deadline(deadline, op(sink, std::move(frame)));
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
    std::optional<core::WsMessage> message;
    if (!ping) {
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
    if (ping && !co_await write_frame(sink, std::nullopt, deadline)) break;
    if (!message) continue;
    auto text = encode(*message);
    if (!text) continue;
    if (!co_await write_frame(sink, std::move(*text), deadline)) break;
  }
  log::warn(kTarget, "controller WebSocket write failed or timed out; reconnecting");
}

}  // namespace quorvel::link
