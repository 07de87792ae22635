// The recipe launch: "cmd:launch_recipe" from payload to a ready, routed engine.
#include "staging/engine_launch.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cache/bind_mount_check.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"
#include "core/config.hpp"
#include "docker/docker_client.hpp"
#include "docker/docker_module.hpp"
#include "gpu/engine_metrics.hpp"
#include "link/registration.hpp"
#include "staging/activity.hpp"
#include "staging/args_map.hpp"
#include "staging/engine_runtime.hpp"
#include "staging/failure_classifier.hpp"
#include "staging/launch_checks.hpp"
#include "staging/launch_payload.hpp"
#include "staging/recipe_launch.hpp"
#include "staging/resource_stagers.hpp"

namespace quorvel::staging {

// The text goes through `command_error`, so the response text and the typed error cannot drift
// apart, and the prefixes for bad_payload and unavailable are added in one place.
std::string RecipeLaunchFailure::message() const { return command_error().message(); }

core::CommandError RecipeLaunchFailure::command_error() const {
  switch (form) {
    case Form::bad_payload: return core::CommandError::bad_payload(text);
    case Form::unavailable: return core::CommandError::unavailable(text);
    case Form::infrastructure:
      // A tag this build does not know is still a failure of the node.
      return core::CommandError::infrastructure(
          text, core::error_report_kind_of_tag(report_kind).value_or(core::ErrorReportKind::unhandled));
    // A plain failure leaves the switch and becomes `failed(text)` below. With no default label,
    // the compiler can warn about a form that is added later and not handled.
    case Form::plain: break;
  }
  return core::CommandError::failed(text);
}

Json LaunchedRecipe::reply() const {
  Json out = Json::object();
  out["workloadId"] = workload_id;
  // Filled with the workload id under either runtime, so for a process engine this key holds
  // "process-" plus a pid and not a container id.
  out["dockerContainerId"] = workload_id;
  out["apiPort"] = port;
  // The key is present even when the engine named no model; the value is then JSON null.
  out["servedModelName"] = served_model_name ? Json(*served_model_name) : Json(nullptr);
  out["engineHost"] = engine_host;
  return out;
}

namespace {

using Failure = RecipeLaunchFailure;

constexpr std::uint16_t kFirstEnginePort = 8001;
// One first try plus up to 20 retries, each used up by a port conflict reported by the runtime,
// not by ports skipped while scanning.
constexpr int kPortAttempts = 21;
constexpr std::uint32_t kPortScanWindow = 1000;

std::string trimmed(std::string_view s) { return std::string(base::trim_ascii_whitespace(s)); }

std::uint64_t unix_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge number in
  // the unsigned cast; it becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Absent text, invalid JSON and an undecodable config all end as nullopt. A malformed health check
// therefore does not fail the launch: the caller falls back to the path "/health".
std::optional<HealthCheckConfig> parse_health_check(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = base::json::parse(*text);
  if (!parsed) return std::nullopt;
  auto decoded = decode_health_check_config(*parsed);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Ports picked by launches still under way. An engine counts as ready when its port answers,
// so two launches at once must never pick one port; a routed engine's port stays taken by its
// route.
class PortClaims {
 public:
  // One set for the whole process, shared by all launches. A separate instance would not see the
  // claims of the others, so two launches could settle on the same port.
  static PortClaims& process() {
    static PortClaims claims;
    return claims;
  }
  bool try_claim(std::uint16_t port) {
    std::lock_guard lock(mu_);
    // `insert` reports false when the port is already in the set, so test and claim are one step
    // under the lock and only one of two competing launches gets true.
    return ports_.insert(port).second;
  }
  void release(std::uint16_t port) {
    std::lock_guard lock(mu_);
    ports_.erase(port);
  }

 private:
  std::mutex mu_;
  std::set<std::uint16_t> ports_;
};

// Owns a claim that `try_claim` has already granted: the constructor claims nothing, the
// destructor releases. Build one only after a successful `try_claim`, otherwise it would release a
// port that another launch holds. It cannot be copied, because a second destructor would free the
// port while the first owner still relies on it.
class PortClaim {
 public:
  explicit PortClaim(std::uint16_t port) : port_(port) {}
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  ~PortClaim() { PortClaims::process().release(port_); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

// Probes as engines bind, with SO_REUSEADDR: the port of an engine that just exited, its
// connections in TIME_WAIT, is free to the next engine.
bool can_bind_any(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The bind alone proves too little: on Linux two sockets with SO_REUSEADDR may both bind a port
  // as long as neither listens. `listen` brings the conflict out. The socket is closed before
  // returning, so this tests the port without reserving it, and another program can still take it
  // before the engine starts.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// The first port from `candidate` that no engine is routed on, no other launch holds, and on
// which a listener can be bound on 0.0.0.0; claimed until the returned claim ends.
std::unique_ptr<PortClaim> claim_free_host_port(std::uint32_t candidate) {
  // The end is exclusive: from 8001 the scan covers 8001 to 9000. Near the top it is cut at 65535,
  // so the cast to 16 bits below cannot wrap, and a candidate of 65535 gives an empty scan and
  // nullptr.
  const std::uint32_t end = std::min<std::uint32_t>(candidate + kPortScanWindow, 65535);
  for (std::uint32_t p = candidate; p < end; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    if (docker::read_engine_routes().find(port) != nullptr) continue;
    if (!PortClaims::process().try_claim(port)) continue;
    // From here the claim object owns the port. If the bind probe below fails, the object ends
    // with this iteration and gives the port back before the next one is tried.
    auto claim = std::make_unique<PortClaim>(port);
    if (can_bind_any(port)) return claim;
  }
  return nullptr;
}

// The image repository of a reference: cut at "@", then at a tag's ":".
std::string image_repository(std::string_view image) {
  image = image.substr(0, image.find('@'));
  const auto colon = image.rfind(':');
  const auto slash = image.rfind('/');
  // A colon counts as a tag separator only after the last slash; before it, it belongs to a
  // registry port. "registry:5000/team/engine:1.2" becomes "registry:5000/team/engine", while
  // "registry:5000/team/engine" stays whole.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) image = image.substr(0, colon);
  return std::string(image);
}

// Compares without regard to ASCII case: first the engine name, then the whole repository, then
// each path segment on its own. For "registry:5000/team/engine" the families "team" and "engine"
// match, but "team/engine" and "eng" do not. "*" matches every engine.
bool family_matches(std::string_view family, const LaunchEngine& engine) {
  if (family == "*") return true;
  const std::string f = base::ascii_lowercase(family);
  if (engine.name && base::ascii_lowercase(*engine.name) == f) return true;
  const std::string repo = base::ascii_lowercase(image_repository(engine.docker_image));
  if (repo == f) return true;
  std::string_view rest = repo;
  for (;;) {
    const auto slash = rest.find('/');
    // Without a further slash `slash` is npos, so `substr` yields the whole rest and the last
    // segment is compared before the loop gives up.
    if (rest.substr(0, slash) == f) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

void apply_policy_actions(std::vector<std::string>& env, const LaunchRecipePayload& p, std::string_view runtime) {
  for (const auto& action : p.engine_actions) {
    const auto& order = std::get<CudaDeviceOrder>(action);
    // Any runtime name other than "process" is treated as docker.
    const EngineRuntimeName current = runtime == "process" ? EngineRuntimeName::process : EngineRuntimeName::docker;
    if (std::find(order.runtimes.begin(), order.runtimes.end(), current) == order.runtimes.end()) continue;
    bool applies = false;
    for (const auto& family : order.engine_families) applies = applies || family_matches(family, p.engine);
    if (!applies) continue;
    // Existing entries are removed first, so the list ends with exactly one CUDA_DEVICE_ORDER
    // however many actions apply. This has to run after the recipe's own variables were added, or
    // a value mapped there would stand beside this one.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("CUDA_DEVICE_ORDER="); });
    env.emplace_back("CUDA_DEVICE_ORDER=PCI_BUS_ID");
  }
}

// The part of each GPU's memory left to the engine: 24 GB physical with 6 GB reserved gives (24 -
// 6) / 24 = 0.75. Nothing reserved, or figures that make no sense, give nullopt and not a share of
// 1.
std::optional<double> vram_share(const std::optional<VramClass>& vram) {
  const double physical = vram ? vram->physical_per_gpu_gb : 0;
  const double reserved = vram ? vram->reserved_per_gpu_gb : 0;
  // The comparisons are written negated so that NaN, for which every comparison is false, is
  // rejected as well.
  if (!(reserved > 0) || !std::isfinite(reserved) || !(physical > 0) || !std::isfinite(physical) || !(reserved < physical))
    return std::nullopt;
  return (physical - reserved) / physical;
}

// Converts units of 1024^3 bytes, so 1.5 becomes 1610612736. Zero, negative values and NaN give 0.
std::uint64_t overhead_bytes(double reserved_gb) {
  const double bytes = std::round(reserved_gb * 1024.0 * 1024.0 * 1024.0);
  if (!(bytes > 0)) return 0;
  // As a double this constant is 2^64, the first value that no longer fits. Casting it or anything
  // larger would be undefined behaviour, so the result is capped at the maximum.
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// The local GGUF file of the staged model, relative to the cache root.
std::expected<std::string, Failure> resolve_local_gguf(const StagedModelRoot& root, const ModelRef& model) {
  const std::string& repo_id = model.hf_repo;
  auto repo = cache::checked_hub_repo_dir(root.host_path, repo_id);
  if (!repo) return std::unexpected(Failure::plain(repo.error()));
  std::optional<std::string> revision;
  if (model.revision) {
    std::string wanted = trimmed(*model.revision);
    // A revision becomes a path component: only a commit hash may.
    if (!wanted.empty() && !cache::is_hex_revision(wanted))
      return std::unexpected(Failure::plain(
          fmt::format("model {} revision \"{}\" is not a commit hash of 40 or 64 hexadecimal digits", repo_id, wanted)));
    std::error_code ec;
    // A well-formed hash is used only if its snapshot directory exists. Otherwise `revision` stays
    // empty and the main ref below decides, as it does when the recipe names no revision.
    if (!wanted.empty() && std::filesystem::is_directory(*repo / "snapshots" / wanted, ec)) revision = std::move(wanted);
  }
  if (!revision) revision = cache::read_main_ref(*repo);
  if (!revision) return std::unexpected(Failure::plain(fmt::format("model {} is not staged (no revision ref)", repo_id)));
  const auto snapshot = *repo / "snapshots" / *revision;
  std::error_code ec;
  if (!std::filesystem::is_directory(snapshot, ec))
    return std::unexpected(Failure::plain(fmt::format("model {} snapshot {} is missing from the cache", repo_id, *revision)));
  std::vector<std::string> files;
  cache::classify_gguf_files(snapshot, std::nullopt, files);
  // Sorting makes the first file met in each group the one with the lowest name. For zero-padded
  // shards that is the first shard, for instance "m-00001-of-00003.gguf", and this is the path
  // handed to the engine.
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::string, std::string>> groups;  // (group name, first file)
  for (const auto& f : files) {
    std::string g = cache::gguf_shard_group_name(f);
    if (std::none_of(groups.begin(), groups.end(), [&](const auto& e) { return e.first == g; })) groups.emplace_back(std::move(g), f);
  }
  auto names = [&groups] {
    std::vector<std::string> out;
    for (const auto& [g, f] : groups) out.push_back(g);
    return out;
  };
  const std::pair<std::string, std::string>* chosen = nullptr;
  const std::string pin = model.gguf_file ? trimmed(*model.gguf_file) : std::string();
  if (!pin.empty()) {
    const std::string pin_group = cache::gguf_shard_group_name(pin);
    for (const auto& g : groups) {
      const std::string last = g.second.substr(g.second.rfind('/') == std::string::npos ? 0 : g.second.rfind('/') + 1);
      // A pin may name the group, the file's path within the snapshot, its bare file name, or any
      // shard of the set. A staged "Q4/m.gguf" is thus found by "Q4/m.gguf" and by "m.gguf". The
      // first matching group in sorted order wins.
      if (g.first == pin_group || g.second == pin || last == pin || cache::gguf_shard_group_name(last) == pin_group) {
        chosen = &g;
        break;
      }
    }
    if (chosen == nullptr) {
      const auto staged = names();
      return std::unexpected(Failure::plain(fmt::format("model {} does not stage the pinned GGUF file \"{}\"; staged: {}", repo_id,
                                                        pin, staged.empty() ? std::string("none") : fmt::format("{}", fmt::join(staged, ", ")))));
    }
  } else if (groups.empty()) {
    return std::unexpected(Failure::plain(fmt::format(
        "model {} has no .gguf file in its staged snapshot — this engine loads a local GGUF file", repo_id)));
  } else if (groups.size() > 1) {
    return std::unexpected(Failure::plain(fmt::format(
        "model {} stages {} GGUF quantisations side by side ({}); pin the file to launch on the recipe (gguf_file) or keep a "
        "single quantisation",
        repo_id, groups.size(), fmt::join(names(), ", "))));
  } else {
    // Without a pin, a single group is the only unambiguous case; none or several were refused
    // above.
    chosen = &groups.front();
  }
  // The path starts below the cache root because the same file has a different root for a
  // container and for a host process; the caller puts the right one in front.
  return fmt::format("hub/{}/snapshots/{}/{}", cache::hf_repo_dir_name(repo_id), *revision, chosen->second);
}

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Asks the engine for its model list and takes the id of the first entry. A failed probe, a status
// outside 200 to 299 or an unexpected JSON shape gives nullopt, which leaves the launch
// successful.
asio::awaitable<std::optional<std::string>> served_model_name(const std::string& host, std::uint16_t port) {
  auto answer = co_await probe_engine_http(host, port, "/v1/models");
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto body = base::json::parse(answer->body);
  if (!body || !body->is_object() || !body->contains("data")) co_return std::nullopt;
  const Json& data = (*body)["data"];
  // The order matters: the array must be known to be non-empty before `data[0]` is touched, and
  // the entry to be an object before "id" is looked up.
  if (!data.is_array() || data.empty() || !data[0].is_object() || !data[0].contains("id") || !data[0]["id"].is_string())
    co_return std::nullopt;
  co_return data[0]["id"].get<std::string>();
}

void register_engine_metrics(const LaunchRecipePayload& p, const LaunchedEngine& engine, std::uint16_t port) {
  auto build = gpu::classify_engine_build_key(p.engine.name.value_or(""), p.engine.docker_image);
  if (!build) {
    // An engine that cannot be classified gets no target, and one already stored under this
    // workload id is dropped so that it does not linger.
    gpu::remove_engine_metrics_target(engine.workload_id);
    return;
  }
  std::vector<std::uint32_t> gpus;
  // Targets hold 32-bit GPU ids; a larger id is left out, since a narrowing cast would turn it
  // into the id of a different GPU.
  for (const auto g : p.gpu_ids)
    if (g <= std::numeric_limits<std::uint32_t>::max()) gpus.push_back(static_cast<std::uint32_t>(g));
  gpu::EngineMetricsTargets::process().upsert(
      gpu::EngineMetricsTarget{engine.workload_id, engine.engine_host, std::move(gpus), port, std::move(*build)});
}

// The chosen runtime, or the infrastructure failure of building it. A process runtime's
// workloads are followed by `workload_hooks`.
std::expected<std::unique_ptr<EngineRuntime>, Failure> make_runtime(workload::SharedWorkloadHooks workload_hooks) {
  // The runtime kind is read at this call, so each launch follows the setting in force at that
  // moment. Both failures below already carry the "capability unavailable: " prefix in their text,
  // because an infrastructure failure adds none.
  if (link::engine_runtime_kind() == "process") {
    const auto command = core::env_non_blank("VREL_PROCESS_ENGINE_COMMAND");
    if (!command)
      return std::unexpected(Failure::infrastructure(
          core::CommandError::unavailable("VREL_PROCESS_ENGINE_COMMAND is required for process runtime").message(),
          "engine.launch"));
    return std::make_unique<ProcessRuntime>(*command, std::move(workload_hooks));
  }
  auto client = docker::connect_docker();
  if (!client)
    return std::unexpected(Failure::infrastructure(core::CommandError::unavailable(client.error()).message(), "engine.launch"));
  return std::make_unique<DockerRuntime>(std::move(*client));
}

// Steps 3 onwards; the caller clears the activity.
asio::awaitable<RecipeLaunchResult> launch_decoded(LaunchRecipePayload p, core::SharedModuleContext ctx,
                                                   std::shared_ptr<ResourceStagers> stagers,
                                                   workload::SharedWorkloadHooks workload_hooks) {
  auto check_cache = [path = ctx->manifest_path] { return check_models_cache(path); };
  auto cache_ok = co_await base::run_blocking(std::move(check_cache));
  if (!cache_ok) co_return std::unexpected(Failure::infrastructure(cache_ok.error(), "storage.disk"));

  const std::string engine_name = p.engine.name.value_or("");
  // Stays empty without an args_map, which ends the launch here, before the model is staged.
  std::optional<std::vector<NamedArgMapping>> mappings;
  if (p.engine.args_map) mappings = parse_args_map(*p.engine.args_map);
  if (!mappings)
    co_return std::unexpected(Failure::plain(fmt::format("Engine \"{}\" is missing args_map configuration.", engine_name)));
  const auto health = parse_health_check(p.engine.health_check);

  auto staged = co_await stagers->stage_model_for_launch(*ctx, p.model, p.hf_token, p.source_plan);
  if (!staged) {
    // The launch fails as a transfer failure; the staging's own kind goes to the error reports.
    report_model_staging_failure(staged.error().report_kind, staged.error().text);
    co_return std::unexpected(Failure::infrastructure(std::move(staged.error().text), "model.transfer"));
  }

  // `workload_hooks` is moved away here and must not be used further down.
  auto made = make_runtime(std::move(workload_hooks));
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::unique_ptr<EngineRuntime> runtime = std::move(*made);
  const std::string runtime_name(runtime->name());

  // `image` is what the runtime starts. Docker replaces it with the reference that staging
  // returns, while `spec.engine_image` keeps the recipe's own reference. A process engine pulls
  // nothing; its image reference only goes through the baked digest check.
  std::string image = p.engine.docker_image;
  if (runtime_name == "docker") {
    auto pulled = co_await stagers->stage_image(*ctx, p.engine.docker_image, p.engine.source, std::nullopt);
    if (!pulled) co_return std::unexpected(Failure::infrastructure(pulled.error(), "docker"));
    image = std::move(*pulled);
  } else if (auto baked = check_baked_engine_digest(p.engine.docker_image); !baked) {
    co_return std::unexpected(
        Failure::infrastructure(core::CommandError::unavailable(baked.error()).message(), "engine.launch"));
  }

  send_stage_phase(staging_context(*ctx), "launching", std::nullopt, p.model.hf_repo, p.engine.docker_image, std::nullopt);

  std::optional<std::string> local_file;
  // The GGUF file is resolved only if some mapping asks for it, so a model without any .gguf file
  // still launches on engines that load by repository name.
  const bool wants_file = std::any_of(mappings->begin(), mappings->end(),
                                      [](const auto& m) { return m.second.source == ArgSource::model_local_file; });
  if (wants_file) {
    auto resolve = [root = *staged, model = p.model] { return resolve_local_gguf(root, model); };
    auto relative = co_await base::run_blocking(std::move(resolve));
    if (!relative) co_return std::unexpected(std::move(relative.error()));
    // The trailing slash is cut because one is added on the next line: "/cache/" gives
    // "/cache/hub/...", and a root of "/" becomes empty and gives "/hub/...".
    const std::string base = without_trailing_slash(runtime_name == "docker" ? staged->container_path : staged->host_path);
    local_file = base + "/" + *relative;
  }

  const auto share = vram_share(p.vram);
  const double reserved = p.vram ? p.vram->reserved_per_gpu_gb : 0;
  std::vector<std::string> entrypoint;
  if (p.engine.process_command) entrypoint = base::split_words(*p.engine.process_command);

  std::uint32_t candidate = kFirstEnginePort;
  // Each attempt builds a fresh spec: the port is an input to the mapped arguments, and the
  // previous spec was moved into the runtime. If the runtime finds 8001 in use, the next attempt
  // searches from 8002.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    // Held until this iteration is left, so across the launch and the readiness wait. On success
    // the route is inserted before the claim ends, so other launches find the port taken without a
    // gap.
    const auto claim = claim_free_host_port(candidate);
    if (!claim) co_return std::unexpected(Failure::infrastructure("no free host port available", "engine.launch"));
    const std::uint16_t port = claim->port();
    EngineLaunchSpec spec;
    spec.workload_name = fmt::format("{}-{}", p.name, unix_millis());
    spec.engine_name = engine_name;
    spec.engine_image = p.engine.docker_image;
    spec.image = image;
    spec.gpu_ids = p.gpu_ids;
    ArgMapInputs inputs;
    inputs.hf_repo = p.model.hf_repo;
    inputs.local_file = local_file;
    inputs.port = port;
    inputs.gpu_count = p.gpu_ids.size();
    inputs.recipe_params = &p.recipe_params;
    if (p.fixed_args) inputs.fixed_args = *p.fixed_args;
    inputs.vram_share = share;
    MappedEngineArgs mapped = map_engine_args(*mappings, inputs);
    // A container sees the cache at its container path; a process engine runs on the host.
    const std::string& hf_home = runtime_name == "docker" ? staged->container_path : staged->host_path;
    // The order of the next steps matters: the cache variables first, then those mapped from the
    // recipe, then the policy actions, which replace entries already in the list.
    spec.env = {"HF_HOME=" + hf_home, "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"};
    for (const auto& [k, v] : mapped.env) spec.env.push_back(k + "=" + v);
    apply_policy_actions(spec.env, p, runtime_name);
    // Engines with "ollama" in their name or image reference get the reserved memory as a byte
    // count per GPU, in addition to any share passed through the argument mapping. It depends only
    // on a positive reservation, so it is set even when `vram_share` gave nothing for lack of a
    // physical size.
    if (reserved > 0 && base::ascii_lowercase(fmt::format("{} {}", engine_name, p.engine.docker_image)).find("ollama") != std::string::npos)
      spec.env.push_back(fmt::format("OLLAMA_GPU_OVERHEAD={}", overhead_bytes(reserved)));
    spec.command = std::move(mapped.args);
    spec.entrypoint = entrypoint;
    spec.cache_bind = fmt::format("{}:{}", staged->host_path, staged->container_path);
    spec.health_path = health ? health->path : std::string("/health");
    spec.port = port;
    auto check_bind = [source = staged->host_path] { return cache::check_bind_mount_source(source); };
    auto bind = co_await base::run_blocking(std::move(check_bind));
    if (!std::holds_alternative<cache::BindMountUsable>(bind)) {
      // Narrows the check's result to the refusals alone. The usable case was ruled out just
      // above; its branch exists because the visitor must compile for every alternative.
      cache::BindMountRefusal refusal = std::visit(
          [](auto&& v) -> cache::BindMountRefusal {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, cache::BindMountUsable>) return cache::BindMountEmpty{};
            else return v;
          },
          bind);
      const KindedError e = bind_mount_error_with_kind(refusal);
      // A refusal with a report kind counts as a failure of the node, one without as a failure of
      // the recipe.
      if (e.report_kind) co_return std::unexpected(Failure::infrastructure(e.message, *e.report_kind));
      co_return std::unexpected(Failure::plain(e.message));
    }
    LaunchedRecipe out;
    // Copied out now because `spec` is moved into the launch below. The workload id and host are
    // known only afterwards.
    out.runtime = runtime_name;
    out.workload_name = spec.workload_name;
    out.gpu_ids = spec.gpu_ids;
    out.port = port;
    auto launched = co_await runtime->launch(std::move(spec), ctx);
    if (!launched) {
      const EngineLaunchError& e = launched.error();
      if (std::holds_alternative<PortInUse>(e)) {
        // The last attempt leaves the loop for the "host port conflict" failure, so a launch that
        // keeps colliding ends after 21 tries.
        if (attempt == kPortAttempts - 1) break;
        // Continues above the refused port. The local probe may have found it free although the
        // runtime did not, so a scan from the same number could choose it again.
        candidate = static_cast<std::uint32_t>(port) + 1;
        continue;
      }
      if (const auto* step = std::get_if<StepFailed>(&e))
        co_return std::unexpected(Failure::infrastructure(step->message, step->kind));
      // Relies on the error having only the three alternatives handled here; with a fourth,
      // `std::get` would throw.
      co_return std::unexpected(Failure::plain(std::get<EngineFailed>(e).message));
    }
    // Published only after the launch succeeded, and before the model name is asked for, so that a
    // slow or failed answer to that question does not hold back the route.
    docker::insert_engine_route(port, launched->workload_id, launched->engine_host);
    register_engine_metrics(p, *launched, port);
    out.served_model_name = co_await served_model_name(launched->engine_host, port);
    out.workload_id = launched->workload_id;
    out.engine_host = launched->engine_host;
    co_return out;
  }
  co_return std::unexpected(Failure::infrastructure("host port conflict", "engine.launch"));
}

}  // namespace

asio::awaitable<RecipeLaunchResult> launch_recipe_payload(Json payload, core::SharedModuleContext ctx,
                                                          std::shared_ptr<ResourceStagers> stagers,
                                                          workload::SharedWorkloadHooks workload_hooks) {
  auto decoded = decode_launch_recipe_payload(payload);
  if (!decoded) co_return std::unexpected(Failure::bad_payload(std::move(decoded.error())));
  // The failure patterns are compiled up front only to validate them, so a bad one is refused as
  // bad payload before anything is staged or started.
  if (auto valid = compile_failure_patterns(decoded->engine.failure_patterns); !valid)
    co_return std::unexpected(Failure::bad_payload(std::move(valid.error())));
  // `ctx` is copied and not moved, because the clearing below still needs it.
  auto result = co_await launch_decoded(std::move(*decoded), ctx, std::move(stagers), std::move(workload_hooks));
  // Runs for a success and for a returned failure alike, so the last reported phase does not stay
  // on display. The two early returns above need no clearing, as they report no activity.
  clear_activity(staging_context(*ctx));
  co_return result;
}

namespace {

// Adapts `launch_recipe_payload` to the command interface: a success becomes the JSON reply, a
// failure the matching command error. The stagers and hooks are passed as copies of the members,
// so one launcher can serve many commands.
class EngineRecipeLauncher final : public RecipeLauncher {
 public:
  EngineRecipeLauncher(std::shared_ptr<ResourceStagers> stagers, workload::SharedWorkloadHooks workload_hooks)
      : stagers_(std::move(stagers)), workload_hooks_(std::move(workload_hooks)) {}

  asio::awaitable<core::CommandResult> launch_recipe(Json payload, const core::ModuleContext& ctx) override {
    // The process runtime's supervision outlives the command: it keeps its own copy.
    auto shared = std::make_shared<const core::ModuleContext>(ctx);
    auto launched = co_await launch_recipe_payload(std::move(payload), std::move(shared), stagers_, workload_hooks_);
    if (!launched) co_return std::unexpected(launched.error().command_error());
    co_return launched->reply();
  }

 private:
  std::shared_ptr<ResourceStagers> stagers_;
  workload::SharedWorkloadHooks workload_hooks_;
};

}  // namespace

std::shared_ptr<RecipeLauncher> make_engine_launcher(std::shared_ptr<ResourceStagers> stagers,
                                                     workload::SharedWorkloadHooks workload_hooks) {
  return std::make_shared<EngineRecipeLauncher>(std::move(stagers), std::move(workload_hooks));
}

}  // namespace quorvel::staging
