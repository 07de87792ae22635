// Routing of the "docker" module's commands and the container lifecycle: the engine side
// (launch, start, restart, stop, remove, inspect, wait for exit) and the same commands
// answered from the process runtime's workload table.
#include "docker/container_commands.hpp"
#include "base/ascii.hpp"
#include "base/async_time.hpp"

#include <signal.h>

#include <cstdlib>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/config.hpp"
#include "docker/container_payloads.hpp"
#include "docker/http_forward.hpp"
#include "docker/log_stream.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "workload/engine_env.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::docker {
namespace {

using core::CommandError;
using core::CommandResult;

using base::sleep_for;

// Turns a decoder's error into a bad_payload answer, so a command can pass it on without wording
// of its own.
template <class T>
std::expected<T, CommandError> decode_payload(const base::json::Record<T>& record, const Json& payload) {
  auto decoded = record.decode(payload);
  if (!decoded) return std::unexpected(CommandError::bad_payload(std::move(decoded.error())));
  return std::move(*decoded);
}

// The prefix names the engine call that failed and brings its own ": " separator.
CommandResult failed(std::string_view prefix, const DockerError& e) {
  return std::unexpected(CommandError::failed(std::string(prefix) + e.message()));
}

// ---- engine side ----

asio::awaitable<CommandResult> docker_launch(const DockerClient& client, LaunchPayload payload) {
  // Creates the container, records its GPUs and then starts it, since the engine has separate
  // calls for create and start. The id from the create reply links the later steps and is also the
  // command's answer.
  Json body = container_create_body(payload);
  DockerRequest create = engine_request("POST", "/containers/create", {{"name", payload.name}}, body.dump());
  auto created = co_await client.request_json(std::move(create));
  if (!created) co_return failed("create_container: ", created.error());
  std::string id;
  // The shape is checked before the value is read, so a reply that is no object, or has no text
  // "Id", leaves `id` empty and ends in the error below.
  if (created->is_object() && created->contains("Id") && (*created)["Id"].is_string()) id = (*created)["Id"].get<std::string>();
  if (id.empty()) co_return std::unexpected(CommandError::failed("create_container: engine reply has no Id"));
  if (payload.gpu_ids && !payload.gpu_ids->empty()) {
    std::vector<std::uint32_t> gpus;
    // An id outside 0 to 4294967295 is not registered. Without the range test the cast would wrap,
    // and -1 would be recorded as GPU 4294967295.
    for (const auto g : *payload.gpu_ids)
      if (g >= 0 && g <= std::numeric_limits<std::uint32_t>::max()) gpus.push_back(static_cast<std::uint32_t>(g));
    register_workload_gpus(id, WorkloadOwner::Container, std::move(gpus));
  }
  DockerRequest start = engine_request("POST", container_path(id, "start"));
  auto started = co_await client.request(std::move(start));
  // A container that was created but did not start is removed again, so it does not keep the
  // launch name occupied. The result of the removal is dropped: the caller gets the start error
  // either way.
  if (!started) {
    (void)co_await client.request(remove_container_request(id));
    co_return failed("start_container: ", started.error());
  }
  co_return Json(id);
}

// A POST of a container action whose success answers null. A graceful one (restart, stop)
// gives the container 30 s to exit before the engine kills it.
asio::awaitable<CommandResult> container_action(const DockerClient& client, std::string_view id, std::string_view verb,
                                                bool graceful) {
  QueryParams query;
  // Without `graceful` the query stays empty, which is how "start" and "kill" are sent.
  if (graceful) query = {{"t", "30"}};
  DockerRequest r = engine_request("POST", container_path(id, verb), std::move(query));
  auto answered = co_await client.request(std::move(r));
  if (!answered) co_return failed(fmt::format("{}_container: ", verb), answered.error());
  co_return Json(nullptr);
}

// Removal can be repeated: a container that is already gone (404), or whose removal is already
// under way (409 with that text), is answered as success. Other 409 replies, and errors that carry
// no HTTP status, are still reported.
asio::awaitable<CommandResult> docker_remove(const DockerClient& client, StopPayload payload) {
  const bool force = payload.force.value_or(false);
  auto answered = co_await client.request(remove_container_request(payload.container_id, force));
  if (answered) co_return Json(nullptr);
  const DockerError& e = answered.error();
  // The kind is tested first because `status` and `detail` are read here as parts of an HTTP
  // reply.
  if (e.kind == DockerError::Kind::Status &&
      (e.status == 404 || (e.status == 409 && e.detail.find("already in progress") != std::string::npos)))
    co_return Json(nullptr);
  co_return failed("remove_container: ", e);
}

// Gives the engine's raw inspect answer; the callers reduce it with state_running or
// inspect_state_reply.
asio::awaitable<DockerResult<Json>> inspect(const DockerClient& client, const std::string& id) {
  DockerRequest r = engine_request("GET", container_path(id, "json"));
  co_return co_await client.request_json(std::move(r));
}

// A missing or wrongly typed "State" or "Running" counts as not running, and for docker_wait_exit
// that ends the wait.
bool state_running(const Json& inspect) {
  if (!inspect.is_object() || !inspect.contains("State")) return false;
  const Json& s = inspect["State"];
  return s.is_object() && s.contains("Running") && s["Running"].is_boolean() && s["Running"].get<bool>();
}

// Polls the engine until the container is no longer running. The state is read before the deadline
// is tested, so a timeout of 0 still gets one inspect, and an exit found after the deadline is
// still reported. With quick replies and a timeout of 5000 ms, the inspects fall at about 0, 2, 4
// and 6 s, and the last one gives the timeout error.
asio::awaitable<CommandResult> docker_wait_exit(const DockerClient& client, WaitExitPayload payload) {
  const auto deadline = saturating_deadline_ms(payload.timeout_ms);
  for (;;) {
    auto answered = co_await inspect(client, payload.container_id);
    if (!answered) co_return failed("inspect_container: ", answered.error());
    if (!state_running(*answered)) {
      // The exit code is taken from the same reduction that the inspect command uses, so both
      // report the same number for the same engine reply.
      const Json state = inspect_state_reply(*answered);
      Json reply = Json::object();
      reply["exitCode"] = state["exitCode"];
      co_return reply;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(CommandError::failed(
          fmt::format("container {} did not exit within {}ms", payload.container_id, payload.timeout_ms)));
    co_await sleep_for(std::chrono::seconds(2));
  }
}

// ---- process runtime ----

std::expected<std::string, CommandError> payload_container_id(const Json& payload) {
  // Looks at this one key by hand instead of using a payload record, because the process commands
  // share it and read their other fields themselves.
  if (payload.is_object() && payload.contains("containerId") && payload["containerId"].is_string())
    return payload["containerId"].get<std::string>();
  return std::unexpected(CommandError::bad_payload("containerId is required"));
}

// A JSON integer that is not negative.
std::optional<std::uint64_t> unsigned_value(const Json* v) {
  // A fraction, a text or a missing member gives no value, so callers treat them like an absent
  // setting.
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // The unsigned form is read first because a value above 9223372036854775807 does not fit the
  // signed read below.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// The pointer refers into `payload` and is good only while that object lives unchanged. Null
// stands for a missing key as well as for a payload that is no object.
const Json* member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Builds a spawn recipe from the VREL_PROCESS_ENGINE_COMMAND setting and the payload, starts it as
// a workload and leaves a supervisor behind. `payload` is a reference held across suspensions; it
// stays valid because run_docker_command keeps the Json in its own frame while it awaits this
// call. The checks come before the start, so a refused launch leaves no process.
asio::awaitable<CommandResult> process_launch(const Json& payload, core::SharedModuleContext ctx,
                                              workload::SharedWorkloadHooks hooks) {
  const Json* image = member(payload, "image");
  // The refusals of this launch are plain texts; the baked-digest check is the one that speaks
  // of a missing capability.
  if (image == nullptr || !image->is_string()) co_return std::unexpected(CommandError::failed("image is required"));
  if (auto baked = workload::check_baked_engine_digest(image->get<std::string>()); !baked)
    co_return std::unexpected(CommandError::unavailable(baked.error()));
  // Blank counts as unset, like every other setting.
  const auto command_env = core::env_non_blank("VREL_PROCESS_ENGINE_COMMAND");
  if (!command_env)
    co_return std::unexpected(CommandError::failed("VREL_PROCESS_ENGINE_COMMAND is required for process runtime"));
  auto words = base::split_words(*command_env);
  // Also guards words.front() and the begin() + 1 below, which need at least one word.
  if (words.empty()) co_return std::unexpected(CommandError::failed("process command is empty"));
  std::uint16_t port = 0;
  // A port that is absent, negative or not an integer leaves 0 in the record, while 70000 is
  // refused.
  if (const auto p = unsigned_value(member(payload, "port"))) {
    // The record keeps a 16-bit port; a larger one is refused rather than cut.
    if (*p > 65535) co_return std::unexpected(CommandError::bad_payload("port must be at most 65535"));
    port = static_cast<std::uint16_t>(*p);
  }
  // The program comes from the setting alone; the payload's command only adds arguments after
  // those of the setting. Setting words "run", "-a" and payload words "-b", "1" give the program
  // "run" with the arguments "-a", "-b", "1".
  workload::SpawnRecipe recipe;
  recipe.program = words.front();
  recipe.args.assign(words.begin() + 1, words.end());
  if (const Json* c = member(payload, "command"); c != nullptr && c->is_string())
    for (auto& w : base::split_words(c->get<std::string>())) recipe.args.push_back(std::move(w));
  // Members of "env" that are not texts are skipped without an error.
  if (const Json* e = member(payload, "env"); e != nullptr && e->is_object())
    for (const auto& [k, v] : e->items())
      if (v.is_string()) recipe.env.emplace_back(k, v.get<std::string>());
  // Joins the integers with commas and skips other items, so [0, "x", 2] becomes "0,2". An array
  // without integers still assigns an empty text, whereas a missing "gpuIds" leaves the recipe's
  // field untouched.
  if (const Json* g = member(payload, "gpuIds"); g != nullptr && g->is_array()) {
    std::string text;
    for (const auto& item : *g) {
      if (!item.is_number_integer()) continue;
      if (!text.empty()) text += ",";
      // The two reads keep both the large unsigned and the negative integers exact in the text.
      text += item.is_number_unsigned() ? std::to_string(item.get<std::uint64_t>()) : std::to_string(item.get<std::int64_t>());
    }
    recipe.gpu_ids = std::move(text);
  }
  const Json* name = member(payload, "name");
  workload::NewProcessWorkload w;
  w.recipe = std::move(recipe);
  // A launch without a text name is called "engine", which makes its id prefix "process-engine-".
  w.launch_name = name != nullptr && name->is_string() ? name->get<std::string>() : "engine";
  w.id_prefix = fmt::format("process-{}-", w.launch_name);
  w.engine_image = image->get<std::string>();
  w.port = port;
  // `ctx` is copied, not moved, because the supervisor below needs it too.
  w.context = ctx;
  w.hooks = std::move(hooks);
  auto started = co_await workload::start_new_process_workload(std::move(w));
  if (!started) co_return std::unexpected(CommandError::failed(started.error().text));
  // Supervision begins only once the start has succeeded and there is an id to follow. That id is
  // what later commands must send as "containerId".
  const std::string id = std::move(*started);
  const auto ex = co_await asio::this_coro::executor;
  workload::spawn_process_supervisor(ex, id, ctx);
  co_return Json(id);
}

// An id that is not in the table is answered as not running, not as an error. The inner block ends
// the table lock before the reply is built.
asio::awaitable<CommandResult> process_inspect(std::string id) {
  bool running = false;
  {
    auto table = co_await workload::ProcessWorkloadTable::process().lock();
    auto it = table.records.find(id);
    if (it != table.records.end() && it->second.child) {
      // Reports an exit only when try_wait gives a value that itself holds something; if either
      // level is empty, the process counts as running.
      auto status = it->second.child->try_wait();
      running = !status || !*status;
    }
  }
  Json state = Json::object();
  state["running"] = running;
  Json reply = Json::object();
  reply["id"] = id;
  reply["state"] = std::move(state);
  co_return reply;
}

// Takes a share of the output buffer under the table lock and reads the text after the lock is
// gone. Other table users need not wait for the read, and the buffer stays alive even if the
// record is dropped meanwhile. An unknown id, or a record with no buffer, gives an empty text.
asio::awaitable<CommandResult> process_logs(std::string id) {
  std::shared_ptr<workload::EngineOutputBuffer> buffer;
  {
    auto table = co_await workload::ProcessWorkloadTable::process().lock();
    auto it = table.records.find(id);
    if (it != table.records.end()) buffer = it->second.output;
  }
  co_return Json(buffer ? workload::read_output_text(*buffer) : std::string());
}

asio::awaitable<CommandResult> process_wait(std::string id, const Json& payload) {
  // Ten minutes, used when "timeoutMs" is absent, negative or not an integer.
  std::uint64_t timeout_ms = 600000;
  if (const auto t = unsigned_value(member(payload, "timeoutMs"))) timeout_ms = *t;
  const auto deadline = saturating_deadline_ms(timeout_ms);
  for (;;) {
    // An exit seen here is handled here (clean-up and "died" event) unless supervision was first.
    const auto progress = co_await workload::check_process_workload(id);
    if (progress.state != workload::WorkloadProgress::State::running) {
      // Only a normal exit has a code to report; any other end, or one whose exit is not known, is
      // answered with null.
      const bool code = progress.exit && progress.exit->exited_normally;
      Json reply = Json::object();
      reply["statusCode"] = code ? Json(progress.exit->code) : Json(nullptr);
      co_return reply;
    }
    // Tested after the workload check, as in docker_wait_exit, so a timeout of 0 still looks once.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(CommandError::failed("process wait timed out"));
    co_await sleep_for(std::chrono::milliseconds(250));
  }
}

// Launch is routed first because it has no container id yet; the commands after it are refused
// without one.
asio::awaitable<CommandResult> process_command(std::string_view type, const Json& payload, core::SharedModuleContext ctx,
                                               const DockerCommandEnv& env) {
  if (type == "cmd:docker_launch") co_return co_await process_launch(payload, std::move(ctx), env.workload_hooks);
  auto id = payload_container_id(payload);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Both commands end the workload through the same call and differ in the flag alone: true for
  // stop, false for remove.
  if (type == "cmd:docker_stop" || type == "cmd:docker_remove") {
    co_await workload::stop_process_workload(*id, type == "cmd:docker_stop");
    co_return Json(nullptr);
  }
  if (type == "cmd:docker_start" || type == "cmd:docker_restart") {
    // Stops with the same flag as the stop command, then starts again under the same id.
    if (type == "cmd:docker_restart") co_await workload::stop_process_workload(*id, true);
    auto started = co_await workload::start_process_workload(*id);
    if (!started) co_return std::unexpected(CommandError::failed(started.error()));
    co_return Json(nullptr);
  }
  if (type == "cmd:docker_inspect") co_return co_await process_inspect(std::move(*id));
  if (type == "cmd:docker_logs") co_return co_await process_logs(std::move(*id));
  if (type == "cmd:docker_wait_exit") co_return co_await process_wait(std::move(*id), payload);
  co_return std::unexpected(CommandError::failed(fmt::format("process runtime has no equivalent for {}", type)));
}

CommandResult no_client() { return std::unexpected(CommandError::unavailable("docker")); }

// Decodes the payload with `record`, then runs `op` against the engine (a bad payload is
// reported before a missing engine).
template <class P>
asio::awaitable<CommandResult> on_engine(const base::json::Record<P>& record, const Json& payload,
                                         const DockerCommandEnv& env,
                                         asio::awaitable<CommandResult> (*op)(const DockerClient&, P)) {
  // `op` takes the payload by value so that its coroutine owns it across suspensions. The client
  // is passed by reference, so `env` must outlive the whole call.
  auto p = decode_payload(record, payload);
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (!env.client) co_return no_client();
  co_return co_await op(*env.client, std::move(*p));
}

}  // namespace

// Compares before adding, because now + d would overflow the clock's signed count for a very large
// d. The room is rounded down to whole milliseconds, so a d below it always fits. A negative d
// gives a deadline already past.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::milliseconds d) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  if (d >= room) return std::chrono::steady_clock::time_point::max();
  return now + d;
}

std::chrono::steady_clock::time_point saturating_deadline_ms(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  // The signed count cannot hold the upper half of the range: 18446744073709551615 would turn into
  // -1 and the wait would end at once instead of lasting practically forever.
  if (ms >= kMax) return std::chrono::steady_clock::time_point::max();
  return saturating_deadline(std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms)));
}

