// The "apps" command module: its five commands (preflight, pull, launch, network removal and
// data purge) and the launch's container spec and data folder.
#include "apps/apps_module.hpp"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "apps/engine_requests.hpp"
#include "apps/host_dirs.hpp"
#include "apps/preflight_checks.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cache/bind_mount_check.hpp"
#include "cache/layout.hpp"
#include "core/events.hpp"
#include "core/manifest_file.hpp"
#include "docker/api_path.hpp"
#include "docker/docker_client.hpp"
#include "docker/image_use.hpp"
#include "link/registration.hpp"
#include "link/session.hpp"
#include "registry/image_pull.hpp"
#include "registry/image_reference.hpp"

namespace quorvel::apps {

using core::CommandError;
using core::CommandResult;

namespace {

// Positions matter: handle() pairs indexes 0 to 3 with kAsyncOps and tests index 4 for the purge.
// A command added before the last one needs its handler at the same index there and shifts the
// purge's fixed index.
constexpr std::array<std::string_view, 5> kAppsCommands = {"cmd:app_preflight", "cmd:app_pull", "cmd:app_launch",
                                                       "cmd:app_network_remove", "cmd:app_purge_data"};

// Turns a decoder's result into the handlers' error type, so that a malformed payload is answered
// as bad_payload with the decoder's own text.
template <class T>
std::expected<T, CommandError> decoded(base::json::Result<T> r) {
  if (!r) return std::unexpected(CommandError::bad_payload(std::move(r.error())));
  return std::move(*r);
}

// The manifest's trimmed data root; empty when it declares none.
std::expected<std::string, CommandError> data_root_of(const core::ModuleContext& ctx) {
  // Loaded for each command instead of being kept in the module, which itself holds no state.
  auto manifest = core::load_manifest(ctx.manifest_path);
  if (!manifest) return std::unexpected(CommandError::failed(std::move(manifest.error())));
  return std::string(base::trim_unicode_whitespace(manifest->data_root));
}

// The prefix brings its own separator, as in "create_container: ", because nothing is put between
// it and the engine's message.
CommandError docker_failed(std::string_view prefix, const docker::DockerError& error) {
  return CommandError::failed(fmt::format("{}{}", prefix, error.message()));
}

// The handlers of the first commands of kAppsCommands, in its order; the last (the purge)
// is blocking work and goes to the pool.
using AsyncOp = asio::awaitable<CommandResult> (*)(Json, const core::ModuleContext&);
constexpr std::array<AsyncOp, 4> kAsyncOps = {app_preflight, app_pull, app_launch, app_network_remove};

class AppsModule final : public core::WorkerModule {
 public:
  std::string_view name() const override { return "apps"; }
  std::span<const std::string_view> commands() const override { return kAppsCommands; }
  core::ModuleStatus status(const core::ModuleContext&) override { return {"companion application containers", name(), true}; }

