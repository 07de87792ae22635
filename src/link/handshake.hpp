// Opening the controller connection: TCP, TLS with the pinned configuration, then the
// WebSocket upgrade on "/ws/worker"; and the connected WebSocket the session reads frames
// from and writes text, pings and its close through. Nothing is retried here, and no
// deadline is set: the caller bounds the call and abandons it (by cancellation) when its
// deadline passes, which drops everything opened so far.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/worker_error.hpp"
#include "identity/tls_config.hpp"

namespace quorvel::link {

// What the connection accepts from the controller.
inline constexpr std::size_t kMaxIncomingMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxIncomingFrameBytes = 16 * 1024 * 1024;

// One frame (or whole message) from the controller.
struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  // The message of Text and Binary, the payload of Ping and Pong, the reason of Close.
  std::string data;
  // Close only: the code, none when the close frame carried none.
  std::optional<std::uint16_t> close_code;
};

// A connected WebSocket. Copies share one connection (the session's read half and its
// writer's write half); the connection is dropped without a close frame when the last copy
// goes, or by drop(). Reads happen in the background from connection on, so pings and pongs
// are seen as frames too and answered pings keep the link alive. One read_frame and one
// write (write_text, ping or close) may be pending at a time, from any thread.
class WsStream {
 public:
  struct Impl;
  // Not connected: every operation fails with "connection closed".
  WsStream() = default;
  explicit WsStream(std::shared_ptr<Impl> impl);
  ~WsStream();
  WsStream(const WsStream&);
  WsStream(WsStream&&) noexcept;
  WsStream& operator=(const WsStream&);
  WsStream& operator=(WsStream&&) noexcept;

  // The next frame. After a Close frame or a failure of the stream, `WebSocket` "connection
  // closed". Cancellable without losing a frame.
  boost::asio::awaitable<std::expected<WsFrame, core::WorkerError>> read_frame() const;
  // The next frame when the background reader has one ready, without waiting; none when it
  // has not (the stream's end counts as ready: `WebSocket` "connection closed").
  std::optional<std::expected<WsFrame, core::WorkerError>> try_read_frame() const;
  boost::asio::awaitable<std::expected<void, core::WorkerError>> write_text(std::string text) const;
  // The messages in order, in one visit to the connection; stops at the first failure.
  boost::asio::awaitable<std::expected<void, core::WorkerError>> write_texts(std::vector<std::string> texts) const;
  boost::asio::awaitable<std::expected<void, core::WorkerError>> ping(std::string payload = {}) const;
  // Sends a close frame with the code and reason; the background reader then sees the
  // controller's answer as a Close frame.
  boost::asio::awaitable<std::expected<void, core::WorkerError>> close(std::uint16_t code,
                                                                        std::string reason = {}) const;
  // Closes the transport at once: no close frame, no TLS close_notify.
  void drop() const;

 private:
  struct Owner;  // drops the connection when the last copy lets go of it
  std::shared_ptr<Owner> owner_;
  Impl& impl() const;
};

// The TLS server name for `host`: the host itself when it is a valid DNS name, "localhost"
// when it is neither a DNS name nor an IP literal, and none (no server name indication) for
// an IP literal.
std::optional<std::string> tls_server_name(std::string_view host);

// The authority and path of a "wss://authority/path" URL ("/" when it has no path).
struct WsTarget {
  std::string authority;
  std::string path;
};
std::optional<WsTarget> ws_target(std::string_view url);

// Resolves and connects (`Io`, "could not resolve to any address" when the name has no
// address), runs the TLS handshake with `config` (`Tls`; a chain without the pinned key gives
// a text containing "SPKI pin not found in server chain") and the WebSocket upgrade for
// `url` with only Host, Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key
// (`WebSocket` on any refusal).
boost::asio::awaitable<std::expected<WsStream, core::WorkerError>> connect_controller_ws(
    std::string host, std::uint16_t port, identity::ClientTlsConfigPtr config, std::string url);

}  // namespace quorvel::link
