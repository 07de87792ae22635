// The torture-test and burn-in thread bodies and their judgement.
#include "gpu/cuda/reintegration_runs.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "gpu/xid_journal.hpp"

namespace quorvel::gpu::cuda {

using namespace std::chrono_literals;

namespace {

// Runs a torture test or a burn-in on one GPU from start to finish and turns what a torture test
// saw into a verdict. A torture test gathers readings in a TestWatch: watch_tick refreshes them
// between pieces of GPU work, evaluate_torture judges them, and torture_result_json reports the
// outcome. A burn-in keeps no such record and loops between waiting, opening the GPU and short
// burns. The two share a TortureSet, through which a burn-in yields to a torture test. Clocks,
// process lists and registrations go through ReintegrationHost, and a rig must be open before
// baseline_pids can tell the worker's own entries from foreign ones.
constexpr std::string_view kReintegrationRunsLog = "gpu_quorvel_worker::gpu::reintegration";
constexpr std::size_t kMaxXidCodes = 32;
constexpr std::size_t kMaxDetailChars = 500;

std::string join(const auto& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}", v);
  }
  return out;
}

// Divides by 2^30 and keeps one decimal, so 1610612736 bytes read "1.5".
std::string gib(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1073741824.0); }

// A missing snapshot is treated like one with no readings, so the three keys are present either
// way and unknown values are null rather than zero.
Json ecc_json(const std::optional<EccSnapshot>& ecc) {
  Json out = Json::object();
  const EccSnapshot snapshot = ecc.value_or(EccSnapshot{});
  out["corrected"] = snapshot.corrected ? Json(*snapshot.corrected) : Json(nullptr);
  out["uncorrected"] = snapshot.uncorrected ? Json(*snapshot.uncorrected) : Json(nullptr);
  out["retiredPending"] = snapshot.retired_pending ? Json(*snapshot.retired_pending) : Json(nullptr);
  return out;
}

struct MemoryPattern {
  std::uint32_t mode;
  std::uint32_t pattern;
};
// torture_phases walks these rows in order and wraps with a literal 6, so a change to the row
// count has to be made there too.
constexpr MemoryPattern kPatterns[6] = {{0, 0x00000000}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA},
                                        {0, 0x55555555}, {1, 0x00000000}, {1, 0xFFFFFFFF}};

// Needs watch.start and watch.duration to be set. The fraction is held between 0 and 1, because a
// pass or burn may overrun the planned time: 15 s into a 60 s test gives 0.25, and 63 s gives 1.
void emit_progress(const TortureJob& job, const TestWatch& watch, std::string_view phase) {
  const ReintegrationHost& host = *job.host;
  const auto elapsed = host.monotonic_now() - watch.start;
  const double progress =
      std::min(1.0, std::chrono::duration<double>(elapsed).count() / std::chrono::duration<double>(watch.duration).count());
  Json payload = Json::object();
  payload["gpuUuid"] = job.uuid;
  payload["phase"] = phase;
  payload["progress"] = std::max(0.0, progress);
  payload["elapsedSec"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  payload["at"] = host.now_ms();
  if (job.emit) job.emit("worker:gpu_torture_progress", std::move(payload));
}

}  // namespace

// ---- host ---------------------------------------------------------------------------------

ReintegrationHost::ReintegrationHost(core::SharedGpuProvider provider) : provider_(std::move(provider)) {}

core::GpuResult<std::vector<std::uint32_t>> ReintegrationHost::list_compute_processes(std::string_view uuid) const {
  return provider_->list_compute_processes(uuid);
}

core::GpuResult<core::GpuThermals> ReintegrationHost::sample_gpu_thermals(std::string_view uuid) const {
  return provider_->sample_gpu_thermals(uuid);
}

// Nothing is returned when the UUID has no index or the health read fails or is empty.
// evaluate_torture then skips the checks that need the snapshot instead of failing the test.
std::optional<EccSnapshot> ReintegrationHost::ecc_snapshot(std::string_view uuid) const {
  const auto index = gpu_index_for_uuid(uuid);
  if (!index) return std::nullopt;
  auto health = provider_->read_gpu_health({*index});
  if (!health || health->empty()) return std::nullopt;
  const core::GpuHealth& first = health->front();
  return EccSnapshot{first.ecc_corrected_aggregate, first.ecc_uncorrected_aggregate, first.retired_pages_pending};
}

