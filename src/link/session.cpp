// The controller session: set-up, receive loop and teardown.
#include "link/session.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "base/async_task.hpp"
#include "base/async_time.hpp"
#include "base/lanes.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/build_info.hpp"
#include "core/events.hpp"
#include "core/manifest_file.hpp"
#include "core/outbound.hpp"
#include "docker/engine_containers.hpp"
#include "docker/engine_route_table.hpp"
#include "link/controller_url.hpp"
#include "link/handshake.hpp"
#include "link/host_facts.hpp"
#include "link/process_facts.hpp"
#include "link/tls.hpp"
#include "link/writer.hpp"

namespace quorvel::link {
namespace {

// Runs one controller connection from dialing to cleanup. controller_session connects, starts the
// writer, gathers Docker, route and metrics state, queues the registration and inventories, starts
// the modules, then waits in receive_loop and returns its outcome after teardown. Outgoing
// messages pass through the queue in the module context, which the writer drains; incoming text
// frames go to handle_incoming_frame with the session's modules and command tasks. Set-up, modules
// and receive loop share that context, so whoever holds it can end the loop through its reconnect
// notification. Set-up failures come back as errors, later endings as a SessionOutcome.
constexpr std::string_view kSessionLog = "gpu_quorvel_worker::connection";
// WebSocket leaves close codes 4000 to 4999 to private use, so these two mean something only
// between controller and worker. close_outcome turns any other code into a plain reconnect.
constexpr std::uint16_t kCloseCertificateRefused = 4401;
constexpr std::uint16_t kCloseProtocolMismatch = 4412;

// A container becomes a metrics target only when it carries all four labels; one missing label
// skips it without a log line.
constexpr std::string_view kMetricsEngineLabel = "com.gpu-quorvel.engine-metrics.engine";
constexpr std::string_view kMetricsImageLabel = "com.gpu-quorvel.engine-metrics.image";
constexpr std::string_view kMetricsPortLabel = "com.gpu-quorvel.engine-metrics.port";
constexpr std::string_view kMetricsGpuIdsLabel = "com.gpu-quorvel.engine-metrics.gpu-ids";

docker::ListContainersOptions running_only() {
  docker::ListContainersOptions options;
  options.all = false;
  return options;
}

// Docker lists names with a leading slash, so "/engine-a" becomes "engine-a". The result is a view
// into the argument and must not outlive that string.
std::string_view without_leading_slashes(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

asio::awaitable<std::string> engine_host(const SessionServices& services, const docker::DockerClient& client,
                                         const std::string& container_id) {
  if (!services.resolve_engine_host) co_return "127.0.0.1";
  co_return co_await services.resolve_engine_host(client, container_id);
}

// Set-up step 6: the Docker module's state.
asio::awaitable<DockerModuleSetup> assemble_docker_setup() {
  // The client is stored only after a successful ping, so a filled setup.client means the daemon
  // answered during set-up. Registration and the engine listing both rely on that. Under the
  // process runtime the detail text is the same whether or not Docker answers.
  DockerModuleSetup setup;
  setup.forward_hosts = forward_host_entries_from_env();
  setup.process_runtime = engine_runtime_kind() == "process";
  constexpr std::string_view kProcessDetail = "process runtime compatibility commands available";
  auto client = docker::connect_docker();
  if (!client) {
    setup.status_detail = setup.process_runtime ? std::string(kProcessDetail) : client.error();
    co_return setup;
  }
  const auto ping = co_await client->ping();
  if (ping) {
    setup.status_detail = setup.process_runtime ? std::string(kProcessDetail) : "docker socket reachable";
    setup.client = std::move(*client);
  } else {
    setup.status_detail = setup.process_runtime ? std::string(kProcessDetail) : "docker ping failed: " + ping.error().message();
  }
  co_return setup;
}

// Set-up step 9: the engine routes of the running managed containers.
asio::awaitable<void> rebuild_engine_routes(const SessionServices& services, const docker::DockerClient& client) {
  // The list stays empty when the container listing fails, and the replace call at the end still
  // runs with it.
  std::vector<docker::PortRoute> routes;
  const auto running = co_await client.list_containers(running_only());
  if (running) {
    for (const auto& container : *running) {
      // The emptiness test must come before names.front(), which is undefined on an empty list.
      // Only the first name decides whether the container counts as an engine.
      if (!container.id || container.names.empty()) continue;
      if (!docker::is_engine_container_name(without_leading_slashes(container.names.front()))) continue;
      const std::string address = co_await engine_host(services, client, *container.id);
      for (const auto& port : container.ports) {
        // A port without a public side has no host port to route from. A container with two
        // published ports yields two routes with the same id and address.
        if (!port.public_port) continue;
        // This only warns: the route is still added below, so the engine stays reachable until it
        // is relaunched.
        if (port.ip == "0.0.0.0") {
          log::warn(kSessionLog, "engine still bound to 0.0.0.0 — relaunch to secure",
                    {{"container_id", container.id->substr(0, 12)}, {"port", *port.public_port}});
        }
        routes.push_back(docker::PortRoute{*port.public_port, *container.id, address});
      }
    }
  }
  docker::replace_engine_routes(std::move(routes));
}

// Set-up step 10: the engine-metrics targets from the containers' labels.
asio::awaitable<void> rebuild_metrics_targets(const SessionServices& services, const docker::DockerClient& client) {
  std::vector<EngineMetricsTarget> targets;
  const auto running = co_await client.list_containers(running_only());
  if (running) {
    for (const auto& container : *running) {
      if (!container.id || container.labels.empty()) continue;
      const std::string address = co_await engine_host(services, client, *container.id);
      // Returns a pointer into this container's labels, valid for this loop pass. Null means the
      // label is absent, which keeps it apart from a label with an empty value.
      auto label = [&](std::string_view key) -> const std::string* {
        const auto found = container.labels.find(std::string(key));
        return found == container.labels.end() ? nullptr : &found->second;
      };
      const std::string* engine = label(kMetricsEngineLabel);
      const std::string* image = label(kMetricsImageLabel);
      const std::string* port_text = label(kMetricsPortLabel);
      const std::string* gpu_ids = label(kMetricsGpuIdsLabel);
      if (!engine || !image || !port_text || !gpu_ids) continue;
      // Text that does not parse drops this one container; the remaining ones are still examined.
      const auto port = core::parse_port(*port_text);
      auto indices = parse_gpu_index_list(*gpu_ids);
      if (!port || !indices) continue;
      // Without a classifier every build is empty, so no container qualifies and an empty target
      // list is published.
      auto build = services.classify_engine_build ? services.classify_engine_build(*engine, *image) : std::nullopt;
      if (!build) continue;
      targets.push_back(EngineMetricsTarget{*container.id, address, std::move(*indices), *port, std::move(*build)});
    }
  }
  if (services.replace_engine_metrics_targets) services.replace_engine_metrics_targets(std::move(targets));
}

// Set-up steps 8 to 11 (the engine container inventory is published after the routes and
// targets, as the controller expects).
asio::awaitable<void> refresh_engine_state(const SessionServices& services, const DockerModuleSetup& docker_setup) {
  std::vector<docker::EngineContainer> engines;
  if (docker_setup.client) engines = co_await docker::list_engine_containers(*docker_setup.client);
  // This connection is separate from the one in docker_setup, so it is tried even when the earlier
  // ping failed. When it cannot be made, neither routes nor targets are replaced here, but the
  // inventory below is still published, empty if docker_setup has no client.
  if (auto client = docker::connect_docker()) {
    co_await rebuild_engine_routes(services, *client);
    if (engine_runtime_kind() == "docker") co_await rebuild_metrics_targets(services, *client);
  }
  docker::publish_engine_inventory(std::move(engines));
}

// Each path yields an outcome, so a close frame always ends the session. A close code names no
// controller revision, hence "unknown" beside this worker's own. For a refused certificate the
// frame's reason text is passed on, with a fixed text standing in when it is empty.
std::optional<SessionOutcome> close_outcome(const WsFrame& frame) {
  if (frame.close_code == kCloseProtocolMismatch) {
    return SessionOutcome{SessionOutcome::ProtocolMismatch{"unknown", std::string(core::kProtocolRevision), std::nullopt}};
  }
  if (frame.close_code == kCloseCertificateRefused) {
    return SessionOutcome{
        SessionOutcome::CertificateRefused{frame.data.empty() ? std::string("client certificate refused") : frame.data}};
  }
  return SessionOutcome{SessionOutcome::Reconnect{}};
}

// What the receive loop and teardown work on. keepalive is kept here because it sets the read
// limits: one period for the final read, three for silence in the loop.
struct Session {
  WsStream stream;
  core::SharedModuleContext ctx;
  core::SharedModuleList modules;
  core::GpuWriteGate gpu_write_gate;
  std::shared_ptr<CommandTasks> command_tasks;
  std::chrono::steady_clock::duration keepalive;
};

// One frame of the receive loop: an outcome when it decides the session's end.
std::optional<SessionOutcome> handle_frame(Session& session, const WsFrame& frame) {
  // An empty result means "keep reading". Only text and close frames can end the session.
  switch (frame.kind) {
    case WsFrame::Kind::Text:
      return handle_incoming_frame(frame.data, session.ctx, session.modules, session.gpu_write_gate,
                                   *session.command_tasks);
    case WsFrame::Kind::Close:
      return close_outcome(frame);
    default:
      return std::nullopt;  // every frame counts as life
  }
}

// After the writer ended: one more read for at most one keepalive period.
asio::awaitable<SessionOutcome> final_read(Session& session) {
  // When the writer stops because the link is going down, the controller's close frame may still
  // be unread. Reading it lets a code such as 4412 surface as a protocol mismatch instead of a
  // plain reconnect. The result has two layers: the outer one is empty on timeout, the inner one
  // on a failed read.
  const auto frame = co_await base::with_deadline(session.keepalive, session.stream.read_frame());
  if (frame && *frame) {
    if ((*frame)->kind == WsFrame::Kind::Close || (*frame)->kind == WsFrame::Kind::Text) {
      if (auto outcome = handle_frame(session, **frame)) co_return std::move(*outcome);
    }
  }
  co_return SessionOutcome{SessionOutcome::Reconnect{}};
}

asio::awaitable<SessionOutcome> receive_loop(Session& session, const base::TaskHandle& writer) {
  while (true) {
    // Frames the reader already has are taken without a wait: a busy connection then costs
    // no wake-ups. The other two branches are looked at first, so neither is starved.
    if (session.ctx->reconnect->try_notified()) co_return SessionOutcome{SessionOutcome::Reconnect{}};
    if (writer.is_finished()) co_return co_await final_read(session);
    // Three cases: nothing buffered falls through to the wait below, a read error ends in a
    // reconnect, and a frame is handled before the loop starts over with the two checks above.
    if (auto ready = session.stream.try_read_frame()) {
      if (!*ready) co_return SessionOutcome{SessionOutcome::Reconnect{}};
      if (auto outcome = handle_frame(session, **ready)) co_return std::move(*outcome);
      continue;
    }
    // The index of the result follows the argument order: 0 reconnect, 1 writer ended, 2 read.
    // Each pass builds a new deadline, so it measures silence and not session length: with a
    // keepalive of 20 s, 60 s without a frame ends the session, while one frame at 59 s starts a
    // fresh 60 s.
    auto event = co_await base::select(session.ctx->reconnect->notified(), writer.join(),
                                       base::with_deadline(session.keepalive * 3, session.stream.read_frame()));
    if (event.index() == 0) co_return SessionOutcome{SessionOutcome::Reconnect{}};
    if (event.index() == 1) co_return co_await final_read(session);
    auto& read = std::get<2>(event);
    if (!read) {
      log::warn(kSessionLog, "controller WebSocket silent for three keepalives; reconnecting");
      co_return SessionOutcome{SessionOutcome::Reconnect{}};
    }
    if (!*read) co_return SessionOutcome{SessionOutcome::Reconnect{}};
    if (auto outcome = handle_frame(session, **read)) co_return std::move(*outcome);
  }
}

asio::awaitable<void> teardown(Session& session, const base::TaskHandle& writer, std::vector<base::TaskHandle>& start_tasks,
                               const SessionServices& services) {
  // The writer uses the stream, so it is stopped and joined before the stream is dropped.
  writer.abort();
  if (!writer.is_finished()) co_await writer.join();
  session.stream.drop();
  std::vector<base::TaskHandle> commands = session.command_tasks->take_all();
  // All commands are aborted before the first join, so they wind down side by side and not one
  // after another. They are joined before on_disconnect, so no tracked command is still running
  // when its module disconnects.
  for (const auto& task : commands) task.abort();
  for (const auto& task : commands) co_await task.join();
  for (const auto& module : *session.modules) {
    // An exception from one module is reported and the loop goes on, so the modules after it still
    // get their disconnect.
    try {
      co_await module->on_disconnect();
    } catch (const std::exception& e) {
      base::report_task_panic(e.what());
    }
  }
  for (const auto& task : start_tasks) task.abort();
  if (services.mark_inference_pressure_unknown) services.mark_inference_pressure_unknown();
}

// Only the text is replaced; the error keeps the timed_out code.
core::IoError timed_out(std::string text) {
  core::IoError error = core::IoError::from_code(std::make_error_code(std::errc::timed_out));
  error.text = std::move(text);
  return error;
}

}  // namespace

asio::awaitable<SessionResult> controller_session(std::string controller_url, identity::WorkerIdentity identity,
                                                  core::WorkerConfig config, core::SharedGpuProvider gpu,
                                                  std::chrono::steady_clock::duration connect_timeout,
                                                  std::chrono::steady_clock::duration keepalive,
                                                  std::shared_ptr<const SessionServices> services_in) {
  // A null argument becomes an empty SessionServices, so the code below tests single members and
  // never the pointer.
  const auto services = services_in ? std::move(services_in) : std::make_shared<const SessionServices>();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;

  // Steps 1 to 3: address, TLS material, connection (all fatal).
  auto address = parse_controller_address(controller_url);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto tls = controller_tls_config(identity);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  // One deadline covers the whole connection attempt. The outer layer is empty on timeout; the
  // inner one carries the connection's own error.
  auto connected = co_await base::with_deadline(
      connect_timeout, connect_controller_ws(address->host, address->port, std::move(*tls), controller_url));
  if (!connected) co_return std::unexpected(core::WorkerError::io(timed_out("controller connection timed out")));
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  const std::string& worker_id = identity.meta.worker_id;
  log::info(kSessionLog, "connected (mTLS)", {{"worker_id", worker_id}});

  // Steps 4 and 5: the queue and the context.
  auto [outbound, outbound_rx] = core::make_outbound_queue(ex);
  // The reconnect notification is created per session, so a late signal from an earlier session
  // cannot end this one. config and gpu are copied because registration still needs them below.
  auto context = std::make_shared<core::ModuleContext>(core::ModuleContext{
      .node_id = worker_id,
      .config = config,
      .manifest_path = core::manifest_path(),
      .runtime_dir = core::runtime_dir(),
      .started_at = std::chrono::steady_clock::now(),
      .gpu = gpu,
      .outbound = std::move(outbound),
      .reconnect = std::make_shared<base::Notify>(),
  });
  const core::SharedModuleContext ctx = context;

  // The writer and its keepalive start before the set-up: a slow Docker engine, containerd or
  // inventory then delays the first messages, not the pings that keep the link alive.
  // Nothing is queued before the registration, so it is still the first message sent.
  WsStream stream = std::move(**connected);
  const base::ScopedTask writer_task(base::spawn(ex, run_outbound_writer(stream, std::move(outbound_rx), keepalive)));
  const base::TaskHandle& writer = writer_task.handle();

  // Steps 6 to 12: Docker, containerd, engine state, model inventory.
  DockerModuleSetup docker_setup = co_await assemble_docker_setup();
  bool containerd = false;
  if (services->check_containerd_image_store) containerd = co_await services->check_containerd_image_store();
  co_await refresh_engine_state(*services, docker_setup);
  if (services->refresh_model_inventory) co_await services->refresh_model_inventory();

  // Step 13: registration and the first inventories.
  RegistrationInputs inputs{worker_id,
                            controller_url,
                            config,
                            gpu,
                            docker_setup.client.has_value(),
                            containerd,
                            services->identity_dir.empty() ? identity::identity_dir() : services->identity_dir,
                            services->handover,
                            services->gateway_port};
  // The lambda borrows inputs, which this suspended coroutine keeps alive until the result is
  // back.
  auto registration = co_await base::run_blocking([&inputs] { return build_register_payload(inputs); });
  if (!registration) co_return std::unexpected(std::move(registration.error()));
  core::emit_event_value(ctx->outbound, kRegisterEvent, std::move(*registration));
  Json inventory = co_await base::run_blocking([&] { return gpu_inventory_payload(worker_id, *gpu); });
  core::emit_event_value(ctx->outbound, kGpuInventoryEvent, std::move(inventory));
  co_await report_image_inventory(*ctx, TruncatedFlag::when_cut);

  // Steps 14 to 16: modules, their background tasks, the command task list.
  core::ModuleList module_list;
  // This is the last use of docker_setup, which is moved away. Without a factory the module list
  // stays empty and the session still runs.
  if (services->modules) module_list = services->modules->build_modules(SessionModuleInputs{ctx, std::move(docker_setup)});
  const core::SharedModuleList modules = std::make_shared<const core::ModuleList>(std::move(module_list));
  std::vector<base::TaskHandle> start_tasks;
  // Modules start after registration is queued, so whatever they send lines up behind it. Their
  // tasks are collected for teardown to abort.
  for (const auto& module : *modules) {
    for (auto& task : module->start(ctx)) start_tasks.push_back(std::move(task));
  }
  // Commands that wait run on the main context: a long one must not hold up the lane the
  // session's reader and writer share.
  Session session{std::move(stream), ctx, modules, services->gpu_write_gate,
                  std::make_shared<CommandTasks>(base::main_executor(ex)), keepalive};

  // Frames are handled only from here on, so a command always finds the modules built and started.
  const SessionOutcome outcome = co_await receive_loop(session, writer);
  co_await teardown(session, writer, start_tasks, *services);
  co_return outcome;
}

asio::awaitable<void> report_image_inventory(const core::ModuleContext& ctx, TruncatedFlag truncated) {
  auto client = docker::connect_docker();
  if (!client) co_return;
  const auto images = co_await client->list_images();
  if (!images) co_return;
  ImageInventory inventory = image_inventory(*images);
  std::optional<bool> flag;
  // An uncut list gives no flag with when_cut and false with always; a cut list gives true with
  // both.
  if (truncated == TruncatedFlag::always || inventory.truncated) flag = inventory.truncated;
  core::emit_images_event(ctx.outbound, ctx.node_id, inventory.images, flag);
}

}  // namespace quorvel::link
