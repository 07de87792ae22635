/*
 * Handles the host commands of a node: apply or update its app container, prefetch a release
 * image, and patch the manifest. A command is refused in process runtime; otherwise handle loads
 * the manifest afresh, picks a branch by command name, and moves the slow work into a job that
 * owns copies of its data and runs on the blocking pool. Without an app container an update
 * becomes a self-update of the worker instead. A successful manifest patch is followed by a
 * refresh of the model inventory before the reply goes out.
 */
#include "apps/appcontainer_module.hpp"

#include <array>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "apps/cli_args.hpp"
#include "apps/docker_cli.hpp"
#include "apps/host_app.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cache/layout.hpp"
#include "cache/models_event.hpp"
#include "core/local_state.hpp"
#include "core/manifest_cache.hpp"
#include "core/manifest_file.hpp"
#include "core/manifest_patch.hpp"
#include "docker/image_use.hpp"
#include "link/process_facts.hpp"
#include "update/self_update.hpp"

namespace quorvel::apps {

using core::CommandError;
using core::CommandResult;

namespace {

constexpr std::string_view kAppContainerLog = "gpu_quorvel_worker::apps::appcontainer";
// handle selects its branch by index into this array, so reordering the entries would send
// commands to the wrong branch.
constexpr std::array<std::string_view, 4> kAppContainerCommands = {"cmd:host_apply", "cmd:host_update", "cmd:host_prefetch",
                                                       "cmd:host_manifest"};
constexpr std::string_view kNoAppContainer = "no app container in manifest (this node runs GPU workloads only)";

bool process_runtime() { return link::engine_runtime_kind() == "process"; }

bool has_app_container(const core::Manifest& manifest) { return core::is_non_blank(manifest.image); }
bool has_app_container(const std::optional<core::Manifest>& manifest) { return manifest && has_app_container(*manifest); }

using BlockingResult = std::expected<Json, std::string>;

// Runs blocking work on the pool; its error text is the plain form.
template <class F>
asio::awaitable<CommandResult> on_blocking_pool(F fn) {
  // Two layers of failure are kept apart: an empty optional means the job threw, an error inside
  // it means the job returned one. A thrown "x" is reported as "apply task panicked: x", a
  // returned "x" as plain "x".
  std::optional<BlockingResult> result;
  std::string panic;
  try {
    result.emplace(co_await base::run_blocking(std::move(fn)));
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown failure";
  }
  if (!result) co_return std::unexpected(CommandError::failed(fmt::format("apply task panicked: {}", panic)));
  if (!*result) co_return std::unexpected(CommandError::failed(std::move(result->error())));
  co_return std::move(**result);
}

// The reply is built before the refresh and returned unchanged, and the value the refresh yields
// is not looked at. Both reference parameters are used across suspension points, so the caller
// must keep them alive until this finishes, as handle does by awaiting it.
asio::awaitable<CommandResult> refresh_after_patch(const fs::path& manifest_path, cache::OriginServices& origin,
                                                  Json reply) {
  cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(manifest_path);
  auto refresh = cache::refresh_model_inventory(std::move(roots), origin);
  co_await std::move(refresh);
  co_return reply;
}

class AppContainerModule final : public core::WorkerModule {
 public:
  AppContainerModule(std::shared_ptr<cache::OriginServices> origin, std::shared_ptr<const link::GatewayBoundPort> gateway_port)
      : origin_(std::move(origin)), gateway_port_(std::move(gateway_port)) {}

  std::string_view name() const override { return "appcontainer"; }
  std::span<const std::string_view> commands() const override { return kAppContainerCommands; }

  core::ModuleStatus status(const core::ModuleContext& ctx) override {
    if (process_runtime()) return {"host application controls unavailable in process runtime", name(), false};
    const auto read = core::current_manifest(ctx.manifest_path);
    const bool app = *read && has_app_container(**read);
    // The last field stays true without an app container, because cmd:host_update and
    // cmd:host_manifest still do work on such a node.
    return {app ? "app container configured" : "inert (no app container in manifest)", name(), true};
  }

