// The controller connection: resolve, connect, TLS with the pinned configuration, WebSocket
// upgrade with exactly the RFC 6455 headers; then a background reader that turns the stream
// into frames, and writes serialised on the connection's strand.
#include "link/handshake.hpp"

#include <openssl/ssl.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>

#include "base/async_oneshot.hpp"
#include "base/name_lookup.hpp"
#include "base/async_queue.hpp"
#include "base/async_task.hpp"
#include "identity/controller_address.hpp"

namespace quorvel::link {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::IoError;
using core::WorkerError;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Frames read ahead of the session; the reader waits when the session falls behind.
constexpr std::size_t kFramesAhead = 16;
constexpr std::string_view kUnresolvable = "could not resolve to any address";

using Strand = asio::strand<asio::any_io_executor>;
using Ws = websocket::stream<ssl::stream<tcp::socket>>;
using Incoming = std::expected<WsFrame, WorkerError>;

bool is_dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (true) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_dns_label_char)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // An all-numeric last label is an address typo, not a name.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

WorkerError stream_error(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated) {
    return WorkerError::tls(ec.message());
  }
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return WorkerError::io(IoError{std::error_code(ec.value(), std::system_category()), ec.message()});
  }
  return WorkerError::websocket(ec.message());
}

// Resolution and TCP failures are I/O errors whatever their category (a resolver's
// "try again" included).
WorkerError tcp_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return stream_error(ec);
  }
  return WorkerError::io(IoError{std::error_code(ec), ec.message()});
}

WorkerError closed_error() { return WorkerError::websocket("connection closed"); }

// An operation cancelled by its caller (a deadline, an aborted task) ends by exception, so
// the caller sees its own cancellation rather than a failure of the connection.
asio::awaitable<void> rethrow_if_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

struct WsStream::Impl {
  Impl(Strand s, ssl::context& tls) : strand(std::move(s)), ws(strand, tls) {}

  Strand strand;
  Ws ws;
  base::BoundedQueue<Incoming> frames{kFramesAhead};
  identity::ClientTlsConfigPtr config;  // keeps the verifier alive for the connection
  bool close_queued = false;            // strand only
  // Set when a caller gave up on a write-side step: the frame may be half written, so no
  // later step may start behind it.
  std::atomic<bool> writes_abandoned{false};
};

namespace {

// Closes the socket on the connection's strand: no close frame, no close_notify.
void drop_connection(const std::shared_ptr<WsStream::Impl>& impl) {
  asio::dispatch(impl->strand, [impl] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl->ws).close(ignored);
  });
}

}  // namespace

struct WsStream::Owner {
  explicit Owner(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  std::shared_ptr<Impl> impl;
  ~Owner() {
    if (impl) drop_connection(impl);
  }
};

namespace {

WsFrame close_frame(const websocket::close_reason& reason) {
  WsFrame frame{WsFrame::Kind::Close, std::string(reason.reason.data(), reason.reason.size()), std::nullopt};
  if (reason.code != websocket::close_code::none) frame.close_code = static_cast<std::uint16_t>(reason.code);
  return frame;
}

// The background reader: every message and every control frame, in order, until the stream
// ends; the end is the last entry.
asio::awaitable<void> read_loop(std::shared_ptr<WsStream::Impl> self) {
  try {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws.async_read(buffer, kTuple);
      // The control callback may have queued the close frame already; it stays the last entry.
      if (ec == websocket::error::closed) {
        if (!self->close_queued) co_await self->frames.send(Incoming(close_frame(self->ws.reason())));
        break;
      }
      if (ec) {
        if (!self->close_queued) co_await self->frames.send(Incoming(std::unexpected(stream_error(ec))));
        break;
      }
      WsFrame frame{self->ws.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                    beast::buffers_to_string(buffer.data()), std::nullopt};
      if (!co_await self->frames.send(Incoming(std::move(frame)))) break;
    }
  } catch (const boost::system::system_error&) {
    // The runtime is shutting down.
  }
  self->frames.close();
}

asio::awaitable<std::expected<void, WorkerError>> write_on_strand(std::shared_ptr<WsStream::Impl> self, std::string text) {
  self->ws.text(true);
  auto [ec, n] = co_await self->ws.async_write(asio::buffer(text), kTuple);
  if (ec) {
    co_await rethrow_if_cancelled();
    co_return std::unexpected(stream_error(ec));
  }
  co_return std::expected<void, WorkerError>{};
}

asio::awaitable<std::expected<void, WorkerError>> write_all_on_strand(std::shared_ptr<WsStream::Impl> self,
                                                                      std::vector<std::string> texts) {
  self->ws.text(true);
  for (const std::string& text : texts) {
    auto [ec, n] = co_await self->ws.async_write(asio::buffer(text), kTuple);
    if (ec) {
      co_await rethrow_if_cancelled();
      co_return std::unexpected(stream_error(ec));
    }
  }
  co_return std::expected<void, WorkerError>{};
}

asio::awaitable<std::expected<void, WorkerError>> ping_on_strand(std::shared_ptr<WsStream::Impl> self, std::string payload) {
  if (payload.size() > websocket::ping_data::static_capacity) {
    co_return std::unexpected(WorkerError::websocket("ping payload exceeds 125 bytes"));
  }
  auto [ec] = co_await self->ws.async_ping(websocket::ping_data(payload.data(), payload.size()), kTuple);
  if (ec) {
    co_await rethrow_if_cancelled();
    co_return std::unexpected(stream_error(ec));
  }
  co_return std::expected<void, WorkerError>{};
}

asio::awaitable<std::expected<void, WorkerError>> close_on_strand(std::shared_ptr<WsStream::Impl> self, std::uint16_t code,
                                                                  std::string reason) {
  auto [ec] = co_await self->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), kTuple);
  if (ec) {
    co_await rethrow_if_cancelled();
    co_return std::unexpected(stream_error(ec));
  }
  co_return std::expected<void, WorkerError>{};
}

