// One entry of the Docker image listing (GET /images/json): id, size, repository tags and
// repository digests. Null lists (an untagged or never pushed image) read as empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace quorvel::docker {

struct ImageSummary {
  std::string id;  // "sha256:..."
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;
  std::int64_t created = 0;  // Unix seconds
  std::int64_t size = 0;     // bytes
  std::map<std::string, std::string> labels;

  static base::json::Result<ImageSummary> decode_json(const base::json::Json& v);
  static std::string_view json_expected() { return "struct ImageSummary"; }
};

}  // namespace quorvel::docker
