// The recipe launch's failure patterns, seen from the benchmark's outcomes.
#include "benchmark/classify.hpp"

namespace quorvel::benchmark {

// Passes pattern lists and engine logs to the staging classifier and puts its answers into the
// benchmark's own types. Here the result is turned round: nullopt means every pattern compiled,
// and a text is the problem found.
std::optional<std::string> compile_failure_patterns(const std::vector<FailurePattern>& patterns) {
  auto compiled = staging::compile_failure_patterns(patterns);
  if (compiled) return std::nullopt;
  return std::move(compiled.error());
}

std::optional<FailureMatch> classify_engine_failure(const std::vector<FailurePattern>& patterns, std::string_view log) {
  auto match = staging::classify_engine_failure(patterns, log);
  if (!match) return std::nullopt;
  return FailureMatch{std::move(match->failure_pattern_id), std::string(staging::failure_class_name(match->failure_class)),
                      std::move(match->evidence_line)};
}

}  // namespace quorvel::benchmark
