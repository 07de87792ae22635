// The count of engine streams the data gateway is relaying, and whether it may admit more.
// A handover stops admission and waits for the count to reach zero before the old
// generation exits; an aborted handover resumes admission.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/async_sync.hpp"

namespace quorvel::core {

class GatewayStreamGate {
 public:
  // The one gate of the process, created on first use as {0 streams, accepting}.
  static GatewayStreamGate& process();

  GatewayStreamGate() = default;
  GatewayStreamGate(const GatewayStreamGate&) = delete;
  GatewayStreamGate& operator=(const GatewayStreamGate&) = delete;

  // The relay's admission: counts the stream and returns true while accepting; false while
  // a handover drains (the relay answers "gateway generation is draining").
  bool begin_engine_stream();
  // Called once for every admitted stream when its response ends or is dropped.
  void end_engine_stream();

  void stop_accepting_streams();
  void resume_accepting_streams();
  std::uint64_t active_stream_count() const;
  bool accepting() const;

  // Completes once no stream is active, rechecking under the lock at every wake-up.
  boost::asio::awaitable<void> wait_gateway_streams_drained();

 private:
  void wake_if_drained_locked();

  mutable std::mutex mutex_;
  std::uint64_t active_ = 0;
  bool accepting_ = true;
  base::Notify drained_;
};

// Ends an admitted stream when it goes out of scope, so a dropped response still counts down.
class EngineStreamTicket {
 public:
  explicit EngineStreamTicket(GatewayStreamGate& gate) : gate_(&gate) {}
  EngineStreamTicket(EngineStreamTicket&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  EngineStreamTicket& operator=(EngineStreamTicket&&) = delete;
  ~EngineStreamTicket() {
    if (gate_ != nullptr) gate_->end_engine_stream();
  }

 private:
  GatewayStreamGate* gate_;
};

}  // namespace quorvel::core
