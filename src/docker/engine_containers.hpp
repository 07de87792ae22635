// Engine containers: the name rule that tells them apart, their listing from the engine,
// and the process-wide `EngineContainerInventory` (the sorted (id, name) pairs and their
// fingerprint, which the heartbeat carries). The inventory outlives controller sessions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvel::docker {

class DockerClient;

// (container id, container name without leading "/").
using EngineContainer = std::pair<std::string, std::string>;

// True when `name`, with one leading "/" removed, begins with "recipe-", "bench-infer-",
// "engine-test-" or "infer-".
bool is_engine_container_name(std::string_view name);

// The engine containers, stopped ones included, in the engine's order: each container's
// first name with every leading "/" removed. A failed listing gives an empty list.
boost::asio::awaitable<std::vector<EngineContainer>> list_engine_containers(const DockerClient& client);

struct EngineInventorySnapshot {
  std::vector<EngineContainer> containers;  // sorted by id
  std::string fingerprint;                  // empty before the first publication

  bool operator==(const EngineInventorySnapshot&) const = default;
};

// The fingerprint of pairs already in order: hash64_hex of the lines id + "/" + name joined
// by "\n".
std::string engine_inventory_fingerprint(const std::vector<EngineContainer>& sorted);

// Sorts the pairs by id (stable), computes their fingerprint and replaces the inventory.
void publish_engine_inventory(std::vector<EngineContainer> pairs);

// A copy of the inventory.
EngineInventorySnapshot snapshot_engine_inventory();

}  // namespace quorvel::docker
