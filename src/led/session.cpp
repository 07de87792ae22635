// The four LED sessions.
#include "led/session.hpp"

#include <condition_variable>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "led/durable_store.hpp"
#include "led/locked_value.hpp"
#include "led/rgb/discovery.hpp"

namespace quorvel::led {
namespace {

using core::CommandError;
using core::CommandResult;

// Runs the blocking LED jobs: a batch effect, a single effect, a locate and its clear. Each job
// takes the operation lock first and the session mutex second, for short spells inside it; keep
// that order, or two jobs can deadlock. An effect passes through preparation, validation and the
// hardware before it is noted in last_effects and saved to the manifest. A locate stores the open
// controller together with what is needed to undo it, and the clear uses that record. Failure to
// save never undoes an effect that is already on the board; the reply reports it instead.
constexpr std::string_view kSessionLog = "gpu_quorvel_worker::modules::led::session";

// A function-local static, so the slot exists before its first use whatever the start-up order of
// other globals.
LockedValue<LedThreadStarter>& starter_slot() {
  static LockedValue<LedThreadStarter> starter;
  return starter;
}

// An unset starter is an empty function, and then a plain std::thread is used. Either way the call
// can throw, and the batch code must be ready for that at both places where it starts threads.
std::thread start_thread(std::function<void()> body) {
  const LedThreadStarter starter = starter_slot().get();
  if (starter) return starter(std::move(body));
  return std::thread(std::move(body));
}

// Lets the effect threads of a batch leave together, or none of them when the batch gives up.
class StartGate {
 public:
  // The expected count must equal the number of threads that will really arrive. One too many, and
  // those already waiting stay there until someone calls abandon().
  explicit StartGate(std::size_t expected) : expected_(expected) {}
  // False when the batch was abandoned.
  bool arrive_and_wait() {
    std::unique_lock hold(mutex_);
    ++arrived_;
    if (arrived_ >= expected_) changed_.notify_all();
    // The predicate is checked under the mutex before sleeping, so a thread that comes after the
    // last arrival or after abandon() does not miss the wake-up. With three expected, the first
    // two sleep here and the third wakes them and passes straight through.
    changed_.wait(hold, [&] { return arrived_ >= expected_ || abandoned_; });
    // Abandonment wins even if the count was reached, so a thread that wakes late still leaves its
    // board alone.
    return !abandoned_;
  }
  void abandon() {
    std::lock_guard hold(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t expected_;
  std::size_t arrived_ = 0;
  bool abandoned_ = false;
};

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// The index is a Json so that the caller can pass null for a thread whose outcome is lost.
Json failure_entry(Json gpu_index, const CommandError& error) {
  Json entry = Json::object();
  entry["gpuIndex"] = std::move(gpu_index);
  entry["ok"] = false;
  entry["error"] = error.message();
  return entry;
}

// Refuses a located GPU, because a later clear would put the old lighting over the new effect. The
// mutex is released before discovery so that readers of the state need not wait for the hardware.
// The answer stays valid meanwhile: both callers hold the operation lock, which locate_gpu needs
// too.
std::expected<RgbControllerPtr, CommandError> prepare_led_gpu(std::uint32_t gpu_index, const std::string& pci_address,
                                                             SharedLedSessionState& shared) {
  bool located = false;
  {
    std::lock_guard hold(shared.mutex);
    located = shared.state.active_locates.contains(gpu_index);
  }
  if (located) {
    return std::unexpected(CommandError::failed(
        fmt::format("GPU {} is being located; clear locate before applying an effect", gpu_index)));
  }
  auto controller = discover_rgb_controller(pci_address);
  if (!controller) return std::unexpected(rgb_error_to_command_error(controller.error()));
  return std::move(*controller);
}

// Works on a controller that prepare_led_gpu has already opened. The session mutex is taken only
// for the map write, so batch threads can drive their boards in parallel.
CommandResult apply_effect_to_gpu(std::uint32_t gpu_index, RgbController& controller, const LedEffectRequest& request,
                                  SharedLedSessionState& shared) {
  auto validated = validate_effect(request, controller.effects());
  if (!validated) return std::unexpected(rgb_error_to_command_error(validated.error()));
  if (auto applied = controller.apply_effect(*validated); !applied) {
    return std::unexpected(rgb_error_to_command_error(applied.error()));
  }
  {
    std::lock_guard hold(shared.mutex);
    // Stores the request as it was asked for, not the validated form, since a locate validates it
    // again against the controller it opens. This line must stay after the apply, or a locate
    // could restore an effect the board never showed.
    shared.state.last_effects[gpu_index] = request;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["gpuIndex"] = gpu_index;
  reply["intent"] = "effect";
  reply["effect"] = request.effect;
  reply["vendor"] = controller.vendor();
  reply["chip"] = controller.chip();
  return reply;
}

// Caller holds the session state's mutex.
CommandResult clear_locate_locked(std::uint32_t gpu_index, LedSessionState& state) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["gpuIndex"] = gpu_index;
  reply["intent"] = "clear";
  const auto found = state.active_locates.find(gpu_index);
  if (found == state.active_locates.end()) {
    reply["note"] = "no active locate";
    return reply;
  }
  LocateSession& session = found->second;
  RgbResult<void> put_back;
  if (session.preset) {
    auto validated = validate_effect(*session.preset, session.controller->effects());
    put_back = validated ? session.controller->apply_effect(*validated) : std::unexpected(validated.error());
  } else {
    put_back = session.controller->restore(session.snapshot);
  }
  if (!put_back) return std::unexpected(rgb_error_to_command_error(put_back.error()));
  // Erased only after the board was restored. On failure the record stays with its controller and
  // snapshot, so another clear can try again. The reference named session is dead after this line.
  state.active_locates.erase(found);
  return reply;
}

CommandResult clear_locate(std::uint32_t gpu_index, SharedLedSessionState& shared) {
  std::lock_guard hold(shared.mutex);
  return clear_locate_locked(gpu_index, shared.state);
}

// Keeps a locate to one board at a time. The first failure stops the loop; boards cleared before
// it stay cleared.
std::expected<void, CommandError> clear_other_locates(std::uint32_t gpu_index, SharedLedSessionState& shared) {
  std::vector<std::uint32_t> others;
  {
    // The indices are copied out first, because clear_locate locks the same non-recursive mutex
    // and erases from the map being walked.
    std::lock_guard hold(shared.mutex);
    for (const auto& [index, session] : shared.state.active_locates)
      if (index != gpu_index) others.push_back(index);
  }
  for (const std::uint32_t index : others) {
    if (auto cleared = clear_locate(index, shared); !cleared) return std::unexpected(std::move(cleared.error()));
  }
  return {};
}

Json locate_reply(std::uint32_t gpu_index, const RgbController& controller, bool preset_known) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["gpuIndex"] = gpu_index;
  reply["intent"] = "locate";
  reply["vendor"] = controller.vendor();
  reply["chip"] = controller.chip();
  reply["zones"] = controller.zones();
  reply["restoreCapability"] = controller.restore_capability();
  reply["restorePresetKnown"] = preset_known;
  reply["color"] = format_hex_color(Rgb{red_of(kLocateColor), green_of(kLocateColor), blue_of(kLocateColor)});
  // Written by hand and not derived from kLocateColor, so change both together. The colour's 0xCC
  // is 204 of 255, which is 80 percent.
  reply["brightness"] = 80;
  reply["animation"] = "static";
  return reply;
}

// Picks the entries worth saving: ok must be true and the index an unsigned number. The null index
// of a lost thread would otherwise make the get() below throw.
std::vector<DurableLedEffect> collect_durable_effects(const std::vector<Json>& results,
                                                      const std::map<std::uint32_t, LedIdentity>& identities,
                                                      const LedEffectRequest& request) {
  std::vector<DurableLedEffect> out;
  for (const auto& result : results) {
    if (!result.value("ok", false) || !result["gpuIndex"].is_number_unsigned()) continue;
    const auto found = identities.find(result["gpuIndex"].get<std::uint32_t>());
    if (found != identities.end()) out.push_back(DurableLedEffect{found->second, request});
  }
  return out;
}

}  // namespace

void set_led_thread_starter_for_tests(LedThreadStarter starter) { starter_slot().set(std::move(starter)); }

// Prepares all boards in parallel, then applies the effect in parallel behind a gate. A board that
// fails gets its own entry and does not stop the others; only a thread that cannot be started
// fails the whole command.
CommandResult apply_led_effect_batch(const std::vector<LedBatchTarget>& targets, const LedEffectRequest& request,
                                     const std::filesystem::path& manifest_path, const LedSessionHandles& handles) {
  std::lock_guard operation(handles.operation_lock->mutex);
  SharedLedSessionState& shared = *handles.session_state;
  std::map<std::uint32_t, LedIdentity> identities;
  for (const auto& target : targets) identities.emplace(target.gpu_index, target.identity);

  // Preparation, discovery included, on every GPU at once.
  using Prepared = std::expected<RgbControllerPtr, CommandError>;
  // Sized before any thread starts and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::optional<Prepared>> prepared(targets.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      try {
        threads.push_back(start_thread([&, i] {
          try {
            prepared[i] = prepare_led_gpu(targets[i].gpu_index, targets[i].identity.pci_bdf, shared);
          } catch (...) {
            prepared[i] = std::unexpected(CommandError::failed("LED preparation task panicked"));
          }
        }));
      } catch (const std::exception& e) {
        // The running threads hold references to this function's locals, so they must end before
        // it returns. Destroying a joinable std::thread would also terminate the process.
        join_all(threads);
        return std::unexpected(CommandError::failed(std::string("effect batch task failed: ") + e.what()));
      }
    }
    join_all(threads);
  }

  std::size_t ready = 0;
  for (auto& p : prepared) {
    // An element still empty means its thread left no outcome. It becomes a failure here because
    // the loop below dereferences every element.
    if (!p) p = Prepared(std::unexpected(CommandError::failed("LED preparation task panicked")));
    // Only prepared boards get an effect thread, so only they count for the gate. With four
    // targets and one failed preparation, ready is 3 and the third arrival opens it.
    ready += p->has_value() ? 1 : 0;
  }
  StartGate gate(std::max<std::size_t>(ready, 1));

  // The boards of a batch change together: every effect thread waits at the gate.
  struct EffectThread {
    std::size_t slot;
    std::uint32_t gpu_index;
    std::optional<Json> result;
    bool panicked = false;
    std::thread thread;
  };
  std::vector<std::optional<Json>> slots(targets.size());
  // Held by pointer because each thread keeps the address of its EffectThread, which must not move
  // when the vector grows.
  std::vector<std::unique_ptr<EffectThread>> effect_threads;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::uint32_t index = targets[i].gpu_index;
    Prepared& outcome = *prepared[i];
    if (!outcome) {
      slots[i] = failure_entry(index, outcome.error());
      continue;
    }
    auto worker = std::make_unique<EffectThread>();
    worker->slot = i;
    worker->gpu_index = index;
    EffectThread* self = worker.get();
    // Turned into a shared pointer because std::function needs a callable that can be copied, and
    // a captured move-only pointer would prevent that.
    std::shared_ptr<RgbController> controller(std::move(*outcome));
    try {
      worker->thread = start_thread([self, controller, &gate, &request, &shared] {
        try {
          // An abandoned thread leaves without touching its board. Its missing result is not read,
          // as the batch has by then returned an error.
          if (!gate.arrive_and_wait()) return;
          auto applied = apply_effect_to_gpu(self->gpu_index, *controller, request, shared);
          Json entry = Json::object();
          if (applied) {
            entry["gpuIndex"] = self->gpu_index;
            entry["ok"] = true;
          } else {
            entry = failure_entry(self->gpu_index, applied.error());
          }
          self->result = std::move(entry);
        } catch (...) {
          self->panicked = true;
        }
      });
    } catch (const std::exception& e) {
      // Must come before the joins: the threads already started wait for a count that can no
      // longer be reached, so joining first would hang. No board has changed yet, since the gate
      // needs every ready thread.
      gate.abandon();
      for (auto& t : effect_threads)
        if (t->thread.joinable()) t->thread.join();
      return std::unexpected(CommandError::failed(std::string("effect batch task failed: ") + e.what()));
    }
    effect_threads.push_back(std::move(worker));
  }

  std::vector<Json> appended;
  for (auto& worker : effect_threads) {
    // The join makes the thread's writes to result and panicked visible, so neither needs a lock.
    worker->thread.join();
    if (worker->panicked || !worker->result) {
      // The null index keeps this entry out of the saved effects, and it goes after all the
      // entries that are in target order.
      appended.push_back(failure_entry(nullptr, CommandError::failed("LED effect task panicked")));
    } else {
      slots[worker->slot] = std::move(*worker->result);
    }
  }
  std::vector<Json> results;
  for (auto& slot : slots)
    if (slot) results.push_back(std::move(*slot));
  for (auto& entry : appended) results.push_back(std::move(entry));

  std::optional<std::string> save_error;
  // Nothing is written when no board took the effect, so the manifest is left as it was.
  if (auto durable = collect_durable_effects(results, identities, request); !durable.empty()) {
    if (auto saved = persist_durable_led_effects(manifest_path, durable); !saved) save_error = saved.error();
  }
  if (save_error) log::warn(kSessionLog, "LED effects applied but local state could not be saved", {{"error", *save_error}});

  for (auto& entry : results) {
    const bool applied = entry["ok"].get<bool>();
    entry["applied"] = applied;
    // An entry is durable only if its board took the effect and the save worked. Two boards
    // applied and a failed save give applied true and durable false on both.
    entry["durable"] = applied && !save_error;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["intent"] = "effect_batch";
  reply["effect"] = request.effect;
  reply["results"] = std::move(results);
  reply["durable"] = !save_error;
  if (save_error) reply["persistenceError"] = *save_error;
  return reply;
}

