/*
 * Keeps byte counts per file and per source for a running transfer and turns them into throttled
 * JSON payloads. Each mutator passes a small lambda to change, which edits the file's entry and
 * builds a payload under one mutex, then gives it to the sink once the lock is released. Building
 * is not a pure read: it also stamps the emission time and restarts the rate window. Saturation
 * aside, the per-source bytes of an entry add up to its received count, and a new kind of update
 * has to keep that sum.
 */
#include "transfer/plan_progress.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/saturating.hpp"
#include "cache/paths.hpp"
#include "core/events.hpp"
#include "core/ws_message.hpp"

namespace quorvel::transfer {

ActivitySink outbound_activity_sink(core::OutboundSender outbound) {
  return [outbound = std::move(outbound)](Json payload) { core::send_activity_event(outbound, std::move(payload)); };
}

PlanProgress::PlanProgress(PlanProgressSettings settings,
                           const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& files,
                           Clock::time_point now)
    : settings_(std::move(settings)) {
  // Dated two seconds back so that the first unforced change already passes the one-second
  // throttle in build_locked.
  state_->last_emission = now - std::chrono::seconds(2);
  state_->window_start = now;
  for (const auto& [path, size, resumed] : files) {
    PlanFileProgress& entry = state_->files[path];
    entry.size = size;
    // Bytes beyond the planned size are not counted: 120 found on disk for a size of 100 give 100.
    entry.received = std::min(resumed, size);
    if (entry.received > 0) entry.bytes_per_source["resumed"] = entry.received;
  }
}

// Applies the edit to the file's entry, creating an empty one for an unknown path. The payload is
// built under the same lock and so matches the state right after this edit. The sink runs
// unlocked, so a slow one does not hold up other updates and one that calls back into this object
// does not deadlock; payloads of two threads may therefore reach it out of order.
template <typename F>
void PlanProgress::change(const std::string& file, bool force, F&& apply) {
  std::optional<Json> activity;
  {
    std::lock_guard guard(*lock_);
    apply(state_->files[file]);
    activity = build_locked(force, Clock::now());
  }
  if (activity && settings_.sink) settings_.sink(std::move(*activity));
}

void PlanProgress::update_file_bytes(const std::string& file, const std::string& label, ByteUpdate kind,
                                     std::uint64_t n) {
  const bool aggregate = settings_.detail.has_value();
  const std::uint64_t total = settings_.total_bytes;
  State& state = *state_;
  change(file, false, [&](PlanFileProgress& entry) {
    switch (kind) {
      case ByteUpdate::set_resumed:
        // The cap is the transfer's total, not the entry's size, which stays 0 for an entry that
        // change created, such as the aggregate one.
        entry.received = std::min(n, total);
        entry.bytes_per_source.clear();
        if (entry.received > 0) entry.bytes_per_source["resumed"] = entry.received;
        entry.completed_source.reset();
        break;
      // In aggregate mode the count stops at the total, and the source is credited only with the
      // growth: with a total of 1000 and 950 received, adding 100 gives 1000 and credits 50. The
      // rate window still gets the full 100, as it measures traffic.
      case ByteUpdate::add: {
        const std::uint64_t before = entry.received;
        entry.received = base::saturating_add(entry.received, n);
        if (aggregate) entry.received = std::min(entry.received, total);
        const std::uint64_t grown = entry.received > before ? entry.received - before : 0;
        entry.bytes_per_source[label] = base::saturating_add(entry.bytes_per_source[label], grown);
        state.window_bytes = base::saturating_add(state.window_bytes, n);
        break;
      }
      // Takes bytes back from "resumed" first, then from the other sources in label order. With 30
      // resumed and 40 from a peer, a rewind of 50 removes "resumed", leaves the peer 20 and sets
      // received to 20. Clearing the completed source makes the file count as unfinished again.
      case ByteUpdate::rewind: {
        std::uint64_t m = std::min(n, entry.received);
        entry.received -= m;
        auto take = [&](std::map<std::string, std::uint64_t>::iterator at) {
          const std::uint64_t used = std::min(m, at->second);
          at->second -= used;
          m -= used;
          // The iterator returned by erase lets the loop below go on after the entry is gone.
          if (at->second == 0) return entry.bytes_per_source.erase(at);
          return std::next(at);
        };
        if (auto resumed = entry.bytes_per_source.find("resumed"); resumed != entry.bytes_per_source.end() && m > 0) {
          take(resumed);
        }
        for (auto at = entry.bytes_per_source.begin(); at != entry.bytes_per_source.end() && m > 0;) at = take(at);
        entry.completed_source.reset();
        break;
      }
      case ByteUpdate::reset:
        entry.received = 0;
        entry.bytes_per_source.clear();
        entry.completed_source.reset();
        entry.verifying = false;
        break;
    }
  });
}

void PlanProgress::set_current_source(const std::string& file, const std::string& label) {
  change(file, true, [&](PlanFileProgress& entry) {
    entry.current_source = label;
    entry.verifying = false;
  });
}

void PlanProgress::mark_file_verifying(const std::string& file, bool force) {
  change(file, force, [&](PlanFileProgress& entry) { entry.verifying = true; });
}

// In aggregate mode the missing remainder is credited to the label, so 900 of 1000 received adds
// 100. In per-file mode the byte count stays as the updates left it. The growing counter gives the
// order in which finished files are listed.
void PlanProgress::mark_file_done(const std::string& file, const std::string& label) {
  const bool aggregate = settings_.detail.has_value();
  const std::uint64_t total = settings_.total_bytes;
  State& state = *state_;
  change(file, true, [&](PlanFileProgress& entry) {
    if (aggregate && entry.received < total) {
      entry.bytes_per_source[label] = base::saturating_add(entry.bytes_per_source[label], total - entry.received);
      entry.received = total;
    }
    entry.verifying = false;
    entry.current_source = label;
    entry.completed_source = label;
    state.completion_counter += 1;
    entry.completion_order = state.completion_counter;
  });
}

// The callback holds a bare pointer to this object, which must outlive it.
std::function<void(ByteUpdate, std::uint64_t)> PlanProgress::aggregate_callback() {
  return [this](ByteUpdate kind, std::uint64_t n) { update_file_bytes("", "shared", kind, n); };
}

// A payload returned from here counts as an emission: it delays the next unforced one and may
// restart the rate window.
std::optional<Json> PlanProgress::snapshot(bool force, Clock::time_point now) {
  std::lock_guard guard(*lock_);
  return build_locked(force, now);
}

// Returns a copy, and unlike change adds no entry for an unknown path.
PlanFileProgress PlanProgress::file(const std::string& rel_path) {
  std::lock_guard guard(*lock_);
  auto found = state_->files.find(rel_path);
  return found == state_->files.end() ? PlanFileProgress{} : found->second;
}

namespace {

// Prefers the source that finished the file, then the current one, then the one with the most
// bytes; a tie goes to the first label in map order.
std::optional<std::string> shown_source(const PlanFileProgress& entry) {
  if (entry.completed_source) return entry.completed_source;
  if (entry.current_source) return entry.current_source;
  const auto largest = std::ranges::max_element(entry.bytes_per_source, {}, [](const auto& kv) { return kv.second; });
  if (largest == entry.bytes_per_source.end()) return std::nullopt;
  return largest->first;
}

Json file_entry(const std::string& path, const PlanFileProgress& entry, std::string_view state) {
  Json out = Json::object();
  out["path"] = path;
  out["sizeBytes"] = entry.size;
  out["receivedBytes"] = entry.received;
  if (auto source = shown_source(entry)) out["source"] = *source;
  out["state"] = state;
  return out;
}

}  // namespace

// The caller must hold lock_. An unforced call within a second of the last emission returns
// nothing, and no later send is scheduled: the next change that is due carries the newer numbers.
std::optional<Json> PlanProgress::build_locked(bool force, Clock::time_point now) {
  State& state = *state_;
  if (!force && now - state.last_emission < std::chrono::seconds(1)) return std::nullopt;
  std::uint64_t transferred = 0;
  std::uint64_t done = 0;
  std::uint64_t verifying = 0;
  std::set<std::string> labels;
  for (const auto& [path, entry] : state.files) {
    transferred = base::saturating_add(transferred, entry.received);
    if (entry.completed_source) done += 1;
    if (entry.verifying) verifying += 1;
    if (entry.current_source) labels.insert(*entry.current_source);
    if (entry.completed_source) labels.insert(*entry.completed_source);
    for (const auto& [label, bytes] : entry.bytes_per_source) labels.insert(label);
  }
  Json sources = Json::array();
  for (const std::string& label : labels) {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    for (const auto& [path, entry] : state.files) {
      if (entry.completed_source == label) files += 1;
      if (auto at = entry.bytes_per_source.find(label); at != entry.bytes_per_source.end()) {
        bytes = base::saturating_add(bytes, at->second);
      }
    }
    Json source = Json::object();
    source["source"] = label;
    source["files"] = files;
    source["bytes"] = bytes;
    sources.push_back(std::move(source));
  }
  std::optional<std::uint64_t> rate;
  const double window = std::chrono::duration<double>(now - state.window_start).count();
  // Payloads less than a quarter second apart carry no rate and leave the window open, so its
  // bytes keep adding up. For example, 5,000,000 bytes in 0.5 s give 10,000,000 per second.
  if (window >= 0.25) {
    const double value = static_cast<double>(state.window_bytes) / window;
    // Converting a double beyond the 64-bit range to an integer is undefined, hence the clamp
    // first.
    rate = value >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
    state.window_start = now;
    state.window_bytes = 0;
  }
  state.last_emission = now;
  std::string detail;
  if (settings_.detail) {
    detail = *settings_.detail;
  } else if (verifying > 0) {
    detail = fmt::format("{}/{} files transferred \u00b7 verifying {}", done, settings_.total_files, verifying);
  } else {
    detail = fmt::format("{}/{} files transferred", done, settings_.total_files);
  }
  Json activity = Json::object();
  activity["kind"] = "model";
  activity["name"] = settings_.name;
  activity["detail"] = detail;
  activity["sources"] = std::move(sources);
  activity["totalBytes"] = settings_.total_bytes;
  activity["transferredBytes"] = transferred;
  if (rate) activity["bytesPerSecond"] = *rate;
  if (!settings_.detail) {
    // The vectors point into state.files, which stays unchanged while the lock is held.
    std::vector<std::pair<const std::string*, const PlanFileProgress*>> in_progress, pending, finished;
    for (const auto& [path, entry] : state.files) {
      if (entry.completed_source) {
        finished.emplace_back(&path, &entry);
      } else if (entry.received > 0) {
        in_progress.emplace_back(&path, &entry);
      } else {
        pending.emplace_back(&path, &entry);
      }
    }
    // Newest completion first, so the limit below cuts off the oldest finished files.
    std::ranges::sort(finished, [](const auto& a, const auto& b) {
      return a.second->completion_order.value_or(0) > b.second->completion_order.value_or(0);
    });
    // The three groups share one limit in this order: with 5 files in progress and 50 finished,
    // the list holds those 5, the 35 newest finished ones and no pending file.
    Json files = Json::array();
    for (const auto& [path, entry] : in_progress) {
      if (files.size() >= kPlanActivityFileLimit) break;
      files.push_back(file_entry(*path, *entry, entry->verifying ? "verifying" : "transferring"));
    }
    for (const auto& [path, entry] : finished) {
      if (files.size() >= kPlanActivityFileLimit) break;
      files.push_back(file_entry(*path, *entry, "done"));
    }
    for (const auto& [path, entry] : pending) {
      if (files.size() >= kPlanActivityFileLimit) break;
      files.push_back(file_entry(*path, *entry, "pending"));
    }
    activity["files"] = std::move(files);
  }
  const auto wall = std::chrono::system_clock::now();
  activity["updatedAt"] = core::unix_millis(wall);
  Json payload = Json::object();
  payload["nodeId"] = settings_.node_id;
  if (settings_.operation_id) payload["operationId"] = *settings_.operation_id;
  payload["activity"] = std::move(activity);
  return payload;
}

}  // namespace quorvel::transfer
