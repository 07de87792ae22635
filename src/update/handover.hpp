// The handover between two worker processes: the process-wide handover flags, the old
// generation's preparation of the record and its locked updates, the replacement's
// environment and its locked updates.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"
#include "core/node_lock.hpp"
#include "update/handover_record.hpp"

namespace quorvel::update {

inline constexpr std::uint16_t kDefaultHandoverDataPort = 8302;

// What the old generation keeps of a handover it prepared.
struct PreparedHandover {
  HandoverRecord record;
  std::filesystem::path record_path;
  std::filesystem::path claim_path;
};

// The process-wide handover flags. `in_progress` and `yield_requested` wake `changed`'s
// waiters on every change; the other two are plain flags.
class HandoverSignals {
 public:
  static HandoverSignals& process();

  bool in_progress() const { return in_progress_.load(std::memory_order_acquire); }
  bool yield_requested() const { return yield_requested_.load(std::memory_order_acquire); }
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  // The replacement owns the node lock and recorded the handover complete.
  bool committed() const;

  void set_in_progress();
  // Clears `in_progress` and `yield_requested` and wakes every waiter.
  void clear();
  // Sets `yield_requested` while a handover is in progress.
  void request_yield();
  void set_abort_requested() { abort_requested_.store(true, std::memory_order_release); }

  boost::asio::awaitable<void> wait_handover_idle();
  boost::asio::awaitable<void> wait_yield_requested();
  // Completes at the next change of either notifying flag.
  boost::asio::awaitable<void> changed();
  // The count of changes so far, and a wait until it differs from `seen`.
  std::uint64_t change_count() const { return changed_.generation(); }
  boost::asio::awaitable<void> wait_changed(std::uint64_t seen) { return changed_.wait_changed(seen); }

 private:
  std::atomic<bool> in_progress_{false};
  std::atomic<bool> yield_requested_{false};
  std::atomic<bool> abort_requested_{false};
  base::Broadcast changed_;
};

// The four VREL_HANDOVER_* variables, when all are present and valid. After
// capture_handover_env, the value captured then.
std::optional<core::HandoverEnv> read_handover_env();
// Reads the hand-off once and removes it from the environment, so that no child process of
// ours but a successor started on purpose inherits it. Call at start-up, before any task.
std::optional<core::HandoverEnv> capture_handover_env();
// The replacement's generation until it committed; none for an ordinary worker.
std::optional<std::string> current_handover_env();

// VREL_HANDOVER_DATA_PORT by core::parse_listener_port, else 8302 (the data port is
// core::data_port).
using core::data_port;
std::uint16_t handover_data_port();
// The port the data gateway binds: the handover's when this is a replacement, else data_port().
std::uint16_t gateway_listen_port();

// This process holds the node lock through another descriptor and its pid is in the file.
bool is_node_lock_owner(const std::filesystem::path& lock_path = core::node_lock_path());

HandoverResult<std::string> generate_handover_secret(std::size_t bytes);

// Creates the record in state prepared for a replacement running the executable whose
// SHA-256 is `expected_sha256`; the old gateway listens on `current_port`.
HandoverResult<PreparedHandover> prepare_handover(const std::string& expected_sha256, std::uint16_t current_port,
                                                  const std::filesystem::path& lock_path = core::node_lock_path());

// The old generation's read-modify-write of the record under the state lock.
HandoverResult<> advance_old_handover(const PreparedHandover& prepared, HandoverState target, std::uint64_t active_streams);

// The replacement's update; the caller holds the state lock.
HandoverResult<> update_record_as_replacement(const std::filesystem::path& dir, const core::HandoverEnv& env,
                                              HandoverState target);
HandoverResult<> advance_replacement_locked(const core::HandoverEnv& env, HandoverState target);
HandoverResult<> advance_replacement_handover(HandoverState target);

}  // namespace quorvel::update
