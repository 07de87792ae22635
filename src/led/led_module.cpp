// The LED module: payload checks, GPU resolution and the hand-off to the sessions, the
// refresh command, the ledBinary fallback, its status and snapshot.
#include "led/led_module.hpp"

#include <unistd.h>

#include <array>
#include <set>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "core/manifest_cache.hpp"
#include "core/manifest_file.hpp"
#include "led/fallback.hpp"
#include "led/refresh.hpp"
#include "led/report.hpp"
#include "led/session.hpp"
#include "led/views.hpp"

namespace quorvel::led {
namespace {

using core::CommandError;
using core::CommandResult;

// Serves the LED commands: checks the JSON payload, finds the board behind a GPU index and passes
// the work to blocking session functions. A command takes one of four routes: refresh, the
// external program, a batch, or an intent for a single GPU. The form of a request is checked
// before the inventory is listed, so a malformed one costs no GPU query. Slow work goes through
// base::run_blocking while the coroutine waits, and the routes share session state and an
// operation lock through handles. The status is worked out separately, from the runtime kind, the
// user and the manifest.
constexpr std::array<std::string_view, 2> kCommands{"cmd:host_led", "cmd:host_led_refresh"};

// The pointer leads into payload and is valid only while that lives unchanged. A key holding JSON
// null still gives a non-null pointer, so callers see it as present. A payload that is not an
// object acts like one without keys.
const Json* field(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(std::string(key));
  return found == payload.end() ? nullptr : &*found;
}

// A non-negative integer that fits in 32 bits.
std::optional<std::uint32_t> gpu_index_value(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Json may hold an integer as signed or unsigned, so both are read, each with its range checked
  // before narrowing. 4294967295 passes; 4294967296, -1 and 1.0 give nothing.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
  }
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    const auto v = value->get<std::int64_t>();
    if (v >= 0 && v <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

// An index not in the inventory is the sender's mistake, hence bad_payload; a listed GPU without a
// usable address is a failure of the command.
std::expected<LedIdentity, CommandError> identity_in(const Inventory& inventory, std::uint32_t gpu_index) {
  for (const auto& entry : inventory) {
    if (entry.index != gpu_index) continue;
    auto identity = inventory_led_identity(entry);
    if (!identity) return std::unexpected(CommandError::failed(fmt::format("GPU {} has no usable PCI bus id", gpu_index)));
    return std::move(*identity);
  }
  return std::unexpected(CommandError::bad_payload(fmt::format("unknown GPU index {}", gpu_index)));
}

// The job holds a raw provider pointer, so ctx must keep the provider alive until the await ends.
// A missing provider is an error, not an empty list, and callers can tell the two apart.
asio::awaitable<std::expected<Inventory, std::string>> list_inventory(const core::ModuleContext& ctx) {
  const core::GpuProvider* gpu = ctx.gpu.get();
  auto job = [gpu]() -> std::expected<Inventory, std::string> {
    if (gpu == nullptr) return std::unexpected(std::string("NVML unavailable"));
    return gpu->list_gpu_inventory();
  };
  co_return co_await base::run_blocking(std::move(job));
}

// Runs one session job on the blocking pool; a job that fails is the task-failure text.
template <typename F>
asio::awaitable<CommandResult> run_session(std::string_view failure_prefix, F job) {
  std::string failure;
  try {
    // An error that the job returns passes through unchanged; only an exception gets the prefix.
    co_return co_await base::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "panic";
  }
  co_return std::unexpected(CommandError::failed(std::string(failure_prefix) + failure));
}

asio::awaitable<CommandResult> refresh(const core::ModuleContext& ctx, LedRuntimeState state) {
  auto listed = co_await list_inventory(ctx);
  // A failed listing does not stop a refresh: discovery still runs, and the preset step gets an
  // empty inventory.
  Inventory inventory = listed ? std::move(*listed) : Inventory{};
  const std::filesystem::path manifest = ctx.manifest_path;
  auto job = [inventory, state, manifest] {
    // Discovery comes first because the preset step works from its controllable list.
    RgbDiscoveryReport report = run_rgb_discovery_report(*state.scan_cache);
    refresh_default_presets(LedSessionHandles{state.session_state, state.operation_lock}, inventory, report.controllable,
                            manifest);
    return report;
  };
  RgbDiscoveryReport report;
  try {
    report = co_await base::run_blocking(std::move(job));
  } catch (...) {
    // If the job threw, an empty report goes into the cache, so controllers from an earlier run
    // are not kept there.
    report = RgbDiscoveryReport{};
  }
  {
    // The lock covers only the assignment and is released before the next co_await. Held across
    // it, the lock would keep other users of the cache waiting while the views are built.
    std::lock_guard hold(state.discovery_cache->mutex);
    state.discovery_cache->report = report;
  }
  const core::GpuProvider* gpu = ctx.gpu.get();
  // Runs after the preset job has ended, so the locate list is read from the session state after
  // that step.
  auto views = [gpu, report, state] {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["controllableGpus"] = controllable_gpus(gpu, report);
    reply["activeLocateGpus"] = active_locate_gpus(*state.session_state);
    reply["gpuDiagnostics"] = gpu_diagnostics_view(gpu, report);
    return reply;
  };
  Json reply = co_await base::run_blocking(std::move(views));
  co_return reply;
}

asio::awaitable<CommandResult> run_fallback(const Json& payload, const core::ModuleContext& ctx) {
  const std::filesystem::path manifest_path = ctx.manifest_path;
  auto read = [manifest_path] { return core::load_manifest(manifest_path); };
  auto manifest = co_await base::run_blocking(std::move(read));
  if (!manifest) co_return std::unexpected(CommandError::failed(manifest.error()));
  std::vector<std::string> args;
  if (const Json* list = field(payload, "args"); list != nullptr && list->is_array()) {
    for (const auto& item : *list)
      if (item.is_string()) args.push_back(item.get<std::string>());
  }
  const std::optional<std::string>& program = manifest->led_binary;
  // A blank path counts as not configured. The trimmed text serves only this test; run_led_binary
  // gets the value as written.
  if (!program || base::trim_ascii_whitespace(*program).empty()) {
    co_return std::unexpected(CommandError::unavailable("no ledBinary configured in the manifest"));
  }
  // The whole list is checked before the program starts, so one bad argument means that nothing
  // runs.
  for (const auto& a : args) {
    if (!is_allowed_led_argument(a)) {
      co_return std::unexpected(CommandError::bad_payload("led argument contains characters that are not allowed"));
    }
  }
  auto run = [program = *program, args] { return run_led_binary(program, args); };
  auto outcome = co_await base::run_blocking(std::move(run));
  if (!outcome) co_return std::unexpected(CommandError::failed("failed to exec led binary: " + outcome.error()));
  Json reply = Json::object();
  // An empty code does not equal 0, so a program ended by a signal gives ok false and code null.
  reply["ok"] = outcome->code == 0;
  reply["code"] = outcome->code ? Json(*outcome->code) : Json(nullptr);
  // Program output can hold arbitrary bytes, and the size cap can cut a character in two, but JSON
  // text has to be valid UTF-8.
  reply["stdout"] = base::utf8_lossy(outcome->stdout_bytes);
  reply["stderr"] = base::utf8_lossy(outcome->stderr_bytes);
  co_return reply;
}

asio::awaitable<CommandResult> batch_request(const Json& payload, const core::ModuleContext& ctx, LedSessionHandles handles) {
  const Json* indices = field(payload, "gpuIndices");
  if (indices == nullptr || !indices->is_array()) {
    co_return std::unexpected(CommandError::bad_payload("missing or invalid gpuIndices"));
  }
  if (indices->empty() || indices->size() > 32) {
    co_return std::unexpected(CommandError::bad_payload("gpuIndices must contain between 1 and 32 GPUs"));
  }
  std::vector<std::uint32_t> wanted;
  std::set<std::uint32_t> seen;
  for (const auto& item : *indices) {
    const auto index = gpu_index_value(&item);
    if (!index) co_return std::unexpected(CommandError::bad_payload("invalid GPU index in gpuIndices"));
    // Repeats are refused, not merged: [0, 2, 0] fails at the third item. The set finds them,
    // while wanted keeps the order sent.
    if (!seen.insert(*index).second) co_return std::unexpected(CommandError::bad_payload("gpuIndices must not contain duplicates"));
    wanted.push_back(*index);
  }
  auto request = parse_led_effect_request(payload);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto inventory = co_await list_inventory(ctx);
  if (!inventory) co_return std::unexpected(CommandError::failed(inventory.error()));
  std::vector<LedBatchTarget> targets;
  // The whole list is resolved before work is handed over, so [0, 9] on a host without GPU 9 fails
  // before GPU 0 is touched.
  for (const std::uint32_t index : wanted) {
    auto identity = identity_in(*inventory, index);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    targets.push_back(LedBatchTarget{index, std::move(*identity)});
  }
  // The job carries its own targets, request and path, so it does not reach into the payload from
  // the blocking pool.
  auto job = [targets, request = std::move(*request), manifest = ctx.manifest_path, handles] {
    return apply_led_effect_batch(targets, request, manifest, handles);
  };
  co_return co_await run_session("effect batch task failed: ", std::move(job));
}

asio::awaitable<CommandResult> single_request(const Json& payload, const core::ModuleContext& ctx, LedSessionHandles handles) {
  const auto index = gpu_index_value(field(payload, "gpuIndex"));
  if (!index) co_return std::unexpected(CommandError::bad_payload("missing or invalid gpuIndex"));
  const Json* intent_value = field(payload, "intent");
  const std::string intent = intent_value != nullptr && intent_value->is_string() ? intent_value->get<std::string>() : "";
  if (intent != "locate" && intent != "clear" && intent != "effect") {
    // A missing intent and one that is not a string both show as None, while an empty string shows
    // as Some("").
    const std::string shown = intent_value != nullptr && intent_value->is_string() ? "Some(" + debug_quoted(intent) + ")" : "None";
    co_return std::unexpected(
        CommandError::bad_payload("intent must be \"locate\", \"clear\" or \"effect\", got " + shown));
  }
  // The key's presence alone is refused, even with null, and for all three intents. Effect colours
  // are read from "colors" instead.
  if (field(payload, "color") != nullptr) {
    co_return std::unexpected(CommandError::bad_payload("locate color is fixed to static 80%-white"));
  }
  std::optional<LedEffectRequest> request;
  // Parsed before the inventory is listed, so a bad effect field is reported first even when NVML
  // is unavailable.
  if (intent == "effect") {
    auto parsed = parse_led_effect_request(payload);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    request = std::move(*parsed);
  }
  const std::uint32_t gpu_index = *index;
  // Clear needs only the index, so it goes ahead without the inventory and can be sent while NVML
  // is unavailable or the GPU is no longer listed.
  if (intent == "clear") {
    auto job = [gpu_index, handles] { return clear_locate_command(gpu_index, handles); };
    co_return co_await run_session("clear task failed: ", std::move(job));
  }
  auto inventory = co_await list_inventory(ctx);
  if (!inventory) co_return std::unexpected(CommandError::failed(inventory.error()));
  auto identity = identity_in(*inventory, gpu_index);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  if (intent == "locate") {
    auto job = [gpu_index, identity = std::move(*identity), handles] { return locate_gpu(gpu_index, identity, handles); };
    co_return co_await run_session("locate task failed: ", std::move(job));
  }
  // Only the effect intent gets this far, so request was filled above and may be dereferenced.
  auto job = [gpu_index, identity = std::move(*identity), request = std::move(*request), manifest = ctx.manifest_path,
              handles] { return apply_single_led_effect(gpu_index, identity, request, manifest, handles); };
  co_return co_await run_session("effect task failed: ", std::move(job));
}

// Ties the free functions to the worker's module interface. Commands and snapshots use the same
// state_, so a snapshot can reflect what earlier commands did.
class LedModule final : public core::WorkerModule {
 public:
  LedModule(LedRuntimeState state, LedModuleEnvironment env) : state_(std::move(state)), env_(std::move(env)) {}

  std::string_view name() const override { return "led"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  asio::awaitable<CommandResult> handle(std::string_view type, Json payload, const core::ModuleContext& ctx) override {
    // The payload moves into the frame of handle_led_command. The routes take it by reference and
    // use it across their awaits, so it has to live there until they finish.
    co_return co_await handle_led_command(type, std::move(payload), ctx, state_);
  }

  core::ModuleStatus status(const core::ModuleContext& ctx) override { return led_module_status(ctx, env_); }

  std::optional<Json> snapshot(const core::ModuleContext& ctx) override {
    return led_snapshot(state_, ctx.gpu.get(), ctx.manifest_path);
  }

 private:
  LedRuntimeState state_;
  LedModuleEnvironment env_;
};

}  // namespace

core::ModuleStatus led_module_status(const core::ModuleContext& ctx, const LedModuleEnvironment& env) {
  // Each probe has its own default, so one can be set without the other.
  const std::string runtime = env.engine_runtime_kind ? env.engine_runtime_kind() : std::string("docker");
  // Checked first, so the process runtime reports unavailable even for root or with a ledBinary
  // configured.
  if (runtime == "process") return core::ModuleStatus{"i2c controls unavailable in process runtime", "led", false};
  const bool root = env.is_effective_root ? env.is_effective_root() : ::geteuid() == 0;
  if (root) return core::ModuleStatus{"native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)", "led", true};
  const auto read = core::current_manifest(ctx.manifest_path);
  // This refers into what read points to, so read must stay in scope while manifest is used.
  const core::ManifestRead& manifest = *read;
  // A manifest that could not be read ends up the same as one with a missing or blank ledBinary.
  const bool has_binary = manifest && manifest->led_binary && !base::trim_ascii_whitespace(*manifest->led_binary).empty();
  if (has_binary) return core::ModuleStatus{"manifest ledBinary fallback (native i2c locate unavailable)", "led", true};
  return core::ModuleStatus{"unavailable: no native i2c RGB locate and no ledBinary configured", "led", false};
}

// There are three outcomes: an absent key gives an empty optional, a good value gives its number,
// and other input, null included, is an error. gpu_index_value serves here as a general integer
// reader. 0 and 100 pass; 101, -1 and 50.0 do not. The limit also makes the cast to 8 bits
// lossless.
std::expected<std::optional<std::uint8_t>, CommandError> parse_led_percent(const Json& payload, std::string_view key) {
  const Json* value = field(payload, key);
  if (value == nullptr) return std::optional<std::uint8_t>{};
  const auto v = gpu_index_value(value);
  if (!v || *v > 100) return std::unexpected(CommandError::bad_payload(std::string(key) + " must be an integer from 0 to 100"));
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v));
}

// Looks at form only. Whether the effect exists and takes these parameters is a matter for
// validate_effect, which needs a controller's effect list. The first error ends the parse.
std::expected<LedEffectRequest, CommandError> parse_led_effect_request(const Json& payload) {
  LedEffectRequest request;
  const Json* effect = field(payload, "effect");
  if (effect == nullptr || !effect->is_string() || effect->get_ref<const std::string&>().empty()) {
    return std::unexpected(CommandError::bad_payload("missing or invalid effect"));
  }
  request.effect = effect->get<std::string>();
  if (const Json* colors = field(payload, "colors"); colors != nullptr && colors->is_array()) {
    for (const auto& item : *colors) {
      if (!item.is_string()) return std::unexpected(CommandError::bad_payload("effect colors must be hex strings"));
      auto c = parse_hex_color(item.get_ref<const std::string&>());
      if (!c) return std::unexpected(CommandError::bad_payload(c.error().message()));
      request.colors.push_back(*c);
    }
  }
  if (const Json* direction = field(payload, "direction"); direction != nullptr && direction->is_string()) {
    const auto& word = direction->get_ref<const std::string&>();
    if (word == "left") {
      request.direction = LedDirection::left;
    } else if (word == "right") {
      request.direction = LedDirection::right;
    } else {
      return std::unexpected(CommandError::bad_payload("direction must be \"left\" or \"right\", got " + debug_quoted(word)));
    }
  }
  auto speed = parse_led_percent(payload, "speed");
  if (!speed) return std::unexpected(std::move(speed.error()));
  auto brightness = parse_led_percent(payload, "brightness");
  if (!brightness) return std::unexpected(std::move(brightness.error()));
  // The inner optional is copied as it is, so a speed that was not given stays distinct from 0.
  request.speed = *speed;
  request.brightness = *brightness;
  return request;
}

asio::awaitable<CommandResult> handle_led_command(std::string_view type, Json payload, const core::ModuleContext& ctx,
                                                  LedRuntimeState state) {
  // Taken before the refresh route moves state away.
  const LedSessionHandles handles{state.session_state, state.operation_lock};
  if (type == "cmd:host_led_refresh") co_return co_await refresh(ctx, std::move(state));
  // Args without an intent selects the external program. Once an intent key is present, even as
  // null, args is ignored and the native route is taken.
  if (field(payload, "intent") == nullptr && field(payload, "args") != nullptr) co_return co_await run_fallback(payload, ctx);
  const Json* intent = field(payload, "intent");
  // The batch intent is picked out here because single_request would refuse it and asks for one
  // gpuIndex.
  if (intent != nullptr && intent->is_string() && intent->get_ref<const std::string&>() == "effect_batch") {
    co_return co_await batch_request(payload, ctx, handles);
  }
  // The remaining payloads end up here, including one with neither intent nor args, which gets an
  // error reply.
  co_return co_await single_request(payload, ctx, handles);
}

// A default-made env is enough when its probes are unset, as led_module_status then uses its own
// defaults.
std::shared_ptr<core::WorkerModule> make_led_module(LedModuleEnvironment env) {
  return std::make_shared<LedModule>(led_runtime_state(), std::move(env));
}

}  // namespace quorvel::led
