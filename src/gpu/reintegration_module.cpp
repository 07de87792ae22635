// The GPU reintegration module: request checks, the busy refusals, the run threads and their
// shutdown at the end of the session.
#include "gpu/reintegration_module.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <map>
#include <mutex>
#include <thread>

#include "base/async.hpp"
#include "core/events.hpp"

namespace quorvel::gpu {

namespace {

using namespace std::chrono_literals;

// Runs GPU torture tests and burn-ins on their own threads and starts, replaces and stops them on
// request. A command is checked, then turned into a job that shares a cancel flag with the module
// and the torture set with other jobs; the thread's handle goes into a map keyed by GPU UUID.
// Stopping means setting the flag without waiting, except in on_disconnect, which gathers the
// handles and waits a limited time for them to be joined. A torture test claims its GPU in the
// shared set before it looks for other users, and gives the claim back if it cannot start.
constexpr std::string_view kName = "gpu_reintegration";
constexpr std::array<std::string_view, 3> kReintegrationCommands = {"cmd:gpu_torture_start", "cmd:gpu_torture_cancel",
                                                       "cmd:gpu_burn_in"};
constexpr std::size_t kMaxReintegrationUuidBytes = 128;
// Counts the entries as sent, before repeated UUIDs are dropped.
constexpr std::size_t kMaxBurnIns = 64;
constexpr std::uint64_t kMinDuration = 60;
constexpr std::uint64_t kMaxDuration = 3600;

// A run's thread and whether its body has returned. Never joined here: a handle that is
// dropped detaches, so a thread stuck in the driver cannot block the caller.
struct RunThread {
  std::thread thread;
  // Shared with the thread itself, so the flag stays valid for a detached thread after this object
  // is gone. A moved-from RunThread has no flag, so done() must not be called on it.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

