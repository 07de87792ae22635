// Local health endpoint: every TCP connection gets one JSON body saying whether the worker
// serves, awaits enrollment, or was refused by its controller for a protocol mismatch.
// The process-wide HealthState is set by the enrollment phase and the controller link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorvel::core {

enum class HealthMode : std::uint8_t { Worker, AwaitingEnrollment, ExplicitTokenRequired };

struct ProtocolMismatchReport {
  std::string expected_revision;
  std::string received_revision;
  bool operator==(const ProtocolMismatchReport&) const = default;
};

class HealthState {
 public:
  // awaiting: mode awaiting enrollment, the mismatch report removed, the count kept.
  // !awaiting: mode worker, count 0, the mismatch report kept.
  void set_awaiting_enrollment(bool awaiting);
  // Mode explicit token required, count 0, the mismatch report removed.
  void set_explicit_token_required();
  void set_controller_count(std::uint64_t count);
  void set_protocol_mismatch(std::string expected, std::string received);
  void clear_protocol_mismatch();

  HealthMode mode() const { return mode_.load(std::memory_order_relaxed); }
  std::uint64_t controller_count() const { return count_.load(std::memory_order_relaxed); }
  std::optional<ProtocolMismatchReport> protocol_mismatch() const;

  // The JSON body a probe receives now.
  std::string body() const;

 private:
  std::atomic<HealthMode> mode_{HealthMode::Worker};
  std::atomic<std::uint64_t> count_{0};
  mutable std::mutex lock_;  // the health lock: guards the report
  std::optional<ProtocolMismatchReport> report_;
};

// The process-wide state the endpoint reports.
HealthState& health_state();

void set_health_awaiting_enrollment(bool awaiting);
void set_health_explicit_token_required();
void set_health_controller_count(std::uint64_t count);
void set_protocol_mismatch(std::string expected, std::string received);
void clear_protocol_mismatch();

// The whole HTTP/1.1 response carrying `body`.
std::string health_response(std::string_view body);

// Accept-error back-off: 50 ms doubling, capped at 5 s.
inline constexpr std::chrono::milliseconds kHealthBackoffStart{50};
inline constexpr std::chrono::milliseconds kHealthBackoffCap{5000};
std::chrono::milliseconds next_health_backoff(std::chrono::milliseconds current);

// What the endpoint needs to know of a self-update handover. The handover subsystem
// implements it; the composition root hands it in.
class HealthHandover {
 public:
  virtual ~HealthHandover() = default;
  // This process was started as a handover replacement.
  virtual bool is_replacement() const = 0;
  // The connect loop asked the old process to give its ports to the replacement.
  virtual bool yield_requested() const = 0;
  // Completes when either handover flag changes (a notifier that keeps one permit).
  virtual boost::asio::awaitable<void> changed() = 0;
  // Completes once no handover is in progress.
  virtual boost::asio::awaitable<void> wait_idle() = 0;
};

struct HealthEndpointOptions {
  // A client that sends nothing is answered after this long rather than holding its
  // connection (and a descriptor) for as long as it likes.
  std::chrono::milliseconds read_timeout{5000};
  // Connections beyond this many at once are closed unanswered.
  std::size_t max_connections = 64;
  HealthState* state = nullptr;                 // null: the process-wide state
  std::shared_ptr<HealthHandover> handover;     // null: never a handover
  std::function<void(std::uint16_t)> on_listening;  // told the bound port each time it binds
};

// The listening task: binds `bind`:`port` and answers every connection until the process
// ends; returns only when the port cannot be bound outside a handover (endpoint disabled).
boost::asio::awaitable<void> serve_health(std::string bind, std::uint16_t port,
                                          HealthEndpointOptions options = {});

}  // namespace quorvel::core
