// The process-wide `EngineRouteTable`: which inference engines the worker runs and where each
// answers, keyed by the engine's host port (at most one route per port). The recipe launch
// adds routes, the process runtime and the Docker events watch remove a workload's routes,
// the controller session replaces the whole table; the data gateway resolves "/engine/"
// requests through it and the traffic gate asks whether it holds any route.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::docker {

struct EngineRoute {
  std::string owner;    // the workload id: a container id, or "process-" + a process id
  std::string address;  // host or IP address the engine answers on

  bool operator==(const EngineRoute&) const = default;
};

// One route with its port, as the session's rebuild lists them.
struct PortRoute {
  std::uint16_t port = 0;
  std::string owner;
  std::string address;
};

using EngineRouteMap = std::unordered_map<std::uint16_t, EngineRoute>;

class EngineRouteTable {
 public:
  // Holds the read lock: keep it for one lookup or one emptiness test, never across a wait.
  class ReadGuard {
   public:
    const EngineRouteMap& routes() const { return *routes_; }
    const EngineRoute* find(std::uint16_t port) const {
      const auto it = routes_->find(port);
      return it == routes_->end() ? nullptr : &it->second;
    }
    bool empty() const { return routes_->empty(); }

   private:
    friend class EngineRouteTable;
    ReadGuard(std::shared_mutex& mu, const EngineRouteMap& routes) : lock_(mu), routes_(&routes) {}
    std::shared_lock<std::shared_mutex> lock_;
    const EngineRouteMap* routes_;
  };

  EngineRouteTable() = default;
  EngineRouteTable(const EngineRouteTable&) = delete;
  EngineRouteTable& operator=(const EngineRouteTable&) = delete;

  // The one table of the process, created empty on first use.
  static EngineRouteTable& process();

  // Stores the route, replacing any route on that port.
  void insert(std::uint16_t port, std::string owner, std::string address);
  // Removes every route whose owner equals `owner` exactly.
  void remove_owner(std::string_view owner);
  // Empties the table, then inserts `routes` in order (a later duplicate port wins).
  void replace(std::vector<PortRoute> routes);
  ReadGuard read() const { return ReadGuard(mu_, routes_); }

 private:
  mutable std::shared_mutex mu_;
  EngineRouteMap routes_;
};

// The operations on the process's table.
void insert_engine_route(std::uint16_t port, std::string owner, std::string address);
void remove_engine_routes(std::string_view owner);
void replace_engine_routes(std::vector<PortRoute> routes);
EngineRouteTable::ReadGuard read_engine_routes();

}  // namespace quorvel::docker
