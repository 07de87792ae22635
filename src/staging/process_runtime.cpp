// The process engine runtime: the engine command runs as a host process group with a cleaned
// environment; the launch waits until its health path answers and leaves a supervisor behind.
#include <signal.h>
#include <string.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.hpp"
#include "base/async_time.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "staging/engine_runtime.hpp"
#include "workload/engine_env.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::staging {

namespace {

// How long an ended engine's output may still take to reach the end of its pipes.
constexpr std::chrono::seconds kEngineOutputDrainLimit{2};

EngineLaunchResult step_failed(std::string message, std::string kind) {
  return std::unexpected(EngineLaunchError(StepFailed{std::move(message), std::move(kind)}));
}

// "exit status: 3", or "signal: 9 (SIGKILL)" with " (core dumped)" when a core was dumped.
std::string exit_record_text(const workload::ExitRecord& exit) {
  if (exit.exited_normally) return fmt::format("exit status: {}", exit.code);
  if (exit.signal == 0) return "signal: unknown";
  const char* abbrev = ::sigabbrev_np(exit.signal);
  std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", exit.signal, abbrev)
                                       : fmt::format("signal: {}", exit.signal);
  if (exit.core_dumped) text += " (core dumped)";
  return text;
}

// The exit of the workload's engine once it ended (handling it in the table), none while it runs.
struct EndedEngine {
  workload::ExitRecord exit;
  std::shared_ptr<workload::EngineOutputBuffer> output;
};

asio::awaitable<std::optional<EndedEngine>> ended_engine(const std::string& id) {
  auto table = co_await workload::ProcessWorkloadTable::process().lock();
  auto it = table.records.find(id);
  // Gone: stopped by someone else meanwhile; that stop killed it.
  if (it == table.records.end()) co_return EndedEngine{workload::ExitRecord{false, 0}, nullptr};
  auto& r = it->second;
  if (r.child) {
    auto status = r.child->try_wait();
    if (!status || !*status) co_return std::nullopt;
    co_return EndedEngine{**status, r.output};
  }
  co_return EndedEngine{r.exit.value_or(workload::ExitRecord{false, 0}), r.output};
}

// The ended engine's record leaves the table: group killed, GPUs released, file rewritten.
asio::awaitable<void> drop_ended(const std::string& id) {
  std::optional<std::filesystem::path> state_file;
  std::optional<std::int32_t> pgid;
  {
    auto table = co_await workload::ProcessWorkloadTable::process().lock();
    auto it = table.records.find(id);
    if (it == table.records.end()) co_return;
    state_file = it->second.state_file;
    pgid = it->second.pgid;
    table.records.erase(it);
  }
  if (pgid) workload::signal_process_group(*pgid, SIGKILL);
  docker::mark_workload_released(id);
  if (state_file) (void)co_await workload::persist_process_workloads(*state_file);
}

std::string output_text(const std::shared_ptr<workload::EngineOutputBuffer>& output) {
  return output ? workload::read_output_text(*output) : std::string();
}

}  // namespace

asio::awaitable<EngineLaunchResult> ProcessRuntime::launch(EngineLaunchSpec spec, core::SharedModuleContext ctx) {
  if (ctx) {
    auto cleared = co_await workload::clear_stale_process_workloads(ctx->runtime_dir, workload_hooks_);
    if (!cleared) co_return step_failed(cleared.error().text, std::string(cleared.error().report_kind()));
  }
  if (auto baked = workload::check_baked_engine_digest(spec.image); !baked)
    co_return step_failed("capability unavailable: " + baked.error(), "engine.launch");
  auto words = base::split_words(command_);
  if (words.empty()) co_return step_failed("process engine command is empty", "engine.launch");

  workload::NewProcessWorkload w;
  w.recipe.program = words.front();
  w.recipe.args.assign(words.begin() + 1, words.end());
  w.recipe.args.insert(w.recipe.args.end(), spec.command.begin(), spec.command.end());
  for (const auto& entry : spec.env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    w.recipe.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  w.recipe.gpu_ids = fmt::format("{}", fmt::join(spec.gpu_ids, ","));
  w.id_prefix = "process-";
  w.launch_name = spec.workload_name;
  w.engine = spec.engine_name;
  w.engine_image = spec.engine_image;
  w.port = spec.port;
  w.context = ctx;
  w.hooks = workload_hooks_;
  auto started = co_await workload::start_new_process_workload(std::move(w));
  if (!started) {
    // A spawn error carries "engine.launch", a persist error its own kind.
    co_return step_failed(started.error().text, std::string(started.error().report_kind()));
  }
  const std::string id = std::move(*started);

  const auto deadline = std::chrono::steady_clock::now() + spec.ready_timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto failed_if_ended = [&]() -> asio::awaitable<std::optional<EngineLaunchError>> {
    auto ended = co_await ended_engine(id);
    if (!ended) co_return std::nullopt;
    // Its last words may still be in the pipes; a descendant that keeps them open does not
    // hold the failure back for long.
    if (ended->output) (void)co_await base::with_deadline(kEngineOutputDrainLimit, ended->output->readers_ended());
    co_await drop_ended(id);
    co_return EngineLaunchError(EngineFailed{fmt::format("engine process exited ({}); logs (tail): {}",
                                                         exit_record_text(ended->exit), output_text(ended->output))});
  };
  for (;;) {
    if (auto failed = co_await failed_if_ended()) co_return std::unexpected(std::move(*failed));
    auto answer = co_await probe_engine_http("127.0.0.1", spec.port, spec.health_path);
    if (answer && answer->status >= 200 && answer->status <= 299) {
      // Another listener on the port may have answered: ready only if the engine still runs.
      if (auto failed = co_await failed_if_ended()) co_return std::unexpected(std::move(*failed));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::shared_ptr<workload::EngineOutputBuffer> output;
      {
        auto table = co_await workload::ProcessWorkloadTable::process().lock();
        if (auto it = table.records.find(id); it != table.records.end()) output = it->second.output;
      }
      const std::string logs = output_text(output);
      co_await workload::stop_process_workload(id, false);
      co_return std::unexpected(
          EngineLaunchError(EngineFailed{fmt::format("engine health check timed out; logs (tail): {}", logs)}));
    }
    timer.expires_after(kEngineReadyPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  workload::spawn_process_supervisor(co_await asio::this_coro::executor, id, ctx);
  co_return LaunchedEngine{id, "127.0.0.1"};
}

}  // namespace quorvel::staging
