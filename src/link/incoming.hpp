// What the receive loop does with each text frame of the controller: the registration
// answers (credentials stored, rejection turned into the session's outcome), the answers to
// requests other parts of the worker wait for (by request id), and one task per command.
// Also the process-wide pieces those answers reach: the waiting-request registries, the
// release base and the credential notifiers.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async_oneshot.hpp"
#include "base/async_sync.hpp"
#include "base/async_task.hpp"
#include "core/dispatch.hpp"
#include "core/module.hpp"
#include "link/envelope.hpp"

namespace quorvel::link {

// Why a controller session that got past its set-up ended.
struct SessionOutcome {
  struct Reconnect {
    bool operator==(const Reconnect&) const = default;
  };
  struct Rejected {
    bool operator==(const Rejected&) const = default;
  };
  struct CertificateRefused {
    std::string reason;
    bool operator==(const CertificateRefused&) const = default;
  };
  struct Redirect {
    std::string url;
    bool operator==(const Redirect&) const = default;
  };
  struct Offer {
    std::string release_base;
    std::string build_id;
    bool operator==(const Offer&) const = default;
  };
  struct ProtocolMismatch {
    std::string expected_revision;
    std::string received_revision;
    std::optional<Offer> offer;
    bool operator==(const ProtocolMismatch&) const = default;
  };

  std::variant<Reconnect, Rejected, CertificateRefused, Redirect, ProtocolMismatch> value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // "Reconnect", "Rejected", ... for logs and tests.
  std::string_view name() const;
  bool operator==(const SessionOutcome&) const = default;
};

// The session's command tasks: appended to by the incoming handler, aborted and awaited at
// teardown. Tasks are spawned on `executor()`.
class CommandTasks {
 public:
  explicit CommandTasks(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  const boost::asio::any_io_executor& executor() const { return executor_; }
  // Drops the handles of finished tasks, then keeps `task`.
  void add(base::TaskHandle task);
  // Every handle, leaving the list empty.
  std::vector<base::TaskHandle> take_all();
  std::size_t size() const;

 private:
  boost::asio::any_io_executor executor_;
  mutable std::mutex lock_;
  std::vector<base::TaskHandle> tasks_;
};

// Handles one text frame; an outcome ends the session. Never waits: credentials are written
// inline (small, rare) and commands run in tasks of their own, "cmd:host_status" reporting
// `gpu_write_gate`'s verdict.
std::optional<SessionOutcome> handle_incoming_frame(std::string_view text, const core::SharedModuleContext& ctx,
                                                    const core::SharedModuleList& modules,
                                                    const core::GpuWriteGate& gpu_write_gate,
                                                    CommandTasks& command_tasks);

// A process-wide table of requests that wait for the controller's answer, by request id.
// The requester inserts before it sends and removes its entry when it stops waiting; the
// incoming handler removes the entry a well-formed answer names and completes it.
template <typename T>
class WaitingRequests {
 public:
  using Completion = typename base::Oneshot<T>::Sender;

  // False (and `completion` dropped) when the id is already waiting.
  bool insert(std::string request_id, Completion completion) {
    std::lock_guard guard(lock_);
    return waiting_.try_emplace(std::move(request_id), std::move(completion)).second;
  }
  std::optional<Completion> remove(std::string_view request_id) {
    std::lock_guard guard(lock_);
    const auto found = waiting_.find(std::string(request_id));
    if (found == waiting_.end()) return std::nullopt;
    Completion completion = std::move(found->second);
    waiting_.erase(found);
    return completion;
  }
  std::size_t size() const {
    std::lock_guard guard(lock_);
    return waiting_.size();
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, Completion> waiting_;
};

using EvictionAdvice = std::vector<EvictionAllowedModel>;
// The refreshed grant, or the controller's reason for not refreshing it.
using GrantRefreshAnswer = std::expected<std::string, std::string>;

using EvictionAdviceRegistry = WaitingRequests<EvictionAdvice>;
using GrantRefreshRegistry = WaitingRequests<GrantRefreshAnswer>;
EvictionAdviceRegistry& eviction_advice_registry();
GrantRefreshRegistry& grant_refresh_registry();

// The base URL of worker builds the controller announced last: trailing "/" removed, an
// absent or then empty value clears it.
void set_release_base(const std::optional<std::string>& value);
std::optional<std::string> release_base();

// Woken (one stored permit) after the link wrote new credentials: the data gateway reloads
// its certificate and tokens, the model-transfer listener its token.
base::Notify& gateway_credentials_changed();
base::Notify& model_transfer_credentials_changed();

// The credential files the link writes into the identity directory.
inline constexpr std::string_view kDataGatewayCertFile = "data_gateway_cert.pem";
inline constexpr std::string_view kDataTokenFile = "data_token";
inline constexpr std::string_view kMetricsScrapeTokenFile = "metrics_scrape_token";
inline constexpr std::string_view kModelTransferTokenFile = "model_transfer_token";

}  // namespace quorvel::link
