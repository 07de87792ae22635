// The Xid journal: every critical-Xid event NVML delivers per GPU, the intervals the worker
// was listening (coverage) and the events it knows it lost, kept in one process-wide object,
// written to "xid-journal.json" beside the node manifest and dropped after a reboot. A thread
// of its own ("xid-journal") listens with an NVML handle separate from the GPU provider's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace quorvel::gpu {

inline constexpr std::size_t kXidJournalMaxGpus = 64;
inline constexpr std::size_t kXidEventsPerGpu = 256;
inline constexpr std::size_t kXidCoverageSegmentsPerGpu = 32;
inline constexpr std::size_t kXidLossesPerGpu = 32;
inline constexpr std::size_t kXidViewMaxGpus = 64;
inline constexpr std::uint64_t kUnknownXidCode = 999;
inline constexpr const char* kXidJournalFileName = "xid-journal.json";

struct XidJournalEvent {
  std::uint64_t code = 0;
  std::int64_t at = 0;  // when the listener received it, Unix ms

  bool operator==(const XidJournalEvent&) const = default;
};

// One listening cycle of one GPU; `to` only grows.
struct XidCoverageSegment {
  std::int64_t from = 0;
  std::int64_t to = 0;

  bool operator==(const XidCoverageSegment&) const = default;
};

// Written "evicted", "unattributed", "compacted".
enum class XidLossReason : std::uint8_t { evicted, unattributed, compacted };

struct XidLoss {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::uint64_t count = 0;  // saturates
  XidLossReason reason = XidLossReason::evicted;

  bool operator==(const XidLoss&) const = default;
};

// The journal of one GPU, oldest entries first.
struct GpuJournal {
  std::deque<XidJournalEvent> events;
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;

  void push_xid_event(std::uint64_t code, std::int64_t at);
  // Evicts the oldest events beyond the cap, each one recorded as an "evicted" loss.
  void trim_xid_events();
  // A new "evicted" loss joins a newest "evicted" loss; anything else is appended.
  void record_xid_loss(std::int64_t from, std::int64_t to, XidLossReason reason);
  // Folds the oldest losses into one "compacted" loss until the cap holds.
  void compact_xid_losses();
  // Keeps the newest segments.
  void trim_xid_coverage();
  // Raises the newest segment's `to` to `now` when it is earlier.
  void extend_newest_coverage(std::int64_t now);

  bool operator==(const GpuJournal&) const = default;
};

struct XidJournalState {
  std::optional<std::string> boot_id;
  std::map<std::string, GpuJournal> gpus;  // ascending by UUID bytes
  std::set<std::string> live;              // registered in the current listening cycle

  // The GPU's journal, created while fewer than the cap are kept; none otherwise.
  GpuJournal* journal_entry_for_gpu(const std::string& uuid);
  void extend_live_coverage(std::int64_t now);

  bool operator==(const XidJournalState&) const = default;
};

struct GpuXidView {
  std::string uuid;
  bool live = false;
  std::vector<XidJournalEvent> events;  // at or after the view's `events_since`
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;

  bool operator==(const GpuXidView&) const = default;
};

struct XidJournalView {
  std::optional<std::string> boot_id;
  std::int64_t sampled_at = 0;
  std::int64_t events_since = 0;
  std::vector<GpuXidView> gpus;  // one per distinct requested UUID, request order

  bool operator==(const XidJournalView&) const = default;
};

// {"bootId", "sampledAt", "eventsSince", "gpus": [{"uuid", "live", "events", "coverage",
// "losses"}]}, the boot id null when unknown.
base::json::Json xid_journal_view_json(const XidJournalView& view);

// ---- the file ------------------------------------------------------------------------

// The manifest path with its last component replaced by "xid-journal.json".
std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path);

// The machine's boot id, trimmed; none when unreadable or empty.
std::optional<std::string> read_boot_id();

// The file's bytes (compact JSON); none when the state has no boot id.
std::optional<std::string> write_xid_journal(const XidJournalState& state);

// The journal to start with: the file's content when it parses strictly, is version 1 and
// belongs to `boot_id`, capped and normalised; else a fresh journal for `boot_id`.
XidJournalState load_xid_journal_state(std::optional<std::string_view> file, std::optional<std::string> boot_id);

// Creates the parent folders and replaces the file atomically (mode 0600) through a uniquely
// named temporary sibling, so two processes during a handover never tear each other's file.
std::expected<void, std::string> persist_xid_journal(const std::filesystem::path& path, std::string_view bytes);

// ---- the process-wide journal ---------------------------------------------------------

class XidJournal {
 public:
  explicit XidJournal(XidJournalState initial = {});

  void replace(XidJournalState state);
  XidJournalState copy() const;
  // Copies for the requested GPUs (repeats skipped, at most kXidViewMaxGpus).
  XidJournalView snapshot(const std::vector<std::string>& uuids, std::int64_t events_since,
                          std::int64_t now) const;
  // Changes the state under the lock and serialises it before the lock is released; the
  // bytes (none without a boot id) are for persisting after it.
  std::optional<std::string> update(const std::function<void(XidJournalState&)>& change);

 private:
  mutable std::mutex mutex_;
  XidJournalState state_;
};

// Created on first use with the current boot id; never destroyed.
XidJournal& process_xid_journal();

XidJournalView snapshot_xid_journal(const std::vector<std::string>& uuids, std::int64_t events_since);

// Loads the journal beside `manifest_path` and starts the "xid-journal" thread; never fails
// the caller (a thread that cannot start is logged).
void start_xid_journal(const std::filesystem::path& manifest_path);

// Stops the "xid-journal" thread and waits for it (at most one event wait). Called before
// the process exits: a thread still writing the journal then would use libraries that exit
// handlers have already torn down.
void stop_xid_journal();

// Body of the "xid-journal" thread: listening cycles until `stop` is requested.
void run_xid_journal(const std::filesystem::path& journal_path, const std::stop_token& stop);

// What the listener waits for and how it writes; the defaults are the worker's.
struct XidListenerSettings {
  const char* library = "libnvidia-ml.so.1";
  unsigned wait_timeout_ms = 1000;
  std::int64_t idle_persist_interval_ms = 30'000;
  std::chrono::milliseconds cycle_pause{30'000};
  std::function<std::int64_t()> clock;  // Unix ms; the system clock when empty
  std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>
      persist;  // persist_xid_journal when empty
};

// Listening cycles into `journal` until `stop` is requested (checked between waits and
// during the pause between cycles).
void run_xid_listener(XidJournal& journal, const std::filesystem::path& journal_path,
                      const XidListenerSettings& settings, std::stop_token stop);

}  // namespace quorvel::gpu