// The upgrade request carries the RFC 6455 headers and nothing else (no user agent): the
// client certificate is the only credential.
void decorate_upgrade(websocket::request_type& req) {
  const std::string host(req[http::field::host]);
  const std::string key(req[http::field::sec_websocket_key]);
  req.clear();
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, key);
}

// A name lookup gets no longer than the whole connection may take.
constexpr auto kLookupDeadline = std::chrono::seconds(10);

// One connection attempt, run on its strand. A caller that gives up abandons it: that ends the
// lookup's wait and closes the socket, which ends whatever step is in progress.
struct ConnectAttempt {
  explicit ConnectAttempt(Strand s) : strand(s) {}
  Strand strand;
  std::shared_ptr<WsStream::Impl> impl;  // once the socket exists
  bool abandoned = false;                // strand only
};

void abandon(const std::shared_ptr<ConnectAttempt>& attempt) {
  asio::dispatch(attempt->strand, [attempt] {
    attempt->abandoned = true;
    if (attempt->impl) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(attempt->impl->ws).close(ignored);
    }
  });
}

asio::awaitable<std::expected<WsStream, WorkerError>> connect_on_strand(std::shared_ptr<ConnectAttempt> attempt,
                                                                        std::string host, std::uint16_t port,
                                                                        identity::ClientTlsConfigPtr config, WsTarget target) {
  const Strand strand = attempt->strand;
  // 1. TCP, addresses in the resolver's order.
  const std::string_view address = identity::unbracketed_host(host);
  auto looked_up = co_await base::lookup_name(std::string(address), std::to_string(port), kLookupDeadline);
  if (attempt->abandoned) co_return std::unexpected(closed_error());
  const boost::system::error_code rec = looked_up ? boost::system::error_code() : looked_up.error();
  if (rec == asio::error::host_not_found || rec == asio::error::no_data || (!rec && looked_up->empty())) {
    co_return std::unexpected(WorkerError::io(IoError::invalid_input(std::string(kUnresolvable))));
  }
  if (rec) co_return std::unexpected(tcp_error(rec));
  const std::vector<tcp::endpoint>& results = *looked_up;

  SSL_CTX_up_ref(config->native_handle());
  ssl::context tls(config->native_handle());  // the stream's SSL takes its own reference
  auto impl = std::make_shared<WsStream::Impl>(strand, tls);
  impl->config = config;
  attempt->impl = impl;
  auto [cec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(impl->ws), results, kTuple);
  if (attempt->abandoned) co_return std::unexpected(closed_error());
  if (cec) {
    co_return std::unexpected(tcp_error(cec));
  }

  // 2. and 3. TLS; the server name only feeds server name indication.
  SSL* ssl_handle = impl->ws.next_layer().native_handle();
  if (auto name = tls_server_name(host)) SSL_set_tlsext_host_name(ssl_handle, name->c_str());
  auto [tec] = co_await impl->ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
  if (attempt->abandoned) co_return std::unexpected(closed_error());
  if (tec) {
    co_return std::unexpected(WorkerError::tls(identity::tls_failure_text(tec.message(), ssl_handle)));
  }

  // 4. WebSocket upgrade.
  impl->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  impl->ws.set_option(websocket::stream_base::decorator(&decorate_upgrade));
  impl->ws.read_message_max(kMaxIncomingMessageBytes);
  impl->ws.auto_fragment(false);
  websocket::response_type response;
  auto [wec] = co_await impl->ws.async_handshake(response, target.authority, target.path, kTuple);
  if (attempt->abandoned) co_return std::unexpected(closed_error());
  if (wec) {
    std::string text = wec.message();
    if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
      text += " (HTTP status " + std::to_string(response.result_int()) + ")";
    }
    co_return std::unexpected(WorkerError::websocket(std::move(text)));
  }

  // 5. Hand over; from here the reader keeps the stream moving.
  std::weak_ptr<WsStream::Impl> weak = impl;
  impl->ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
    auto self = weak.lock();
    if (!self) return;
    if (kind == websocket::frame_type::close) {
      // Queued now, not when the read completes: the read still has to send the close reply,
      // which waits behind a write stuck on a peer that stopped reading.
      self->close_queued = self->frames.try_send(Incoming(close_frame(self->ws.reason())));
      return;
    }
    // A full queue already holds frames, which count as life just as well.
    (void)self->frames.try_send(Incoming(WsFrame{
        kind == websocket::frame_type::ping ? WsFrame::Kind::Ping : WsFrame::Kind::Pong, std::string(payload), std::nullopt}));
  });
  asio::co_spawn(strand, read_loop(impl), asio::detached);
  attempt->impl.reset();
  co_return WsStream(std::move(impl));
}