Json container_create_body(const LaunchPayload& p) {
  Json body = Json::object();
  body["Image"] = p.image;
  // An absent or empty command leaves "Cmd" out, and the engine then uses the image's own default.
  if (p.command && !p.command->empty()) body["Cmd"] = base::split_words(*p.command);
  if (p.env) {
    Json env = Json::array();
    // The engine takes the environment as a list of "KEY=value" texts: {"A": "1"} becomes ["A=1"].
    for (const auto& [k, v] : *p.env) env.push_back(fmt::format("{}={}", k, v));
    body["Env"] = std::move(env);
  }
  // Only the exact text "host" is matched; another network mode is not carried into the body. In
  // host mode HostConfig holds NetworkMode alone, as the port bindings, the GPU request and the
  // configured network are all written in the other branch.
  const bool host = p.network_mode && *p.network_mode == "host";
  Json host_config = Json::object();
  if (host) {
    host_config["NetworkMode"] = "host";
  } else {
    if (p.ports) {
      // The engine wants an object whose keys are the ports and whose values are empty objects. An
      // empty map therefore writes an empty "ExposedPorts" and no bindings.
      Json exposed = Json::object();
      for (const auto& [k, v] : *p.ports) exposed[k] = Json::object();
      body["ExposedPorts"] = std::move(exposed);
      if (!p.ports->empty()) {
        const std::string bind_ip = workload::engine_bind_ip();
        Json bindings = Json::object();
        // Each container port maps to a list of host bindings, with the host port as text:
        // "8000/tcp" with 9000 gives {"8000/tcp": [{"HostIp": bind_ip, "HostPort": "9000"}]}.
        for (const auto& [k, v] : *p.ports) {
          Json binding = Json::object();
          binding["HostIp"] = bind_ip;
          binding["HostPort"] = std::to_string(v);
          bindings[k] = Json::array({std::move(binding)});
        }
        host_config["PortBindings"] = std::move(bindings);
      }
    }
    if (p.gpu_ids && !p.gpu_ids->empty()) {
      Json ids = Json::array();
      for (const auto g : *p.gpu_ids) ids.push_back(std::to_string(g));
      Json request = Json::object();
      request["Driver"] = "";
      // The devices are named by id, and the engine does not accept a count together with ids, so
      // the count stays 0.
      request["Count"] = 0;
      request["DeviceIDs"] = std::move(ids);
      // The nested list is the engine's form: the outer list holds alternatives, each inner list
      // the capabilities needed together.
      request["Capabilities"] = Json::array({Json::array({"gpu"})});
      request["Options"] = Json::object();
      host_config["DeviceRequests"] = Json::array({std::move(request)});
    }
    // When the variable is unset or empty, the key is left out and the engine picks its default
    // network.
    if (const char* net = std::getenv("BACKEND_DOCKER_NETWORK"); net != nullptr && *net != '\0')
      host_config["NetworkMode"] = net;
  }
  body["HostConfig"] = std::move(host_config);
  return body;
}

