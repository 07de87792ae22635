// One engine whose metrics the monitor scrapes, as the controller session finds it from the
// labels "com.gpu-quorvel.engine-metrics.*" of a running container.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::gpu {

struct EngineMetricsTarget {
  std::string container_id;
  std::string address;
  std::vector<std::uint32_t> gpu_indices;
  std::uint16_t port = 0;
  std::string engine_build;

  bool operator==(const EngineMetricsTarget&) const = default;
};

}  // namespace quorvel::gpu
