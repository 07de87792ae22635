// The Docker poll and the events watch of the "docker" module.
#include "docker/watchers.hpp"

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_time.hpp"
#include "base/fixed_rate.hpp"
#include "base/log.hpp"
#include "docker/engine_containers.hpp"
#include "docker/engine_route_table.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::docker {
namespace {

constexpr std::string_view kWatchersLog = "gpu_quorvel_worker::docker::watchers";
std::atomic<std::int64_t> g_poll_period_ms{60000};

std::string strip_slashes(std::string_view name) {
  while (name.starts_with("/")) name.remove_prefix(1);
  return std::string(name);
}

using base::sleep_for;

// A device id as a GPU index: an unsigned 32-bit decimal number, optional leading "+".
std::optional<std::uint32_t> gpu_index(std::string_view id) {
  if (id.starts_with("+")) id.remove_prefix(1);
  // Ten digits are the most a 32-bit value needs, and the cap keeps stoull from overflowing and
  // throwing. "+3" gives 3, "4294967296" passes here but fails the range test below, and an id
  // with letters gives nothing.
  if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto v = std::stoull(std::string(id));
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

asio::awaitable<void> republish(const DockerClient& client) {
  auto listed = co_await list_engine_containers(client);
  publish_engine_inventory(std::move(listed));
}

// Builds a new client on each call and lets it ping for at most 2 seconds, so a hanging daemon
// can't stall the poll. An expired deadline and a failed ping both read as false.
asio::awaitable<bool> docker_came_back() {
  auto client = connect_docker();
  if (!client) co_return false;
  auto pinged = co_await base::with_deadline(std::chrono::seconds(2), client->ping());
  co_return pinged && pinged->has_value();
}

// Runs in one of two modes fixed at the start. With a client it repeats republication and
// registration without end; without one it only probes for Docker, and on success it signals
// `reconnect` once and ends, since it never takes up a client itself.
asio::awaitable<void> docker_health_poll(std::optional<DockerClient> client, core::SharedModuleContext ctx) {
  base::FixedRateTicker ticks(co_await asio::this_coro::executor, std::chrono::milliseconds(g_poll_period_ms.load()),
                              std::chrono::steady_clock::now());
  co_await ticks.tick();
  if (client) co_await register_running_containers(*client);
  for (;;) {
    co_await ticks.tick();
    if (client) {
      co_await republish(*client);
      co_await register_running_containers(*client);
      continue;
    }
    if (co_await docker_came_back()) {
      log::info(kWatchersLog, "docker recovered — reconnecting to refresh worker capabilities");
      if (ctx->reconnect) ctx->reconnect->notify_one();
      co_return;
    }
  }
}

// Subscribes again after each failure or end and never finishes on its own. Events from the
// 5-second gap are not replayed, but the poll's next successful pass still refreshes the inventory
// and marks vanished containers released.
asio::awaitable<void> docker_event_watcher(DockerClient client, core::SharedModuleContext ctx,
                                           workload::SharedWorkloadHooks hooks) {
  for (;;) {
    DockerRequest subscribe;
    subscribe.path = "/events";
    subscribe.query = {{"filters", R"({"type":["container"]})"}};
    auto stream = co_await client.open_stream(std::move(subscribe));
    if (stream) {
      // Starts empty for each connection, so a line cut off by a broken stream is not joined to
      // the first line of the next.
      std::string pending;
      for (;;) {
        auto chunk = co_await stream->read_some();
        if (!chunk || !*chunk) break;
        pending += **chunk;
        std::size_t nl;
        // One chunk may hold several events or only part of one; handling each complete line in
        // turn keeps the order in which Docker sent them.
        while ((nl = pending.find('\n')) != std::string::npos) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          auto event = base::json::parse(line);
          if (!event) continue;  // an item that is no event is skipped
          co_await handle_docker_event(client, *ctx, *event, hooks);
        }
      }
    }
    log::warn(kWatchersLog, "docker events stream ended — resubscribing in 5s");
    co_await sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace

// The views point to string literals and so stay valid. Actions such as "create" and "destroy"
// give an empty view, though handle_docker_event still acts on them for engine containers.
std::string_view container_event_name(std::string_view action) {
  if (action == "start") return "started";
  if (action == "stop") return "stopped";
  if (action == "die") return "died";
  if (action == "oom") return "oom";
  return {};
}

asio::awaitable<void> handle_docker_event(const DockerClient& client, const core::ModuleContext& ctx, const Json& event,
                                          const workload::SharedWorkloadHooks& hooks) {
  if (!event.is_object()) co_return;
  const auto action_it = event.find("Action");
  const auto actor_it = event.find("Actor");
  if (action_it == event.end() || !action_it->is_string() || actor_it == event.end() || !actor_it->is_object()) co_return;
  const std::string action = action_it->get<std::string>();
  const Json& actor = *actor_it;
  std::string id;
  if (actor.contains("ID") && actor["ID"].is_string()) id = actor["ID"].get<std::string>();
  std::string name;
  if (actor.contains("Attributes") && actor["Attributes"].is_object() && actor["Attributes"].contains("name") &&
      actor["Attributes"]["name"].is_string())
    name = strip_slashes(actor["Attributes"]["name"].get<std::string>());
  if (name.empty()) co_return;
  const bool engine = is_engine_container_name(name);
  if (!engine && !name.starts_with("vrel-app-")) co_return;
  if (engine) {
    // Docker can send more than one of these for a single stop, such as "die" and then "stop". The
    // repeats keep the first release time, because mark_released doesn't overwrite one already
    // set.
    const bool ends = action == "stop" || action == "die" || action == "destroy" || action == "oom";
    if (ends) {
      remove_engine_routes(id);
      if (hooks && hooks->remove_metrics_target) hooks->remove_metrics_target(id);
      mark_workload_released(id);
    }
    // Other actions, such as those of exec sessions, cost no listing request.
    if (ends || action == "create" || action == "start") co_await republish(client);
  }
  if (const auto reported = container_event_name(action); !reported.empty())
    workload::emit_container_event(ctx.outbound, ctx.node_id, reported, id, name);
}

// Brings the GPU registry in line with Docker: running engine containers without an entry are
// inspected and registered, and registered containers no longer running are marked released.
asio::awaitable<void> register_running_containers(DockerClient client) {
  ListContainersOptions options;
  options.filters["status"] = {"running"};
  auto listed = co_await client.list_containers(std::move(options));
  // Leaving here on a failed listing matters: going on with an empty `running` list would mark
  // every registered container as released.
  if (!listed) co_return;
  std::vector<std::string> running;
  for (const auto& c : *listed) {
    if (c.names.empty() || !c.id) continue;
    const std::string name = strip_slashes(c.names.front());
    if (!name.empty() && is_engine_container_name(name)) running.push_back(*c.id);
  }
  std::vector<std::string> to_inspect;
  {
    auto& registry = WorkloadGpuRegistry::process();
    for (const auto& id : running)
      if (!registry.entry(id)) to_inspect.push_back(id);
    registry.release_containers_not_in(running);
  }
  for (const auto& id : to_inspect) {
    auto inspected = co_await client.request_json(engine_request("GET", container_path(id, "json")));
    // A container may vanish between the listing and this request; it is then skipped without
    // ending the pass.
    if (!inspected || !inspected->is_object()) continue;
    std::vector<std::uint32_t> gpus;
    // The conditional yields a temporary, whose life the const reference extends; a missing
    // HostConfig becomes a null value and fails the is_object test.
    const Json& hc = inspected->contains("HostConfig") ? (*inspected)["HostConfig"] : Json();
    if (hc.is_object() && hc.contains("DeviceRequests") && hc["DeviceRequests"].is_array())
      for (const auto& req : hc["DeviceRequests"])
        if (req.is_object() && req.contains("DeviceIDs") && req["DeviceIDs"].is_array())
          for (const auto& d : req["DeviceIDs"])
            if (d.is_string())
              if (auto g = gpu_index(d.get<std::string>())) gpus.push_back(*g);
    // DeviceIDs ["0", "2"] register GPUs 0 and 2. An empty list is ignored by register_gpus, so a
    // container without usable indices gets no entry and is inspected again on each pass.
    register_workload_gpus(id, WorkloadOwner::Container, std::move(gpus));
  }
}

void set_docker_poll_period_for_testing(std::chrono::milliseconds period) { g_poll_period_ms = period.count(); }

// The handles come back in start order, the poll first. Without a client only the poll runs, in
// its probing mode, and `hooks` goes unused.
std::vector<base::TaskHandle> start_docker_watchers(const asio::any_io_executor& ex, std::optional<DockerClient> client,
                                                   core::SharedModuleContext ctx, workload::SharedWorkloadHooks hooks) {
  std::vector<base::TaskHandle> tasks;
  tasks.push_back(base::spawn(ex, docker_health_poll(client, ctx)));
  if (client) tasks.push_back(base::spawn(ex, docker_event_watcher(*client, ctx, std::move(hooks))));
  return tasks;
}

}  // namespace quorvel::docker
