// The "bench" command module: accepts benchmark run lists, reserves their GPUs, runs each
// list's pipeline as a task, and cancels runs, sessions and, when the controller session
// ends, everything still running.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "benchmark/engine.hpp"
#include "core/module.hpp"

namespace quorvel::benchmark {

inline constexpr std::string_view kBenchModuleName = "bench";

// `launch`: how a run list's engine is launched (staging_engine_launcher in the daemon). `key`:
// the release key that verifies the tool; the embedded one when not given.
std::shared_ptr<core::WorkerModule> make_bench_module(boost::asio::any_io_executor executor, EngineLauncher launch,
                                                      std::optional<std::optional<std::string>> key = std::nullopt);

}  // namespace quorvel::benchmark
