// "cmd:docker_logs", the log-stream registry and the stream task.
#include "docker/log_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async_queue.hpp"
#include "base/async_time.hpp"
#include "core/events.hpp"
#include "base/utf8.hpp"

namespace quorvel::docker {
namespace {

using core::CommandError;

// Docker refuses a log request that selects neither stdout nor stderr, so both are on. With
// `follow` false the body ends after the last `tail` lines; with true it stays open for new
// output.
QueryParams log_query(std::int64_t tail, bool follow) {
  return {{"stdout", "true"}, {"stderr", "true"}, {"since", "0"},   {"until", "0"},
          {"timestamps", "false"}, {"tail", std::to_string(tail)}, {"follow", follow ? "true" : "false"}};
}

DockerRequest logs_request(const std::string& id, std::int64_t tail, bool follow) {
  DockerRequest r;
  r.method = "GET";
  r.path = container_path(id, "logs");
  r.query = log_query(tail, follow);
  return r;
}

// What the reader task hands the stream loop: payload bytes, the end, or a read error.
struct StreamItem {
  std::string bytes;
  bool end = false;
  std::optional<std::string> error;
};

// The stream loop takes items as fast as it can; a full hand-over queue only means it is
// emitting, so the reader waits as long as the stream lives.
constexpr std::chrono::hours kHandOverWait{24 * 365};

// Runs beside log_stream_task and feeds its queue. A failed open, a read error and the normal end
// each send one last item with `end` set, the first two with an error text, so the consumer can
// tell a finished stream from a broken one.
asio::awaitable<void> read_log_frames(DockerClient client, DockerRequest request, base::QueueSender<StreamItem> out) {
  auto stream = co_await client.open_stream(std::move(request));
  if (!stream) {
    StreamItem last{{}, true, stream.error().message()};
    (void)co_await out.send_for(std::move(last), kHandOverWait);
    co_return;
  }
  LogFrameReader frames;
  for (;;) {
    auto chunk = co_await stream->read_some();
    if (!chunk) {
      StreamItem last{{}, true, chunk.error().message()};
      (void)co_await out.send_for(std::move(last), kHandOverWait);
      co_return;
    }
    if (!*chunk) {
      StreamItem last{{}, true, std::nullopt};
      (void)co_await out.send_for(std::move(last), kHandOverWait);
      co_return;
    }
    for (auto& payload : frames.feed(**chunk)) {
      StreamItem item{std::move(payload), false, std::nullopt};
      if (!co_await out.send_for(std::move(item), kHandOverWait)) co_return;
    }
  }
}

}  // namespace

// Keeps an incomplete frame in `pending_` between calls, so chunk boundaries may fall anywhere,
// even inside a header. One reader serves one body, since the format is decided once and then
// kept.
std::vector<std::string> LogFrameReader::feed(std::string_view bytes) {
  std::vector<std::string> out;
  pending_.append(bytes);
  if (!multiplexed_) {
    if (pending_.size() < 4) return out;
    const auto b = [this](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
    // A multiplexed header starts with a stream number from 0 to 2 and three zero bytes: 01 00 00
    // 00 selects framing, while text such as "2024" starts with byte 0x32 and is passed through.
    multiplexed_ = b(0) <= 2 && b(1) == 0 && b(2) == 0 && b(3) == 0;
  }
  if (!*multiplexed_) {
    if (!pending_.empty()) out.push_back(std::exchange(pending_, std::string()));
    return out;
  }
  std::size_t pos = 0;
  while (pending_.size() - pos >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + pos);
    // Bytes 4 to 7 hold the payload length, high byte first: 00 00 01 02 gives 258, so that frame
    // takes 266 bytes in all.
    const std::size_t len = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) | (std::size_t{h[6]} << 8) | h[7];
    // The loop condition left at least 8 bytes, so the subtraction can't wrap. A payload not yet
    // whole stays pending, header included.
    if (pending_.size() - pos - 8 < len) break;
    out.emplace_back(pending_.substr(pos + 8, len));
    pos += 8 + len;
  }
  pending_.erase(0, pos);
  return out;
}

// Called before the task is spawned, because the task carries the token in its state; attach then
// follows with the handle.
std::optional<std::uint64_t> LogStreamRegistry::reserve(const std::string& stream_id) {
  base::TaskHandle displaced;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxLogStreams) return std::nullopt;
    token = next_token_++;
    auto [it, fresh] = entries_.try_emplace(stream_id);
    if (!fresh) displaced = std::move(it->second.task);
    it->second = Entry{token, {}};
  }
  // A reused id stops the earlier stream, so two tasks never send chunks under one id.
  displaced.abort();
  return token;
}

void LogStreamRegistry::attach(const std::string& stream_id, std::uint64_t token, base::TaskHandle task) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(stream_id);
  if (it != entries_.end() && it->second.token == token) {
    it->second.task = std::move(task);
    return;
  }
  task.abort();  // stopped or replaced before it was attached
}