CommandResult apply_single_led_effect(std::uint32_t gpu_index, const LedIdentity& identity,
                                      const LedEffectRequest& request, const std::filesystem::path& manifest_path,
                                      const LedSessionHandles& handles) {
  // Held through the save as well, so the manifest writes of two effect jobs cannot overlap.
  std::lock_guard operation(handles.operation_lock->mutex);
  SharedLedSessionState& shared = *handles.session_state;
  auto controller = prepare_led_gpu(gpu_index, identity.pci_bdf, shared);
  if (!controller) return std::unexpected(std::move(controller.error()));
  auto reply = apply_effect_to_gpu(gpu_index, **controller, request, shared);
  // Lets go of the controller before the file write, which has no need of the board.
  controller->reset();
  if (!reply) return reply;
  const DurableLedEffect durable{identity, request};
  auto saved = persist_durable_led_effects(manifest_path, std::span(&durable, 1));
  (*reply)["applied"] = true;
  if (!saved) {
    log::warn(kSessionLog, "LED effect applied but local state could not be saved", {{"error", saved.error()}});
    (*reply)["durable"] = false;
    (*reply)["persistenceError"] = saved.error();
  } else {
    (*reply)["durable"] = true;
  }
  return reply;
}

// Lights one board in the locate colour and remembers how to undo it. Other located boards are put
// back first, and if one of them cannot be, this locate fails.
CommandResult locate_gpu(std::uint32_t gpu_index, const LedIdentity& identity, const LedSessionHandles& handles) {
  std::lock_guard operation(handles.operation_lock->mutex);
  SharedLedSessionState& shared = *handles.session_state;
  if (auto cleared = clear_other_locates(gpu_index, shared); !cleared) return std::unexpected(std::move(cleared.error()));
  {
    std::lock_guard hold(shared.mutex);
    const auto found = shared.state.active_locates.find(gpu_index);
    if (found != shared.state.active_locates.end()) {
      LocateSession& session = found->second;
      // An already located board is only lit again. A new snapshot here would capture the locate
      // colour and lose the lighting from before.
      if (auto lit = session.controller->set_color(kLocateColor); !lit) {
        return std::unexpected(rgb_error_to_command_error(lit.error()));
      }
      return locate_reply(gpu_index, *session.controller, session.preset.has_value());
    }
  }
  auto discovered = discover_rgb_controller(identity.pci_bdf);
  if (!discovered) return std::unexpected(rgb_error_to_command_error(discovered.error()));
  RgbControllerPtr controller = std::move(*discovered);
  if (auto cleared = clear_other_locates(gpu_index, shared); !cleared) return std::unexpected(std::move(cleared.error()));

  std::optional<LedEffectRequest> preset;
  {
    std::lock_guard hold(shared.mutex);
    const auto last = shared.state.last_effects.find(gpu_index);
    if (last != shared.state.last_effects.end()) {
      LedEffectRequest copy = last->second;
      // A remembered effect that this controller does not accept is dropped now, so the clear
      // falls back to the snapshot.
      if (validate_effect(copy, controller->effects())) preset = std::move(copy);
    }
  }
  // Must precede set_color, or the snapshot would hold the locate colour. If it fails, the board
  // has not been lit and no locate is recorded.
  auto snapshot = controller->snapshot();
  if (!snapshot) return std::unexpected(rgb_error_to_command_error(snapshot.error()));
  auto lit = controller->set_color(kLocateColor);
  // The reply is built before the controller and preset are moved into the record below.
  CommandResult reply = lit ? CommandResult(locate_reply(gpu_index, *controller, preset.has_value()))
                            : CommandResult(std::unexpected(rgb_error_to_command_error(lit.error())));
  // Recorded even when lighting failed, so that a clear can still put the snapshot back.
  {
    std::lock_guard hold(shared.mutex);
    shared.state.active_locates[gpu_index] = LocateSession{std::move(controller), std::move(*snapshot), std::move(preset)};
  }
  return reply;
}

CommandResult clear_locate_command(std::uint32_t gpu_index, const LedSessionHandles& handles) {
  // Waits for a running effect or locate to finish, so a clear never meets a half-made locate.
  std::lock_guard operation(handles.operation_lock->mutex);
  return clear_locate(gpu_index, *handles.session_state);
}

}  // namespace quorvel::led
