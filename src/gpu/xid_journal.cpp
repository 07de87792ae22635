// The Xid journal's bookkeeping, its file, and the listener thread that feeds it.
#include "gpu/xid_journal.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "core/logging.hpp"
#include "core/ws_message.hpp"
#include "gpu/nvml/nvml_library.hpp"

namespace quorvel::gpu {

namespace {

// Keeps a bounded record per GPU of Xid errors, of the time spans in which they were listened for,
// and of what was lost. A listener thread waits on NVML and changes the state through
// XidJournal::update, which also encodes the file text under the lock; the thread writes that text
// after the lock is released. start_xid_journal loads the file before it starts the thread, and
// stop_xid_journal joins it. Readers get a filtered copy from snapshot. Entries are tied to one
// boot, so a file with another boot id is ignored.
constexpr std::string_view kXidJournalLog = "gpu_quorvel_worker::gpu::xid_journal";
constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";
constexpr const char* kFallbackJournalDir = "/etc/gpu-quorvel";
// Compared for equality on load, so after a change of this number older files are ignored, not
// converted.
constexpr std::uint32_t kJournalVersion = 1;

}  // namespace

// ---- maintenance ------------------------------------------------------------------------

void GpuJournal::push_xid_event(std::uint64_t code, std::int64_t at) { events.push_back({code, at}); }

// Drops the earliest pushed events first and turns each into a loss at its own time, so a reader
// can tell evicted events from a quiet period.
void GpuJournal::trim_xid_events() {
  while (events.size() > kXidEventsPerGpu) {
    const std::int64_t at = events.front().at;
    events.pop_front();
    record_xid_loss(at, at, XidLossReason::evicted);
  }
}

// Books one lost event. Evictions in a row widen the newest record: evictions at 100, 200 and 300
// leave one loss from 100 to 300 with count 3. Only the newest record is looked at, so an
// unattributed loss in between makes the next eviction start a new record.
void GpuJournal::record_xid_loss(std::int64_t from, std::int64_t to, XidLossReason reason) {
  if (reason == XidLossReason::evicted && !losses.empty() && losses.back().reason == XidLossReason::evicted) {
    XidLoss& newest = losses.back();
    // Minimum and maximum keep the span covering both times even if the clock stepped back between
    // events.
    newest.from = std::min(newest.from, from);
    newest.to = std::max(newest.to, to);
    newest.count = base::saturating_add(newest.count, 1);
    return;
  }
  losses.push_back({from, to, 1, reason});
  compact_xid_losses();
}

// Folds the oldest loss into its neighbour until the limit holds. The total count survives, up to
// saturation, but the exact times and reasons do not: a loss at 100 with count 1 and one from 300
// to 400 with count 2 become 100 to 400 with count 3, marked compacted. The limit must be at least
// 1, since a neighbour has to remain.
void GpuJournal::compact_xid_losses() {
  while (losses.size() > kXidLossesPerGpu) {
    // A copy, because the erase would invalidate a reference to the front.
    const XidLoss oldest = losses.front();
    losses.erase(losses.begin());
    XidLoss& next = losses.front();
    next.from = std::min(next.from, oldest.from);
    next.to = std::max(next.to, oldest.to);
    next.count = base::saturating_add(next.count, oldest.count);
    next.reason = XidLossReason::compacted;
  }
}

// Old segments are dropped without a loss record, so nothing is claimed about the time before the
// first one kept.
void GpuJournal::trim_xid_coverage() {
  if (coverage.size() > kXidCoverageSegmentsPerGpu)
    coverage.erase(coverage.begin(), coverage.end() - static_cast<std::ptrdiff_t>(kXidCoverageSegmentsPerGpu));
}

// Moves the end forward only; a clock that steps back does not shorten the segment, and without a
// segment nothing happens.
void GpuJournal::extend_newest_coverage(std::int64_t now) {
  if (!coverage.empty()) coverage.back().to = std::max(coverage.back().to, now);
}

// Finds or creates the journal of a GPU. At the GPU limit known GPUs are still found and only a
// new uuid gets null, which callers must handle.
GpuJournal* XidJournalState::journal_entry_for_gpu(const std::string& uuid) {
  if (auto found = gpus.find(uuid); found != gpus.end()) return &found->second;
  if (gpus.size() >= kXidJournalMaxGpus) return nullptr;
  return &gpus.emplace(uuid, GpuJournal{}).first->second;
}

void XidJournalState::extend_live_coverage(std::int64_t now) {
  for (const auto& uuid : live) {
    // Looks up without inserting, so this cannot create a journal past the GPU limit.
    if (auto found = gpus.find(uuid); found != gpus.end()) found->second.extend_newest_coverage(now);
  }
}

// ---- JSON -------------------------------------------------------------------------------

namespace {

// The file is read strictly: every member required, no other member allowed.
struct PersistedJournal {
  std::uint32_t version = 0;
  std::string boot_id;
  std::map<std::string, GpuJournal> gpus;
};

// The table is a function-local static, so the std::cref handed to the list codecs stays valid
// after this call returns.
const base::json::Record<XidJournalEvent>& event_record() {
  static const auto record = base::json::Record<XidJournalEvent>("XidJournalEvent")
                                 .required("code", &XidJournalEvent::code)
                                 .required("at", &XidJournalEvent::at);
  return record;
}

const base::json::Record<XidCoverageSegment>& segment_record() {
  static const auto record = base::json::Record<XidCoverageSegment>("XidCoverageSegment")
                                 .required("from", &XidCoverageSegment::from)
                                 .required("to", &XidCoverageSegment::to);
  return record;
}

const base::json::Record<XidLoss>& loss_record() {
  // These words are used by both the file and the view, so renaming one changes both formats and
  // stops older files from matching.
  static const base::json::Words<XidLossReason> reasons{{"evicted", XidLossReason::evicted},
                                                        {"unattributed", XidLossReason::unattributed},
                                                        {"compacted", XidLossReason::compacted}};
  static const auto record = base::json::Record<XidLoss>("XidLoss")
                                 .required("from", &XidLoss::from)
                                 .required("to", &XidLoss::to)
                                 .required("count", &XidLoss::count)
                                 .required("reason", &XidLoss::reason, reasons);
  return record;
}

// The journal holds a deque because eviction pops from the front, while the list codec yields a
// vector. The order is kept, which eviction relies on.
std::deque<XidJournalEvent> events_in_order(std::vector<XidJournalEvent> events) {
  return std::deque<XidJournalEvent>(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

// The tables read the file and write both the file and the view, so a field is added once.
const base::json::Record<GpuJournal>& gpu_journal_record() {
  static const auto events = base::json::vector_of(std::cref(event_record()));
  static const auto record =
      base::json::Record<GpuJournal>("GpuJournal")
          .required("events", &GpuJournal::events,
                    base::json::codec(
                        [](const Json& v) -> base::json::Result<std::deque<XidJournalEvent>> {
                          auto list = events(v);
                          if (!list) return std::unexpected(std::move(list.error()));
                          return events_in_order(std::move(*list));
                        },
                        events))
          .required("coverage", &GpuJournal::coverage, base::json::vector_of(std::cref(segment_record())))
          .required("losses", &GpuJournal::losses, base::json::vector_of(std::cref(loss_record())));
  return record;
}

const base::json::Record<PersistedJournal>& persisted_record() {
  static const auto record = base::json::Record<PersistedJournal>("PersistedJournal")
                                 .required("version", &PersistedJournal::version)
                                 .required("bootId", &PersistedJournal::boot_id)
                                 .required("gpus", &PersistedJournal::gpus, base::json::map_of(gpu_journal_record()));
  return record;
}

}  // namespace

// Unlike the file, the view lists GPUs as an array in the order they were asked for, adds the live
// flag, and writes an unknown boot id as null.
Json xid_journal_view_json(const XidJournalView& view) {
  Json out = Json::object();
  out["bootId"] = view.boot_id ? Json(*view.boot_id) : Json(nullptr);
  out["sampledAt"] = view.sampled_at;
  out["eventsSince"] = view.events_since;
  Json gpus = Json::array();
  for (const auto& gpu : view.gpus) {
    Json entry = Json::object();
    entry["uuid"] = gpu.uuid;
    entry["live"] = gpu.live;
    entry["events"] = base::json::vector_of(std::cref(event_record())).encode(gpu.events);
    entry["coverage"] = base::json::vector_of(std::cref(segment_record())).encode(gpu.coverage);
    entry["losses"] = base::json::vector_of(std::cref(loss_record())).encode(gpu.losses);
    gpus.push_back(std::move(entry));
  }
  out["gpus"] = std::move(gpus);
  return out;
}

// ---- the file -----------------------------------------------------------------------

std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path) {
  // The journal sits beside the manifest: "a/manifest.json" gives the journal's file name inside
  // "a". An empty path or a bare root names no file to sit beside, so the fallback directory is
  // used.
  std::filesystem::path base = manifest_path;
  // A trailing separator still names its last component ("a/b/" -> "a/b").
  while (!base.empty() && !base.has_filename() && base != base.root_path()) base = base.parent_path();
  if (base.empty() || base == base.root_path()) return std::filesystem::path(kFallbackJournalDir) / kXidJournalFileName;
  return base.replace_filename(kXidJournalFileName);
}

std::optional<std::string> read_boot_id() {
  auto content = base::fs::read_file(kBootIdPath);
  if (!content) return std::nullopt;
  // The kernel ends the id with a newline, and the id is later compared for exact equality.
  const std::string_view trimmed = base::trim_blanks(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Encodes the state, except for the live set, which has meaning only while a listener runs.
// Without a boot id there is no text, because a later load could not tell whether the entries
// belong to its boot.
std::optional<std::string> write_xid_journal(const XidJournalState& state) {
  if (!state.boot_id) return std::nullopt;
  Json root = Json::object();
  root["version"] = kJournalVersion;
  root["bootId"] = *state.boot_id;
  Json gpus = Json::object();
  for (const auto& [uuid, journal] : state.gpus) gpus[uuid] = gpu_journal_record().encode(journal);
  root["gpus"] = std::move(gpus);
  // With the replace handler, invalid UTF-8 in a string becomes a replacement character instead of
  // making dump throw.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A missing file, bad JSON, another version or another boot all give the same result: an empty
// journal that holds only the boot id. No GPU is live after a load, since listening has yet to
// start.
XidJournalState load_xid_journal_state(std::optional<std::string_view> file, std::optional<std::string> boot_id) {
  XidJournalState state;
  state.boot_id = std::move(boot_id);
  if (!file || !state.boot_id) return state;
  auto document = base::json::parse(*file);
  if (!document) return state;
  auto persisted = persisted_record().decode(*document);
  if (!persisted || persisted->version != kJournalVersion || persisted->boot_id != *state.boot_id) return state;

  for (auto& [uuid, journal] : persisted->gpus) {
    // Past the limit the remaining GPUs are dropped, in the uuid order of the map.
    if (state.gpus.size() == kXidJournalMaxGpus) break;
    journal.trim_xid_events();
    journal.trim_xid_coverage();
    // Needed even after the event trim: a file with too many losses but few enough events has not
    // been compacted by then.
    journal.compact_xid_losses();
    state.gpus.emplace(uuid, std::move(journal));
  }
  return state;
}

// Creates the parent directory when needed and replaces the file as a whole. A bare file name has
// an empty parent, so it skips the directory step and is written relative to the working
// directory.
std::expected<void, std::string> persist_xid_journal(const std::filesystem::path& path, std::string_view bytes) {
  if (path.empty() || !path.has_filename()) return std::unexpected(std::string("journal path has no parent"));
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected("create directory " + parent.string() + ": " + ec.message());
  }
  if (auto written = base::fs::replace_file_atomically(path, bytes, 0600); !written)
    return std::unexpected(written.error().message());
  return {};
}

// ---- the process-wide journal -----------------------------------------------------------

XidJournal::XidJournal(XidJournalState initial) : state_(std::move(initial)) {}

void XidJournal::replace(XidJournalState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

XidJournalState XidJournal::copy() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Copies the wanted part of the state under the lock. Repeated uuids are answered once, at most
// kXidViewMaxGpus GPUs are returned, and a uuid without a journal still gets an entry, with empty
// lists.
XidJournalView XidJournal::snapshot(const std::vector<std::string>& uuids, std::int64_t events_since,
                                    std::int64_t now) const {
  XidJournalView view;
  view.sampled_at = now;
  view.events_since = events_since;
  std::lock_guard lock(mutex_);
  view.boot_id = state_.boot_id;
  std::set<std::string_view> seen;
  for (const auto& uuid : uuids) {
    if (view.gpus.size() == kXidViewMaxGpus) break;
    if (!seen.insert(uuid).second) continue;
    GpuXidView gpu;
    gpu.uuid = uuid;
    gpu.live = state_.live.contains(uuid);
    if (auto found = state_.gpus.find(uuid); found != state_.gpus.end()) {
      const GpuJournal& journal = found->second;
      for (const auto& event : journal.events)
        if (event.at >= events_since) gpu.events.push_back(event);
      // Only events are filtered by time. Coverage and losses go out whole, so a reader can tell
      // "no errors" from "not listening" or "errors lost".
      gpu.coverage = journal.coverage;
      gpu.losses = journal.losses;
    }
    view.gpus.push_back(std::move(gpu));
  }
  return view;
}

// Changing and encoding under one lock makes the returned text match the state right after the
// change. The caller writes it afterwards, so a slow disk does not hold up readers. The change
// runs with the lock held and must not call the journal's own methods.
std::optional<std::string> XidJournal::update(const std::function<void(XidJournalState&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
  return write_xid_journal(state_);
}

XidJournal& process_xid_journal() {
  // Leaked on purpose: the listener thread may still use it while the process exits.
  static XidJournal* const journal = [] {
    XidJournalState state;
    // Set even before a file is loaded, since without a boot id nothing would be persisted.
    state.boot_id = read_boot_id();
    return new XidJournal(std::move(state));
  }();
  return *journal;
}

XidJournalView snapshot_xid_journal(const std::vector<std::string>& uuids, std::int64_t events_since) {
  return process_xid_journal().snapshot(uuids, events_since, core::unix_millis_now());
}

// ---- the listener -----------------------------------------------------------------------

namespace {

using nvml::call;
using nvml::raw_call;

// Runs the NVML side on the listener thread. It holds only references, so the journal, path and
// settings must outlive it.
class Listener {
 public:
  Listener(XidJournal& journal, const std::filesystem::path& path, const XidListenerSettings& settings)
      : journal_(journal), path_(path), settings_(settings) {}

  // One listening cycle, from opening NVML to persisting the closed coverage.
  void cycle(const std::stop_token& stop) {
    // NVML is opened anew in each cycle, so a failed open or a driver that went away is tried
    // again after the pause.
    auto library = nvml::NvmlLibrary::open_initialised(settings_.library);
    if (library) {
      const auto& api = (*library)->api();
      nvml::EventSet set = nullptr;
      // The set is freed only if it was created, and before the shutdown that ends the library's
      // use.
      if (call(api.nvmlEventSetCreate, &set)) {
        listen(api, set, stop);
        (void)raw_call(api.nvmlEventSetFree, set);
      }
      (void)raw_call(api.nvmlShutdown);
    }
    const std::int64_t now = clock();
    // Reached however listening ended. Coverage is extended before live is cleared, because the
    // extension walks the live set; the other way round the last stretch would be lost.
    persist(journal_.update([now](XidJournalState& state) {
      state.extend_live_coverage(now);
      state.live.clear();
    }));
  }

 private:
  // Registers the GPUs, opens their coverage and then waits for events. Any return leads back to
  // cycle, which frees the set and closes the coverage.
  void listen(const nvml::NvmlLibrary::Table& api, nvml::EventSet set, const std::stop_token& stop) {
    unsigned count = 0;
    if (!call(api.nvmlDeviceGetCount_v2, &count)) return;
    std::vector<std::string> registered;
    for (unsigned index = 0; index < count; ++index) {
      nvml::Device device = nullptr;
      if (!call(api.nvmlDeviceGetHandleByIndex_v2, index, &device)) continue;
      auto uuid = device_uuid(api, device);
      if (!uuid) continue;
      unsigned long long supported = 0;
      if (!call(api.nvmlDeviceGetSupportedEventTypes, device, &supported)) continue;
      // GPUs that cannot report Xid errors are left out, so they get no coverage that would
      // suggest they were watched.
      if ((supported & nvml::kEventTypeXidCriticalError) == 0) continue;
      // A failed registration ends the whole attempt, while a GPU that cannot be queried is only
      // skipped. No GPU has been marked live yet, so no coverage is opened.
      if (!call(api.nvmlDeviceRegisterEvents, device, nvml::kEventTypeXidCriticalError, set)) return;
      registered.push_back(std::move(*uuid));
    }
    if (registered.empty()) return;

    // Taken after all registrations, so a segment does not claim time before its GPU was
    // registered.
    const std::int64_t started = clock();
    persist(journal_.update([&](XidJournalState& state) {
      for (const auto& uuid : registered) {
        GpuJournal* journal = state.journal_entry_for_gpu(uuid);
        // At the GPU limit the GPU stays registered with NVML but gets no coverage and is not
        // live.
        if (journal == nullptr) continue;
        // Starts with no length; timeouts and events push the end forward. Started at 1000 with a
        // timeout at 6000, it reads 1000 to 6000.
        journal->coverage.push_back({started, started});
        journal->trim_xid_coverage();
        state.live.insert(uuid);
      }
    }));

    std::int64_t last_persist = clock();
    // The stop request is seen only between waits, so stopping can take up to one wait timeout.
    while (!stop.stop_requested()) {
      nvml::EventData data{};
      auto rc = raw_call(api.nvmlEventSetWait_v2, set, &data, settings_.wait_timeout_ms);
      if (!rc) return;
      if (*rc == nvml::kSuccess) {
        // The event was persisted on the way, so the idle interval starts again from its time.
        last_persist = on_event(api, data);
      } else if (*rc == nvml::kErrorTimeout) {
        const std::int64_t now = clock();
        // A timeout shows the listener was working and saw nothing, so coverage grows in memory
        // each time. The file is written only once the idle interval has passed, so its coverage
        // may lag behind by about that much.
        auto bytes = journal_.update([now](XidJournalState& state) { state.extend_live_coverage(now); });
        if (now - last_persist >= settings_.idle_persist_interval_ms) {
          persist(std::move(bytes));
          last_persist = now;
        }
      } else {
        // Any other code ends this cycle; the next one starts with a fresh library and event set.
        return;
      }
    }
  }

  // Records one event and persists; returns when it did.
  std::int64_t on_event(const nvml::NvmlLibrary::Table& api, const nvml::EventData& data) {
    const bool is_xid = (data.event_type & nvml::kEventTypeXidCriticalError) != 0;
    const std::uint64_t code = data.event_data;
    // Resolved before the update, so no NVML call is made while the journal is locked.
    const std::optional<std::string> uuid = device_uuid(api, data.device);
    const std::int64_t now = clock();
    persist(journal_.update([&](XidJournalState& state) {
      if (!is_xid) {
        // An event of another type is not recorded, but it still proves that the listener was
        // working.
        state.extend_live_coverage(now);
      } else if (!uuid) {
        // Any live GPU may have had it.
        for (const auto& live : state.live) {
          auto found = state.gpus.find(live);
          if (found == state.gpus.end()) continue;
          // The one event is booked in each live GPU's journal, so with two live GPUs it counts
          // twice when their losses are added up.
          found->second.record_xid_loss(now, now, XidLossReason::unattributed);
          found->second.extend_newest_coverage(now);
        }
      } else if (GpuJournal* journal = state.journal_entry_for_gpu(*uuid)) {
        // Pushed before trimming, so at the limit the oldest event makes room and the new one
        // stays.
        journal->push_xid_event(code, now);
        journal->trim_xid_events();
        // A GPU that is not live has at most a segment from an earlier span, and stretching that
        // would claim time in which it was not watched.
        if (state.live.contains(*uuid)) journal->extend_newest_coverage(now);
      }
    }));
    return now;
  }

  // None makes listen skip the GPU and makes on_event book an Xid event as unattributed.
  static std::optional<std::string> device_uuid(const nvml::NvmlLibrary::Table& api, nvml::Device device) {
    std::string buffer(nvml::kUuidBufferSize, '\0');
    if (!call(api.nvmlDeviceGetUUID, device, buffer.data(), nvml::kUuidBufferSize)) return std::nullopt;
    auto text = nvml::text_from_buffer(buffer.data(), buffer.size());
    if (!text) return std::nullopt;
    return std::move(*text);
  }

  std::int64_t clock() const { return settings_.clock ? settings_.clock() : core::unix_millis_now(); }

  void persist(std::optional<std::string> bytes) {
    // There are no bytes when the boot id is unknown; the journal then lives in memory only.
    if (!bytes) return;
    auto written = settings_.persist ? settings_.persist(path_, *bytes) : persist_xid_journal(path_, *bytes);
    // A failed write is only logged. The state stays in memory, and the next persist writes the
    // whole of it again.
    if (!written) log::warn(kXidJournalLog, "could not persist the Xid journal", {{"error", written.error()}, {"path", path_}});
  }

  XidJournal& journal_;
  const std::filesystem::path& path_;
  const XidListenerSettings& settings_;
};

}  // namespace

void run_xid_listener(XidJournal& journal, const std::filesystem::path& journal_path,
                      const XidListenerSettings& settings, std::stop_token stop) {
  Listener listener(journal, journal_path, settings);
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    listener.cycle(stop);
    std::unique_lock lock(pause_mutex);
    // The predicate stays false, so the wait ends only when the pause is over or a stop is
    // requested, which wakes it at once. The mutex guards no data; the wait just needs one.
    pause.wait_for(lock, stop, settings.cycle_pause, [] { return false; });
  }
}

void run_xid_journal(const std::filesystem::path& journal_path, const std::stop_token& stop) {
  const XidListenerSettings settings;
  run_xid_listener(process_xid_journal(), journal_path, settings, stop);
}

namespace {
// The lock guards the thread handle, which starting and stopping may replace from different
// threads.
struct XidThread {
  std::mutex lock;
  std::jthread thread;
};
// Never destroyed: joining from a static destructor would wait on a thread that may be
// using what exit has already destroyed; stop_xid_journal is the orderly way.
XidThread& xid_thread() {
  static XidThread* holder = new XidThread;
  return *holder;
}
}  // namespace

// Takes the handle out under the lock and joins after releasing it, so another caller is not held
// up by the join. A second call finds no joinable thread and returns.
void stop_xid_journal() {
  XidThread& holder = xid_thread();
  std::jthread thread;
  {
    std::lock_guard guard(holder.lock);
    thread = std::move(holder.thread);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  thread.join();
}

void start_xid_journal(const std::filesystem::path& manifest_path) {
  const std::filesystem::path path = xid_journal_path(manifest_path);
  std::optional<std::string> boot_id = read_boot_id();
  auto content = base::fs::read_file(path);
  std::optional<std::string_view> file;
  // A view into content, which must stay alive until the load below is done.
  if (content) file = *content;
  // Must come before the new thread starts, or the load would overwrite the first entries it
  // records.
  process_xid_journal().replace(load_xid_journal_state(file, std::move(boot_id)));

  try {
    // The path is captured by value, because the thread outlives this call.
    std::jthread listener([path](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "xid-journal");
      // An exception leaving a thread's function would terminate the process, so it is reported
      // here and the listener ends.
      try {
        run_xid_journal(path, stop);
      } catch (...) {
        core::report_current_exception();
      }
    });
    XidThread& holder = xid_thread();
    std::lock_guard guard(holder.lock);
    if (holder.thread.joinable()) {
      holder.thread.request_stop();
      holder.thread.join();
    }
    holder.thread = std::move(listener);
  } catch (const std::system_error& e) {
    // If no thread can be created the worker goes on without a listener, and the loaded entries
    // can still be read.
    log::error(kXidJournalLog, "could not start the Xid journal listener", {{"error", e.what()}});
  }
}

}  // namespace quorvel::gpu