std::optional<std::string> ReintegrationHost::driver_version() const {
  auto version = provider_->read_driver_version();
  if (!version || version->empty()) return std::nullopt;
  return version;
}

std::optional<std::string> ReintegrationHost::journal_boot_id() const { return snapshot_xid_journal({}, 0).boot_id; }

// The journal view is asked for events from the start time, and the loop also applies the upper
// bound. Both ends count, and repeated codes are kept because add_xid_codes removes them later.
std::vector<std::uint64_t> ReintegrationHost::xid_codes_between(std::string_view uuid, std::int64_t from,
                                                                std::int64_t to) const {
  const XidJournalView view = snapshot_xid_journal({std::string(uuid)}, from);
  std::vector<std::uint64_t> codes;
  for (const auto& gpu : view.gpus) {
    for (const auto& event : gpu.events) {
      if (event.at >= from && event.at <= to) codes.push_back(event.code);
    }
  }
  return codes;
}

bool ReintegrationHost::gpu_held_by_workload(std::string_view uuid) const {
  const auto index = gpu_index_for_uuid(uuid);
  return index && docker::gpu_held_by_workload(*index);
}

// Registering needs the GPU index and silently does nothing if the UUID can't be resolved, while
// releasing goes by name alone. Both calls must therefore use the same name.
void ReintegrationHost::set_gpu_registration(std::string_view uuid, const std::string& name, bool on) const {
  if (!on) {
    docker::mark_workload_released(name);
    return;
  }
  if (const auto index = gpu_index_for_uuid(uuid)) {
    docker::register_workload_gpus(name, docker::WorkloadOwner::HostProcess, {*index});
  }
}

std::expected<CudaTestRig, std::string> ReintegrationHost::open_test_rig(std::string_view uuid, bool burn_in) const {
  return cuda::open_test_rig(uuid, burn_in);
}

std::uint32_t ReintegrationHost::own_pid() const { return static_cast<std::uint32_t>(::getpid()); }

// Wall-clock time, used for journal windows and reported timestamps. Durations and pacing use
// monotonic_now, which a clock adjustment doesn't move.
std::int64_t ReintegrationHost::now_ms() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::chrono::nanoseconds ReintegrationHost::monotonic_now() const {
  // The base is fixed at the first call and shared by the whole process, so readings taken on
  // different run threads can be compared.
  static const auto base = std::chrono::steady_clock::now();
  return std::chrono::steady_clock::now() - base;
}

void ReintegrationHost::sleep_for(std::chrono::nanoseconds duration) const { std::this_thread::sleep_for(duration); }

// The lock is not held during the inventory query, so a slow provider doesn't block lookups that
// hit the cache; two threads may both query and store the same key. Failed lookups are not cached
// and are tried again next time. The key is the spelling passed in, so two spellings of one UUID
// get separate entries.
std::optional<std::uint32_t> ReintegrationHost::gpu_index_for_uuid(std::string_view uuid) const {
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = index_cache_.find(std::string(uuid)); it != index_cache_.end()) return it->second;
  }
  auto inventory = provider_->list_gpu_inventory();
  if (!inventory) return std::nullopt;
  for (const auto& entry : *inventory) {
    if (entry.gpu_uuid_kind == "mig" || !entry.gpu_uuid) continue;
    if (base::equals_ascii_nocase(*entry.gpu_uuid, uuid)) {
      std::lock_guard lock(cache_mutex_);
      index_cache_[std::string(uuid)] = entry.index;
      return entry.index;
    }
  }
  return std::nullopt;
}

// ---- torture set ----------------------------------------------------------------------------

bool TortureSet::insert(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  return uuids_.insert(uuid).second;
}

void TortureSet::erase(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  uuids_.erase(uuid);
}

bool TortureSet::contains(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  return uuids_.contains(uuid);
}

// The check and the count happen under one lock, so a torture start can't slip in between them.
// Claims are counted because a burn-in told to stop may still hold the GPU while its successor
// claims it.
bool TortureSet::claim_for_burn_in(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  if (uuids_.contains(uuid)) return false;
  ++burn_ins_[uuid];
  return true;
}

void TortureSet::release_burn_in(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  // The entry goes away at zero, since burn_in_holds tests only for its presence. With two claims
  // the first release leaves 1 and the GPU still counts as held; an unknown UUID is ignored.
  if (auto it = burn_ins_.find(uuid); it != burn_ins_.end() && --it->second <= 0) burn_ins_.erase(it);
}