  asio::awaitable<CommandResult> handle(std::string_view type, Json payload, const core::ModuleContext& ctx) override {
    if (process_runtime()) {
      co_return std::unexpected(CommandError::unavailable("host application and self-update unavailable in process runtime"));
    }
    // A manifest that fails to load counts as having no app container: cmd:host_apply and
    // cmd:host_prefetch then refuse, and cmd:host_update goes to the worker's self-update.
    std::optional<core::Manifest> manifest;
    if (auto loaded = core::load_manifest(ctx.manifest_path)) manifest = std::move(*loaded);
    const fs::path runtime_dir = ctx.runtime_dir;
    const bool app = has_app_container(manifest);
    if (type == kAppContainerCommands[0]) {
      if (!app) co_return std::unexpected(CommandError::failed(std::string(kNoAppContainer)));
      // The app flag guarantees that the optional holds a manifest, and moving it out is fine
      // because this branch returns. Keep job and op as named locals, for the g++ 12 reason given
      // in run_worker.cpp.
      auto job = [m = std::move(*manifest), runtime_dir]() -> BlockingResult { return apply_host_app_manifest(m, runtime_dir); };
      auto op = on_blocking_pool(std::move(job));
      co_return co_await std::move(op);
    }
    if (type == kAppContainerCommands[1]) {
      if (!app) {
        auto op = update::run_worker_self_update(ctx, std::move(payload), gateway_port_);
        co_return co_await std::move(op);
      }
      // A snapshot is the default: a missing key, a null or a payload that is no object leaves it
      // true, and false turns it off. Another type, such as the string "false", is refused before
      // the pull starts.
      std::optional<bool> snapshot = true;
      if (payload.is_object()) {
        if (auto it = payload.find("snapshotDatabase"); it != payload.end() && !it->is_null()) {
          if (!it->is_boolean()) {
            co_return std::unexpected(
                CommandError::bad_payload(fmt::format("cmd:host_update snapshotDatabase must be a boolean, not {}", it->dump())));
          }
          snapshot = it->get<bool>();
        }
      }
      auto job = [m = std::move(*manifest), runtime_dir, snapshot]() -> BlockingResult {
        // Pulling first means that a failed download returns before apply_host_app is called.
        if (auto pulled = docker_pull_with_deadline(m.image); !pulled) return std::unexpected(std::move(pulled.error()));
        // wait refers to the job's own manifest, so it is valid only while this job runs and must
        // not be stored beyond it.
        HealthWait wait = [&m](std::string_view container) { return wait_host_app_healthy(m, container); };
        return apply_host_app(m, runtime_dir, snapshot, wait);
      };
      auto op = on_blocking_pool(std::move(job));
      co_return co_await std::move(op);
    }
    if (type == kAppContainerCommands[2]) {
      if (!app) co_return std::unexpected(CommandError::failed(std::string(kNoAppContainer)));
      // A missing key, a value that is no string and a blank string such as "  " all end as an
      // empty image and share one refusal below.
      std::string image;
      if (payload.is_object()) {
        if (auto it = payload.find("image"); it != payload.end() && it->is_string()) {
          image = std::string(base::trim_unicode_whitespace(it->get_ref<const std::string&>()));
        }
      }
      if (image.empty()) co_return std::unexpected(CommandError::bad_payload("cmd:host_prefetch requires an image"));
      auto job = [image, runtime_dir]() -> BlockingResult { return prefetch_release_image(image, runtime_dir); };
      auto op = on_blocking_pool(std::move(job));
      co_return co_await std::move(op);
    }
    if (type == kAppContainerCommands[3]) {
      // Points into payload, which the coroutine owns by value; the job below takes its own copy.
      // This branch does not test for an app container, so nodes that run only GPU workloads can
      // be patched too.
      const Json* patch = nullptr;
      if (payload.is_object()) {
        if (auto it = payload.find("patch"); it != payload.end()) patch = &*it;
      }
      if (patch == nullptr) co_return std::unexpected(CommandError::failed("cmd:host_manifest requires a 'patch' object"));
      const fs::path manifest_path = ctx.manifest_path;
      auto job = [manifest_path, value = *patch]() -> BlockingResult { return patch_host_manifest(manifest_path, value); };
      auto op = on_blocking_pool(std::move(job));
      auto patched = co_await std::move(op);
      // A failed patch returns here without an inventory refresh.
      if (!patched) co_return patched;
      auto refresh = refresh_after_patch(manifest_path, *origin_, std::move(*patched));
      co_return co_await std::move(refresh);
    }
    co_return std::unexpected(CommandError::unavailable(fmt::format("appcontainer owns no command {}", type)));
  }

