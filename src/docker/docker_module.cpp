// The "docker" module object: command list and deadlines, status, background tasks.
#include "docker/docker_module.hpp"

#include <array>

#include <fmt/format.h>

#include "base/async_time.hpp"
#include "base/log.hpp"
#include "docker/container_commands.hpp"
#include "docker/engine_route_table.hpp"
#include "docker/log_stream.hpp"
#include "docker/watchers.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::docker {
namespace {

using namespace std::chrono_literals;

// One row per command; the advertised types and the deadlines both come from this table, so they
// cannot disagree.
struct CommandSpec {
  std::string_view type;
  std::chrono::milliseconds deadline;
};

// A new command needs both array sizes raised: if kTypes stays shorter than this table, its
// initializer writes past the end and does not compile.
constexpr std::array<CommandSpec, 12> kCommands{{
    {"cmd:docker_launch", 120s},
    {"cmd:docker_start", 60s},
    {"cmd:docker_restart", 60s},
    {"cmd:docker_stop", 60s},
    {"cmd:docker_remove", 30s},
    {"cmd:docker_inspect", 15s},
    {"cmd:docker_logs", 15s},
    {"cmd:docker_wait_exit", 610s},
    {"cmd:log_stream_start", 15s},
    {"cmd:log_stream_stop", 15s},
    {"cmd:health_check", 610s},
    {"cmd:http_forward", 300s},
}};

// Has static storage, so the spans handed out over it stay valid for the whole run.
constexpr std::array<std::string_view, 12> kTypes = [] {
  std::array<std::string_view, 12> out{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) out[i] = kCommands[i].type;
  return out;
}();

}  // namespace

// Connects process workloads to this module's GPU registry and route table through callbacks. GPUs
// registered this way are owned as HostProcess.
workload::WorkloadHooks process_workload_hooks() {
  workload::WorkloadHooks hooks;
  hooks.register_host_gpus = [](std::string key, std::vector<std::uint32_t> gpus) {
    register_workload_gpus(std::move(key), WorkloadOwner::HostProcess, std::move(gpus));
  };
  hooks.mark_released = [](std::string_view key) { mark_workload_released(key); };
  hooks.remove_routes = [](std::string_view owner) { remove_engine_routes(owner); };
  return hooks;
}

namespace {

class DockerModule final : public core::WorkerModule {
 public:
  DockerModule(core::SharedModuleContext ctx, asio::any_io_executor ex, DockerModuleSetup setup,
               workload::SharedWorkloadHooks workload_hooks)
      : ctx_(std::move(ctx)), ex_(std::move(ex)), detail_(std::move(setup.status_detail)) {
    env_.client = std::move(setup.client);
    env_.allow_list = std::move(setup.forward_hosts);
    // Created once per module, so all commands work on the same set of streams.
    env_.streams = std::make_shared<LogStreamRegistry>();
    env_.process_runtime = setup.process_runtime;
    env_.workload_hooks = std::move(workload_hooks);
  }

  std::string_view name() const override { return "docker"; }
  std::span<const std::string_view> commands() const override { return kTypes; }

  asio::awaitable<core::CommandResult> handle(std::string_view type, core::Json payload,
                                              const core::ModuleContext&) override {
    const auto deadline = docker_command_deadline(type);
    // A type without a table entry runs with no time limit.
    if (!deadline) co_return co_await run_docker_command(type, std::move(payload), env_, ctx_);
    auto body = run_docker_command(type, std::move(payload), env_, ctx_);
    auto result = co_await base::with_deadline(*deadline, std::move(body));
    // A value here only means that the command finished in time; its own failure, if it had one,
    // is inside and passes through unchanged.
    if (result) co_return std::move(*result);
    // For "cmd:docker_stop" the text ends in "exceeded worker timeout of 60000ms".
    co_return std::unexpected(
        core::CommandError::failed(fmt::format("{} exceeded worker timeout of {}ms", type, deadline->count())));
  }

  std::vector<base::TaskHandle> start(core::SharedModuleContext ctx) override {
    // A null context falls back to the one given at construction.
    if (!ctx) ctx = ctx_;
    return start_docker_watchers(ex_, env_.client, std::move(ctx), env_.workload_hooks);
  }

  core::ModuleStatus status(const core::ModuleContext&) override {
    // The last value is true when there is a Docker client or the process runtime is on, so a
    // missing engine alone does not make it false.
    return core::ModuleStatus{detail_, name(), env_.client.has_value() || env_.process_runtime};
  }

 private:
  core::SharedModuleContext ctx_;
  asio::any_io_executor ex_;
  std::string detail_;
  DockerCommandEnv env_;
};

}  // namespace

std::span<const std::string_view> docker_command_types() { return kTypes; }

// Returns nullopt for an unlisted type, which handle() takes as no limit.
std::optional<std::chrono::milliseconds> docker_command_deadline(std::string_view type) {
  for (const auto& c : kCommands)
    if (c.type == type) return c.deadline;
  return std::nullopt;
}

std::shared_ptr<core::WorkerModule> make_docker_module(core::SharedModuleContext ctx, asio::any_io_executor ex,
                                                       DockerModuleSetup setup,
                                                       workload::SharedWorkloadHooks workload_hooks) {
  return std::make_shared<DockerModule>(std::move(ctx), std::move(ex), std::move(setup), std::move(workload_hooks));
}

// Takes its arguments by value because a coroutine may outlive the caller's variables.
asio::awaitable<void> reap_orphaned_process_workloads(std::filesystem::path runtime_dir,
                                                      workload::SharedWorkloadHooks workload_hooks) {
  // The reaped workloads' GPUs are marked released in the registry through the hooks.
  auto cleared = co_await workload::clear_stale_process_workloads(std::move(runtime_dir), std::move(workload_hooks));
  // A failure is logged and goes no further, so the caller continues as it would after success.
  if (!cleared)
    base::log::warn("gpu_quorvel_worker::staging::process_runtime",
                    "could not reap process-runtime workloads from a previous worker", {{"error", cleared.error().text}});
}

}  // namespace quorvel::docker