bool TortureSet::burn_in_holds(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  return burn_ins_.contains(uuid);
}

// ---- judgement ------------------------------------------------------------------------------

std::string_view torture_failure_name(TortureFailureKind kind) {
  switch (kind) {
    case TortureFailureKind::cancelled: return "cancelled";
    case TortureFailureKind::gpu_busy: return "gpu_busy";
    case TortureFailureKind::cuda_error: return "cuda_error";
    case TortureFailureKind::xid: return "xid";
    case TortureFailureKind::pattern_mismatch: return "pattern_mismatch";
    case TortureFailureKind::ecc_uncorrected: return "ecc_uncorrected";
    case TortureFailureKind::retirement_pending: return "retirement_pending";
    case TortureFailureKind::thermal_slowdown: return "thermal_slowdown";
  }
  // Reached only for a value outside the enumeration, as the switch handles every enumerator.
  return "cuda_error";
}

// watch_tick reads the journal from the start of the test each time, so the same events keep
// coming back. Storing each code once, in order of first sight, stops them from filling the 32
// places.
void TestWatch::add_xid_codes(const std::vector<std::uint64_t>& codes) {
  for (const std::uint64_t code : codes) {
    if (xid_codes.size() >= kMaxXidCodes) return;
    if (std::ranges::find(xid_codes, code) == xid_codes.end()) xid_codes.push_back(code);
  }
}

std::vector<std::uint32_t> foreign_pids(const std::vector<std::uint32_t>& pids, std::uint32_t own,
                                        const std::optional<std::set<std::uint32_t>>& baseline) {
  std::vector<std::uint32_t> foreign;
  for (const std::uint32_t pid : pids) {
    if (pid == own || (baseline && baseline->contains(pid))) continue;
    foreign.push_back(pid);
  }
  return foreign;
}

// Call it after the rig is open, with the list taken before. If that list was {10} and the list is
// now {10, 77}, the baseline is 77 plus the own id, and 10 still counts as foreign. If the second
// list fails, just the own id is excused.
std::set<std::uint32_t> baseline_pids(const ReintegrationHost& host, std::string_view uuid,
                                      const std::vector<std::uint32_t>& before) {
  std::set<std::uint32_t> baseline;
  const auto after = host.list_compute_processes(uuid);
  if (after) {
    for (const std::uint32_t pid : *after) {
      if (std::ranges::find(before, pid) == before.end()) baseline.insert(pid);
    }
  }
  baseline.insert(host.own_pid());
  return baseline;
}

// The order of the checks is the order of precedence: a cancelled test is reported as cancelled
// even if it also saw errors, and a foreign process outranks the CUDA errors it may have caused.
// While the test runs ecc_after is empty, so the two ECC checks can decide only after
// run_torture_test has filled it.
std::optional<std::pair<TortureFailureKind, std::string>> evaluate_torture(const TestWatch& w) {
  using K = TortureFailureKind;
  if (w.cancelled) return std::pair{K::cancelled, std::string("cancelled")};
  if (!w.foreign_pids.empty()) {
    return std::pair{K::gpu_busy, "another process started computing on the GPU (PID " + join(w.foreign_pids) + ")"};
  }
  if (w.cuda_error) return std::pair{K::cuda_error, *w.cuda_error};
  if (!w.xid_codes.empty()) return std::pair{K::xid, "Xid " + join(w.xid_codes) + " reported during the test"};
  if (w.pattern_errors > 0) {
    return std::pair{K::pattern_mismatch, fmt::format("{} memory word(s) read back wrong over {} GiB", w.pattern_errors,
                                                      gib(w.tested_bytes))};
  }
  // Needs both counters, as a missing reading says nothing about a rise. Errors already there
  // before the test don't count: 3 to 3 passes, 3 to 5 fails.
  if (w.ecc_before && w.ecc_after && w.ecc_before->uncorrected && w.ecc_after->uncorrected &&
      *w.ecc_before->uncorrected < *w.ecc_after->uncorrected) {
    return std::pair{K::ecc_uncorrected, fmt::format("uncorrectable ECC errors rose from {} to {}",
                                                     *w.ecc_before->uncorrected, *w.ecc_after->uncorrected)};
  }
  if (w.ecc_after && w.ecc_after->retired_pending.value_or(false)) {
    return std::pair{K::retirement_pending,
                     std::string("memory pages are pending retirement: reboot the node before retrying")};
  }
  if (w.hw_thermal_slowdown) {
    return std::pair{K::thermal_slowdown,
                     fmt::format("HW thermal slowdown asserted at {}\u00b0C", static_cast<std::int64_t>(std::nearbyint(w.slowdown_temp_c)))};
  }
  return std::nullopt;
}

