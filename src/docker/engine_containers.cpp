/*
 * Picks the engine containers out of the Docker listing and keeps the latest published set behind
 * one mutex. Listing and publishing are separate steps: `list_engine_containers` only returns
 * pairs, and a snapshot changes once `publish_engine_inventory` has stored them.
 */
#include "docker/engine_containers.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "docker/docker_client.hpp"
#include "base/hash64.hpp"

namespace quorvel::docker {
namespace {

constexpr std::array<std::string_view, 4> kEnginePrefixes = {"recipe-", "bench-infer-", "engine-test-", "infer-"};

struct EngineContainerInventory {
  std::mutex mu;
  EngineInventorySnapshot state;
};

// Allocated once and not deleted, so code still running during process exit can lock the mutex.
EngineContainerInventory& inventory() {
  static EngineContainerInventory* instance = new EngineContainerInventory();  // lives for the process
  return *instance;
}

}  // namespace

bool is_engine_container_name(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  return std::ranges::any_of(kEnginePrefixes, [name](std::string_view p) { return name.starts_with(p); });
}

boost::asio::awaitable<std::vector<EngineContainer>> list_engine_containers(const DockerClient& client) {
  ListContainersOptions options;
  options.all = true;
  auto listed = co_await client.list_containers(std::move(options));
  std::vector<EngineContainer> out;
  // An empty result can mean a failed listing as well as no engines; the caller cannot tell them
  // apart.
  if (!listed) co_return out;
  for (const auto& container : *listed) {
    if (container.names.empty()) continue;
    std::string_view name = container.names.front();
    while (name.starts_with('/')) name.remove_prefix(1);
    if (name.empty() || !is_engine_container_name(name) || !container.id) continue;
    out.emplace_back(*container.id, std::string(name));
  }
  co_return out;
}

// Order matters: the same pairs in another order give another text, such as "a/x\nb/y" against
// "b/y\na/x", so callers sort first.
std::string engine_inventory_fingerprint(const std::vector<EngineContainer>& sorted) {
  std::string text;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += sorted[i].first;
    text.push_back('/');
    text += sorted[i].second;
  }
  return base::hash64_hex(text);
}

void publish_engine_inventory(std::vector<EngineContainer> pairs) {
  std::ranges::stable_sort(pairs, {}, &EngineContainer::first);
  // Hashed before the lock is taken, then stored together with its pairs, so a snapshot never
  // mixes two publications.
  std::string fingerprint = engine_inventory_fingerprint(pairs);
  auto& inv = inventory();
  std::lock_guard lock(inv.mu);
  inv.state.containers = std::move(pairs);
  inv.state.fingerprint = std::move(fingerprint);
}

EngineInventorySnapshot snapshot_engine_inventory() {
  auto& inv = inventory();
  std::lock_guard lock(inv.mu);
  return inv.state;
}

}  // namespace quorvel::docker