template <class T>
asio::awaitable<void> send_to(asio::awaitable<T> step, typename base::Oneshot<T>::Sender tx) {
  tx.send(co_await std::move(step));
}

}  // namespace

WsStream::WsStream(std::shared_ptr<Impl> impl) : owner_(impl ? std::make_shared<Owner>(std::move(impl)) : nullptr) {}
WsStream::~WsStream() = default;
WsStream::WsStream(const WsStream&) = default;
WsStream::WsStream(WsStream&&) noexcept = default;
WsStream& WsStream::operator=(const WsStream&) = default;
WsStream& WsStream::operator=(WsStream&&) noexcept = default;

WsStream::Impl& WsStream::impl() const { return *owner_->impl; }

void WsStream::drop() const {
  if (owner_) drop_connection(owner_->impl);
}

asio::awaitable<std::expected<WsFrame, WorkerError>> WsStream::read_frame() const {
  if (!owner_) co_return std::unexpected(closed_error());
  auto next = co_await impl().frames.recv();
  if (!next) co_return std::unexpected(closed_error());
  co_return std::move(*next);
}

std::optional<std::expected<WsFrame, WorkerError>> WsStream::try_read_frame() const {
  if (!owner_) return std::expected<WsFrame, WorkerError>(std::unexpected(closed_error()));
  auto& frames = impl().frames;
  if (auto next = frames.try_recv()) return std::move(*next);
  if (!frames.is_closed()) return std::nullopt;
  // Closed: the frames queued before the close still come first.
  if (auto last = frames.try_recv()) return std::move(*last);
  return std::expected<WsFrame, WorkerError>(std::unexpected(closed_error()));
}

