// The relay's engine connection pools: one service per io_context, so the pool and its
// sockets live and die with the lane that uses them.
#include "gateway/engine_pool.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/namespaces.hpp"

namespace quorvel::gateway {
namespace {

using tcp = asio::ip::tcp;
using PoolClock = std::chrono::steady_clock;

std::atomic<std::size_t> g_pool_max_idle{EnginePoolLimits{}.max_idle_per_engine};
std::atomic<std::int64_t> g_pool_idle_ms{EnginePoolLimits{}.idle_timeout.count()};

std::chrono::milliseconds pool_idle_timeout() { return std::chrono::milliseconds(g_pool_idle_ms.load(std::memory_order_relaxed)); }

// An engine that closed a kept connection has sent its FIN (or a reset) by now, mostly: one
// peek tells, instead of a request written into a connection that is gone. Bytes nobody
// asked for mean the connection is out of step: not used either.
bool looks_open(tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct IdleConnection {
  tcp::socket socket;
  PoolClock::time_point since;
};

class ContextPool final : public EnginePool {
 public:
  std::optional<tcp::socket> take(const EngineKey& key) override {
    std::vector<IdleConnection> dropped;
    std::lock_guard lock(mu_);
    const auto it = idle_.find(key);
    if (it == idle_.end()) return std::nullopt;
    auto& kept = it->second;
    const auto now = PoolClock::now();
    std::optional<tcp::socket> out;
    // The most recently used first: under a falling load the rest age out.
    while (!kept.empty()) {
      IdleConnection last = std::move(kept.back());
      kept.pop_back();
      if (now - last.since >= pool_idle_timeout()) {
        // The older ones are older still.
        dropped.push_back(std::move(last));
        for (auto& older : kept) dropped.push_back(std::move(older));
        kept.clear();
        break;
      }
      if (looks_open(last.socket)) {
        out.emplace(std::move(last.socket));
        break;
      }
      dropped.push_back(std::move(last));
    }
    // An engine's entry stays while it empties and fills again with every request (its key and
    // the list's room are not made anew each time); the sweep, armed while connections were
    // kept, removes it once it stays empty.
    return out;
  }

  void give_back(const EngineKey& key, tcp::socket socket) override {
    std::lock_guard lock(mu_);
    if (shut_) return;
    auto& kept = idle_[key];
    if (kept.size() >= g_pool_max_idle.load(std::memory_order_relaxed)) {
      if (kept.empty()) idle_.erase(key);
      return;
    }
    const auto executor = socket.get_executor();
    kept.push_back(IdleConnection{std::move(socket), PoolClock::now()});
    arm_sweep(executor, pool_idle_timeout());
  }

  // The context is going away: its sockets go first.
  void shut_down() {
    std::map<EngineKey, std::vector<IdleConnection>> dropped;
    std::lock_guard lock(mu_);
    shut_ = true;
    dropped.swap(idle_);
    if (sweep_) sweep_->cancel();
  }

 private:
  // Connections nobody took within the idle time are closed by a timer, so an engine that
  // went away (or a route that was removed) holds none of them for long.
  void arm_sweep(const asio::any_io_executor& executor, PoolClock::duration after) {
    if (sweeping_) return;
    if (!sweep_) sweep_.emplace(executor);
    sweeping_ = true;
    sweep_->expires_after(after);
    sweep_->async_wait([this](const boost::system::error_code& ec) { on_sweep(ec); });
  }

  void on_sweep(const boost::system::error_code& ec) {
    std::vector<IdleConnection> dropped;
    std::lock_guard lock(mu_);
    sweeping_ = false;
    if (ec || shut_) return;
    const auto now = PoolClock::now();
    const auto timeout = pool_idle_timeout();
    std::optional<PoolClock::time_point> oldest;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& kept = it->second;
      std::size_t expired = 0;
      while (expired < kept.size() && now - kept[expired].since >= timeout) ++expired;
      for (std::size_t i = 0; i < expired; ++i) dropped.push_back(std::move(kept[i]));
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(expired));
      if (kept.empty()) {
        it = idle_.erase(it);
        continue;
      }
      if (!oldest || kept.front().since < *oldest) oldest = kept.front().since;
      ++it;
    }
    if (oldest) arm_sweep(sweep_->get_executor(), *oldest + timeout - now);
  }

  std::mutex mu_;
  std::map<EngineKey, std::vector<IdleConnection>> idle_;
  std::optional<asio::steady_timer> sweep_;
  bool sweeping_ = false;
  bool shut_ = false;
};

class EnginePoolService final : public asio::execution_context::service {
 public:
  using key_type = EnginePoolService;
  static asio::execution_context::id id;
  explicit EnginePoolService(asio::execution_context& context) : asio::execution_context::service(context) {}
  ContextPool pool;

 private:
  void shutdown() override { pool.shut_down(); }
};

asio::execution_context::id EnginePoolService::id;

}  // namespace

void set_engine_pool_limits(EnginePoolLimits limits) {
  g_pool_max_idle.store(limits.max_idle_per_engine, std::memory_order_relaxed);
  g_pool_idle_ms.store(limits.idle_timeout.count(), std::memory_order_relaxed);
}

EnginePoolLimits engine_pool_limits() {
  return {g_pool_max_idle.load(std::memory_order_relaxed), pool_idle_timeout()};
}

EnginePool& engine_pool_of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<EnginePoolService>(context).pool;
}

}  // namespace quorvel::gateway
