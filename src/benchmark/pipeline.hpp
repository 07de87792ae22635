// The body of one accepted run list: host facts, corpora, one engine launch, the benchmark
// tool once per run, and exactly one outcome per run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "benchmark/payloads.hpp"
#include "benchmark/run_state.hpp"
#include "benchmark/engine.hpp"
#include "core/module.hpp"

namespace quorvel::benchmark {

// The log target of the pipeline and of its reading of the tool's output.
inline constexpr std::string_view kPipelineLog = "gpu_quorvel_worker::benchmark::pipeline";

struct PipelineInputs {
  RunBenchmarkPayload payload;
  std::optional<std::string> key;
  core::SharedModuleContext ctx;
  std::shared_ptr<BenchCancelState> cancel;
  GpuReservationGuard reservation;  // released when the pipeline ends
  EngineLauncher launch;  // the engine's launch
};

// Pauses of the pipeline (tests shorten them).
struct PipelineTimings {
  std::chrono::milliseconds settle{5000};
  std::chrono::milliseconds engine_watch{5000};
  // How long output may still be read once the tool's group was killed or its leader exited.
  std::chrono::milliseconds output_grace{10000};
  std::chrono::seconds progress{30};
};
void set_pipeline_timings_for_testing(PipelineTimings timings);

// Called on the blocking pool with the verified copy's path just before the tool is started
// (tests change the file on disk in that moment); none by default.
void set_tool_start_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);

boost::asio::awaitable<void> bench_pipeline_run(PipelineInputs inputs);

}  // namespace quorvel::benchmark
