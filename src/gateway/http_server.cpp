// One HTTP connection of a listener: preface detection, HTTP/1.1 through Beast and HTTP/2
// through an nghttp2 server session driven over the same Asio stream. Everything of one
// connection runs on the connection task's strand, so the nghttp2 session is never touched
// from two threads.
#include "gateway/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <csignal>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nghttp2/nghttp2.h>

#include "base/async_sync.hpp"
#include "base/async_time.hpp"
#include "gateway/wire.hpp"

namespace quorvel::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kReadChunk = 64 * 1024;
// How long the last frames of an HTTP/2 session that ends (a GOAWAY) may take to be written.
constexpr std::chrono::milliseconds kLastWriteTime{2000};

// ---- the connection's stream and its watch ----

// Counts the bytes a connection's socket moves (Beast reports every completed read and
// write), so that the connection's watch tells a transfer that stalled from a slow one.
class ProgressCount {
 public:
  std::uint64_t read() const noexcept { return read_; }
  std::uint64_t written() const noexcept { return written_; }
  // Bytes that went past the stream (a file sent with sendfile).
  void add_written(std::uint64_t n) noexcept { written_ += n; }

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t n) noexcept { read_ += n; }
  void transfer_write_bytes(std::size_t n) noexcept { written_ += n; }
  void on_timer() const noexcept {}

  std::uint64_t read_ = 0;
  std::uint64_t written_ = 0;
};

using ClientStream = beast::basic_stream<tcp, asio::any_io_executor, ProgressCount>;
using Clock = std::chrono::steady_clock;

// How often a connection's watch looks: four times in its shortest limit, so that a limit is
// acted on at most a quarter of it (and a tick) late.
std::chrono::milliseconds watch_tick(const HttpServeOptions& options) {
  const auto shortest = std::min({options.header_read_timeout, options.stall_timeout, options.idle_timeout});
  return std::max(shortest / 4, std::chrono::milliseconds(10));
}

// The one timer of an HTTP/1 connection. The serving code only says what the connection waits
// for from its client (two stores; nothing is armed per request); the watch looks every tick
// and closes the connection when that wait is overdue: a request head `header_read_timeout`
// after the wait began, whatever trickles in meanwhile; a body read or a response write once
// `stall_timeout` passed without a byte moving either way.
class H1Watch : public std::enable_shared_from_this<H1Watch> {
 public:
  enum class Wait : std::uint8_t { none, head, transfer };

  // `owner` keeps the stream that `lowest` belongs to alive for the watch.
  H1Watch(const HttpServeOptions& options, ClientStream& lowest, std::shared_ptr<void> owner)
      : head_limit_(options.header_read_timeout),
        stall_limit_(options.stall_timeout),
        tick_(watch_tick(options)),
        lowest_(&lowest),
        owner_(std::move(owner)),
        timer_(lowest.get_executor()) {}

  void start() {
    asio::co_spawn(timer_.get_executor(), run(shared_from_this()), [](std::exception_ptr) {});
  }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

  void wait_for(Wait wait) noexcept {
    wait_ = wait;
    ++epoch_;
  }
  void add_written(std::uint64_t n) noexcept { lowest_->rate_policy().add_written(n); }

  // A transfer to or from the client while it lives.
  class Transfer {
   public:
    explicit Transfer(H1Watch& watch) : watch_(&watch) { watch.wait_for(Wait::transfer); }
    ~Transfer() { watch_->wait_for(Wait::none); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

   private:
    H1Watch* watch_;
  };

 private:
  static asio::awaitable<void> run(std::shared_ptr<H1Watch> self) {
    for (;;) {
      self->timer_.expires_after(self->tick_);
      error_code ec;
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped_) co_return;
      if (self->overdue(Clock::now())) {
        // The serving code's pending read or write fails, and the connection ends.
        self->lowest_->close();
        co_return;
      }
    }
  }

  bool overdue(Clock::time_point now) {
    const ProgressCount& count = lowest_->rate_policy();
    const std::uint64_t moved = count.read() + count.written();
    const bool progress = wait_ == Wait::transfer && moved != seen_moved_;
    if (wait_ == Wait::none || epoch_ != seen_epoch_ || progress) {
      seen_epoch_ = epoch_;
      seen_moved_ = moved;
      since_ = now;
      return false;
    }
    return now - since_ >= (wait_ == Wait::head ? head_limit_ : stall_limit_);
  }

