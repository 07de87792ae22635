// The Docker engine runtime: create, register GPUs, start, find the engine's address, wait
// until its health path answers; on an engine failure read its log tail, stop and remove it.
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.hpp"
#include "docker/api_path.hpp"
#include "docker/container_payloads.hpp"
#include "docker/log_stream.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "staging/engine_runtime.hpp"
#include "workload/engine_env.hpp"

namespace quorvel::staging {

namespace {

// Launches an engine as a Docker container and returns only once it answers or has failed. The
// launch builds the create body, records the container's GPUs under its id, starts it, resolves
// its address once, then alternates inspecting the container with probing its health path until
// success, exit or deadline. Once the id is known, a failed launch requests the container's
// removal and releases its GPU record. Failures after the start also carry the engine's last log
// lines, while create and start failures report the Docker error or a taken port.
constexpr std::string_view kLogsBanner = "\n--- engine logs (tail) ---\n";

asio::awaitable<void> force_remove(const docker::DockerClient& client, const std::string& id) {
  (void)co_await client.request(docker::remove_container_request(id));
}

std::string trim_text(std::string_view s) { return std::string(base::trim_ascii_whitespace(s)); }

// The engine failed: its log tail, stop, forced removal.
asio::awaitable<EngineLaunchResult> engine_failed(const docker::DockerClient& client, const std::string& id,
                                                  std::string message) {
  // The last 200 lines are read before the stop and removal below, since the logs go away with the
  // container.
  docker::LogsPayload logs{id, 200};
  auto read = co_await docker::docker_logs(client, std::move(logs));
  // A failed or non-text log read leaves the tail empty, and the message then goes out without the
  // banner.
  std::string tail = read && read->is_string() ? trim_text(read->get<std::string>()) : std::string();
  (void)co_await client.request(docker::engine_request("POST", docker::container_path(id, "stop")));
  co_await force_remove(client, id);
  // The container is gone: its GPUs must not count as held by it.
  docker::mark_workload_released(id);
  if (!tail.empty()) message += std::string(kLogsBanner) + tail;
  co_return std::unexpected(EngineLaunchError(EngineFailed{std::move(message)}));
}

// None while the container runs (or cannot be inspected); else why it stopped.
std::optional<std::string> stopped_reason(const docker::DockerResult<Json>& inspect) {
  // A failed inspect is no proof of an exit, so the launch keeps polling and its deadline bounds
  // the wait.
  if (!inspect) return std::nullopt;
  const Json& c = *inspect;
  const Json* state = c.is_object() && c.contains("State") && c["State"].is_object() ? &c["State"] : nullptr;
  // Only a boolean true counts as running. A reply without a "State" object falls through to
  // "engine exited (code 0)".
  if (state != nullptr && state->contains("Running") && (*state)["Running"].is_boolean() && (*state)["Running"].get<bool>())
    return std::nullopt;
  // Tested before the exit code, because a container killed for memory also has one and the bare
  // number would hide the cause.
  if (state != nullptr && state->contains("OOMKilled") && (*state)["OOMKilled"].is_boolean() &&
      (*state)["OOMKilled"].get<bool>())
    return std::string("engine ran out of memory (OOM)");
  std::int64_t code = 0;
  if (state != nullptr && state->contains("ExitCode") && (*state)["ExitCode"].is_number_integer())
    code = (*state)["ExitCode"].get<std::int64_t>();
  return fmt::format("engine exited (code {})", code);
}

}  // namespace

std::optional<std::string> backend_docker_network() {
  const char* v = std::getenv("BACKEND_DOCKER_NETWORK");
  // Unset and empty mean the same, so an empty name never reaches "NetworkMode" or the address
  // lookup.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Json engine_container_create_body(const EngineLaunchSpec& spec, std::string_view bind_ip,
                                  const std::optional<std::string>& network) {
  // One port serves inside the container and on the host: 8000 gives the key "8000/tcp" and the
  // host port "8000". The probe can therefore use the same number with the container's address or
  // with loopback.
  const std::string p = std::to_string(spec.port);
  const std::string k = p + "/tcp";
  Json body = Json::object();
  body["Image"] = spec.image;
  body["Env"] = spec.env;
  // An empty command or entrypoint is left out so that the image's own applies.
  if (!spec.command.empty()) body["Cmd"] = spec.command;
  if (!spec.entrypoint.empty()) body["Entrypoint"] = spec.entrypoint;
  body["ExposedPorts"] = Json::object();
  body["ExposedPorts"][k] = Json::object();
  Json labels = Json::object();
  labels["com.gpu-quorvel.engine-metrics.engine"] = spec.engine_name;
  labels["com.gpu-quorvel.engine-metrics.image"] = spec.engine_image;
  // Ids 0 and 2 give "0,2"; no GPUs give an empty label.
  labels["com.gpu-quorvel.engine-metrics.gpu-ids"] = fmt::format("{}", fmt::join(spec.gpu_ids, ","));
  labels["com.gpu-quorvel.engine-metrics.port"] = p;
  body["Labels"] = std::move(labels);
  // "NONE" switches off a health check built into the image; readiness is decided by the polling
  // in launch.
  body["Healthcheck"] = Json{{"Test", Json::array({"NONE"})}};
  Json host = Json::object();
  host["Binds"] = Json::array({spec.cache_bind});
  // Without the key, Docker attaches the container to its default network.
  if (network) host["NetworkMode"] = *network;
  Json binding = Json::object();
  binding["HostIp"] = bind_ip;
  binding["HostPort"] = p;
  host["PortBindings"] = Json::object();
  host["PortBindings"][k] = Json::array({binding});
  if (!spec.gpu_ids.empty()) {
    Json request = Json::object();
    request["Driver"] = "";
    // Count stays 0 because the devices are chosen by id, and Docker does not accept a count
    // together with ids.
    request["Count"] = 0;
    Json ids = Json::array();
    for (const auto g : spec.gpu_ids) ids.push_back(std::to_string(g));
    request["DeviceIDs"] = std::move(ids);
    // The outer list holds alternatives and each inner list capabilities needed together, hence
    // the double nesting.
    request["Capabilities"] = Json::array({Json::array({"gpu"})});
    request["Options"] = Json::object();
    host["DeviceRequests"] = Json::array({std::move(request)});
  }
  // Sharing the host's IPC namespace spares the engine the small private shared memory a container
  // gets by default.
  host["IpcMode"] = "host";
  // Rotation keeps at most three files of 10 MB, about 30 MB of log per engine.
  host["LogConfig"] = Json{{"Type", "json-file"}, {"Config", Json{{"max-size", "10m"}, {"max-file", "3"}}}};
  body["HostConfig"] = std::move(host);
  return body;
}

std::optional<std::string> pick_engine_address(const Json* networks, const Json* top_level,
                                               const std::optional<std::string>& preferred) {
  auto address_of = [](const Json& endpoint) -> std::optional<std::string> {
    if (!endpoint.is_object() || !endpoint.contains("IPAddress") || !endpoint["IPAddress"].is_string()) return std::nullopt;
    std::string a = endpoint["IPAddress"].get<std::string>();
    if (a.empty()) return std::nullopt;
    return a;
  };
  if (networks != nullptr && networks->is_object()) {
    if (preferred && !networks->empty())
      if (const auto it = networks->find(*preferred); it != networks->end())
        if (auto a = address_of(*it)) return a;
    for (const auto& [name, endpoint] : networks->items())
      if (auto a = address_of(endpoint)) return a;
    // Once a networks object is given, the top-level address is not consulted, even if no network
    // has an address.
    return std::nullopt;
  }
  if (top_level != nullptr && top_level->is_string() && !top_level->get<std::string>().empty())
    return top_level->get<std::string>();
  return std::nullopt;
}

std::string engine_host_from_inspect(const Json& inspect, const std::optional<std::string>& preferred) {
  if (!inspect.is_object() || !inspect.contains("NetworkSettings") || !inspect["NetworkSettings"].is_object())
    return "127.0.0.1";
  const Json& settings = inspect["NetworkSettings"];
  // A null "Networks" is treated as absent so that the top-level address gets its turn.
  const Json* networks = settings.contains("Networks") && !settings["Networks"].is_null() ? &settings["Networks"] : nullptr;
  const Json* top = settings.contains("IPAddress") ? &settings["IPAddress"] : nullptr;
  return pick_engine_address(networks, top, preferred).value_or("127.0.0.1");
}

asio::awaitable<std::string> resolve_engine_host(const docker::DockerClient& client, std::string container) {
  auto inspect = co_await client.request_json(docker::engine_request("GET", docker::container_path(container, "json")));
  // Loopback is the fallback here too, and it reaches the engine through the published host port.
  if (!inspect) co_return std::string("127.0.0.1");
  co_return engine_host_from_inspect(*inspect, backend_docker_network());
}

asio::awaitable<EngineLaunchResult> DockerRuntime::launch(EngineLaunchSpec spec, core::SharedModuleContext) {
  const std::string bind_ip = workload::engine_bind_ip();
  const auto network = backend_docker_network();
  docker::QueryParams name{{"name", spec.workload_name}};
  docker::DockerRequest create = docker::engine_request("POST", "/containers/create", std::move(name));
  create.body = engine_container_create_body(spec, bind_ip, network).dump();
  auto created = co_await client_.request_json(std::move(create));
  if (!created)
    co_return std::unexpected(EngineLaunchError(StepFailed{"create_container: " + created.error().message(), "docker"}));
  std::string id;
  // The type is checked before reading, since the GPU record and all later requests depend on this
  // id.
  if (created->is_object() && created->contains("Id") && (*created)["Id"].is_string()) id = (*created)["Id"].get<std::string>();
  if (id.empty())
    co_return std::unexpected(EngineLaunchError(StepFailed{"create_container: engine reply has no Id", "docker"}));

  std::vector<std::uint32_t> gpus;
  for (const auto g : spec.gpu_ids) gpus.push_back(static_cast<std::uint32_t>(g & 0xFFFFFFFFu));
  // Recorded before the start, so there is no moment when the engine runs while its GPUs look
  // free.
  docker::register_workload_gpus(id, docker::WorkloadOwner::Container, std::move(gpus));

  auto started = co_await client_.request(docker::engine_request("POST", docker::container_path(id, "start")));
  if (!started) {
    const std::string text = started.error().message();
    co_await force_remove(client_, id);
    docker::mark_workload_released(id);
    // A taken port is its own error kind, so the caller can tell it from other start failures.
    if (started.error().port_taken()) co_return std::unexpected(EngineLaunchError(PortInUse{}));
    co_return std::unexpected(EngineLaunchError(StepFailed{"start_container: " + text, "engine.launch"}));
  }

  // Resolved after the start, because Docker assigns the container's address when it starts.
  const std::string host = co_await resolve_engine_host(client_, id);
  const std::string probe = fmt::format("http://{}:{}{}", host, spec.port, spec.health_path);
  // The timeout counts from here, not from the create request, and the steady clock ignores
  // changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + spec.ready_timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto inspect = co_await client_.request_json(docker::engine_request("GET", docker::container_path(id, "json")));
    // Checked before each probe, so a crashed engine is reported at once with its cause instead of
    // after the full timeout.
    if (auto reason = stopped_reason(inspect)) co_return co_await engine_failed(client_, id, std::move(*reason));
    auto answer = co_await probe_engine_http(host, spec.port, spec.health_path);
    // Only a 2xx status means ready. A refused connection or a 503 while the model loads leads to
    // another round.
    if (answer && answer->status >= 200 && answer->status <= 299) {
      // On a shared network the answer may come from someone else's listener: the engine
      // is ready only if it still runs after answering.
      auto after = co_await client_.request_json(docker::engine_request("GET", docker::container_path(id, "json")));
      if (auto reason = stopped_reason(after)) co_return co_await engine_failed(client_, id, std::move(*reason));
      co_return LaunchedEngine{id, host};
    }
    // Tested after the probe, so even a zero timeout gets one attempt; the wait can overrun by the
    // inspect and probe in progress.
    if (std::chrono::steady_clock::now() >= deadline) {
      // Whole seconds, rounded down: 90500 ms reads as 90s.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(spec.ready_timeout).count();
      std::string message = fmt::format("engine health check on {} timed out after {}s", probe, secs);
      co_return co_await engine_failed(client_, id, std::move(message));
    }
    timer.expires_after(kEngineReadyPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quorvel::staging
