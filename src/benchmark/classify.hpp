// Engine failure patterns: the name rule, their validation, and the classification of an
// engine log against them (then against the built-in out-of-memory pattern).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/outcome.hpp"
#include "benchmark/payloads.hpp"

namespace quorvel::benchmark {

inline constexpr std::size_t kMaxFailurePatterns = 32;
inline constexpr std::size_t kMaxPatternBytes = 512;
inline constexpr std::size_t kEvidenceLineChars = 300;

// 1 to 64 bytes of a-z, 0-9, "-", "." and "_", not starting with "-", "." or "_".
bool is_valid_pattern_name(std::string_view text);

// The first problem of a pattern list, or nothing when every pattern compiles.
std::optional<std::string> compile_failure_patterns(const std::vector<FailurePattern>& patterns);

// The whole log line around `match_start`, trimmed, cut to 300 characters.
std::string failure_evidence_line(std::string_view log, std::size_t match_start);

std::optional<FailureMatch> classify_engine_failure(const std::vector<FailurePattern>& patterns, std::string_view log);

}  // namespace quorvel::benchmark
