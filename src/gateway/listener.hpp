// What the two listeners share: the per-listener connection cap and counters, admission
// without waiting, the traffic class of accepted sockets, the listening socket, the HTTP
// server's limits, and the accept loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async_sync.hpp"
#include "gateway/http_server.hpp"

namespace quorvel::gateway {

struct ListenerCounters {
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> rejected_connections{0};
};

struct ListenerConfig {
  std::size_t max_connections = 0;
  std::shared_ptr<ListenerCounters> counters;
  std::shared_ptr<base::AsyncSemaphore> slots;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds header_read_timeout{15'000};
  // Idle HTTP/2 connections (no open stream) are closed after this; HTTP/1 keep-alive
  // waits for the next head under `header_read_timeout`.
  std::chrono::milliseconds idle_timeout{60'000};
  // A body read or response write that moves nothing, or an HTTP/2 stream left waiting by its
  // client, is given up after this (the HTTP server's `stall_timeout`).
  std::chrono::milliseconds stall_timeout{30'000};
};

// Held by a connection task for its whole life; gives the slot back however it ends.
class ConnectionSlot {
 public:
  ConnectionSlot(base::AsyncSemaphore::Permit permit, std::shared_ptr<ListenerCounters> counters)
      : permit_(std::move(permit)), counters_(std::move(counters)) {}
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (counters_) counters_->active_connections.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  base::AsyncSemaphore::Permit permit_;
  std::shared_ptr<ListenerCounters> counters_;
};

// The process-wide configurations, made on first use from VREL_DATA_GATEWAY_MAX_CONNS
// (256, at most 4096) and VREL_MODEL_TRANSFER_MAX_CONNS (64, at most 1024).
const ListenerConfig& data_gateway_listener();
const ListenerConfig& model_transfer_listener_config();

std::optional<ConnectionSlot> admit_connection(const ListenerConfig& config, std::string_view listener);

// Bulk: priority 1, TOS 0x20; interactive: priority 6, TOS 0x88. Fails only when both fail.
std::error_code apply_socket_priority(int fd, bool bulk);

// Opens `acceptor` on every IPv4 address at `port`, with address reuse, and listens.
boost::system::error_code listen_on_any(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

// The HTTP server's time limits as the listener's configuration sets them.
HttpServeOptions http_serve_options(const ListenerConfig& config);

using ConnectionTask = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, ConnectionSlot)>;

// Accepts for ever: each admitted connection gets its own task; rejected ones are closed
// before anything is read. Accept errors are retried without a log (a short pause while the
// process has no descriptor to spare, so the loop does not spin).
boost::asio::awaitable<void> run_accept_loop(boost::asio::ip::tcp::acceptor& acceptor, const ListenerConfig& config,
                                             std::string_view listener, ConnectionTask serve);

}  // namespace quorvel::gateway
