// /proc/<pid>/stat texts: the start-time field the node's handover and the process engines'
// records identify a process by. The reader is checked against a plain restatement of the
// format (whitespace-separated fields after the last ") ", field 22 a decimal that fits 64
// bits), and against the same fields behind a command name made to look like fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/proc.hpp"
#include "fuzz_input.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Field 22 of the text, split the obvious way.
std::optional<std::uint64_t> reference_start_ticks(std::string_view text) {
  const auto close = text.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 2);
  for (int field = 3;; ++field) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::size_t n = 0;
    while (n < rest.size() && !is_blank(rest[n])) ++n;
    if (field == 22) {
      std::uint64_t value = 0;
      for (const char c : rest.substr(0, n)) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
      }
      return value;
    }
    rest.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  const auto ticks = quorvel::base::proc::stat_start_ticks(text);
  quorvel::fuzz::require(ticks == reference_start_ticks(text), "the reader and the format disagree");
  // The input's fields behind a name holding blanks, parentheses and digits: the name must
  // not shift them. Only inputs without ") " of their own are fields alone.
  if (text.find(") ") == std::string_view::npos) {
    const std::string plain = "1 (x) " + std::string(text);
    const std::string tricky = "4242 (1 2) 3 (4) 5) " + std::string(text);
    quorvel::fuzz::require(
        quorvel::base::proc::stat_start_ticks(tricky) == quorvel::base::proc::stat_start_ticks(plain),
        "a command name shifted the fields");
  }
  return 0;
}
