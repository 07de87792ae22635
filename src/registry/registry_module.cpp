// The registry module's commands and the containerd image-store check.
#include "registry/registry_module.hpp"

#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/manifest.hpp"
#include "docker/docker_client.hpp"
#include "link/session.hpp"
#include "registry/containerd_client.hpp"
#include "registry/image_pull.hpp"
#include "registry/image_reference.hpp"
#include "registry/registry_switch.hpp"

namespace quorvel::registry {

using core::CommandError;
using core::CommandResult;

namespace {

// Handles two commands, one that flips the mirror's switch and one that pulls an engine image, and
// holds the probe that decides whether the mirror may be enabled. The probe asks Docker for its
// storage driver and then lists images in containerd, so both must answer before the switch goes
// on. After a successful enable or pull, the node's image inventory is reported again. The module
// object has no state of its own; its status line reads the shared switch.
constexpr std::array<std::string_view, 2> kCommands = {"cmd:registry_config", "cmd:stage_engine_image"};
// One text for three causes: Docker cannot be connected, "/info" fails, or its answer names no
// containerd snapshotter.
constexpr std::string_view kNotContainerdStore = "Docker is not using the containerd image store";

asio::awaitable<CommandResult> registry_config(const Json& payload, const core::ModuleContext& ctx) {
  // find is called only on an object; for other payloads the iterator is just a placeholder, and
  // the is_object test below rejects them before it is used.
  const auto it = payload.is_object() ? payload.find("enabled") : payload.end();
  if (!payload.is_object() || it == payload.end() || !it->is_boolean()) {
    co_return std::unexpected(CommandError::bad_payload("enabled is required"));
  }
  // Turning off needs neither Docker nor containerd, so it works even when they are down.
  if (!it->get<bool>()) {
    set_registry_enabled(false);
    co_return Json{{"enabled", false}, {"ready", false}, {"detail", "LAN image registry disabled"}};
  }
  // Runs before the switch is touched: a failed check leaves it as it was, so a mirror that was
  // already on stays on.
  auto check = co_await check_containerd_image_store();
  if (!check) co_return std::unexpected(CommandError::failed(std::move(check.error())));
  set_registry_enabled(true);
  // Comes after the switch is set, so the mirror already accepts requests when the inventory goes
  // out.
  co_await link::report_image_inventory(ctx);
  co_return Json{{"enabled", true}, {"ready", true}, {"detail", std::move(*check)}};
}

// Pulls one image and answers only when the pull has ended. A bad payload, an unreachable Docker
// and a failed pull give three different kinds of error.
asio::awaitable<CommandResult> stage_engine_image(const Json& payload, const core::ModuleContext& ctx) {
  const auto it = payload.is_object() ? payload.find("image") : payload.end();
  if (!payload.is_object() || it == payload.end() || !it->is_string() ||
      base::trim_unicode_whitespace(it->get_ref<const std::string&>()).empty()) {
    co_return std::unexpected(CommandError::bad_payload("image is required"));
  }
  // Trimming serves only to refuse blank names; the text is passed on as it was received.
  const std::string image = it->get<std::string>();
  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(CommandError::unavailable("docker: " + client.error()));
  auto [key, tag] = canonical_image_key(image);
  auto pulled = co_await pull_image(*client, std::move(key), std::move(tag), std::nullopt);
  if (!pulled) co_return std::unexpected(CommandError::failed(fmt::format("pull {}: {}", image, pulled.error())));
  co_await link::report_image_inventory(ctx);
  co_return Json{{"ok", true}};
}

class RegistryModule final : public core::WorkerModule {
 public:
  std::string_view name() const override { return "registry"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  asio::awaitable<CommandResult> handle(std::string_view type, Json payload, const core::ModuleContext& ctx) override {
    // Dispatch goes by position in kCommands, so reordering that array would swap the handlers.
    if (type == kCommands[0]) co_return co_await registry_config(payload, ctx);
    if (type == kCommands[1]) co_return co_await stage_engine_image(payload, ctx);
    co_return std::unexpected(CommandError::unavailable(fmt::format("registry owns no command {}", type)));
  }

  core::ModuleStatus status(const core::ModuleContext&) override {
    return {registry_enabled() ? "LAN image registry enabled" : "LAN image registry disabled", "registry", true};
  }
};

}  // namespace

bool uses_containerd_snapshotter(const Json& info) {
  if (!info.is_object()) return false;
  const auto status = info.find("DriverStatus");
  if (status == info.end() || !status->is_array()) return false;
  // Driver status is a list of [name, value] pairs, such as ["driver-type",
  // "io.containerd.snapshotter.v1"]. Only the value is examined, and entries of another shape are
  // skipped.
  for (const auto& pair : *status) {
    if (!pair.is_array() || pair.size() < 2 || !pair[1].is_string()) continue;
    if (pair[1].get_ref<const std::string&>().starts_with("io.containerd.snapshotter.")) return true;
  }
  return false;
}

asio::awaitable<std::expected<std::string, std::string>> check_containerd_image_store() {
  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(std::string(kNotContainerdStore));
  docker::DockerRequest info_request;
  info_request.path = "/info";
  auto info = co_await client->request_json(std::move(info_request));
  // The request's own error text is dropped here, whereas the containerd failures below pass
  // theirs on.
  if (!info || !uses_containerd_snapshotter(*info)) co_return std::unexpected(std::string(kNotContainerdStore));
  auto channel = co_await connect_containerd();
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // The listing only proves that the namespace can be read; the images themselves are not used.
  auto listed = co_await containerd_list_images(*channel);
  if (!listed) co_return std::unexpected(fmt::format("containerd namespace {}: {}", kContainerdNamespace, listed.error()));
  co_return fmt::format("containerd namespace {} is readable", kContainerdNamespace);
}

std::shared_ptr<core::WorkerModule> make_registry_module() { return std::make_shared<RegistryModule>(); }

}  // namespace quorvel::registry
