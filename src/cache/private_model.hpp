// Private-model metadata: ".vrel-private.json" inside the repository folder of a model that
// does not come from the hub ("vrel/<name>"), naming it, pinning its files with a weights
// manifest (whose root digest is the revision) and recording its architecture figures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "cache/weights.hpp"

namespace quorvel::cache {

inline constexpr std::string_view kPrivateMetadataFile = ".vrel-private.json";
inline constexpr std::uint64_t kMaxPrivateMetadataBytes = 67108864;

// Each figure may be unknown (absent or null).
struct PrivateModelArchitecture {
  std::optional<std::uint64_t> num_attention_heads;
  std::optional<std::uint64_t> num_key_value_heads;
  std::optional<std::uint64_t> max_position_embeddings;
  std::optional<std::uint64_t> hidden_size;
  std::optional<std::uint64_t> num_hidden_layers;

  bool operator==(const PrivateModelArchitecture&) const = default;
};

struct PrivateModelMetadata {
  std::uint32_t version = 1;
  std::string handle;  // "vrel/" + name
  WeightsManifest manifest;
  PrivateModelArchitecture architecture;

  bool operator==(const PrivateModelMetadata&) const = default;
};

// The JSON text; the four top-level keys required, unknown keys ignored, repeats refused.
base::json::Result<PrivateModelMetadata> deserialize_private_metadata(std::string_view bytes);
base::json::Result<PrivateModelMetadata> decode_private_metadata(const base::json::Json& value);
// Every key in order, unknown figures as null.
base::json::Json serialize_private_metadata(const PrivateModelMetadata& metadata);

// A valid description of the private model `handle` at `revision`.
bool validate_private_metadata(const PrivateModelMetadata& metadata, std::string_view handle, std::string_view revision);

// The checked metadata of a repository folder: a regular file (not a link) of at most 64 MiB,
// valid for handle and revision, whose snapshot holds every file inside the repository with
// its size (contents are not hashed). None for anything else. Blocks.
std::optional<PrivateModelMetadata> load_private_model_metadata(const std::filesystem::path& folder,
                                                                std::string_view handle, std::string_view revision);

}  // namespace quorvel::cache
