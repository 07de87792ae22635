// HTTP/1.1 through Beast: request heads and bodies read on demand, responses written whole,
// piece by piece or (plain connections) straight from a file, and the one timer that ends a
// connection whose client stalls.
#include "gateway/http_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/async_time.hpp"
#include "gateway/field_arena.hpp"
#include "gateway/wire.hpp"

namespace quorvel::gateway::detail {
namespace {

namespace http = beast::http;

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

using RequestParser = http::request_parser<http::buffer_body, FieldAllocator>;

template <class Stream>
class H1Body final : public RequestBody {
 public:
  H1Body(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, bool expect_100,
         H1Watch& watch)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), expect_100_(expect_100), watch_(&watch) {}

  void detach() { stream_ = nullptr; }

  asio::awaitable<std::expected<BufferedBody, BodyReadFailure>> read_all(std::size_t cap) override {
    if (stream_ == nullptr) co_return std::unexpected(BodyReadFailure{BodyReadError::failed, "request is over"});
    // Refused before the client is told to send it.
    if (const auto length = parser_->content_length(); length && *length > cap) co_return std::unexpected(too_large());
    // Taken with the first body bytes: most relayed requests have none.
    std::shared_ptr<BudgetShare> share;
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
      if (!share) share = std::make_shared<BudgetShare>();
      if (!share->grow(n)) co_return std::unexpected(budget_spent());
      out.bytes.append(chunk.get(), n);
    }
    out.budget_share = std::move(share);
    co_return out;
  }

 private:
  Stream* stream_;
  beast::flat_buffer* buffer_;
  RequestParser* parser_;
  bool expect_100_;
  H1Watch* watch_;
};

// While it lives, the socket sends only full segments: a response head and the file after it
// leave as few, large packets (the connection's no-delay setting sends every piece at once,
// which costs the sender per packet). The rest goes out when it ends.
class CorkedSocket {
 public:
  explicit CorkedSocket(tcp::socket& socket) : fd_(socket.native_handle()) { set(1); }
  ~CorkedSocket() { set(0); }
  CorkedSocket(const CorkedSocket&) = delete;
  CorkedSocket& operator=(const CorkedSocket&) = delete;

 private:
  void set(int on) const { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
};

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

// A whole answer as HTTP/1 writes it: the status line, the fields in order, then the
// Connection field the keep-alive choice needs and the length, then the body, in one text
// built directly (one write, and over TLS one record).
std::string whole_answer(const HttpResponse& response, std::string_view body, bool keep_alive, unsigned version) {
  const unsigned status = response.status;
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  std::size_t size = reason.size() + body.size() + 64;
  for (const auto& header : response.headers) size += header.name.size() + header.value.size() + 4;
  std::string wire;
  wire.reserve(size);
  const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10 % 10), '.',
                       static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + status / 100 % 10),
                       static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10), ' '};
  wire.append(line, sizeof line).append(reason).append("\r\n");
  auto field = [&wire](std::string_view name, std::string_view value) {
    wire.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& header : response.headers) {
    if (framing_header(base::ascii_lowercase(header.name))) continue;
    field(header.name, header.value);
  }
  // HTTP/1.1 keeps the connection unless told otherwise, HTTP/1.0 closes it unless told.
  if (version >= 11 && !keep_alive) field("Connection", "close");
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  // Statuses that never carry a body carry no length either.
  if (!body.empty() || (status >= 200 && status != 204 && status != 304)) field("Content-Length", fmt::format("{}", body.size()));
  wire.append("\r\n").append(body);
  return wire;
}

template <class Stream>
asio::awaitable<bool> write_h1_response(Stream& stream, HttpResponse& response, bool head, bool keep_alive,
                                        unsigned version, H1Watch& watch) {
  auto fill_headers = [&](auto& message) {
    for (const auto& header : response.headers) {
      if (framing_header(base::ascii_lowercase(header.name))) continue;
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
      const std::string wire = whole_answer(response, *whole, keep_alive, version);
      whole.reset();
      const H1Watch::Transfer transfer(watch);
      error_code write_error;
      co_await asio::async_write(stream, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, write_error));
      const bool ok = !write_error;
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
  auto& socket = beast::get_lowest_layer(stream).socket();
  if constexpr (std::is_same_v<Stream, ClientStream>) {
    // A file's bytes go from the page cache to the socket without passing through buffers here.
    if (const auto span = response.stream->file_span(); span && response.stream_length == span->length) {
      const CorkedSocket corked(socket);
      {
        const H1Watch::Transfer transfer(watch);
        co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return false;
      const bool whole = co_await send_file_span(socket, *response.stream, *span, watch);
      response.stream.reset();
      co_return whole;
    }
  }
  {
    const H1Watch::Transfer transfer(watch);
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return false;
  std::uint64_t sent = 0;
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
    response.stream->reuse(std::move(**next));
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

template <class Stream>
asio::awaitable<void> serve_h1(Stream& stream, beast::flat_buffer& buffer, const HttpServeOptions& options,
                               const HttpHandler& handler, H1Watch& watch) {
  auto& lowest = beast::get_lowest_layer(stream);
  for (;;) {
    FieldArena fields;
    RequestParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(fields.allocator()));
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
    request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      if (base::equals_ascii_nocase(field.name_string(), "expect") && base::equals_ascii_nocase(field.value(), "100-continue")) {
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

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http1(std::shared_ptr<Stream> stream_ptr, beast::flat_buffer& buffer,
                                  const HttpServeOptions& options, const HttpHandler& handler) {
  Stream& stream = *stream_ptr;
  auto& lowest = beast::get_lowest_layer(stream);
  auto watch = std::make_shared<H1Watch>(options, lowest, stream_ptr);
  watch->start();
  struct StopWatch {
    H1Watch* watch;
    ~StopWatch() { watch->stop(); }
  } stop{watch.get()};
  co_await serve_h1(stream, buffer, options, handler, *watch);
}

template asio::awaitable<void> serve_http1<ClientStream>(std::shared_ptr<ClientStream>, beast::flat_buffer&,
                                                         const HttpServeOptions&, const HttpHandler&);
template asio::awaitable<void> serve_http1<TlsClientStream>(std::shared_ptr<TlsClientStream>, beast::flat_buffer&,
                                                            const HttpServeOptions&, const HttpHandler&);

}  // namespace quorvel::gateway::detail
