// The "hwctl" command module: GPU details, and clock and power changes through NVML
// ("cmd:host_nvidia" presets or explicit values, "cmd:apply_throttles" caps), with the check
// that such writes can work at all (root with CAP_SYS_ADMIN and a GPU).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/module.hpp"

namespace quorvel::gpu {

// Where the write check looks; tests point these elsewhere.
struct HwctlEnvironment {
  std::function<bool()> is_effective_root;  // empty: geteuid() == 0
  std::filesystem::path proc_status = "/proc/self/status";
  std::function<std::string()> engine_runtime_kind;  // empty: "docker"
};

// The rest of the first line of the status file that starts with `key`, trimmed.
std::optional<std::string> read_proc_status_field(std::string_view key,
                                                  const std::filesystem::path& status = "/proc/self/status");

// Success, or why NVML writes cannot work.
std::expected<void, std::string> require_root_admin(const core::GpuProvider& gpu, const HwctlEnvironment& env = {});

struct HwctlPlan {
  bool reset = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> lock;  // (min MHz, max MHz)
  std::optional<std::uint32_t> power;                           // watts

  bool operator==(const HwctlPlan&) const = default;
};

// `watts` rounded and kept within the record's limits; none unless it is a finite number above 0.
std::optional<std::uint32_t> clamp_power_limit_w(const core::GpuDetails* record, double watts);

// Reset, then persistence and lock, then power; stops at the first failing step.
std::expected<void, std::string> apply_hwctl_plan(const core::GpuProvider& gpu, std::uint32_t index,
                                                  const HwctlPlan& plan, const HwctlEnvironment& env = {});

// Runs one hwctl command synchronously (its NVML calls in order).
core::CommandResult run_hwctl_command(std::string_view type, const core::Json& payload,
                                      const core::ModuleContext& ctx, const HwctlEnvironment& env = {});

std::shared_ptr<core::WorkerModule> make_hwctl_module(core::SharedModuleContext ctx, HwctlEnvironment env = {});

}  // namespace quorvel::gpu