  std::chrono::milliseconds head_limit_;
  std::chrono::milliseconds stall_limit_;
  std::chrono::milliseconds tick_;
  ClientStream* lowest_;
  std::shared_ptr<void> owner_;
  asio::steady_timer timer_;
  bool stopped_ = false;
  Wait wait_ = Wait::none;
  std::uint64_t epoch_ = 0;
  // What the last look saw.
  std::uint64_t seen_epoch_ = 0;
  std::uint64_t seen_moved_ = 0;
  Clock::time_point since_{};
};

// ---- the budget of buffered request bodies ----

std::atomic<std::uint64_t> g_body_bytes{0};
std::atomic<std::uint64_t> g_body_budget{kBufferedBodyBudget};

class BudgetShare {
 public:
  ~BudgetShare() { g_body_bytes.fetch_sub(held_, std::memory_order_acq_rel); }
  bool grow(std::uint64_t n) {
    const std::uint64_t budget = g_body_budget.load(std::memory_order_relaxed);
    std::uint64_t used = g_body_bytes.load(std::memory_order_acquire);
    do {
      if (used + n > budget) return false;
    } while (!g_body_bytes.compare_exchange_weak(used, used + n, std::memory_order_acq_rel));
    held_ += n;
    return true;
  }

 private:
  std::uint64_t held_ = 0;
};

BodyReadFailure too_large() { return {BodyReadError::too_large, "request body too large"}; }
BodyReadFailure budget_spent() { return {BodyReadError::budget_exhausted, "buffered body budget exhausted"}; }

// Response headers a transport frames itself.
bool framing_header(std::string_view lower) {
  return lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
         lower == "keep-alive" || lower == "upgrade" || lower == "proxy-connection" || lower == "te";
}

// ---- HTTP/1.1 ----

template <class Stream>
class H1Body final : public RequestBody {
 public:
  H1Body(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser, bool expect_100,
         H1Watch& watch)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), expect_100_(expect_100), watch_(&watch) {}

  void detach() { stream_ = nullptr; }

  asio::awaitable<std::expected<BufferedBody, BodyReadFailure>> read_all(std::size_t cap) override {
    if (stream_ == nullptr) co_return std::unexpected(BodyReadFailure{BodyReadError::failed, "request is over"});
    // Refused before the client is told to send it.
    if (const auto length = parser_->content_length(); length && *length > cap) co_return std::unexpected(too_large());
    auto share = std::make_shared<BudgetShare>();
    BufferedBody out;
    // From here the request waits on its client.
    const H1Watch::Transfer transfer(*watch_);
    if (expect_100_ && !parser_->is_done()) {
      expect_100_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      co_await asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(BodyReadFailure{BodyReadError::failed, ec.message()});
    }
    // Not zeroed, and only when a body follows: most relayed requests have none.
    std::unique_ptr<char[]> chunk;
    if (!parser_->is_done()) chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
    while (!parser_->is_done()) {
      parser_->get().body().data = chunk.get();
      parser_->get().body().size = kReadChunk;
      error_code ec;
      co_await http::async_read(*stream_, *buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(BodyReadFailure{BodyReadError::failed, ec.message()});
      const std::size_t n = kReadChunk - parser_->get().body().size;
      if (out.bytes.size() + n > cap) co_return std::unexpected(too_large());
      if (!share->grow(n)) co_return std::unexpected(budget_spent());
      out.bytes.append(chunk.get(), n);
    }
    out.budget_share = std::move(share);
    co_return out;
  }

 private:
  Stream* stream_;
  beast::flat_buffer* buffer_;
  http::request_parser<http::buffer_body>* parser_;
  bool expect_100_;
  H1Watch* watch_;
};

