// The host's memory as telemetry and the registration report it: total, in use and
// available, in GiB with one decimal, read from "/proc/meminfo".
#pragma once

#include <filesystem>

namespace quorvel::gpu {

struct HostMemory {
  double total_gb = 0;
  double used_gb = 0;
  double available_gb = 0;

  bool operator==(const HostMemory&) const = default;
};

// "available" is MemAvailable when it is above 0, else MemFree. All three are 0 when the
// file cannot be read. Never fails.
HostMemory read_host_memory(const std::filesystem::path& meminfo = "/proc/meminfo");

}  // namespace quorvel::gpu
