// The "bench" command module: accepts benchmark run lists, reserves their GPUs, runs each
// list's pipeline as a task, and cancels runs, sessions and, when the controller session
// ends, everything still running.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/module.hpp"
#include "staging/resource_stagers.hpp"

namespace quorvel::benchmark {

inline constexpr std::string_view kBenchModuleName = "bench";

// `stagers`: what the engine's launch stages the model and image through. `key`: the release
// key that verifies the tool; the embedded one when not given.
std::shared_ptr<core::WorkerModule> make_bench_module(boost::asio::any_io_executor executor,
                                                      std::shared_ptr<staging::ResourceStagers> stagers,
                                                      std::optional<std::optional<std::string>> key = std::nullopt);

}  // namespace quorvel::benchmark
