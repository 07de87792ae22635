// Our own small JSON files: every entry of an object is visited once, so a duplicated key is
// an error rather than a silent override.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "base/json.hpp"

namespace quorvel::update::detail {

// The entries of `object` by key; an error for a non-object or a repeated key.
inline std::expected<std::map<std::string, const Json*, std::less<>>, std::string> object_fields(const Json& object) {
  if (!object.is_object()) return std::unexpected(base::json::invalid_type(object, "a map"));
  std::map<std::string, const Json*, std::less<>> out;
  for (const auto& [key, value] : object.items()) {
    if (!out.emplace(key, &value).second) return std::unexpected(base::json::duplicate_field(key));
  }
  return out;
}

}  // namespace quorvel::update::detail
