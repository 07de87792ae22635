// Kept-alive engine connections of the relay. Each io_context (a connection lane) has a pool of
// its own, so a kept socket is only ever used on the context that owns it; within it, idle
// connections are kept per engine, a few at most and for a short time.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvel::gateway {

struct EnginePoolLimits {
  std::size_t max_idle_per_engine = 32;
  // Below the keep-alive timeouts engines commonly use (5 s and more), so the pool lets a
  // connection go before the engine would close it under a request.
  std::chrono::milliseconds idle_timeout{2000};
};

// Applies to connections given back from now on (and to the timeout of those kept).
void set_engine_pool_limits(EnginePoolLimits limits);
EnginePoolLimits engine_pool_limits();

// One engine: the workload that owns the route as well as its address, so that a new
// workload answering on the same port never gets a connection to the one before.
struct EngineKey {
  std::string owner;
  std::string address;
  std::uint16_t port = 0;
  auto operator<=>(const EngineKey&) const = default;
};

class EnginePool {
 public:
  virtual ~EnginePool() = default;
  // An idle connection to `key` that still looks open, or nothing.
  virtual std::optional<boost::asio::ip::tcp::socket> take(const EngineKey& key) = 0;
  // Keeps `socket` (which must belong to this pool's context) or, over the cap, closes it.
  virtual void give_back(const EngineKey& key, boost::asio::ip::tcp::socket socket) = 0;
};

// The pool of the context that `executor` belongs to.
EnginePool& engine_pool_of(const boost::asio::any_io_executor& executor);

}  // namespace quorvel::gateway
