// Failure-pattern validation and engine log classification with RE2 (linear time, bounded
// program size), since the patterns come from the controller.
#include "benchmark/classify.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <memory>
#include <set>

#include "base/utf8.hpp"

namespace quorvel::benchmark {

namespace {

constexpr std::int64_t kPatternMemoryBudget = 1 << 20;

std::unique_ptr<RE2> compile_case_insensitive(std::string_view pattern) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_max_mem(kPatternMemoryBudget);
  options.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

std::optional<std::size_t> search(const RE2& re, std::string_view log) {
  re2::StringPiece input(log.data(), log.size());
  re2::StringPiece match;
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  return static_cast<std::size_t>(match.data() - log.data());
}

const RE2& builtin_oom_pattern() {
  static const RE2 re("(?i)\\b(?:oom|out of (?:gpu )?memory)\\b");
  return re;
}

}  // namespace

bool is_valid_pattern_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (text.front() == '-' || text.front() == '.' || text.front() == '_') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> compile_failure_patterns(const std::vector<FailurePattern>& patterns) {
  if (patterns.size() > kMaxFailurePatterns) {
    return fmt::format("failurePatterns exceeds {} entries", kMaxFailurePatterns);
  }
  std::set<std::string> ids;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const FailurePattern& p = patterns[i];
    if (!is_valid_pattern_name(p.id)) return fmt::format("failurePatterns[{}] has an invalid id", i);
    if (!ids.insert(p.id).second) return fmt::format("failurePatterns[{}] duplicates id {}", i, p.id);
    if (p.pattern.empty() || p.pattern.size() > kMaxPatternBytes) {
      return fmt::format("failurePatterns[{}] has an invalid length", i);
    }
    auto re = compile_case_insensitive(p.pattern);
    if (!re->ok()) return fmt::format("failurePatterns[{}] is invalid: {}", i, re->error());
  }
  return std::nullopt;
}

std::string failure_evidence_line(std::string_view log, std::size_t match_start) {
  match_start = std::min(match_start, log.size());
  const std::size_t before = log.rfind('\n', match_start == 0 ? 0 : match_start - 1);
  const std::size_t begin = (before == std::string_view::npos || match_start == 0) ? 0 : before + 1;
  std::size_t end = log.find('\n', match_start);
  if (end == std::string_view::npos) end = log.size();
  const std::string line = base::utf8_lossy(base::trim_ascii_whitespace(log.substr(begin, end - begin)));
  // Cut by characters, not bytes.
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < line.size() && chars < kEvidenceLineChars) {
    const auto c = static_cast<unsigned char>(line[pos]);
    pos += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return line.substr(0, std::min(pos, line.size()));
}

std::optional<FailureMatch> classify_engine_failure(const std::vector<FailurePattern>& patterns, std::string_view log) {
  const std::size_t count = std::min(patterns.size(), kMaxFailurePatterns);
  for (std::size_t i = 0; i < count; ++i) {
    const FailurePattern& p = patterns[i];
    if (!is_valid_pattern_name(p.id) || p.pattern.empty() || p.pattern.size() > kMaxPatternBytes) continue;
    auto re = compile_case_insensitive(p.pattern);
    if (!re->ok()) continue;
    if (auto at = search(*re, log)) return FailureMatch{p.id, p.failure_class, failure_evidence_line(log, *at)};
  }
  if (auto at = search(builtin_oom_pattern(), log)) {
    return FailureMatch{std::nullopt, "oom", failure_evidence_line(log, *at)};
  }
  return std::nullopt;
}

}  // namespace quorvel::benchmark
