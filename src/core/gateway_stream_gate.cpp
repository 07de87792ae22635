/*
 * Counts admitted streams and wakes a drain waiter once admission is stopped and the count is
 * zero. One mutex guards both the count and the flag. Stop admission before waiting, since a count
 * reaching zero while still accepting wakes nobody.
 */
#include "core/gateway_stream_gate.hpp"

namespace quorvel::core {

GatewayStreamGate& GatewayStreamGate::process() {
  static GatewayStreamGate gate;
  return gate;
}

bool GatewayStreamGate::begin_engine_stream() {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  ++active_;
  return true;
}

void GatewayStreamGate::end_engine_stream() {
  std::lock_guard lock(mutex_);
  if (active_ > 0) --active_;
  wake_if_drained_locked();
}

void GatewayStreamGate::stop_accepting_streams() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  // With no stream active, no later end call would give the wake-up, so it is given here.
  wake_if_drained_locked();
}

void GatewayStreamGate::resume_accepting_streams() {
  std::lock_guard lock(mutex_);
  accepting_ = true;
}

std::uint64_t GatewayStreamGate::active_stream_count() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool GatewayStreamGate::accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

void GatewayStreamGate::wake_if_drained_locked() {
  // A wake-up nobody waits for is kept as a permit, so a late waiter still returns at once.
  if (active_ == 0 && !accepting_) drained_.notify_one();
}

boost::asio::awaitable<void> GatewayStreamGate::wait_gateway_streams_drained() {
  // A kept permit can be stale after a resume admitted new streams, hence the recheck. The lock is
  // released before suspending.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (active_ == 0) co_return;
    }
    co_await drained_.notified();
  }
}

}  // namespace quorvel::core
