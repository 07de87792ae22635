// Shared pieces of the GPU module tests: a GPU provider whose samples, throttle states and
// errors a test sets as it goes, a session context around an outbound queue the test reads,
// and a loopback HTTP server answering "/metrics" the way a test tells it to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/module.hpp"
#include "support/fake_gpu_provider.hpp"

namespace quorvel::testing {

// Answers from what the test stored; every member may change between calls.
class ScriptedGpuProvider : public FakeGpuProvider {
 public:
  // The overrides below report error_ and not the inherited failure. Clearing failure as well lets
  // a new provider start without an error in either place.
  ScriptedGpuProvider() { failure.reset(); }

  // The count follows the number of samples, not their indices: samples for GPUs 0, 1 and 7 give
  // 3. The inherited gpu_count is kept equal to it.
  void set_samples(std::vector<core::GpuSample> samples) {
    std::lock_guard lock(mutex_);
    samples_ = std::move(samples);
    gpu_count = static_cast<std::uint32_t>(samples_.size());
  }
  // nullopt makes read_throttle_state fail by itself, while an empty list is a successful read
  // with no states.
  void set_throttle(std::optional<std::vector<core::GpuThrottleState>> states) {
    std::lock_guard lock(mutex_);
    throttle_ = std::move(states);
  }
  void set_health(std::vector<core::GpuHealth> health) {
    std::lock_guard lock(mutex_);
    health_ = std::move(health);
  }
  // A text makes each query below fail with it until nullopt is set. The stored samples, states
  // and health stay, so the provider then answers as before.
  void set_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    error_ = std::move(text);
  }

  core::GpuCount count_gpus() const override {
    std::lock_guard lock(mutex_);
    // A failed count travels inside GpuCount beside a zero, whereas the other queries return the
    // text as the unexpected value.
    if (error_) return core::GpuCount{0, error_};
    return core::GpuCount{static_cast<std::uint32_t>(samples_.size()), std::nullopt};
  }
  core::GpuResult<std::vector<core::GpuSample>> sample_gpus() const override {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
    return samples_;
  }
  core::GpuResult<std::vector<core::GpuThrottleState>> read_throttle_state(
      const std::vector<std::uint32_t>& indices) const override {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
    if (!throttle_) return std::unexpected(std::string("throttle read failed"));
    std::vector<core::GpuThrottleState> out;
    // The result follows the order of the request, and an index with no stored state is left out
    // without an error: asking for 0 and 1 with a state for 1 alone returns one entry.
    for (const auto index : indices) {
      for (const auto& state : *throttle_) {
        if (state.index == index) out.push_back(state);
      }
    }
    return out;
  }
  core::GpuResult<std::vector<core::GpuHealth>> read_gpu_health(const std::vector<std::uint32_t>& indices) const override {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
    std::vector<core::GpuHealth> out;
    for (const auto index : indices) {
      for (const auto& record : health_) {
        if (record.gpu_index == index) out.push_back(record);
      }
    }
    return out;
  }
  core::GpuResult<std::vector<core::GpuInventoryEntry>> list_gpu_inventory() const override {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
    // Tests assign the inherited inventory directly, outside mutex_, so it has to be set before
    // another thread can ask for it.
    return inventory;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::GpuSample> samples_;
  std::optional<std::vector<core::GpuThrottleState>> throttle_ = std::vector<core::GpuThrottleState>{};
  std::vector<core::GpuHealth> health_;
  std::optional<std::string> error_;
};

// A session context around `gpu` and the sending end of a queue the test reads.
inline std::shared_ptr<core::ModuleContext> make_module_context(core::SharedGpuProvider gpu, core::OutboundSender outbound) {
  // The values are positional and must keep the order ModuleContext expects. The payload checks in
  // monitor_test.cpp rely on "node-1" as the nodeId.
  return std::make_shared<core::ModuleContext>(core::ModuleContext{
      "node-1", core::WorkerConfig{}, {}, {}, std::chrono::steady_clock::now(), std::move(gpu), std::move(outbound), nullptr});
}

inline core::GpuSample gpu_sample(std::uint32_t index, double temperature) {
  core::GpuSample s;
  s.index = index;
  s.name = "Fake GPU";
  s.vram_total = 81920;
  // Used memory differs by GPU yet still adds up: index 1 has 1001 used and 80919 free of 81920.
  s.vram_used = 1000 + index;
  s.vram_free = 81920 - s.vram_used;
  s.utilization = 50;
  s.utilization_memory = 20;
  s.temperature = temperature;
  s.power_draw = 250.5;
  s.power_limit = 700;
  s.clock_sm_mhz = 1700;
  return s;
}

// A loopback HTTP/1.1 server: every request gets `status` and `body` after `delay`.
class MetricsServer {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  explicit MetricsServer(Reply reply)
      : reply_(std::make_shared<Reply>(std::move(reply))),
        acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Port 0 above lets the system pick a free port, and the acceptor listens from its
    // construction on. Reading the number before the thread starts lets port() do without a lock.
    port_ = acceptor_.local_endpoint().port();
    // Spawned before run(), which would return at once if the context had no work.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MetricsServer() {
    // stop() makes run() return even with a coroutine still waiting, and the join keeps the
    // members alive until the thread has left them.
    io_.stop();
    thread_.join();
  }
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      // Each connection gets its own coroutine, so a delayed reply does not hold up the next
      // accept.
      boost::asio::co_spawn(io_, serve(std::move(socket), reply_, &requests_), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, std::shared_ptr<Reply> reply,
                                            std::atomic<int>* requests) {
    // A client that hangs up early, for example on a timeout, ends its own connection and leaves
    // the accept loop running.
    try {
      boost::asio::streambuf request;
      // Reading stops at the blank line after the headers. Method and path are not looked at, and
      // the request is counted before any delay, so a client that gives up waiting still counts.
      co_await boost::asio::async_read_until(socket, request, "\r\n\r\n", boost::asio::use_awaitable);
      requests->fetch_add(1);
      if (reply->delay.count() > 0) {
        boost::asio::steady_timer timer(socket.get_executor(), reply->delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      // Held in a named local because async_write does not copy the bytes, which must stay valid
      // while the coroutine is suspended.
      std::string head = "HTTP/1.1 " + std::to_string(reply->status) + " " + reply->reason +
                         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(reply->body.size()) +
                         "\r\nConnection: close\r\n\r\n";
      co_await boost::asio::async_write(socket, boost::asio::buffer(head), boost::asio::use_awaitable);
      co_await boost::asio::async_write(socket, boost::asio::buffer(reply->body), boost::asio::use_awaitable);
    } catch (...) {
    }
  }

  std::shared_ptr<Reply> reply_;
  // Declared before acceptor_, which is built from it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace quorvel::testing
