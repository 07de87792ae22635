// Reading the handful of fields of our own small JSON files: every entry of an object is
// visited once, so a duplicated key is an error rather than a silent override.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.hpp"

namespace quorvel::update::detail {

using base::json::Json;

// The entries of `object` by key; an error for a non-object or a repeated key.
inline std::expected<std::map<std::string, const Json*, std::less<>>, std::string> object_fields(const Json& object) {
  if (!object.is_object()) return std::unexpected(base::json::invalid_type(object, "a map"));
  std::map<std::string, const Json*, std::less<>> out;
  for (const auto& [key, value] : object.items()) {
    if (!out.emplace(key, &value).second) return std::unexpected(base::json::duplicate_field(key));
  }
  return out;
}

template <class Fields>
const Json* field(const Fields& fields, std::string_view key) {
  const auto it = fields.find(key);
  return it == fields.end() ? nullptr : it->second;
}

inline std::expected<std::string, std::string> text_field(const Json* v, std::string_view key) {
  if (v == nullptr) return std::unexpected(base::json::missing_field(key));
  if (!v->is_string()) return std::unexpected(base::json::invalid_type(*v, "a string"));
  return v->get<std::string>();
}

inline std::expected<std::uint64_t, std::string> unsigned_field(const Json* v, std::string_view key, std::uint64_t max,
                                                                std::string_view expected) {
  if (v == nullptr) return std::unexpected(base::json::missing_field(key));
  return base::json::detail::decode_unsigned(*v, max, expected);
}

inline std::expected<std::int64_t, std::string> signed_field(const Json* v, std::string_view key) {
  if (v == nullptr) return std::unexpected(base::json::missing_field(key));
  return base::json::detail::decode_signed(*v, std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max(), "i64");
}

}  // namespace quorvel::update::detail
