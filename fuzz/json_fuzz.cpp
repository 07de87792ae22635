// The strict JSON parser and the generic value decoders on arbitrary bytes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fuzz_input.hpp"

namespace json = quorvel::base::json;
using quorvel::fuzz::require;

// Parses the input, checks the accepted value against its own printed text, then runs it through
// duplicate removal and the typed decoders. A refused input must carry an error text and ends the
// run there. The typed decoders' results are dropped: they only have to return, whatever the
// value's type.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = json::parse(quorvel::fuzz::as_text(data, size));
  if (!parsed) {
    require(!parsed.error().empty(), "a refused document has an error text");
    return 0;
  }
  const json::Json& v = *parsed;
  (void)json::describe_unexpected(v);
  if (v.is_number_float()) (void)json::format_float(v.get<double>());

  // What the parser accepted prints and reads back as the same value.
  const std::string text = v.dump();
  // Compares values, not texts, so spacing in the input may differ from the printed form.
  const auto again = json::parse(text);
  require(again.has_value(), "a printed document parses");
  require(*again == v, "a printed document reads back equal");

  // A second pass over the cleaned value must find nothing left to change.
  const auto unique = json::detail::without_duplicates(v);
  require(json::detail::without_duplicates(unique) == unique, "duplicate removal is idempotent");

  (void)json::decode<json::Json>(v);
  (void)json::decode<std::map<std::string, json::Json>>(v);
  (void)json::decode<std::vector<std::int64_t>>(v);
  (void)json::decode<std::vector<std::optional<std::string>>>(v);
  (void)json::decode<std::uint8_t>(v);
  (void)json::decode<std::int32_t>(v);
  (void)json::decode<std::uint64_t>(v);
  (void)json::decode<double>(v);
  (void)json::decode<float>(v);
  (void)json::decode<bool>(v);
  (void)json::as_usize(v);
  (void)json::as_isize(v);
  return 0;
}