// Reduces the engine's answer to a fixed set of keys and tolerates gaps: a missing or wrongly
// typed value becomes false, 0 or an empty text. An exit code of 0 is therefore also what a reply
// without "ExitCode" gives.
Json inspect_state_reply(const Json& inspect) {
  Json out = Json::object();
  const Json* s = inspect.is_object() && inspect.contains("State") && inspect["State"].is_object() ? &inspect["State"] : nullptr;
  auto boolean = [s](const char* key) { return s && s->contains(key) && (*s)[key].is_boolean() && (*s)[key].get<bool>(); };
  out["running"] = boolean("Running");
  std::int64_t code = 0;
  if (s && s->contains("ExitCode") && (*s)["ExitCode"].is_number_integer()) code = (*s)["ExitCode"].get<std::int64_t>();
  out["exitCode"] = code;
  out["oomKilled"] = boolean("OOMKilled");
  std::string status;
  if (s && s->contains("Status") && (*s)["Status"].is_string()) status = (*s)["Status"].get<std::string>();
  out["status"] = status;
  // "healthStatus" is the one key that may be absent, since the engine reports health only for
  // containers with a health check.
  if (s && s->contains("Health") && (*s)["Health"].is_object() && (*s)["Health"].contains("Status") &&
      (*s)["Health"]["Status"].is_string())
    out["healthStatus"] = (*s)["Health"]["Status"].get<std::string>();
  return out;
}