  // A handler gets the payload by value but ctx by reference, so ctx has to outlive the awaited
  // command.
  asio::awaitable<CommandResult> handle(std::string_view type, Json payload, const core::ModuleContext& ctx) override {
    for (std::size_t i = 0; i < kAsyncOps.size(); ++i) {
      if (type == kAppsCommands[i]) {
        auto op = kAsyncOps[i](std::move(payload), ctx);
        co_return co_await std::move(op);
      }
    }
    // The loop moves the payload only on a match, and a match returns, so the payload is still
    // whole here.
    if (type == kAppsCommands[4]) {
      // A purge walks and deletes a whole tree: blocking work.
      auto purge = [payload = std::move(payload), &ctx] { return app_purge_data(payload, ctx); };
      co_return co_await base::run_blocking(std::move(purge));
    }
    co_return std::unexpected(CommandError::unavailable(fmt::format("apps owns no command {}", type)));
  }
};

}  // namespace

std::shared_ptr<core::WorkerModule> make_apps_module() { return std::make_shared<AppsModule>(); }

// Check results are collected without being looked at, so a failing check does not stop the ones
// after it. The command itself fails only on a bad payload, a refused data subfolder or an
// unreadable manifest.
asio::awaitable<CommandResult> app_preflight(Json payload, const core::ModuleContext& ctx) {
  auto p = decoded(decode_preflight_payload(payload));
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (auto ok = check_data_subdir(p->data_subdir); !ok) co_return std::unexpected(std::move(ok.error()));
  Json checks = Json::array();
  auto daemon = docker_check();
  checks.push_back(co_await std::move(daemon));
  auto root = data_root_of(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // An empty root is passed to the disk check as it is; a launch, by contrast, refuses it.
  const std::string data_root = *root;
  const std::uint64_t min_free = p->min_free_bytes;
  auto disk_job = [data_root, min_free] { return disk_check(data_root, min_free); };
  checks.push_back(co_await base::run_blocking(std::move(disk_job)));
  checks.push_back(port_check(p->host_port));
  checks.push_back(memory_check(p->min_memory_bytes));
  auto proxy = proxy_check(p->proxy_base_url);
  checks.push_back(co_await std::move(proxy));
  // Needs both the version and the reason, so the reply holds five checks, or six when both are
  // given.
  if (p->kernel_incompatible_from && p->kernel_incompatible_reason) {
    checks.push_back(kernel_check(*p->kernel_incompatible_from, *p->kernel_incompatible_reason));
  }
  co_return Json{{"checks", std::move(checks)}};
}

asio::awaitable<CommandResult> app_pull(Json payload, const core::ModuleContext& ctx) {
  auto p = decoded(decode_pull_payload(payload));
  if (!p) co_return std::unexpected(std::move(p.error()));
  // Trimmed before the emptiness test, so an image of blanks alone is refused too.
  const std::string image(base::trim_unicode_whitespace(p->image));
  if (image.empty()) co_return std::unexpected(CommandError::bad_payload("image is required"));
  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(CommandError::unavailable(std::move(client.error())));
  // Only the pull uses the canonical key and tag; the error text and the use record keep the
  // requested spelling.
  auto [key, tag] = registry::canonical_image_key(image);
  auto pull = registry::pull_image(*client, std::move(key), std::move(tag), std::nullopt);
  auto pulled = co_await std::move(pull);
  if (!pulled) co_return std::unexpected(CommandError::failed(fmt::format("pull {}: {}", image, pulled.error())));
  const fs::path runtime = ctx.runtime_dir;
  // Recorded only after a successful pull, and on the blocking pool because it works on the
  // runtime folder. The copies in the closure keep it independent of this coroutine's locals.
  auto mark = [runtime, image] { docker::record_image_use(runtime, image); };
  co_await base::run_blocking(std::move(mark));
  // Comes after the pull so that the inventory can include the new image; the reply waits until
  // the report is done.
  auto report = link::report_image_inventory(ctx);
  co_await std::move(report);
  co_return Json{{"ok", true}};
}

Json app_container_spec(const LaunchPayload& payload, const std::string& data_dir) {
  Json env = Json::array();
  for (const auto& [key, value] : payload.env) env.push_back(key + "=" + value);
  Json spec = {{"Image", payload.image}, {"Env", std::move(env)}};
  // Without Cmd the engine runs the image's own default command.
  if (payload.command) spec["Cmd"] = *payload.command;
  Json exposed = Json::object();
  Json bindings = Json::object();
  // A host port without a container port publishes nothing, because the binding is keyed by the
  // container port.
  if (payload.container_port) {
    const std::string key = fmt::format("{}/tcp", *payload.container_port);
    exposed[key] = Json::object();
    if (payload.host_port) {
      bindings[key] = Json::array({Json{{"HostIp", "0.0.0.0"}, {"HostPort", std::to_string(*payload.host_port)}}});
    }
  }
  spec["ExposedPorts"] = std::move(exposed);
  // The bind reads "<host folder>:<container path>", which is why neither side may hold a colon.
  // Log rotation keeps at most three files of 10 MB, about 30 MB for each container.
  Json host = {{"Binds", Json::array({data_dir + ":" + payload.container_data_path})},
               {"PortBindings", std::move(bindings)},
               {"RestartPolicy", {{"Name", payload.restart_policy}}},
               {"LogConfig", {{"Type", "json-file"}, {"Config", {{"max-size", "10m"}, {"max-file", "3"}}}}}};
  if (!payload.extra_hosts.empty()) host["ExtraHosts"] = payload.extra_hosts;
  if (payload.network) host["NetworkMode"] = *payload.network;
  spec["HostConfig"] = std::move(host);
  // Aliases belong to an endpoint on a named network, so an alias given without a network is
  // dropped.
  if (payload.network) {
    Json endpoint = Json::object();
    if (payload.network_alias) endpoint["Aliases"] = Json::array({*payload.network_alias});
    spec["NetworkingConfig"] = {{"EndpointsConfig", {{*payload.network, std::move(endpoint)}}}};
  }
  return spec;
}

namespace {

// Compared as whole strings: a policy with a retry count, such as "on-failure:3", is refused by a
// launch.
constexpr std::array<std::string_view, 4> kPolicies = {"no", "always", "unless-stopped", "on-failure"};

// The cast keeps UTF-8 bytes from 0x80 up acceptable; as signed chars they would be negative and
// pass for control characters.
bool splits_a_bind(std::string_view text) {
  for (const char c : text)
    if (c == ':' || c == ',' || static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

// Steps of a launch that touch the file system: the data directory as it will be is checked
// against the host-path policy and for lying within the apps root before anything is made,
// then created beneath its checked ancestor without following a link, checked again as a bind
// source and restricted through the descriptor it was made with. Levels made for a folder that
// is refused after all are removed again.
std::expected<std::string, CommandError> prepare_app_data_dir(const std::string& data_root, const std::string& data_subdir) {
  const fs::path dir = fs::path(data_root) / data_subdir;
  const fs::path apps_root = fs::path(data_root) / "apps";
  auto cannot_create = [&](const std::error_code& ec) {
    return std::unexpected(CommandError::failed(fmt::format("cannot create {}: {}", dir.string(), ec.message())));
  };
  auto plan = plan_dir(dir);
  if (!plan) return cannot_create(plan.error());
  // The policy, containment and separator checks all look at the planned path, so a refusal up to
  // that point leaves nothing on disk.
  const std::string future = base::utf8_lossy(plan->path().native());
  if (const auto verdict = cache::classify_browse_path(future); verdict.kind != cache::BrowseKind::allowed) {
    return std::unexpected(CommandError::failed(verdict.message));
  }
  auto outside = [&](const std::string& resolved) {
    return std::unexpected(
        CommandError::failed(fmt::format("refusing to bind {}: it resolves outside {}", resolved, apps_root.string())));
  };
  // The apps root is planned the same way as the target, so the two can be compared even on a
  // first launch, before the "apps" folder exists.
  const auto apps_plan = plan_dir(apps_root);
  if (!apps_plan || !lies_within(plan->path(), apps_plan->path())) return outside(future);
  // Docker splits a bind at its colons, so such a folder name would be read as several fields.
  if (splits_a_bind(future)) {
    return std::unexpected(CommandError::failed(fmt::format("refusing to bind {}: the path holds \":\" or \",\"", future)));
  }
  auto made = create_planned_dir(*plan);
  if (!made) return cannot_create(made.error());
  // The earlier verdict was about a path that did not exist yet; this one is about the folder as
  // it now stands, and its result is the path that gets bound.
  auto usable = cache::usable_bind_mount_source(base::utf8_lossy(dir.native()));
  if (!usable) {
    made->undo();
    return std::unexpected(CommandError::failed(std::move(usable.error())));
  }
  // Containment is tested again on the path that will really be mounted, not on the planned one.
  if (!resolves_within(*usable, {apps_root})) {
    made->undo();
    return outside(*usable);
  }
  if (::fchmod(made->fd(), 0700) != 0) {
    return std::unexpected(CommandError::failed(fmt::format("cannot secure {}: {}", dir.string(), base::fs::errno_text(errno))));
  }
  // Returns the checked source path and not the joined dir, so the container spec binds exactly
  // what passed the checks.
  return *usable;
}

}  // namespace

// Payload checks come first, then the data folder, then the engine: network, create, start. A
// refused payload therefore changes nothing on the host, while an engine failure after the folder
// was made leaves the folder in place.
asio::awaitable<CommandResult> app_launch(Json payload, const core::ModuleContext& ctx) {
  auto p = decoded(decode_launch_payload(payload));
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (auto ok = app_container_name(p->name); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = check_data_subdir(p->data_subdir); !ok) co_return std::unexpected(std::move(ok.error()));
  if (!core::is_non_blank(p->container_data_path)) {
    co_return std::unexpected(CommandError::bad_payload("containerDataPath is required"));
  }
  // A path like "/data:ro" would otherwise add a mode field to the bind and change how the folder
  // is mounted.
  if (splits_a_bind(p->container_data_path)) {
    co_return std::unexpected(CommandError::bad_payload(
        fmt::format("refusing to bind at {}: containerDataPath must not hold \":\" or \",\"", p->container_data_path)));
  }
  if (std::find(kPolicies.begin(), kPolicies.end(), p->restart_policy) == kPolicies.end()) {
    co_return std::unexpected(CommandError::bad_payload(fmt::format("unsupported restartPolicy {}", p->restart_policy)));
  }
  if (p->network) {
    if (auto ok = app_container_name(*p->network); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  auto root = data_root_of(ctx);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // With an empty root the joined path would be relative and land under the worker's current
  // directory.
  if (root->empty()) {
    co_return std::unexpected(CommandError::failed("the node manifest declares no dataRoot — cannot place the app's data"));
  }
  const std::string data_root = *root;
  const std::string subdir = p->data_subdir;
  auto prepare = [data_root, subdir] { return prepare_app_data_dir(data_root, subdir); };
  auto data_dir = co_await base::run_blocking(std::move(prepare));
  if (!data_dir) co_return std::unexpected(std::move(data_dir.error()));
  const Json spec = app_container_spec(*p, *data_dir);

  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(CommandError::unavailable(std::move(client.error())));
  if (p->network) {
    docker::DockerRequest inspect = docker::engine_request("GET", network_path(*p->network));
    // Passes a copy, since the same inspect request is needed again if the create fails.
    auto inspected = co_await client->request(inspect);
    // Any inspect error leads to the create attempt, not only an answer that the network does not
    // exist.
    if (!inspected) {
      const Json body = {{"Name", *p->network}};
      docker::DockerRequest create = docker::engine_request("POST", "/networks/create", docker::QueryParams{}, body.dump());
      auto created = co_await client->request(std::move(create));
      // Another launch may have created the network between the inspect and the create. The second
      // inspect tells that case from a real failure, and only the real one is reported, with the
      // create's message.
      if (!created) {
        auto again = co_await client->request(std::move(inspect));
        if (!again) {
          co_return std::unexpected(CommandError::failed(
              fmt::format("cannot create the network {}: {}", *p->network, created.error().message())));
        }
      }
    }
  }
  // The engine takes the container name as a query parameter, not as part of the JSON body.
  docker::QueryParams name_query = {{"name", p->name}};
  docker::DockerRequest create = docker::engine_request("POST", "/containers/create", std::move(name_query), spec.dump());
  auto created = co_await client->request_json(std::move(create));
  if (!created) co_return std::unexpected(docker_failed("create_container: ", created.error()));
  std::string id;
  // A reply that is no object, has no Id or has one that is not a string ends in the same error
  // below, because the start request is addressed by that id.
  if (created->is_object()) {
    if (auto it = created->find("Id"); it != created->end() && it->is_string()) id = it->get<std::string>();
  }
  if (id.empty()) co_return std::unexpected(CommandError::failed("create_container: engine reply has no Id"));
  docker::DockerRequest start = docker::engine_request("POST", docker::container_path(id, "start"));
  auto started = co_await client->request(std::move(start));
  // The container already exists at this point. It is removed so that its name is free for the
  // next attempt; the removal's result is ignored, so the start error is the one reported.
  if (!started) {
    (void)co_await client->request(docker::remove_container_request(id));
    if (started.error().port_taken()) {
      co_return std::unexpected(CommandError::failed(fmt::format("host port {} is already in use", p->host_port.value_or(0))));
    }
    co_return std::unexpected(docker_failed("start_container: ", started.error()));
  }
  co_return Json{{"containerId", id}};
}

// An engine refusal, for a missing network or one still in use, is answered as removed = false and
// not as an error. Only a bad payload, a refused name or an unreachable engine fails the command.
asio::awaitable<CommandResult> app_network_remove(Json payload, const core::ModuleContext&) {
  auto p = decoded(decode_network_payload(payload));
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (auto ok = app_container_name(p->network); !ok) co_return std::unexpected(std::move(ok.error()));
  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(CommandError::unavailable(std::move(client.error())));
  docker::DockerRequest remove = docker::engine_request("DELETE", network_path(p->network));
  auto removed = co_await client->request(std::move(remove));
  co_return Json{{"removed", removed.has_value()}};
}

CommandResult app_purge_data(const Json& payload, const core::ModuleContext& ctx) {
  auto p = decoded(decode_purge_payload(payload));
  if (!p) return std::unexpected(std::move(p.error()));
  if (auto ok = check_data_subdir(p->data_subdir); !ok) return std::unexpected(std::move(ok.error()));
  auto root = data_root_of(ctx);
  if (!root) return std::unexpected(std::move(root.error()));
  if (root->empty()) return std::unexpected(CommandError::failed("the node manifest declares no dataRoot — nothing to purge"));
  const fs::path target = fs::path(*root) / p->data_subdir;
  const fs::path apps_root = fs::path(*root) / "apps";
  std::error_code ec;
  const fs::path resolved = fs::canonical(target, ec);
  // A folder that does not exist cannot be resolved, so purging the same app twice succeeds and
  // the second reply says removed = false.
  if (ec) return Json{{"ok", true}, {"removed", false}};
  // Tests the resolved path, so a link under "apps" that leads elsewhere is refused instead of
  // followed.
  if (!resolves_within(resolved, {apps_root})) {
    return std::unexpected(CommandError::failed(
        fmt::format("refusing to purge {}: it resolves outside {}", resolved.string(), apps_root.string())));
  }
  // Containment alone does not settle this case: a link apps/x to its own parent folder resolves
  // to the apps root, and deleting that would take every app's data.
  const fs::path resolved_root = fs::canonical(apps_root, ec);
  if (!ec && resolved == resolved_root) return std::unexpected(CommandError::failed("refusing to purge the whole apps data root"));
  // Deletes the resolved path that passed the checks, not the payload's spelling of it.
  if (auto removed = remove_tree_nofollow(resolved); !removed) {
    return std::unexpected(CommandError::failed(fmt::format("cannot purge {}: {}", resolved.string(), removed.error().message())));
  }
  return Json{{"ok", true}, {"removed", true}};
}

}  // namespace quorvel::apps