// Completes once the client has closed its side or the socket failed, so that a response
// waiting for its next piece (an engine that is slow to answer) notices the client left.
asio::awaitable<void> client_gone(tcp::socket& socket) {
  asio::steady_timer pause(socket.get_executor());
  for (;;) {
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    tcp_info info{};
    socklen_t len = sizeof info;
    if (ec || ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED) {
      co_return;
    }
    // Bytes are waiting (a pipelined request, TLS records): look again a little later.
    pause.expires_after(std::chrono::milliseconds(250));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// sendfile has no MSG_NOSIGNAL: a client that went away must not raise SIGPIPE in the process.
ssize_t sendfile_quietly(int out, int in, off_t* offset, std::size_t count) {
  sigset_t pipe_signal;
  sigset_t old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const ssize_t n = ::sendfile(out, in, offset, count);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec zero{};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// A fixed-length body sent straight from its file, slice by slice so that pacing and a
// client leaving are noticed between slices. False when the client went away, a send failed
// or the file became shorter than announced.
asio::awaitable<bool> send_file_span(tcp::socket& socket, BodyStream& body, BodyStream::FileSpan span, H1Watch& watch) {
  constexpr std::uint64_t kSlice = 1048576;
  error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  auto offset = static_cast<off_t>(span.offset);
  std::uint64_t remaining = span.length;
  while (remaining > 0) {
    const std::uint64_t slice = std::min(remaining, kSlice);
    auto pacing = body.before_file_send(slice);
    auto gone = client_gone(socket);
    auto raced = co_await base::select(std::move(pacing), std::move(gone));
    if (raced.index() == 1) co_return false;
    // The pacing wait above is not the client's; the sends are.
    const H1Watch::Transfer transfer(watch);
    std::uint64_t left = slice;
    while (left > 0) {
      const ssize_t n = sendfile_quietly(socket.native_handle(), span.fd, &offset, static_cast<std::size_t>(left));
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        watch.add_written(static_cast<std::uint64_t>(n));
        continue;
      }
      if (n == 0) co_return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    remaining -= slice;
  }
  co_return true;
}

// One piece of a buffer_body response (an empty last piece ends a chunked body).
template <class Stream>
asio::awaitable<bool> write_h1_piece(Stream& stream, http::response<http::buffer_body>& message,
                                     http::response_serializer<http::buffer_body>& serializer, std::string_view piece,
                                     bool more) {
  // No buffer for an empty piece: an empty buffer with `more` unset makes the serializer write
  // a zero-size chunk before the last chunk, which a kept-alive client reads as the start of
  // the next response.
  message.body().data = piece.empty() ? nullptr : const_cast<char*>(piece.data());
  message.body().size = piece.size();
  message.body().more = more;
  error_code ec;
  co_await http::async_write(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::need_buffer) ec = {};
  co_return !ec;
}

// A head and a whole body as one buffer: one write, and over TLS one record, instead of one
// for the head and one per piece.
std::string serialized(http::response<http::string_body>& message) {
  std::string wire;
  http::response_serializer<http::string_body> serializer{message};
  error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](error_code&, const auto& buffers) {
      for (const auto piece : beast::buffers_range_ref(buffers)) wire.append(static_cast<const char*>(piece.data()), piece.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return wire;
}

template <class Stream>
asio::awaitable<bool> write_h1_whole(Stream& stream, http::response<http::string_body>& message) {
  // Statuses that never carry a body carry no length either.
  const unsigned status = message.result_int();
  if (!message.body().empty() || (status >= 200 && status != 204 && status != 304)) {
    message.content_length(message.body().size());
  }
  const std::string wire = serialized(message);
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> write_h1_response(Stream& stream, HttpResponse& response, bool head, bool keep_alive,
                                        unsigned version, H1Watch& watch) {
  auto fill_headers = [&](auto& message) {
    for (const auto& header : response.headers) {
      if (framing_header(lower_ascii(header.name))) continue;
      message.insert(header.name, header.value);
    }
    message.keep_alive(keep_alive);
  };
  error_code ec;
  if (!head && (!response.stream || !response.stream_length)) {
    std::optional<std::string> whole;
    if (!response.stream) {
      whole = std::move(response.body);
    } else {
      whole = response.stream->take_if_complete();
    }
    if (whole) {
      http::response<http::string_body> message{static_cast<http::status>(response.status), version};
      fill_headers(message);
      message.body() = std::move(*whole);
      const H1Watch::Transfer transfer(watch);
      const bool ok = co_await write_h1_whole(stream, message);
      // A relayed stream counts until its bytes are written.
      response.stream.reset();
      co_return ok;
    }
  }
  if (head) {
    http::response<http::empty_body> message{static_cast<http::status>(response.status), version};
    fill_headers(message);
    if (!response.stream) {
      message.content_length(response.body.size());
    } else if (response.stream_length) {
      message.content_length(*response.stream_length);
    }
    http::response_serializer<http::empty_body> serializer{message};
    const H1Watch::Transfer transfer(watch);
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    // The head is the whole answer: the stream counts until it was written.
    response.stream.reset();
    co_return !ec;
  }
  // A streamed body from here on.
  http::response<http::buffer_body> message{static_cast<http::status>(response.status), version};
  fill_headers(message);
  if (response.stream_length) {
    message.content_length(*response.stream_length);
  } else {
    message.chunked(true);
  }
  message.body().data = nullptr;
  message.body().more = true;
  http::response_serializer<http::buffer_body> serializer{message};
  {
    const H1Watch::Transfer transfer(watch);
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return false;
  std::uint64_t sent = 0;
  auto& socket = beast::get_lowest_layer(stream).socket();
  if constexpr (std::is_same_v<Stream, ClientStream>) {
    // A file's bytes go from the page cache to the socket without passing through buffers here.
    if (const auto span = response.stream->file_span(); span && response.stream_length == span->length) {
      const bool whole = co_await send_file_span(socket, *response.stream, *span, watch);
      response.stream.reset();
      co_return whole;
    }
  }
  for (;;) {
    // The raced operations are named first: g++ 12 mishandles temporaries in a co_await expression.
    auto next_piece = response.stream->next();
    auto gone = client_gone(socket);
    auto raced = co_await base::select(std::move(next_piece), std::move(gone));
    if (raced.index() == 1) co_return false;
    auto next = std::move(std::get<0>(raced));
    if (!next) co_return false;
    if (!*next) break;
    sent += (*next)->size();
    if (response.stream_length && sent > *response.stream_length) co_return false;
    if ((*next)->empty()) continue;
    // Only the write waits on the client; the wait for the next piece is the engine's.
    const H1Watch::Transfer transfer(watch);
    if (!co_await write_h1_piece(stream, message, serializer, **next, true)) co_return false;
  }
  // A fixed-length body that came up short would leave the client waiting for bytes that
  // never come: abort the connection instead.
  if (response.stream_length && sent != *response.stream_length) co_return false;
  const std::string last_piece;
  const H1Watch::Transfer transfer(watch);
  const bool whole = co_await write_h1_piece(stream, message, serializer, last_piece, false);
  // The body goes only once its end was written: a relayed engine stream counts as open
  // until then, and a draining generation exits as soon as none is.
  response.stream.reset();
  co_return whole;
}

// An answer sent while the client may still be sending its body: closed at once with those
// bytes unread, the kernel answers them with a reset, which can destroy the answer before the
// client read it. Ends the sending side instead, then drops what still comes until the client
// closes, for a bounded time and amount so that a client that keeps sending cannot hold the
// connection.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

asio::awaitable<void> linger_close(ClientStream& lowest) {
  error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  lowest.expires_after(kLingerTime);
  const auto scratch = std::make_unique_for_overwrite<char[]>(kReadChunk);
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const std::size_t n =
        co_await lowest.async_read_some(asio::buffer(scratch.get(), kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  lowest.expires_never();
}

template <class Stream>
asio::awaitable<void> serve_h1(Stream& stream, beast::flat_buffer& buffer, const HttpServeOptions& options,
                               const HttpHandler& handler, H1Watch& watch) {
  auto& lowest = beast::get_lowest_layer(stream);
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_list, UINT32_MAX)));
    // Also the keep-alive idle limit: the wait for the next request is part of its head.
    watch.wait_for(H1Watch::Wait::head);
    error_code ec;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    watch.wait_for(H1Watch::Wait::none);
    if (ec) co_return;
    auto& message = parser.get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    bool expect_100 = false;
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      if (lower_ascii(field.name_string()) == "expect" && lower_ascii(field.value()) == "100-continue") {
        expect_100 = message.version() >= 11;
      }
    }
    const bool head = message.method() == http::verb::head;
    bool keep_alive = message.keep_alive();
    const unsigned version = message.version();
    auto body = std::make_shared<H1Body<Stream>>(stream, buffer, parser, expect_100, watch);
    request.body = body;
    auto handling = handler(std::move(request));
    HttpResponse response = co_await std::move(handling);
    body->detach();
    // An unread request body is not worth draining: the connection ends after this answer.
    const bool body_unread = !parser.is_done();
    if (body_unread) keep_alive = false;
    const bool ok = co_await write_h1_response(stream, response, head, keep_alive, version, watch);
    if (ok && body_unread) co_await linger_close(lowest);
    if (!ok || !keep_alive) {
      lowest.close();
      co_return;
    }
  }
}

// ---- HTTP/2 ----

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
      std::string lower = lower_ascii(header.name);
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

template <class Stream>
asio::awaitable<void> serve_stream(std::shared_ptr<Stream> stream_ptr, const HttpServeOptions& options,
                                   const HttpHandler& handler) {
  Stream& stream = *stream_ptr;
  beast::flat_buffer buffer;
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(options.header_read_timeout);
  auto seen = [&] {
    const auto data = buffer.data();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  };
  while (buffer.size() < kPreface.size() && kPreface.starts_with(seen())) {
    error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buffer.commit(n);
  }
  lowest.expires_never();
  if (seen().starts_with(kPreface)) {
    auto connection = std::make_shared<H2Connection>(handler, options, co_await asio::this_coro::executor);
    if (!connection->init()) co_return;
    co_await connection->run(stream_ptr, buffer);
    co_return;
  }
  auto watch = std::make_shared<H1Watch>(options, lowest, stream_ptr);
  watch->start();
  struct StopWatch {
    H1Watch* watch;
    ~StopWatch() { watch->stop(); }
  } stop{watch.get()};
  co_await serve_h1(stream, buffer, options, handler, *watch);
}

}  // namespace

std::uint64_t buffered_body_bytes_in_use() { return g_body_bytes.load(std::memory_order_acquire); }
std::uint64_t buffered_body_budget() { return g_body_budget.load(std::memory_order_relaxed); }
void set_buffered_body_budget(std::uint64_t bytes) { g_body_budget.store(bytes, std::memory_order_relaxed); }

asio::awaitable<void> serve_plain_http(tcp::socket socket, HttpServeOptions options, HttpHandler handler) {
  // Responses go out as a head and body pieces: without this, Nagle holds each small piece
  // back until the client's delayed acknowledgement (tens of milliseconds per request).
  error_code nodelay_error;
  socket.set_option(tcp::no_delay(true), nodelay_error);
  auto stream = std::make_shared<ClientStream>(std::move(socket));
  co_await serve_stream(stream, options, handler);
}

asio::awaitable<void> serve_tls_http(tcp::socket socket, ssl_ctx_st* context, std::chrono::milliseconds handshake_timeout,
                                     HttpServeOptions options, TlsAccepted accepted, TlsFailed failed) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    failed(false, "cannot create a TLS session");
    co_return;
  }
  // The stream owns the session from here on.
  error_code nodelay_error;
  socket.set_option(tcp::no_delay(true), nodelay_error);
  auto stream = std::make_shared<asio::ssl::stream<ClientStream>>(ClientStream(std::move(socket)), ssl);
  auto& lowest = beast::get_lowest_layer(*stream);
  lowest.expires_after(handshake_timeout);
  error_code ec;
  co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  lowest.expires_never();
  if (ec) {
    failed(ec == beast::error::timeout, ec.message());
    co_return;
  }
  HttpHandler handler = accepted(TlsSession{stream->native_handle(), lowest.socket().native_handle()});
  co_await serve_stream(stream, options, handler);
  // The connection ends with its TCP close, without a close_notify. Marked as shut down, its
  // session stays in the server's cache for the client's next connection: OpenSSL drops the
  // cached session of a connection that was not (tickets do not depend on the cache).
  SSL_set_shutdown(stream->native_handle(), SSL_get_shutdown(stream->native_handle()) | SSL_SENT_SHUTDOWN);
}

}  // namespace quorvel::gateway
