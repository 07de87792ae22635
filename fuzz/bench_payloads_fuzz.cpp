// JSON the "bench" module decodes from the controller: the run list, the run and session
// cancels; a decoded run list always yields a launch request and a job file.
#include <cstdint>

#include "base/json.hpp"
#include "benchmark/host_facts.hpp"
#include "benchmark/payloads.hpp"
#include "benchmark/protocol.hpp"
#include "fuzz_input.hpp"

namespace benchmark = quorvel::benchmark;
namespace json = quorvel::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = json::parse(quorvel::fuzz::as_text(data, size));
  if (!parsed) return 0;
  (void)benchmark::decode_cancel_benchmark(*parsed);
  (void)benchmark::decode_cancel_benchmark_session(*parsed);
  if (const auto run = benchmark::decode_run_benchmark(*parsed); run && !run->runs.empty()) {
    const json::Json launch = benchmark::launch_recipe_payload(*run);
    quorvel::fuzz::require(launch.is_object() && launch.size() == 9, "launch request has its nine keys");
    const json::Json job = benchmark::job_file_json(*run, run->runs.front(), std::nullopt, {}, "::1", 1);
    (void)job.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  }
  return 0;
}