namespace {

using StepResult = std::expected<void, WorkerError>;

asio::awaitable<void> send_result(asio::awaitable<StepResult> step, base::Oneshot<StepResult>::Sender tx) {
  tx.send(co_await std::move(step));
}

// A write-side step stuck on a peer that stopped reading does not answer cancellation. A
// caller that gives up leaves it pending and refuses later steps, but keeps the connection:
// the read side may still bring the peer's close frame. Dropping the stream ends the step.
asio::awaitable<StepResult> run_write_step(std::shared_ptr<WsStream::Impl> impl, asio::awaitable<StepResult> step) {
  if (impl->writes_abandoned.load()) co_return std::unexpected(closed_error());
  auto [tx, rx] = base::Oneshot<StepResult>::channel();
  asio::co_spawn(impl->strand, send_result(std::move(step), std::move(tx)), asio::detached);
  struct AbandonUnlessDone {
    std::shared_ptr<WsStream::Impl> impl;
    bool done = false;
    ~AbandonUnlessDone() {
      if (!done) impl->writes_abandoned.store(true);
    }
  } guard{impl};
  std::optional<StepResult> result = co_await rx.recv();
  guard.done = true;
  if (!result) co_return std::unexpected(closed_error());
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<std::expected<void, WorkerError>> WsStream::write_text(std::string text) const {
  if (!owner_) co_return std::unexpected(closed_error());
  // Named locals: g++ 12 mishandles class temporaries in a co_await full-expression.
  std::shared_ptr<Impl> impl = owner_->impl;
  asio::awaitable<StepResult> step = write_on_strand(impl, std::move(text));
  auto result = co_await run_write_step(std::move(impl), std::move(step));
  co_return result;
}

asio::awaitable<std::expected<void, WorkerError>> WsStream::write_texts(std::vector<std::string> texts) const {
  if (!owner_) co_return std::unexpected(closed_error());
  // Named locals: g++ 12 mishandles class temporaries in a co_await full-expression.
  std::shared_ptr<Impl> impl = owner_->impl;
  asio::awaitable<StepResult> step = write_all_on_strand(impl, std::move(texts));
  auto result = co_await run_write_step(std::move(impl), std::move(step));
  co_return result;
}

asio::awaitable<std::expected<void, WorkerError>> WsStream::ping(std::string payload) const {
  if (!owner_) co_return std::unexpected(closed_error());
  // Named locals: g++ 12 mishandles class temporaries in a co_await full-expression.
  std::shared_ptr<Impl> impl = owner_->impl;
  asio::awaitable<StepResult> step = ping_on_strand(impl, std::move(payload));
  auto result = co_await run_write_step(std::move(impl), std::move(step));
  co_return result;
}

asio::awaitable<std::expected<void, WorkerError>> WsStream::close(std::uint16_t code, std::string reason) const {
  if (!owner_) co_return std::unexpected(closed_error());
  // Named locals: g++ 12 mishandles class temporaries in a co_await full-expression.
  std::shared_ptr<Impl> impl = owner_->impl;
  asio::awaitable<StepResult> step = close_on_strand(impl, code, std::move(reason));
  auto result = co_await run_write_step(std::move(impl), std::move(step));
  co_return result;
}

std::optional<std::string> tls_server_name(std::string_view host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(identity::unbracketed_host(host)), ec);
  // Server name indication carries names only, never addresses.
  if (!ec) return std::nullopt;
  if (is_dns_name(host)) {
    if (host.back() == '.') host.remove_suffix(1);
    return std::string(host);
  }
  return std::string("localhost");
}

std::optional<WsTarget> ws_target(std::string_view url) {
  for (std::string_view scheme : {"wss://", "ws://"}) {
    if (!url.starts_with(scheme)) continue;
    const std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    WsTarget target{std::string(rest.substr(0, slash)), slash == std::string_view::npos ? "/" : std::string(rest.substr(slash))};
    if (target.authority.empty()) return std::nullopt;
    return target;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<WsStream, WorkerError>> connect_controller_ws(std::string host, std::uint16_t port,
                                                                            identity::ClientTlsConfigPtr config,
                                                                            std::string url) {
  auto target = ws_target(url);
  if (!target) co_return std::unexpected(WorkerError::websocket("not a WebSocket URL: " + url));
  // Everything of one connection runs on its own strand. The attempt runs detached and
  // answers through a oneshot: cancelling a co_spawn awaited from another executor can touch
  // the spawn's state after it completed. Abandoning this call (cancelling it) abandons the
  // attempt, and a connection that still completes is dropped with the unread answer.
  using Result = std::expected<WsStream, WorkerError>;
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto attempt = std::make_shared<ConnectAttempt>(strand);
  auto [tx, rx] = base::Oneshot<Result>::channel();
  asio::awaitable<Result> step = connect_on_strand(attempt, std::move(host), port, std::move(config), std::move(*target));
  asio::co_spawn(strand, send_to<Result>(std::move(step), std::move(tx)), asio::detached);
  struct AbandonUnlessDone {
    std::shared_ptr<ConnectAttempt> attempt;
    bool done = false;
    ~AbandonUnlessDone() {
      if (!done) abandon(attempt);
    }
  } guard{attempt};
  std::optional<Result> result = co_await rx.recv();
  guard.done = true;
  if (!result) co_return std::unexpected(closed_error());
  co_return std::move(*result);
}

}  // namespace quorvel::link
