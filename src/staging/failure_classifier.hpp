// Classification of an engine's failure text by the recipe's failure patterns (RE2, compiled
// afresh at every use under a memory budget), with a built-in out-of-memory pattern behind them.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "staging/launch_payload.hpp"

namespace quorvel::staging {

inline constexpr std::size_t kMaxFailurePatterns = 32;
inline constexpr std::size_t kMaxFailurePatternBytes = 512;
// The compiled size a recipe's pattern may take.
inline constexpr std::int64_t kFailurePatternMemoryBudget = 1048576;
inline constexpr std::size_t kEvidenceLineChars = 300;

struct FailureMatch {
  std::optional<std::string> failure_pattern_id;  // none: the built-in pattern matched
  FailureClass failure_class = FailureClass::unknown;
  std::string evidence_line;

  bool operator==(const FailureMatch&) const = default;
};

// 1 to 64 bytes of [a-z0-9._-], the first not one of "-", "." or "_".
bool is_valid_pattern_name(std::string_view name);

// The launch's validation: the first broken pattern's text.
std::expected<void, std::string> compile_failure_patterns(std::span<const FailurePattern> patterns);

// The first recipe pattern that matches (broken ones skipped), else the built-in one.
std::optional<FailureMatch> classify_engine_failure(std::span<const FailurePattern> patterns, std::string_view text);

// The line of `text` around byte `offset`, trimmed, at most 300 characters.
std::string failure_evidence_line(std::string_view text, std::size_t offset);

}  // namespace quorvel::staging
