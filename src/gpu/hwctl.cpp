// The hardware control module.
#include "gpu/hwctl.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "gpu/json_list.hpp"
#include "gpu/nvml/records_json.hpp"

namespace quorvel::gpu {

using core::CommandError;
using core::CommandResult;

namespace {

// Turns hwctl command payloads into clock and power plans and applies them to one GPU at a time
// through the provider. run_hwctl_command picks the handler, the handlers build an HwctlPlan, and
// apply_hwctl_plan carries out its steps in a fixed order. When a step fails, require_root_admin
// is asked for a reason to add to the error; the module status uses the same check in advance. The
// HwctlEnvironment handed down through the calls lets the root check, the status file and the
// runtime kind be replaced.
constexpr std::array<std::string_view, 3> kHwctlCommands{"cmd:host_nvidia", "cmd:apply_throttles", "cmd:gpu_details"};
// Searched for inside the lowercased GPU name, so entries must be lowercase. Spaces count in the
// search, which is why both "rtx 30" and "rtx30" are listed; "NVIDIA GeForce RTX 3090" matches the
// first.
constexpr std::array<std::string_view, 19> kBenchModels{
    "a100", "rtx 30", "rtx30", "a40", "a5000", "a6000", "a4000", "rtx 40", "rtx40", "l40",
    "h100", "h200", "rtx 20", "rtx20", "t4",   "rtx 50", "rtx50", "b200", "b100"};
constexpr std::uint32_t kBenchClockMhz = 1200;
// CAP_SYS_ADMIN is capability number 21 on Linux, so its bit in the CapEff mask is 0x200000.
constexpr std::uint64_t kCapSysAdminBit = 1ull << 21;
constexpr std::string_view kProcessRuntime = "hwctl writes unavailable in process runtime";

// Half away from zero, clamped to the unsigned 32-bit range.
std::uint32_t round_clamp_u32(double value) {
  const double r = std::round(value);
  // The negated test also catches NaN, which compares false with everything; converting NaN to an
  // integer would be undefined.
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// A missing key and a value that does not decode as an unsigned 32-bit number both give none, so
// callers treat them alike.
std::optional<std::uint32_t> u32_index(const Json& payload, std::string_view key) {
  const auto found = payload.find(key);
  if (found == payload.end()) return std::nullopt;
  auto index = base::json::decode<std::uint32_t>(*found);
  if (!index) return std::nullopt;
  return *index;
}

std::optional<double> number(const Json& payload, std::string_view key) {
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

bool effective_root(const HwctlEnvironment& env) { return env.is_effective_root ? env.is_effective_root() : ::geteuid() == 0; }

std::string runtime_kind(const HwctlEnvironment& env) {
  return env.engine_runtime_kind ? env.engine_runtime_kind() : std::string("docker");
}

// Builds texts such as "could not set power limit to 300 W: cause", followed by a dash and the
// reason when require_root_admin finds one. If that check passes, the provider's cause stands
// alone.
std::string step_error(const core::GpuProvider& gpu, const HwctlEnvironment& env, std::string_view label,
                       std::string_view cause) {
  std::string text = "could not ";
  text += label;
  text += ": ";
  text += cause;
  if (auto check = require_root_admin(gpu, env); !check) {
    text += " \u2014 ";
    text += check.error();
  }
  return text;
}

Json nullable(const std::optional<std::uint32_t>& value) {
  if (value) return *value;
  return nullptr;
}

bool known_bench_model(std::string_view name) {
  const std::string lowered = base::ascii_lowercase(name);
  for (const auto fragment : kBenchModels) {
    if (lowered.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Builds one plan from a preset or from explicit numbers. "unlock" and "max" ignore mhz, maxMhz
// and watts; otherwise mhz goes before the bench preset, and the bench preset before maxMhz. An
// unknown target string is rejected, while a target that is not a string counts as absent.
CommandResult host_nvidia(const Json& payload, const core::ModuleContext& ctx, const HwctlEnvironment& env) {
  if (runtime_kind(env) == "process") return std::unexpected(CommandError::unavailable(std::string(kProcessRuntime)));
  const auto index = u32_index(payload, "gpuIndex");
  if (!index) return std::unexpected(CommandError::bad_payload("gpuIndex is required"));
  std::optional<std::string> target;
  if (const auto found = payload.find("target"); found != payload.end() && found->is_string()) {
    target = found->get<std::string>();
    if (*target != "bench" && *target != "max" && *target != "unlock")
      return std::unexpected(CommandError::bad_payload("unknown target: " + *target));
  }
  std::optional<std::uint32_t> mhz;
  std::optional<std::uint32_t> max_mhz;
  if (const auto v = number(payload, "mhz")) mhz = round_clamp_u32(*v);
  if (const auto v = number(payload, "maxMhz")) max_mhz = round_clamp_u32(*v);
  const std::optional<double> watts = number(payload, "watts");

  std::vector<core::GpuDetails> details;
  // A failed read is not an error here: record stays null, explicit clocks still work, the bench
  // preset finds no model, and watts are only rounded because no card limits are known.
  if (auto described = ctx.gpu->describe_gpus()) details = std::move(*described);
  const core::GpuDetails* record = nullptr;
  for (const auto& d : details) {
    if (d.index == *index) {
      record = &d;
      break;
    }
  }

  HwctlPlan plan;
  if (target == "unlock") {
    plan.reset = true;
  } else if (target == "max") {
    plan.reset = true;
    // Without a record or a positive limit, "max" only resets the clocks and leaves the power
    // limit as it is.
    if (record && record->power_max_limit > 0) plan.power = round_clamp_u32(record->power_max_limit);
  } else {
    if (mhz) {
      plan.lock = std::pair{*mhz, *mhz};
    } else if (target == "bench") {
      // An unknown model sets no lock, and maxMhz is not consulted because this branch is already
      // taken. The plan can still go ahead if watts yields a power value.
      if (record && known_bench_model(record->name)) plan.lock = std::pair{kBenchClockMhz, kBenchClockMhz};
    } else if (max_mhz) {
      // This is a ceiling, not a fixed clock: maxMhz 1500 locks the range 0 to 1500, whereas mhz
      // 1500 locks 1500 to 1500.
      plan.lock = std::pair{0u, *max_mhz};
    }
    if (watts) plan.power = clamp_power_limit_w(record, *watts);
    // Also reached when watts is the only value given and is zero or negative, since
    // clamp_power_limit_w then returns none.
    if (!plan.lock && !plan.power)
      return std::unexpected(CommandError::bad_payload("could not build nvidia args (unknown GPU model; pass mhz)"));
  }

  if (auto applied = apply_hwctl_plan(*ctx.gpu, *index, plan, env); !applied)
    return std::unexpected(CommandError::failed(applied.error()));

  Json applied = Json::object();
  applied["reset"] = plan.reset;
  applied["lockMinMhz"] = plan.lock ? Json(plan.lock->first) : Json(nullptr);
  applied["lockMaxMhz"] = plan.lock ? Json(plan.lock->second) : Json(nullptr);
  applied["powerW"] = nullable(plan.power);
  Json data = Json::object();
  data["ok"] = true;
  data["gpuIndex"] = *index;
  data["applied"] = std::move(applied);
  return data;
}

// Handles each cap on its own: a GPU that fails is listed in "failed" with its error and the loop
// goes on, so the command still returns data. Entries that are not objects or have no usable
// gpuIndex are skipped and appear in neither result.
CommandResult apply_throttles(const Json& payload, const core::ModuleContext& ctx, const HwctlEnvironment& env) {
  if (runtime_kind(env) == "process") return std::unexpected(CommandError::unavailable(std::string(kProcessRuntime)));
  const auto caps = payload.find("caps");
  if (caps == payload.end() || !caps->is_array()) return std::unexpected(CommandError::bad_payload("caps must be an array"));
  std::uint64_t applied = 0;
  Json failed = Json::array();
  for (const auto& cap : *caps) {
    if (!cap.is_object()) continue;
    const auto index = u32_index(cap, "gpuIndex");
    if (!index) continue;
    HwctlPlan plan;
    if (const auto max = number(cap, "maxMhz")) {
      plan.lock = std::pair{0u, round_clamp_u32(*max)};
    } else {
      // A cap without a numeric maxMhz lifts the limit: {"gpuIndex": 2} resets the locked clocks
      // of GPU 2.
      plan.reset = true;
    }
    if (auto result = apply_hwctl_plan(*ctx.gpu, *index, plan, env)) {
      ++applied;
    } else {
      Json entry = Json::object();
      entry["gpuIndex"] = *index;
      entry["error"] = result.error();
      failed.push_back(std::move(entry));
    }
  }
  Json data = Json::object();
  data["applied"] = applied;
  data["failed"] = std::move(failed);
  return data;
}

// Adapts run_hwctl_command to the WorkerModule interface. It stores only the environment; the GPU
// provider comes from the context passed to each call.
class HwctlModule final : public core::WorkerModule {
 public:
  explicit HwctlModule(HwctlEnvironment env) : env_(std::move(env)) {}

  std::string_view name() const override { return "hwctl"; }
  std::span<const std::string_view> commands() const override { return kHwctlCommands; }

  boost::asio::awaitable<CommandResult> handle(std::string_view type, core::Json payload,
                                               const core::ModuleContext& ctx) override {
    co_return run_hwctl_command(type, payload, ctx, env_);
  }

  core::ModuleStatus status(const core::ModuleContext& ctx) override {
    if (!ctx.gpu) return core::ModuleStatus{"NVML unavailable", name(), false};
    const auto count = ctx.gpu->count_gpus();
    if (count.gpu_error) return core::ModuleStatus{*count.gpu_error, name(), false};
    if (count.gpu_count == 0) return core::ModuleStatus{"no GPU present", name(), false};
    std::string detail = std::to_string(count.gpu_count);
    // A failed write check changes only the detail text and the status still carries true, as
    // "cmd:gpu_details" does not depend on that check.
    if (auto check = require_root_admin(*ctx.gpu, env_)) {
      detail += " GPU(s), NVML writes enabled";
    } else {
      detail += " GPU(s), NVML writes unavailable \u2014 ";
      detail += check.error();
    }
    return core::ModuleStatus{std::move(detail), name(), true};
  }

 private:
  HwctlEnvironment env_;
};

}  // namespace

// The key is compared as a plain prefix, so callers include the colon: "CapEff:" picks that line
// and returns the hex digits after it. An unreadable file and a missing key both give none.
std::optional<std::string> read_proc_status_field(std::string_view key, const std::filesystem::path& status) {
  std::ifstream in(status);
  if (!in) return std::nullopt;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::string(base::trim_ascii_whitespace(std::string_view(line).substr(key.size())));
  }
  return std::nullopt;
}

namespace {

// The worker never changes its own capabilities, so its own status file is read once (the
// host status asks on every "cmd:host_status").
std::optional<std::string> effective_capabilities(const std::filesystem::path& status) {
  static const std::filesystem::path kOwn = "/proc/self/status";
  // Only the worker's own status path is cached; a path set through HwctlEnvironment is read
  // afresh on each call.
  if (status != kOwn) return read_proc_status_field("CapEff:", status);
  static const std::optional<std::string> own = read_proc_status_field("CapEff:", kOwn);
  return own;
}

}  // namespace

// The order of the checks decides which reason is reported when several apply: root, then the
// capability, then an NVML error, then the GPU count.
std::expected<void, std::string> require_root_admin(const core::GpuProvider& gpu, const HwctlEnvironment& env) {
  if (!effective_root(env)) return std::unexpected(std::string("the worker is not running as root"));
  const auto caps = effective_capabilities(env.proc_status);
  std::uint64_t mask = 0;
  bool parsed = false;
  if (caps && !caps->empty()) {
    // CapEff is hex without a prefix, and the whole string must parse. For example,
    // 00000000a80425fb has bits 20 to 23 clear, so bit 21 is missing and the check fails; an
    // unreadable or malformed value is treated the same way.
    const auto [ptr, ec] = std::from_chars(caps->data(), caps->data() + caps->size(), mask, 16);
    parsed = ec == std::errc() && ptr == caps->data() + caps->size();
  }
  if (!parsed || (mask & kCapSysAdminBit) == 0)
    return std::unexpected(std::string("the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)"));
  const auto count = gpu.count_gpus();
  if (count.gpu_error) return std::unexpected("NVML is unavailable: " + *count.gpu_error);
  if (count.gpu_count == 0) return std::unexpected(std::string("no NVML-capable GPU on this node"));
  return {};
}

std::optional<std::uint32_t> clamp_power_limit_w(const core::GpuDetails* record, double watts) {
  if (!std::isfinite(watts) || !(watts > 0)) return std::nullopt;
  double w = std::round(watts);
  if (record != nullptr) {
    // A limit of 0 or less counts as unknown and is skipped. With limits 100 and 350, 400 W
    // becomes 350, 50 W becomes 100 and 249.6 W becomes 250. The minimum is applied last, so it
    // wins if the two conflict.
    if (record->power_max_limit > 0) w = std::min(w, std::round(record->power_max_limit));
    if (record->power_min_limit > 0) w = std::max(w, std::round(record->power_min_limit));
  }
  return round_clamp_u32(w);
}

// Returns at the first failing step without undoing earlier ones, so an error about the power
// limit can follow a clock lock that is already in force.
std::expected<void, std::string> apply_hwctl_plan(const core::GpuProvider& gpu, std::uint32_t index,
                                                  const HwctlPlan& plan, const HwctlEnvironment& env) {
  if (plan.reset) {
    if (auto r = gpu.reset_locked_clocks(index); !r) return std::unexpected(step_error(gpu, env, "reset locked clocks", r.error()));
  }
  if (plan.lock) {
    // Without persistence mode the NVIDIA driver may unload its state once no client is left, and
    // the clock lock would go with it, so the mode is enabled before locking.
    if (auto r = gpu.set_persistence_mode(index, true); !r)
      return std::unexpected(step_error(gpu, env, "enable persistence mode", r.error()));
    const auto [min, max] = *plan.lock;
    if (auto r = gpu.set_locked_clocks(index, min, max); !r) {
      const std::string label = "lock clocks to " + std::to_string(min) + "\u2013" + std::to_string(max) + " MHz";
      return std::unexpected(step_error(gpu, env, label, r.error()));
    }
  }
  if (plan.power) {
    if (auto r = gpu.set_power_limit(index, *plan.power); !r) {
      const std::string label = "set power limit to " + std::to_string(*plan.power) + " W";
      return std::unexpected(step_error(gpu, env, label, r.error()));
    }
  }
  return {};
}

CommandResult run_hwctl_command(std::string_view type, const core::Json& raw, const core::ModuleContext& ctx,
                                const HwctlEnvironment& env) {
  // A payload that is not an object becomes an empty one, so the handlers report the missing field
  // as a bad payload.
  const Json payload = raw.is_object() ? raw : Json::object();
  // The handlers below dereference ctx.gpu without a check of their own and depend on this one.
  if (!ctx.gpu) return std::unexpected(CommandError::failed("NVML unavailable"));
  if (type == "cmd:gpu_details") {
    auto details = ctx.gpu->describe_gpus();
    if (!details) return std::unexpected(CommandError::failed(details.error()));
    return json_list(*details, gpu_details_json);
  }
  if (type == "cmd:host_nvidia") return host_nvidia(payload, ctx, env);
  if (type == "cmd:apply_throttles") return apply_throttles(payload, ctx, env);
  return std::unexpected(CommandError::failed("unknown command: " + std::string(type)));
}

std::shared_ptr<core::WorkerModule> make_hwctl_module(core::SharedModuleContext, HwctlEnvironment env) {
  return std::make_shared<HwctlModule>(std::move(env));
}

}  // namespace quorvel::gpu
