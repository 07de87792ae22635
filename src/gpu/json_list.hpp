// The JSON array the GPU payloads build from a list of records.
#pragma once

#include "base/json.hpp"

namespace quorvel::gpu {

// `to_json(item)` for every item, in order.
template <typename Items, typename ToJson>
base::json::Json json_list(const Items& items, ToJson to_json) {
  base::json::Json out = base::json::Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace quorvel::gpu