  RunThread() = default;
  RunThread(RunThread&&) = default;
  RunThread& operator=(RunThread&& other) {
    // Assigning to a std::thread that is still joinable ends the process, so the old thread is let
    // go first.
    if (thread.joinable()) thread.detach();
    thread = std::move(other.thread);
    finished = std::move(other.finished);
    return *this;
  }
  ~RunThread() {
    if (thread.joinable()) thread.detach();
  }
  bool done() const { return finished->load(); }
};

// Tells every run of `runs` to stop and, when `threads` is given, hands their threads over
// and forgets the runs.
template <typename Runs>
void cancel_runs(Runs& runs, std::vector<RunThread>* threads = nullptr) {
  // The caller holds the mutex that guards the runs. Without a thread list the entries stay in the
  // map, and their destructors detach the threads later.
  for (auto& [uuid, run] : runs) {
    run.cancel->store(true);
    if (threads != nullptr) threads->push_back(std::move(run.thread));
  }
  if (threads != nullptr) runs.clear();
}

// A failed thread start comes back as text, not as an exception. The name is kept as a bare
// pointer and read in the new thread, so it has to be a literal or live as long. Linux takes at
// most 15 characters for it; gpu-torture has 11. An exception that leaves the body would end the
// process.
std::expected<RunThread, std::string> spawn(const char* name, std::function<void()> body) {
  RunThread run;
  try {
    run.thread = std::thread([name, body = std::move(body), finished = run.finished] {
      ::pthread_setname_np(::pthread_self(), name);
      body();
      finished->store(true);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return run;
}

struct TortureRun {
  std::shared_ptr<std::atomic<bool>> cancel;
  RunThread thread;
};

struct BurnInRun {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> holding;
  RunThread thread;
};

core::CommandError bad(std::string text) { return core::CommandError::bad_payload(std::move(text)); }
core::CommandError busy(std::string_view reason) { return core::CommandError::failed("gpu_busy: " + std::string(reason)); }

std::expected<void, core::CommandError> check_payload_keys(const Json& payload, std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return std::unexpected(bad("payload must be an object"));
  for (const auto& [key, value] : payload.items()) {
    // Unknown keys are refused here, but a missing one goes unnoticed; the commands check for the
    // keys they need themselves.
    if (std::ranges::find(keys, std::string_view(key)) == keys.end()) return std::unexpected(bad("unexpected field " + key));
  }
  return {};
}

// Missing, non-text, empty and over-long values all give nullopt, which lets callers pass an
// absent key as a null pointer.
std::optional<std::string> gpu_uuid_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxReintegrationUuidBytes) return std::nullopt;
  return text;
}

std::expected<std::string, core::CommandError> parse_gpu_uuid(const Json& payload) {
  const auto it = payload.find("gpuUuid");
  auto uuid = gpu_uuid_text(it == payload.end() ? nullptr : &*it);
  if (!uuid) return std::unexpected(bad(fmt::format("gpuUuid must be a GPU UUID of 1..={} characters", kMaxReintegrationUuidBytes)));
  return *uuid;
}

// Each map of runs has its own mutex. The destructor is the one place that holds both, torture
// first and then burn-in, and new code that nests them must keep this order to avoid a deadlock.
class GpuReintegrationModule final : public core::WorkerModule {
 public:
  explicit GpuReintegrationModule(ReintegrationHostFactory factory) : factory_(std::move(factory)) {}

  // Destroying the maps detaches the threads. They can go on because a job holds shared pointers
  // to its flags, its host and the torture set, and does not refer to the module.
  ~GpuReintegrationModule() override {
    // Threads still running (no on_disconnect) are told to stop and left to finish alone.
    std::lock_guard a(torture_mutex_);
    cancel_runs(torture_runs_);
    std::lock_guard b(burn_mutex_);
    cancel_runs(burn_runs_);
  }

  std::string_view name() const override { return kName; }
  std::span<const std::string_view> commands() const override { return kReintegrationCommands; }

  core::ModuleStatus status(const core::ModuleContext& ctx) override {
    const core::GpuCount count = ctx.gpu->count_gpus();
    if (count.gpu_error) return {*count.gpu_error, kName, false};
    return {"CUDA torture test and burn-in", kName, true};
  }

  boost::asio::awaitable<core::CommandResult> handle(std::string_view type, Json payload,
                                                     const core::ModuleContext& ctx) override {
    if (type == "cmd:gpu_torture_start") {
      core::CommandResult result = co_await torture_start(std::move(payload), ctx);
      co_return result;
    }
    if (type == "cmd:gpu_torture_cancel") co_return torture_cancel(payload);
    if (type == "cmd:gpu_burn_in") co_return burn_in(payload, ctx);
    co_return std::unexpected(core::CommandError::failed("unknown command " + std::string(type)));
  }

  boost::asio::awaitable<void> on_disconnect() override {
    // Shared with the pool task, which may still be joining when the deadline below has passed and
    // this coroutine has returned.
    auto threads = std::make_shared<std::vector<RunThread>>();
    {
      std::lock_guard lock(torture_mutex_);
      cancel_runs(torture_runs_, threads.get());
    }
    {
      std::lock_guard lock(burn_mutex_);
      cancel_runs(burn_runs_, threads.get());
      for (auto& thread : stopped_burn_ins_) threads->push_back(std::move(thread));
      stopped_burn_ins_.clear();
    }
    if (threads->empty()) co_return;
    auto joined = std::make_shared<base::Notify>();
    // A join blocks, so it runs on the blocking pool and leaves this coroutine's executor free.
    // Threads are joined one after another, and the 10 s cover all of them together, not each.
    boost::asio::post(base::blocking_pool(), [threads, joined] {
      for (auto& run : *threads) {
        if (run.thread.joinable()) run.thread.join();
      }
      joined->notify_one();
    });
    co_await base::with_deadline(10s, joined->notified());
  }

 private:
  // Builds the host when first needed and hands the same one to later commands, so the provider of
  // that first call is the one in use from then on.
  cuda::SharedReintegrationHost host(const core::ModuleContext& ctx) {
    std::lock_guard lock(host_mutex_);
    if (!host_) host_ = factory_(ctx.gpu);
    return host_;
  }

  // One counter serves both kinds of run, so repeated runs on the same GPU get different names.
  std::string workload_name(std::string_view kind, std::string_view uuid) {
    return reintegration_workload_name(kind, uuid, counter_.fetch_add(1));
  }

  boost::asio::awaitable<core::CommandResult> torture_start(Json payload, const core::ModuleContext& ctx) {
    if (auto ok = check_payload_keys(payload, {"gpuUuid", "durationSec"}); !ok) co_return std::unexpected(ok.error());
    auto uuid = parse_gpu_uuid(payload);
    if (!uuid) co_return std::unexpected(uuid.error());
    const auto duration = payload.find("durationSec");
    // A float is refused even when it is whole: 60 and 3600 pass, while 59, 3601 and 60.0 do not.
    const bool integer = duration != payload.end() && duration->is_number_integer();
    const std::int64_t value = integer ? duration->get<std::int64_t>() : 0;
    if (!integer || value < static_cast<std::int64_t>(kMinDuration) || value > static_cast<std::int64_t>(kMaxDuration)) {
      co_return std::unexpected(bad(fmt::format("durationSec must be an integer in {}..={}", kMinDuration, kMaxDuration)));
    }
    const auto seconds = static_cast<std::uint64_t>(value);
    cuda::SharedReintegrationHost h = host(ctx);

    // The claim comes before the busy checks because those suspend: a second request for this GPU
    // that arrives meanwhile is refused here. Each failing return from here on has to erase the
    // claim, or the GPU would stay refused. After a successful start the set travels with the job.
    if (!torture_set_->insert(*uuid)) co_return std::unexpected(busy("a torture test already runs on this GPU"));
    core::CommandResult refused = co_await refuse_busy_gpu(*uuid, *h);
    if (!refused) {
      torture_set_->erase(*uuid);
      co_return refused;
    }

    cuda::TortureJob job;
    job.uuid = *uuid;
    job.workload_name = workload_name("torture", *uuid);
    job.torture_set = torture_set_;
    // The outbound is captured by value because the thread can run on after this request and its
    // ctx are done.
    job.emit = [outbound = ctx.outbound](std::string_view type, Json event) {
      core::emit_event_value(outbound, type, std::move(event));
    };
    job.host = h;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.duration_sec = seconds;
    // Copied before the job moves into the lambda, so the module and the thread hold the same
    // flag.
    auto cancel = job.cancel;
    auto thread = spawn("gpu-torture", [job = std::move(job)] { cuda::run_torture_test(job); });
    if (!thread) {
      torture_set_->erase(*uuid);
      co_return std::unexpected(core::CommandError::failed("cannot spawn the test: " + thread.error()));
    }
    {
      std::lock_guard lock(torture_mutex_);
      // An entry left by an earlier run on this GPU is overwritten, and the assignment detaches
      // its thread. Finished runs otherwise stay listed until the session ends, which is why
      // torture_cancel also asks done().
      torture_runs_[*uuid] = TortureRun{std::move(cancel), std::move(*thread)};
    }
    co_return Json{{"started", true}};
  }

  // Success (an empty object) when the GPU may be tested now.
  // The caller has put the GPU into the torture set, so no burn-in claims it from now on; one
  // that claimed it before (a run told to stop included) is waited for.
  boost::asio::awaitable<core::CommandResult> refuse_busy_gpu(const std::string& uuid, const cuda::ReintegrationHost& h) {
    if (torture_set_->burn_in_holds(uuid)) {
      const auto executor = co_await boost::asio::this_coro::executor;
      const auto began = std::chrono::steady_clock::now();
      // Looks every 50 ms and gives up at the first look at or after 3 s. The timer suspends the
      // coroutine instead of blocking its thread.
      while (torture_set_->burn_in_holds(uuid)) {
        if (std::chrono::steady_clock::now() - began >= 3s) {
          co_return std::unexpected(busy("the burn-in did not release the GPU in time"));
        }
        boost::asio::steady_timer timer(executor, 50ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    std::string id = uuid;
    // The caller's frame holds the shared host across these awaits, so a plain pointer is enough
    // for the pool jobs.
    const cuda::ReintegrationHost* host_ptr = &h;
    auto held = [host_ptr, id] { return host_ptr->gpu_held_by_workload(id); };
    const bool by_workload = co_await base::run_blocking(std::move(held));
    if (by_workload) co_return std::unexpected(busy("a GPU Quorvel workload holds this GPU"));
    auto list = [host_ptr, id] { return host_ptr->list_compute_processes(id); };
    core::GpuResult<std::vector<std::uint32_t>> pids = co_await base::run_blocking(std::move(list));
    // A GPU whose processes cannot be listed is refused, not taken for idle.
    if (!pids) {
      co_return std::unexpected(core::CommandError::failed("cannot list the compute processes of " + uuid + ": " + pids.error()));
    }
    if (auto others = cuda::foreign_pids(*pids, h.own_pid(), std::nullopt); !others.empty()) {
      std::string ids;
      // PIDs 12 and 40 become "12, 40".
      for (const auto pid : others) ids += (ids.empty() ? "" : ", ") + std::to_string(pid);
      co_return std::unexpected(busy("compute process(es) PID " + ids + " on this GPU"));
    }
    co_return Json::object();
  }

  // Asks the run to stop and answers at once, without waiting for the thread. The entry stays in
  // the map so that on_disconnect can still join it. An unknown GPU or a finished run gives
  // cancelled as false, not an error.
  core::CommandResult torture_cancel(const Json& payload) {
    if (auto ok = check_payload_keys(payload, {"gpuUuid"}); !ok) return std::unexpected(ok.error());
    auto uuid = parse_gpu_uuid(payload);
    if (!uuid) return std::unexpected(uuid.error());
    std::lock_guard lock(torture_mutex_);
    const auto it = torture_runs_.find(*uuid);
    const bool cancelled = it != torture_runs_.end() && !it->second.thread.done();
    if (cancelled) it->second.cancel->store(true);
    return Json{{"cancelled", cancelled}};
  }

  // The list is the complete set of GPUs that should be burning in, not an addition to it. With A
  // and B running, a request for B and C stops A, leaves B alone and starts C; an empty list stops
  // them all. The whole list is checked before any run is touched, so a bad entry changes nothing.
  core::CommandResult burn_in(const Json& payload, const core::ModuleContext& ctx) {
    if (auto ok = check_payload_keys(payload, {"gpuUuids"}); !ok) return std::unexpected(ok.error());
    const auto list = payload.find("gpuUuids");
    if (list == payload.end() || !list->is_array()) return std::unexpected(bad("gpuUuids must be an array"));
    if (list->size() > kMaxBurnIns) return std::unexpected(bad(fmt::format("gpuUuids holds at most {} entries", kMaxBurnIns)));
    std::vector<std::string> uuids;
    for (const auto& element : *list) {
      auto uuid = gpu_uuid_text(&element);
      if (!uuid) return std::unexpected(bad(fmt::format("gpuUuids[] must be a GPU UUID of 1..={} characters", kMaxReintegrationUuidBytes)));
      if (std::ranges::find(uuids, *uuid) == uuids.end()) uuids.push_back(std::move(*uuid));
    }
    cuda::SharedReintegrationHost h = host(ctx);

    // Held until the reply is built, so two requests cannot mix their stopping and starting.
    std::lock_guard lock(burn_mutex_);
    for (auto it = burn_runs_.begin(); it != burn_runs_.end();) {
      // A listed run whose thread has ended falls through as well, so that the loop below starts
      // it anew.
      if (std::ranges::find(uuids, it->first) != uuids.end() && !it->second.thread.done()) {
        ++it;
        continue;
      }
      it->second.cancel->store(true);
      // Ended threads are let go before the next one is added, which keeps the list from growing
      // with each change. Those still winding down are kept for on_disconnect to join.
      std::erase_if(stopped_burn_ins_, [](const RunThread& t) { return t.done(); });
      stopped_burn_ins_.push_back(std::move(it->second.thread));
      it = burn_runs_.erase(it);
    }
    for (const auto& uuid : uuids) {
      // Whatever is left in the map is on the list and was still running when checked above.
      if (burn_runs_.contains(uuid)) continue;
      cuda::BurnInJob job;
      job.uuid = uuid;
      job.workload_name = workload_name("burn-in", uuid);
      job.torture_set = torture_set_;
      job.host = h;
      job.cancel = std::make_shared<std::atomic<bool>>(false);
      job.holding = std::make_shared<std::atomic<bool>>(false);
      auto cancel = job.cancel;
      auto holding = job.holding;
      auto thread = spawn("gpu-burn-in", [job = std::move(job)] { cuda::run_burn_in(job); });
      // Runs started earlier in this loop stay in the map, so a repeated request keeps those still
      // running and tries the rest.
      if (!thread) return std::unexpected(core::CommandError::failed("cannot spawn the burn-in: " + thread.error()));
      burn_runs_[uuid] = BurnInRun{std::move(cancel), std::move(holding), std::move(*thread)};
    }
    // Answers with the UUIDs in the order of the request, without repeats.
    Json kept = Json::array();
    for (const auto& uuid : uuids) kept.push_back(uuid);
    return Json{{"gpuUuids", std::move(kept)}};
  }

  ReintegrationHostFactory factory_;
  std::mutex host_mutex_;
  cuda::SharedReintegrationHost host_;
  // One set for both kinds of job, so that a torture test and a burn-in can see each other's
  // claims.
  std::shared_ptr<cuda::TortureSet> torture_set_ = std::make_shared<cuda::TortureSet>();
  std::mutex torture_mutex_;
  std::map<std::string, TortureRun> torture_runs_;
  std::mutex burn_mutex_;
  std::map<std::string, BurnInRun> burn_runs_;
  // Guarded by burn_mutex_, like the map above.
  std::vector<RunThread> stopped_burn_ins_;
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace

// Kind burn-in, UUID GPU-1 and n 4 give vrel-reintegration-burn-in-GPU-1-4.
std::string reintegration_workload_name(std::string_view kind, std::string_view uuid, std::uint64_t n) {
  return fmt::format("vrel-reintegration-{}-{}-{}", kind, uuid, n);
}

std::shared_ptr<core::WorkerModule> make_gpu_reintegration_module(core::SharedModuleContext ctx) {
  return make_gpu_reintegration_module(std::move(ctx), [](core::SharedGpuProvider provider) {
    return std::make_shared<const cuda::ReintegrationHost>(std::move(provider));
  });
}

// The context is not kept, since handle and status get one with each call. The factory is just
// stored here and runs when a command first needs the host.
std::shared_ptr<core::WorkerModule> make_gpu_reintegration_module(core::SharedModuleContext,
                                                                  ReintegrationHostFactory host_factory) {
  return std::make_shared<GpuReintegrationModule>(std::move(host_factory));
}

}  // namespace quorvel::gpu
