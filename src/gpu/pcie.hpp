// The "pcie" command module: the kernel's Advanced Error Reporting counters of every GPU's PCI
// device, read from sysfs, and (when the in-process CUDA measurement is built) the host/device
// copy bandwidth of the GPUs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/module.hpp"

namespace quorvel::gpu {

inline constexpr std::string_view kPciDevicesRoot = "/sys/bus/pci/devices";

// (name, count) per line of one "aer_dev_*" file in file order; none when it cannot be read
// as UTF-8 text.
using AerCounters = std::vector<std::pair<std::string, std::uint64_t>>;
std::optional<AerCounters> parse_aer_counters(const std::filesystem::path& file);

// {"available": false}, or "available", "total" (every count, the kernel's total line
// included) and "details" (the non-zero counts by name).
base::json::Json aer_counters_json(const std::optional<AerCounters>& counters);

// The "cmd:pcie_aer" data for every GPU of the provider's inventory.
base::json::Json collect_pcie_aer(const core::GpuProvider& gpu, const std::filesystem::path& root);

std::shared_ptr<core::WorkerModule> make_pcie_module(core::SharedModuleContext ctx,
                                                     std::filesystem::path sysfs_root = std::string(kPciDevicesRoot));

}  // namespace quorvel::gpu