 private:
  std::shared_ptr<cache::OriginServices> origin_;
  std::shared_ptr<const link::GatewayBoundPort> gateway_port_;
};

}  // namespace

std::shared_ptr<core::WorkerModule> make_appcontainer_module(std::shared_ptr<cache::OriginServices> origin,
                                                             std::shared_ptr<const link::GatewayBoundPort> gateway_port) {
  return std::make_shared<AppContainerModule>(std::move(origin), std::move(gateway_port));
}

std::expected<Json, std::string> prefetch_release_image(const std::string& image, const fs::path& runtime_dir) {
  // The reference is checked before it is used in any docker call.
  if (auto valid = check_image_reference(image); !valid) return std::unexpected(valid.error());
  if (image_present(image)) {
    base::log::info(kAppContainerLog, "release image already present", {{"image", image}});
    return Json{{"ok", true}, {"image", image}, {"pulled", false}};
  }
  // The steady clock keeps the duration right if the wall clock is adjusted. The cast drops
  // fractions, so 59.9 seconds is logged as 59.
  const auto started = std::chrono::steady_clock::now();
  if (auto pulled = docker_pull_with_deadline(image); !pulled) {
    return std::unexpected(fmt::format("prefetch of {} failed: {}", image, pulled.error()));
  }
  docker::record_image_use(runtime_dir, image);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  base::log::info(kAppContainerLog, "release image prefetched", {{"image", image}, {"secs", secs}});
  return Json{{"ok", true}, {"image", image}, {"pulled", true}};
}

std::expected<Json, std::string> patch_host_manifest(const fs::path& manifest_path, const Json& patch) {
  const std::string path = manifest_path.string();
  // The guard is held until return, so reading, patching and writing form one step for others that
  // take this lock, and no update between the read and the write is lost.
  auto guard = core::lock_manifest(manifest_path);
  if (!guard) return std::unexpected(fmt::format("cannot lock the manifest at {}: {}", path, guard.error().message()));
  auto manifest = core::read_manifest(manifest_path);
  if (!manifest) {
    // Neither read failure creates a new manifest; the two cases differ only in the advice they
    // give.
    if (core::is_not_found(manifest.error())) {
      return std::unexpected(
          fmt::format("no manifest to patch at {} ({}); it is written locally at install", path, manifest.error().message()));
    }
    return std::unexpected(fmt::format(
        "manifest is unreadable at {} ({}); regenerate it explicitly with: vrel install --reset-manifest", path,
        manifest.error().message()));
  }
  // The patch changes the copy in memory, so a rejected patch returns with the file on disk
  // untouched.
  if (auto patched = core::patch_manifest(*manifest, patch); !patched) return std::unexpected(patched.error());
  if (auto written = core::write_manifest(manifest_path, *manifest); !written) {
    return std::unexpected(fmt::format("cannot persist manifest at {}: {}", path, written.error().message()));
  }
  std::optional<std::string> stored;
  {
    // The inner scope releases the worker state lock before the roots are resolved and
    // set_local_models_path is called. If the state cannot be loaded, stored stays empty and
    // resolution goes on without it.
    std::lock_guard lock(core::worker_state_lock());
    if (auto state = core::load_worker_state(core::worker_state_path(manifest_path))) stored = state->local_models_path;
  }
  const cache::CacheRoots roots = cache::resolve_cache_roots(*manifest, stored, true);
  // The patched manifest is already on disk here and is not rolled back, so a caller that gets
  // this error must not assume that the patch was dropped.
  if (auto saved = core::set_local_models_path(manifest_path, roots.primary.host_path); !saved) {
    return std::unexpected(
        fmt::format("manifest persisted but local worker state could not save models path: {}", saved.error().message()));
  }
  return Json{{"ok", true}, {"manifest", core::manifest_summary_json(*manifest)}};
}

}  // namespace quorvel::apps