// `payload` is taken by value so that the helpers can hold references to it while they are
// suspended. `type` and `env` are not owned here, so the caller must keep them alive until the
// answer is there.
asio::awaitable<CommandResult> run_docker_command(std::string_view type, Json payload, const DockerCommandEnv& env,
                                                  core::SharedModuleContext ctx) {
  // Only the "cmd:docker_" commands switch to the process runtime; log streams, health checks and
  // HTTP forwards take the branches further down in either mode.
  if (env.process_runtime && type.starts_with("cmd:docker_"))
    co_return co_await process_command(type, payload, std::move(ctx), env);

  if (type == "cmd:docker_launch") co_return co_await on_engine(launch_payload_record(), payload, env, docker_launch);
  if (type == "cmd:docker_start" || type == "cmd:docker_restart" || type == "cmd:docker_inspect") {
    auto p = decode_payload(container_ref_payload_record(), payload);
    if (!p) co_return std::unexpected(std::move(p.error()));
    if (!env.client) co_return no_client();
    if (type == "cmd:docker_inspect") {
      auto answered = co_await inspect(*env.client, p->container_id);
      if (!answered) co_return failed("inspect_container: ", answered.error());
      Json reply = Json::object();
      reply["state"] = inspect_state_reply(*answered);
      co_return reply;
    }
    const bool start = type == "cmd:docker_start";
    // Restart has to stop the container first, so it is the graceful one of the two; start sends
    // no grace period.
    co_return co_await container_action(*env.client, p->container_id, start ? "start" : "restart", !start);
  }
  if (type == "cmd:docker_stop") {
    auto p = decode_payload(stop_payload_record(), payload);
    if (!p) co_return std::unexpected(std::move(p.error()));
    if (!env.client) co_return no_client();
    // A forced stop becomes the engine's "kill", sent without the 30 s grace period.
    const bool kill = p->force.value_or(false);
    co_return co_await container_action(*env.client, p->container_id, kill ? "kill" : "stop", !kill);
  }
  if (type == "cmd:docker_remove") co_return co_await on_engine(remove_payload_record(), payload, env, docker_remove);
  if (type == "cmd:docker_wait_exit") co_return co_await on_engine(wait_exit_payload_record(), payload, env, docker_wait_exit);
  if (type == "cmd:docker_logs") co_return co_await on_engine(logs_payload_record(), payload, env, docker_logs);
  if (type == "cmd:log_stream_start") {
    if (!env.client) co_return no_client();
    auto p = decode_payload(log_stream_start_payload_record(), payload);
    if (!p) co_return std::unexpected(std::move(p.error()));
    // The slot is reserved before the task is spawned because the task's state carries the token.
    // When the registry gives no token, nothing is spawned. attach then hands the running task to
    // the slot that the same token stands for.
    auto token = env.streams->reserve(p->stream_id);
    if (!token) co_return std::unexpected(CommandError::failed("too many log streams"));
    LogStreamState state{*env.client, p->container_id, p->stream_id, p->tail, ctx, env.streams, *token};
    const auto ex = co_await asio::this_coro::executor;
    env.streams->attach(p->stream_id, *token, base::spawn(ex, log_stream_task(std::move(state))));
    Json reply = Json::object();
    reply["started"] = true;
    co_return reply;
  }
  if (type == "cmd:log_stream_stop") {
    auto p = decode_payload(log_stream_stop_payload_record(), payload);
    if (!p) co_return std::unexpected(std::move(p.error()));
    Json reply = Json::object();
    // Passes on the registry's own answer; no engine client is needed to stop a stream.
    reply["stopped"] = env.streams->stop(p->stream_id);
    co_return reply;
  }
  if (type == "cmd:health_check") {
    auto p = decode_payload(health_check_payload_record(), payload);
    if (!p) co_return std::unexpected(std::move(p.error()));
    co_return co_await run_health_check(std::move(*p));
  }
  if (type == "cmd:http_forward") {
    auto p = decode_payload(http_forward_payload_record(), payload);
    if (!p) co_return std::unexpected(std::move(p.error()));
    // A copy, so that the forward owns its allow list while it runs.
    std::vector<ForwardHostEntry> allow = env.allow_list;
    co_return co_await run_http_forward(std::move(*p), std::move(allow));
  }
  co_return std::unexpected(CommandError::failed(fmt::format("unknown docker command {}", type)));
}

}  // namespace quorvel::docker
