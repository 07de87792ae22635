// Failure patterns over engine output.
#include "staging/failure_classifier.hpp"

#include <memory>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>


namespace quorvel::staging {
namespace {

// Explains an engine failure by searching its output with the recipe's patterns in list order,
// where the first match wins, and then with the built-in one. The launch check rejects a list at
// its first bad entry, whereas classification repeats the tests on single patterns and passes over
// those that fail, so it also copes with a list that was not checked. The byte offset of a match
// then selects the line quoted as evidence.
std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options options;
  options.set_max_mem(kFailurePatternMemoryBudget);
  // With logging off, a bad pattern shows only through ok() and error(), which the callers must
  // test.
  options.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

bool valid_length(std::string_view pattern) {
  return !pattern.empty() && pattern.size() <= kMaxFailurePatternBytes;
}

const RE2& builtin_oom() {
  // Built once at first use and deliberately never deleted, so no destructor runs at exit while
  // another thread may be matching.
  static const RE2* re = [] {
    RE2::Options options;
    options.set_log_errors(false);
    // The word boundaries let "CUDA OOM:" match but not "room" or "oom_score", as the underscore
    // counts as a word character.
    return new RE2(R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)", options);
  }();
  return *re;
}

std::optional<std::size_t> match_start(const RE2& re, std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  // One submatch is asked for, the whole match; it points into the input, so the pointer
  // difference below is a byte offset.
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  return static_cast<std::size_t>(match.data() - input.data());
}

// std::isspace depends on the locale and is undefined for negative char values, which UTF-8 bytes
// can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

bool is_valid_pattern_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (name.front() == '-' || name.front() == '.' || name.front() == '_') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::string> compile_failure_patterns(std::span<const FailurePattern> patterns) {
  if (patterns.size() > kMaxFailurePatterns)
    return std::unexpected(fmt::format("failurePatterns exceeds {} entries", kMaxFailurePatterns));
  // Holds views into the caller's patterns, which stay alive throughout this call.
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const FailurePattern& p = patterns[i];
    if (!is_valid_pattern_name(p.id)) return std::unexpected(fmt::format("failurePatterns[{}] has an invalid id", i));
    if (!ids.insert(p.id).second) return std::unexpected(fmt::format("failurePatterns[{}] duplicates id {}", i, p.id));
    if (!valid_length(p.pattern)) return std::unexpected(fmt::format("failurePatterns[{}] has an invalid length", i));
    const auto re = compile(p.pattern);
    if (!re->ok()) return std::unexpected(fmt::format("failurePatterns[{}] is invalid: {}", i, re->error()));
  }
  return {};
}

std::optional<FailureMatch> classify_engine_failure(std::span<const FailurePattern> patterns, std::string_view text) {
  // Entries past the limit are ignored here instead of making the whole list fail.
  const std::size_t n = std::min(patterns.size(), kMaxFailurePatterns);
  for (std::size_t i = 0; i < n; ++i) {
    const FailurePattern& p = patterns[i];
    if (!is_valid_pattern_name(p.id) || !valid_length(p.pattern)) continue;
    const auto re = compile(p.pattern);
    if (!re->ok()) continue;
    if (const auto at = match_start(*re, text))
      return FailureMatch{p.id, p.failure_class, failure_evidence_line(text, *at)};
  }
  if (const auto at = match_start(builtin_oom(), text))
    return FailureMatch{std::nullopt, FailureClass::oom, failure_evidence_line(text, *at)};
  return std::nullopt;
}

std::string failure_evidence_line(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  // Searching from the byte before the offset makes a newline at the offset end the line rather
  // than start it. Offset 0 is split off because 0 - 1 would wrap. In "a\nbc\nd", offset 3 gives
  // begin 2 and end 4, so "bc".
  const auto before = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
  const auto after = text.find('\n', offset);
  const std::size_t end = after == std::string_view::npos ? text.size() : after;
  std::string_view line = text.substr(begin, end - begin);
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  // Characters, not bytes: never cut a UTF-8 sequence.
  std::size_t chars = 0;
  std::size_t i = 0;
  // Each pass takes one lead byte and its continuation bytes, so a two-byte "é" counts once.
  while (i < line.size() && chars < kEvidenceLineChars) {
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(line.substr(0, i));
}

}  // namespace quorvel::staging
