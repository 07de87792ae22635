// Per-file progress of one model staging transfer, sent to the controller as
// "worker:activity": which files are pending, transferring, being verified or done, the
// bytes each source delivered, the totals and the rate. In aggregate mode (a whole
// repository copied at once) it keeps one entry under the empty path and a fixed detail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/module.hpp"

namespace quorvel::transfer {

enum class ByteUpdate : std::uint8_t { set_resumed = 0, add = 1, rewind = 2, reset = 3 };

struct PlanFileProgress {
  std::optional<std::uint64_t> completion_order;
  std::optional<std::string> current_source;
  std::optional<std::string> completed_source;
  std::map<std::string, std::uint64_t> bytes_per_source;
  std::uint64_t received = 0;
  std::uint64_t size = 0;
  bool verifying = false;
};

inline constexpr std::size_t kPlanActivityFileLimit = 40;

// Receives each "worker:activity" payload ({nodeId, operationId?, activity}).
using ActivitySink = std::function<void(core::Json payload)>;
// The sink that offers payloads to the session's outbound queue without waiting.
ActivitySink outbound_activity_sink(core::OutboundSender outbound);

struct PlanProgressSettings {
  std::string node_id;
  std::string name;                   // the repository id
  std::optional<std::string> detail;  // present: aggregate mode
  std::optional<std::string> operation_id;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  ActivitySink sink;
};

class PlanProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // `files`: (relPath, planned size, bytes already on disk) in per-file mode.
  PlanProgress(PlanProgressSettings settings,
               const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& files = {},
               Clock::time_point now = Clock::now());

  void update_file_bytes(const std::string& file, const std::string& label, ByteUpdate kind, std::uint64_t n);
  void set_current_source(const std::string& file, const std::string& label);
  void mark_file_verifying(const std::string& file, bool force);
  void mark_file_done(const std::string& file, const std::string& label);
  // The aggregate mode's copy callback.
  std::function<void(ByteUpdate, std::uint64_t)> aggregate_callback();

  // The activity as it would be sent now, or nothing when none is due (tests drive `now`).
  std::optional<core::Json> snapshot(bool force, Clock::time_point now);
  PlanFileProgress file(const std::string& rel_path);

 private:
  struct State {
    std::uint64_t completion_counter = 0;
    std::map<std::string, PlanFileProgress> files;
    std::uint64_t window_bytes = 0;
    Clock::time_point last_emission;
    Clock::time_point window_start;
  };

  template <typename F>
  void change(const std::string& file, bool force, F&& apply);
  std::optional<core::Json> build_locked(bool force, Clock::time_point now);

  PlanProgressSettings settings_;
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using SharedPlanProgress = std::shared_ptr<PlanProgress>;

}  // namespace quorvel::transfer
