// Request targets of the Docker Engine API built from outside text (container ids and names,
// image references, filter values): every such value is percent-encoded so that it stays one
// path segment or one query value and can never reach another endpoint.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::docker {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Keeps the unreserved characters (A-Z a-z 0-9 - . _ ~) and writes every other byte as %XX.
// A segment that is "." or ".." is written with %2E so no path normalisation removes it.
std::string encode_path_segment(std::string_view segment);

// The same set as for segments: "&", "=", "+", "#" and spaces are all escaped.
std::string encode_query_component(std::string_view text);

// "?k=v&k2=v2" with keys and values encoded; empty for no parameters.
std::string encode_query(const QueryParams& params);

// "/containers/" + encoded id, then "/" + action when `action` is not empty.
std::string container_path(std::string_view id, std::string_view action = {});

// "/images/" + encoded name or reference, then "/" + action when `action` is not empty.
std::string image_path(std::string_view name, std::string_view action = {});

}  // namespace quorvel::docker