std::string cut_detail(std::string text) {
  std::size_t chars = 0;
  std::size_t cut = std::string::npos;  // byte offset after 499 characters
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so characters are counted,
    // not bytes, and the cut falls on a character boundary.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Marks where the 500th character starts. For a text of 501 characters the first 499 stay and
    // the ellipsis becomes the 500th; a text of exactly 500 is returned whole.
    if (chars == kMaxDetailChars - 1) cut = i;
    ++chars;
  }
  if (chars <= kMaxDetailChars) return text;
  text.resize(cut);
  text += "\u2026";
  return text;
}

// Called between pieces of GPU work, so a cancel or failure takes effect only once the current
// pass or burn slice has ended. Sampling and progress have their own intervals, which makes
// frequent calls cheap. A reading that fails leaves the earlier values in place and doesn't fail
// the test.
Tick watch_tick(TestWatch& watch, const TortureJob& job, std::string_view phase) {
  const ReintegrationHost& host = *job.host;
  if (job.cancel->load()) {
    watch.cancelled = true;
    return Tick::stop;
  }
  const auto now = host.monotonic_now();
  if (!watch.last_sample || now - *watch.last_sample >= 1s) {
    // Set before the readings are taken, so a failing provider is also asked at most once a
    // second.
    watch.last_sample = now;
    if (auto thermals = host.sample_gpu_thermals(job.uuid)) {
      watch.max_core_c = std::max({watch.max_core_c, thermals->gpu_temp_c, 0.0});
      watch.max_power_w = std::max({watch.max_power_w, thermals->power_w, 0.0});
      if (thermals->memory_temp_c) watch.max_memory_c = std::max(watch.max_memory_c.value_or(0), *thermals->memory_temp_c);
      // Only the first slowdown records its temperature; the flag then stays set, even if the GPU
      // cools down before the test ends.
      if ((thermals->throttle_bits & 0x40) != 0 && !watch.hw_thermal_slowdown) {
        watch.hw_thermal_slowdown = true;
        watch.slowdown_temp_c = thermals->gpu_temp_c;
      }
    }
    if (auto pids = host.list_compute_processes(job.uuid)) {
      auto foreign = foreign_pids(*pids, host.own_pid(), watch.baseline);
      // An empty list doesn't overwrite an earlier finding, so a foreign process that has since
      // exited still fails the test.
      if (!foreign.empty()) watch.foreign_pids = std::move(foreign);
    }
    watch.add_xid_codes(host.xid_codes_between(job.uuid, watch.started_at, host.now_ms()));
  }
  if (!watch.last_progress || now - *watch.last_progress >= 5s) {
    emit_progress(job, watch, phase);
    watch.last_progress = now;
  }
  return evaluate_torture(watch) ? Tick::stop : Tick::proceed;
}

// Judges the watch afresh instead of taking a verdict from the caller, so ecc_after and the last
// Xid codes must be in it by now. Failure texts can carry long driver messages, hence the cut.
Json torture_result_json(const TestWatch& watch, const std::string& uuid, std::int64_t ended_at,
                         const std::optional<std::string>& boot_id, const std::optional<std::string>& driver) {
  const auto failure = evaluate_torture(watch);
  std::string detail = failure ? failure->second
                               : fmt::format("{} GiB tested over {} memory pass(es), then sustained compute",
                                             gib(watch.tested_bytes), watch.passes);
  Json thermal = Json::object();
  thermal["maxCoreC"] = watch.max_core_c;
  thermal["maxMemoryC"] = watch.max_memory_c ? Json(*watch.max_memory_c) : Json(nullptr);
  thermal["maxPowerW"] = watch.max_power_w;
  thermal["hwThermalSlowdown"] = watch.hw_thermal_slowdown;
  Json out = Json::object();
  out["gpuUuid"] = uuid;
  out["passed"] = !failure.has_value();
  out["failure"] = failure ? Json(std::string(torture_failure_name(failure->first))) : Json(nullptr);
  out["detail"] = cut_detail(std::move(detail));
  out["startedAt"] = watch.started_at;
  out["endedAt"] = ended_at;
  out["bootId"] = boot_id ? Json(*boot_id) : Json(nullptr);
  out["driverVersion"] = driver ? Json(*driver) : Json(nullptr);
  out["eccBefore"] = ecc_json(watch.ecc_before);
  out["eccAfter"] = ecc_json(watch.ecc_after);
  out["thermal"] = std::move(thermal);
  out["xidCodes"] = watch.xid_codes;
  out["patternErrors"] = watch.pattern_errors;
  return out;
}

