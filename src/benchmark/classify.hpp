// Engine failure patterns as the benchmark reports them: the recipe launch's validation and
// classification, with the match in the outcome's terms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/outcome.hpp"
#include "benchmark/payloads.hpp"
#include "staging/failure_classifier.hpp"

namespace quorvel::benchmark {

using staging::is_valid_pattern_name;

// The first problem of a pattern list, or nothing when every pattern compiles.
std::optional<std::string> compile_failure_patterns(const std::vector<FailurePattern>& patterns);

std::optional<FailureMatch> classify_engine_failure(const std::vector<FailurePattern>& patterns, std::string_view log);

}  // namespace quorvel::benchmark