void LogStreamRegistry::remove_own(const std::string& stream_id, std::uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(stream_id);
  // If id "a" is reserved with token 1 and then again with token 2, the first task's call with
  // token 1 leaves the second entry in place.
  if (it != entries_.end() && it->second.token == token) entries_.erase(it);
}

// A stop between reserve and attach finds an empty handle but still removes the entry; attach then
// finds no matching token and aborts the task itself.
bool LogStreamRegistry::stop(const std::string& stream_id) {
  base::TaskHandle task;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(stream_id);
    if (it == entries_.end()) return false;
    task = std::move(it->second.task);
    entries_.erase(it);
  }
  task.abort();
  return true;
}

std::size_t LogStreamRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

asio::awaitable<core::CommandResult> docker_logs(const DockerClient& client, LogsPayload payload) {
  if (payload.tail < 1 || payload.tail > 10000)
    co_return std::unexpected(CommandError::bad_payload("tail must be between 1 and 10000"));
  auto stream = co_await client.open_stream(logs_request(payload.container_id, payload.tail, false));
  if (!stream) co_return std::unexpected(CommandError::failed("logs: " + stream.error().message()));
  LogFrameReader frames;
  std::string buffer;
  for (;;) {
    auto chunk = co_await stream->read_some();
    if (!chunk) co_return std::unexpected(CommandError::failed("logs: " + chunk.error().message()));
    if (!*chunk) break;
    for (const auto& frame : frames.feed(**chunk)) {
      if (frame.empty()) continue;
      // `buffer` never exceeds the limit, so this can't wrap. With 10 bytes of room, a 10-byte
      // frame fits without a note; an 11-byte one is cut to 10 and the reply ends there.
      const std::size_t room = kLogsReplyLimit - buffer.size();
      buffer.append(frame, 0, std::min(room, frame.size()));
      if (frame.size() > room) co_return Json(base::utf8_lossy(buffer) + std::string(kLogsTruncatedNote));
    }
  }
  co_return Json(base::utf8_lossy(buffer));
}

void emit_log_chunk(const core::ModuleContext& ctx, std::string_view stream_id, std::string_view data,
                    std::uint64_t seq, bool eof, std::optional<std::string> error) {
  Json payload = Json::object();
  payload["nodeId"] = ctx.node_id;
  payload["streamId"] = stream_id;
  payload["seq"] = seq;
  // Container output may be arbitrary bytes, while JSON text has to be valid UTF-8.
  payload["data"] = base::utf8_lossy(data);
  if (eof) payload["eof"] = true;
  if (error) payload["error"] = std::move(*error);
  core::emit_event_value(ctx.outbound, "worker:log_chunk", std::move(payload));
}

asio::awaitable<void> log_stream_task(LogStreamState state) {
  // Declared before the queue and the reader, so it is destroyed after them on each way out, an
  // exception included. The token limits the removal to this task's own entry.
  struct Cleanup {
    LogStreamState& s;
    ~Cleanup() { s.registry->remove_own(s.stream_id, s.token); }
  } cleanup{state};

  const auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = base::bounded_queue<StreamItem>(ex, 64);
  base::ScopedTask reader(base::spawn(ex, read_log_frames(state.client, logs_request(state.container_id, state.tail, true),
                                                          std::move(tx))));
  std::string buffer;
  std::uint64_t seq = 0;
  auto last_flush = std::chrono::steady_clock::now();
  auto flush = [&](bool eof, std::optional<std::string> error) {
    emit_log_chunk(*state.ctx, state.stream_id, buffer, seq++, eof, std::move(error));
    buffer.clear();
    last_flush = std::chrono::steady_clock::now();
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // With data waiting, the deadline counts from the last flush, so steady small output can't
    // keep pushing it back: a flush at 0 ms and a line at 300 ms give a wake at 500 ms. With none,
    // the wake only serves to notice a closed outbound channel.
    const auto wake = buffer.empty() ? now + kLogFlushInterval : last_flush + kLogFlushInterval;
    auto item = co_await base::with_deadline(wake, rx.recv());
    if (!item) {  // the timer
      if (!buffer.empty()) flush(false, std::nullopt);
      if (state.ctx->outbound.is_closed()) co_return;
      continue;
    }
    if (!*item) co_return;  // the reader went away without a last word
    StreamItem& got = **item;
    if (got.end) {
      buffer += got.bytes;
      // Sent even with an empty buffer, because this event carries the eof mark.
      flush(true, std::move(got.error));
      co_return;
    }
    buffer += got.bytes;
    if (std::chrono::steady_clock::now() - last_flush >= kLogFlushInterval || buffer.size() >= kLogChunkLimit) {
      flush(false, std::nullopt);
      if (state.ctx->outbound.is_closed()) co_return;
    }
  }
}

}  // namespace quorvel::docker