// ---- torture test ---------------------------------------------------------------------------

namespace {

void torture_phases(TestWatch& watch, const TortureJob& job, CudaTestRig& rig) {
  const ReintegrationHost& host = *job.host;
  const auto elapsed = [&] { return host.monotonic_now() - watch.start; };
  // Memory passes may start during the first 40 percent of the test, for example 24 s of 60 s, and
  // the compute phase gets the rest. A pass already running at the limit is finished, which
  // shortens the compute phase.
  const auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(watch.duration * 0.4);
  if (watch_tick(watch, job, "memory") == Tick::stop) return;
  for (std::uint64_t pass = 1;; ++pass) {
    if (elapsed() >= budget) break;
    // Passes count from 1: pass 1 uses row 0, pass 6 uses row 5 and pass 7 starts again at row 0.
    const MemoryPattern& row = kPatterns[(pass - 1) % 6];
    auto mismatches = run_memory_pass(rig, row.mode, row.pattern);
    if (!mismatches) {
      watch.cuda_error = mismatches.error();
      return;
    }
    // Any mismatch makes the next tick stop the test, so the count reported normally comes from a
    // single bad pass.
    watch.pattern_errors += *mismatches;
    watch.passes = pass;
    if (watch_tick(watch, job, "memory") == Tick::stop) return;
  }
  // Announces the change of phase at once. Resetting last_progress afterwards keeps the next tick
  // from sending another event straight away.
  emit_progress(job, watch, "compute");
  watch.last_progress = host.monotonic_now();
  const MonotonicClock clock = [&host] { return host.monotonic_now(); };
  while (elapsed() < watch.duration) {
    // One-second slices let watch_tick notice a cancel in time. If the clock passes the end
    // between the two elapsed() calls the slice is zero or negative, and burn_for returns without
    // launching anything.
    const auto slice = std::min<std::chrono::nanoseconds>(1s, watch.duration - elapsed());
    if (auto burned = burn_for(rig, slice, clock); !burned) {
      watch.cuda_error = burned.error();
      return;
    }
    if (watch_tick(watch, job, "compute") == Tick::stop) return;
  }
}

}  // namespace

// Every path, including a busy GPU or a failed open, reaches the closing steps: final readings,
// removal from the torture set and a result event.
void run_torture_test(const TortureJob& job) {
  const ReintegrationHost& host = *job.host;
  TestWatch watch;
  watch.started_at = host.now_ms();
  watch.start = host.monotonic_now();
  watch.ecc_before = host.ecc_snapshot(job.uuid);
  watch.duration = std::chrono::seconds(std::max<std::uint64_t>(job.duration_sec, 1));

  // A failed listing counts as an empty one, so the test goes ahead without knowing who else uses
  // the GPU.
  const std::vector<std::uint32_t> before = host.list_compute_processes(job.uuid).value_or(std::vector<std::uint32_t>{});
  if (auto foreign = foreign_pids(before, host.own_pid(), std::nullopt); !foreign.empty()) {
    watch.foreign_pids = std::move(foreign);
  } else if (auto rig = host.open_test_rig(job.uuid, false); !rig) {
    watch.cuda_error = rig.error();
  } else {
    host.set_gpu_registration(job.uuid, job.workload_name, true);
    // Has to come after the open and before the first tick; otherwise the worker's own new entry
    // in the process list could be taken for a foreign process.
    watch.baseline = baseline_pids(host, job.uuid, before);
    watch.tested_bytes = total_test_bytes(*rig);
    torture_phases(watch, job, *rig);
    { CudaTestRig released = std::move(*rig); }
    // The rig was destroyed in the scope just above, so the GPU memory is given back before the
    // registration ends.
    host.set_gpu_registration(job.uuid, job.workload_name, false);
  }

  // The wall clock can be set back during a test, so the end is never placed before the start.
  const std::int64_t ended_at = std::max(host.now_ms(), watch.started_at);
  watch.ecc_after = host.ecc_snapshot(job.uuid);
  // Catches events logged after the last sample, or on paths that never ticked.
  watch.add_xid_codes(host.xid_codes_between(job.uuid, watch.started_at, ended_at));
  Json result = torture_result_json(watch, job.uuid, ended_at, host.journal_boot_id(), host.driver_version());
  // Leaves the set before the result goes out, so whoever reacts to the event by starting a new
  // test finds the GPU free.
  job.torture_set->erase(job.uuid);
  if (job.emit) job.emit("worker:gpu_torture_result", std::move(result));
}

