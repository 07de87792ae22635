// HTTP/2 through an nghttp2 server session driven over the connection's Asio stream.
// Everything of one connection runs on the connection task's strand, so the nghttp2 session
// is never touched from two threads.
#include "gateway/http_connection.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "base/ascii.hpp"
#include "base/async_sync.hpp"
#include "base/async_time.hpp"
#include "gateway/wire.hpp"

namespace quorvel::gateway::detail {
namespace {

// How long the last frames of an HTTP/2 session that ends (a GOAWAY) may take to be written.
constexpr std::chrono::milliseconds kLastWriteTime{2000};

struct H2Stream {
  std::int32_t id = 0;
  HttpRequest request;
  bool started = false;
  bool head = false;
  // The header block ended (END_HEADERS); its size so far, and whether it passed the bound.
  bool headers_complete = false;
  std::size_t header_list_size = 0;
  bool header_list_too_large = false;
  // Request body.
  std::string body;
  std::shared_ptr<BudgetShare> share = std::make_shared<BudgetShare>();
  bool body_done = false;
  std::optional<BodyReadFailure> body_failure;
  base::Broadcast body_event;
  // Lifetime.
  bool closed = false;
  asio::cancellation_signal cancel;
  // Response data handed to nghttp2.
  std::string pending;
  std::size_t pending_off = 0;
  bool eof = false;
  bool deferred = false;
  bool responded = false;
  base::Notify want_more;
  // Counted for each request body chunk, the request's end and each response chunk sent; the
  // watch compares it with what it saw on its last look.
  std::uint32_t progress = 0;
  std::uint32_t watch_progress = 0;
  bool watch_waiting = false;
  // Since when the watch has seen the stream without progress (or its header block unfinished).
  Clock::time_point watch_since{};
  // The response is all handed to nghttp2; it (and with it a relayed engine stream's count)
  // is kept until the stream's last frame (END_STREAM or RST_STREAM) left nghttp2
  // (`last_frame_out`) and is on the socket or never will be (`written`).
  bool finishing = false;
  bool last_frame_out = false;
  bool written = false;
  base::Notify written_event;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(HttpHandler handler, const HttpServeOptions& options, asio::any_io_executor executor)
      : handler_(std::move(handler)), options_(options), executor_(executor), watch_timer_(executor) {}
  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool init() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2Connection::on_frame_send);
    const int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_list, UINT32_MAX))}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
    return true;
  }

  // The stream is shared with the connection's helper tasks, which may outlive this frame
  // when the connection task is aborted.
  template <class Stream>
  asio::awaitable<void> run(std::shared_ptr<Stream> stream, beast::flat_buffer& buffer) {
    auto self = shared_from_this();
    struct Teardown {
      H2Connection* connection;
      Stream* stream;
      ~Teardown() {
        connection->shut_down();
        beast::get_lowest_layer(*stream).close();
      }
    } teardown{this, stream.get()};
    const auto data = buffer.data();
    if (!feed(static_cast<const std::uint8_t*>(data.data()), data.size())) co_return;
    buffer.consume(buffer.size());
    last_idle_ = std::chrono::steady_clock::now();
    ++tasks_;
    asio::co_spawn(executor_, write_loop(stream), [self](std::exception_ptr) { self->task_done(); });
    ++tasks_;
    asio::co_spawn(executor_, watch(stream), [self](std::exception_ptr) { self->task_done(); });
    std::string chunk(kReadChunk, '\0');
    for (;;) {
      error_code ec;
      const std::size_t n =
          co_await stream->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || dead_) break;
      if (!feed(reinterpret_cast<const std::uint8_t*>(chunk.data()), n)) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        // The session's last frames (a GOAWAY) may still be on their way to the socket.
        auto writer_exit = writer_exit_.notified();
        const bool flushed = co_await base::with_deadline(kLastWriteTime, std::move(writer_exit));
        (void)flushed;
        break;
      }
    }
    shut_down();
    beast::get_lowest_layer(*stream).close();
    while (tasks_ > 0) co_await tasks_done_.notified();
  }

 private:
  static H2Connection* of(void* user) { return static_cast<H2Connection*>(user); }

  bool feed(const std::uint8_t* data, std::size_t n) {
    if (n > 0 && nghttp2_session_mem_recv(session_, data, n) < 0) return false;
    write_wake_.notify_one();
    return true;
  }

  void shut_down() {
    dead_ = true;
    for (auto& [id, stream] : streams_) {
      stream->closed = true;
      stream->body_event.notify_all();
      stream->want_more.notify_one();
      stream->cancel.emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
    release(ending_);
    watch_timer_.cancel();
    write_wake_.notify_one();
  }

  static void release(std::vector<std::shared_ptr<H2Stream>>& streams) {
    for (const auto& stream : streams) {
      stream->written = true;
      stream->written_event.notify_one();
    }
    streams.clear();
  }

  void task_done() {
    if (--tasks_ == 0) tasks_done_.notify_one();
  }

  template <class Stream>
  asio::awaitable<void> write_loop(std::shared_ptr<Stream> stream) {
    auto self = shared_from_this();
    // Streams whose last frame was taken are released however the writer ends.
    struct Exit {
      H2Connection* connection;
      std::vector<std::shared_ptr<H2Stream>> in_flight;
      ~Exit() {
        release(in_flight);
        connection->writer_exit_.notify_one();
      }
    } exit{this, {}};
    std::string out;
    for (;;) {
      out.clear();
      while (!dead_ && out.size() < 256 * 1024) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          dead_ = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      // Their last frames are in `out`.
      exit.in_flight = std::exchange(ending_, {});
      error_code ec;
      if (!out.empty()) {
        writing_ = true;
        ++write_epoch_;
        co_await asio::async_write(*stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        writing_ = false;
      }
      release(exit.in_flight);
      if (ec) {
        dead_ = true;
        beast::get_lowest_layer(*stream).close();
        co_return;
      }
      if (!out.empty()) continue;
      if (dead_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
        beast::get_lowest_layer(*stream).close();
        co_return;
      }
      co_await write_wake_.notified();
    }
  }

  // The connection's one timer. Each look ends the connection when a header block has been
  // unfinished for the head limit (nothing else can travel on the connection until it ends)
  // or a write has moved no byte for the stall limit; resets the streams that waited on their
  // client without progress for the stall limit; and closes the connection when it has had no
  // open stream for the idle time.
  template <class Stream>
  asio::awaitable<void> watch(std::shared_ptr<Stream> stream) {
    auto& lowest = beast::get_lowest_layer(*stream);
    const auto tick = watch_tick(options_);
    std::uint64_t seen_write_epoch = 0;
    std::uint64_t seen_written = 0;
    Clock::time_point write_since{};
    std::vector<std::int32_t> stalled;
    for (;;) {
      watch_timer_.expires_after(tick);
      error_code ec;
      co_await watch_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (dead_) co_return;
      const auto now = Clock::now();
      bool overdue = false;
      for (const auto& [id, s] : streams_) {
        if (!s->headers_complete) {
          if (s->watch_since == Clock::time_point{}) {
            s->watch_since = now;
          } else if (now - s->watch_since >= options_.header_read_timeout) {
            overdue = true;
          }
          continue;
        }
        const bool waiting = waits_on_client(*s);
        if (!waiting || !s->watch_waiting || s->progress != s->watch_progress) {
          s->watch_waiting = waiting;
          s->watch_progress = s->progress;
          s->watch_since = now;
        } else if (now - s->watch_since >= options_.stall_timeout) {
          stalled.push_back(id);
        }
      }
      const std::uint64_t written = lowest.rate_policy().written();
      if (!writing_ || write_epoch_ != seen_write_epoch || written != seen_written) {
        seen_write_epoch = write_epoch_;
        seen_written = written;
        write_since = now;
      } else if (now - write_since >= options_.stall_timeout) {
        overdue = true;
      }
      if (overdue) {
        dead_ = true;
        lowest.close();
        write_wake_.notify_one();
        co_return;
      }
      if (!stalled.empty()) {
        for (const std::int32_t id : stalled) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        stalled.clear();
        write_wake_.notify_one();
      }
      if (streams_.empty() && open_tasks_ == 0 && now - last_idle_ >= options_.idle_timeout) {
        // A GOAWAY naming the last stream processed; once it is written nghttp2 wants neither
        // to read nor to write, and the writer closes. A client that does not take it in
        // time is cut off.
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        write_wake_.notify_one();
        watch_timer_.expires_after(kLastWriteTime);
        co_await watch_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (dead_) co_return;
        dead_ = true;
        lowest.close();
        write_wake_.notify_one();
        co_return;
      }
    }
  }

  // The stream cannot go on until its client acts: it still owes its request body, or the
  // response has data to send that the client's flow-control windows hold back. (A stream
  // waiting for its handler or for the engine's next piece waits on neither.)
  bool waits_on_client(const H2Stream& stream) const {
    if (stream.last_frame_out) return false;
    if (!stream.body_done) return true;
    if (!stream.responded) return false;
    const bool data_left = stream.pending_off < stream.pending.size() || stream.eof;
    return data_left && (nghttp2_session_get_stream_remote_window_size(session_, stream.id) <= 0 ||
                         nghttp2_session_get_remote_window_size(session_) <= 0);
  }

  std::shared_ptr<H2Stream> find(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  class Body final : public RequestBody {
   public:
    explicit Body(std::shared_ptr<H2Stream> stream) : stream_(std::move(stream)) {}
    asio::awaitable<std::expected<BufferedBody, BodyReadFailure>> read_all(std::size_t cap) override {
      for (;;) {
        const std::uint64_t seen = stream_->body_event.generation();
        if (stream_->body_failure) co_return std::unexpected(*stream_->body_failure);
        if (stream_->body_done) break;
        if (stream_->closed) co_return std::unexpected(BodyReadFailure{BodyReadError::failed, "stream was reset"});
        co_await stream_->body_event.wait_changed(seen);
      }
      if (stream_->body.size() > cap) co_return std::unexpected(too_large());
      BufferedBody out{std::move(stream_->body), std::move(stream_->share)};
      stream_->body.clear();
      co_return out;
    }

   private:
    std::shared_ptr<H2Stream> stream_;
  };

  void start_stream(const std::shared_ptr<H2Stream>& stream) {
    if (stream->started) return;
    stream->started = true;
    stream->head = stream->request.method == "HEAD";
    stream->request.body = std::make_shared<Body>(stream);
    auto self = shared_from_this();
    ++tasks_;
    ++open_tasks_;
    // The handler holds the stream too: its cancellation signal must outlive the coroutine,
    // whose last reference may be the one that ends with it.
    asio::co_spawn(executor_, run_stream(stream),
                   asio::bind_cancellation_slot(stream->cancel.slot(), [self, stream](std::exception_ptr) {
                     --self->open_tasks_;
                     self->last_idle_ = std::chrono::steady_clock::now();
                     self->task_done();
                   }));
  }

  asio::awaitable<void> run_stream(std::shared_ptr<H2Stream> stream) {
    auto self = shared_from_this();
    auto handling = handler_(std::move(stream->request));
    HttpResponse response = co_await std::move(handling);
    if (stream->closed || dead_) co_return;
    submit_response(*stream, response);
    if (!response.stream || stream->head) {
      co_await last_frame_written(*stream);
      co_return;
    }
    std::uint64_t sent = 0;
    for (;;) {
      while (!stream->closed && stream->pending_off < stream->pending.size()) co_await stream->want_more.notified();
      if (stream->closed || dead_) co_return;
      auto next = co_await response.stream->next();
      if (stream->closed || dead_) co_return;
      const bool failed = !next || (*next && response.stream_length && sent + (**next).size() > *response.stream_length) ||
                          (!*next && response.stream_length && sent != *response.stream_length);
      if (failed) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        write_wake_.notify_one();
        co_await last_frame_written(*stream);
        co_return;
      }
      if (!*next) {
        stream->eof = true;
      } else {
        sent += (**next).size();
        stream->pending = std::move(**next);
        stream->pending_off = 0;
      }
      if (stream->deferred) {
        stream->deferred = false;
        nghttp2_session_resume_data(session_, stream->id);
      }
      write_wake_.notify_one();
      if (stream->eof) {
        co_await last_frame_written(*stream);
        co_return;
      }
    }
  }

  // A stream reset by the client before its last frame left ends at once.
  asio::awaitable<void> last_frame_written(H2Stream& stream) {
    stream.finishing = true;
    while (!stream.written && !dead_ && !(stream.closed && !stream.last_frame_out)) co_await stream.written_event.notified();
  }

  void submit_response(H2Stream& stream, const HttpResponse& response) {
    std::vector<std::string> names;
    std::vector<std::string> values;
    names.push_back(":status");
    values.push_back(std::to_string(response.status));
    for (const auto& header : response.headers) {
      std::string lower = base::ascii_lowercase(header.name);
      if (framing_header(lower)) continue;
      names.push_back(std::move(lower));
      values.push_back(header.value);
    }
    if (!response.stream) {
      names.push_back("content-length");
      values.push_back(std::to_string(response.body.size()));
    } else if (response.stream_length) {
      names.push_back("content-length");
      values.push_back(std::to_string(*response.stream_length));
    }
    std::vector<nghttp2_nv> nva;
    for (std::size_t i = 0; i < names.size(); ++i) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(names[i].data()), reinterpret_cast<std::uint8_t*>(values[i].data()),
                     names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
    }
    if (!response.stream) {
      stream.pending = response.body;
      stream.eof = true;
    }
    stream.responded = true;
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &H2Connection::read_data;
    const bool no_body = stream.head || (!response.stream && response.body.empty());
    nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), no_body ? nullptr : &provider);
    write_wake_.notify_one();
  }

  // 431 without a body for a request whose header list is over the bound; the handler never
  // sees it.
  void refuse_header_list(H2Stream& stream) {
    static constexpr char kStatus[] = ":status";
    static constexpr char kTooLarge[] = "431";
    const nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(kTooLarge)), sizeof kStatus - 1,
                        sizeof kTooLarge - 1, NGHTTP2_NV_FLAG_NONE};
    stream.responded = true;
    stream.eof = true;
    nghttp2_submit_response(session_, stream.id, &nv, 1, nullptr);
    write_wake_.notify_one();
  }

  static ssize_t read_data(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<H2Stream*>(source->ptr);
    const std::size_t available = stream->pending.size() - stream->pending_off;
    if (available == 0) {
      if (stream->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      stream->deferred = true;
      stream->want_more.notify_one();
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(available, length);
    std::memcpy(buf, stream->pending.data() + stream->pending_off, n);
    stream->pending_off += n;
    ++stream->progress;
    if (stream->pending_off == stream->pending.size()) {
      stream->pending.clear();
      stream->pending_off = 0;
      if (stream->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else {
        stream->want_more.notify_one();
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = of(user);
    auto stream = std::make_shared<H2Stream>();
    stream->id = frame->hd.stream_id;
    self->streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = of(user);
    auto stream = self->find(frame->hd.stream_id);
    if (!stream || stream->started || stream->header_list_too_large) return 0;
    // As the peer counts it: each field's name and value and 32 bytes more.
    stream->header_list_size += namelen + valuelen + 32;
    if (stream->header_list_size > self->options_.max_header_list) {
      // The rest of the block is still decoded (the compression state needs it) but not kept.
      stream->header_list_too_large = true;
      stream->request = HttpRequest{};
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      stream->request.method = std::string(v);
    } else if (n == ":path") {
      stream->request.target = std::string(v);
    } else if (n == ":authority") {
      stream->request.headers.push_back({"host", std::string(v)});
    } else if (!n.starts_with(':')) {
      stream->request.headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = of(user);
    auto stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
      if (end) {
        ++stream->progress;
        stream->body_done = true;
        stream->body_event.notify_all();
      }
      if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0 &&
          !stream->headers_complete) {
        stream->headers_complete = true;
        if (stream->header_list_too_large) {
          self->refuse_header_list(*stream);
        } else {
          self->start_stream(stream);
        }
      }
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user) {
    auto* self = of(user);
    auto stream = self->find(id);
    if (!stream) return 0;
    ++stream->progress;
    if (stream->body_failure) return 0;
    if (stream->body.size() + len > self->options_.max_buffered_body) {
      stream->body_failure = too_large();
    } else if (!stream->share || !stream->share->grow(len)) {
      stream->body_failure = budget_spent();
    } else {
      stream->body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    }
    stream->body.clear();
    stream->body.shrink_to_fit();
    stream->share = std::make_shared<BudgetShare>();
    stream->body_event.notify_all();
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    const bool end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                     (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!end && frame->hd.type != NGHTTP2_RST_STREAM) return 0;
    auto* self = of(user);
    auto stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    if (!stream->last_frame_out) {
      stream->last_frame_out = true;
      self->ending_.push_back(stream);
    }
    // A response that ended while the client still sends its body: the rest is not wanted.
    if (end && !stream->body_done) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = of(user);
    const auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto stream = it->second;
    self->streams_.erase(it);
    stream->closed = true;
    stream->body_event.notify_all();
    stream->want_more.notify_one();
    stream->written_event.notify_one();
    // A finishing response waits for its last frame, and stops waiting if it never leaves.
    if (!stream->finishing) stream->cancel.emit(asio::cancellation_type::terminal);
    if (self->streams_.empty()) self->last_idle_ = std::chrono::steady_clock::now();
    return 0;
  }

  HttpHandler handler_;
  HttpServeOptions options_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // Streams whose last frame nghttp2 handed out since the writer last took them.
  std::vector<std::shared_ptr<H2Stream>> ending_;
  base::Notify write_wake_;
  base::Notify writer_exit_;
  base::Notify tasks_done_;
  std::size_t tasks_ = 0;
  std::size_t open_tasks_ = 0;
  bool dead_ = false;
  // The writer has bytes on their way to the socket; each write counts a new epoch.
  bool writing_ = false;
  std::uint64_t write_epoch_ = 0;
  asio::steady_timer watch_timer_;
  std::chrono::steady_clock::time_point last_idle_;
};

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http2(std::shared_ptr<Stream> stream_ptr, beast::flat_buffer& buffer,
                                  const HttpServeOptions& options, const HttpHandler& handler) {
  auto connection = std::make_shared<H2Connection>(handler, options, co_await asio::this_coro::executor);
  if (!connection->init()) co_return;
  co_await connection->run(stream_ptr, buffer);
}

template asio::awaitable<void> serve_http2<ClientStream>(std::shared_ptr<ClientStream>, beast::flat_buffer&,
                                                         const HttpServeOptions&, const HttpHandler&);
template asio::awaitable<void> serve_http2<TlsClientStream>(std::shared_ptr<TlsClientStream>, beast::flat_buffer&,
                                                            const HttpServeOptions&, const HttpHandler&);

}  // namespace quorvel::gateway::detail
