/*
 * Changes the port-to-engine table under an exclusive lock, while readers share the lock through a
 * guard. The free functions act on the process's table and wake the transfer waiters after the
 * change has been made and its lock released, so a woken waiter sees the new routes. Calling the
 * methods directly skips that wake-up.
 */
#include "docker/engine_route_table.hpp"

#include <mutex>

#include "core/inference_activity.hpp"

namespace quorvel::docker {

EngineRouteTable& EngineRouteTable::process() {
  static EngineRouteTable* instance = new EngineRouteTable();  // lives for the process
  return *instance;
}

void EngineRouteTable::insert(std::uint16_t port, std::string owner, std::string address) {
  EngineRoute route{std::move(owner), std::move(address)};
  std::unique_lock lock(mu_);
  routes_.insert_or_assign(port, std::move(route));
}

void EngineRouteTable::remove_owner(std::string_view owner) {
  std::unique_lock lock(mu_);
  std::erase_if(routes_, [owner](const auto& item) { return item.second.owner == owner; });
}

void EngineRouteTable::replace(std::vector<PortRoute> routes) {
  EngineRouteMap fresh;
  for (auto& r : routes) fresh.insert_or_assign(r.port, EngineRoute{std::move(r.owner), std::move(r.address)});
  // `old` is declared outside the locked block, so the previous routes are freed after the lock is
  // released; readers wait only for two swaps.
  EngineRouteMap old;
  {
    std::unique_lock lock(mu_);
    old.swap(routes_);
    routes_.swap(fresh);
  }
}

// A transfer may be paused only because some route exists; every change of the process's
// table lets it decide again.
void insert_engine_route(std::uint16_t port, std::string owner, std::string address) {
  EngineRouteTable::process().insert(port, std::move(owner), std::move(address));
  core::wake_transfer_waiters();
}
void remove_engine_routes(std::string_view owner) {
  EngineRouteTable::process().remove_owner(owner);
  core::wake_transfer_waiters();
}
void replace_engine_routes(std::vector<PortRoute> routes) {
  EngineRouteTable::process().replace(std::move(routes));
  core::wake_transfer_waiters();
}
EngineRouteTable::ReadGuard read_engine_routes() { return EngineRouteTable::process().read(); }

}  // namespace quorvel::docker