// ---- burn-in --------------------------------------------------------------------------------

void run_burn_in(const BurnInJob& job) {
  const ReintegrationHost& host = *job.host;
  std::optional<CudaTestRig> rig;
  std::optional<std::set<std::uint32_t>> baseline;
  std::optional<std::chrono::nanoseconds> retry_after;
  bool claimed = false;
  const MonotonicClock clock = [&host] { return host.monotonic_now(); };

  // Can be called in any state and more than once. The rig closes before the claim is given back,
  // so burn_in_holds doesn't turn false while GPU memory is still allocated. The claimed flag
  // makes sure one claim is dropped once and not taken from another burn-in's count.
  auto release = [&] {
    if (rig) {
      rig.reset();
      host.set_gpu_registration(job.uuid, job.workload_name, false);
    }
    job.holding->store(false);
    if (claimed) job.torture_set->release_burn_in(job.uuid);
    claimed = false;
  };
  // A slice of 500 ms brings the loop back to its checks about twice a second. After a failed
  // kernel the GPU is closed and left alone for 30 s.
  auto burn = [&] {
    if (auto burned = burn_for(*rig, 500ms, clock); !burned) {
      log::warn(kReintegrationRunsLog, "burn-in kernel failed", {{"gpu", job.uuid}, {"error", burned.error()}});
      release();
      retry_after = host.monotonic_now() + 30s;
    }
  };

  while (!job.cancel->load()) {
    if (job.torture_set->contains(job.uuid) || host.gpu_held_by_workload(job.uuid)) {
      release();
      host.sleep_for(250ms);
      continue;
    }
    auto pids = host.list_compute_processes(job.uuid);
    // Without a process list the burn-in can't tell whether it is alone, so it lets the GPU go.
    if (!pids) {
      release();
      host.sleep_for(1s);
      continue;
    }
    if (rig) {
      // No sleep is needed here: the next round has no rig, and takes the waiting branch below
      // while the other process is still listed.
      if (!foreign_pids(*pids, host.own_pid(), baseline).empty()) {
        release();
        continue;
      }
      burn();
      continue;
    }
    // With no rig open there is no baseline, so just the own id is excused.
    if (!foreign_pids(*pids, host.own_pid(), std::nullopt).empty() ||
        (retry_after && *retry_after > host.monotonic_now())) {
      host.sleep_for(250ms);
      continue;
    }
    // Holding from the claim on: a torture start that comes while the GPU opens waits for it.
    if (!job.torture_set->claim_for_burn_in(job.uuid)) continue;
    // Must be set before anything can fail, because release() gives the claim back only when this
    // is true.
    claimed = true;
    job.holding->store(true);
    auto opened = host.open_test_rig(job.uuid, true);
    if (!opened) {
      log::warn(kReintegrationRunsLog, "burn-in could not open the GPU", {{"gpu", job.uuid}, {"error", opened.error()}});
      release();
      retry_after = host.monotonic_now() + 30s;
      continue;
    }
    rig.emplace(std::move(*opened));
    host.set_gpu_registration(job.uuid, job.workload_name, true);
    // Compares with the list read at the top of this round, before the open.
    baseline = baseline_pids(host, job.uuid, *pids);
    retry_after.reset();
    burn();
  }
  // The loop ends only through its condition, so a cancelled burn-in gives up rig, registration
  // and claim here.
  release();
}

}  // namespace quorvel::gpu::cuda
