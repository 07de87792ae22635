// Private-model metadata.
#include "cache/private_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/fs.hpp"
#include "cache/paths.hpp"

namespace quorvel::cache {

namespace {

// Turns stored JSON into private-model metadata and accepts it only in stages. The records check
// the shape while decoding, validate_private_metadata then checks the values against the handle
// and revision the caller expects, without touching the disk, and load_private_model_metadata runs
// both before comparing the manifest with the files in the repository folder. A failure at any
// stage of loading gives nullopt, with no reason attached. Both records are function-local
// statics, built on first use and shared by later calls.
const json::Record<PrivateModelArchitecture>& architecture_record() {
  using A = PrivateModelArchitecture;
  static const auto record = json::Record<A>("PrivateModelArchitecture")
                                 .defaulted("numAttentionHeads", &A::num_attention_heads)
                                 .defaulted("numKeyValueHeads", &A::num_key_value_heads)
                                 .defaulted("maxPositionEmbeddings", &A::max_position_embeddings)
                                 .defaulted("hiddenSize", &A::hidden_size)
                                 .defaulted("numHiddenLayers", &A::num_hidden_layers)
                                 .ignore_unknown();
  return record;
}

const json::Record<PrivateModelMetadata>& metadata_record() {
  using M = PrivateModelMetadata;
  // The architecture record is passed by reference, which stays valid because that record is
  // itself a static.
  static const auto record =
      json::Record<M>("PrivateModelMetadata")
          .required("version", &M::version)
          .required("handle", &M::handle)
          .required("manifest", &M::manifest, json::codec(decode_weights_manifest, serialize_weights_manifest))
          .required("architecture", &M::architecture, std::cref(architecture_record()))
          .ignore_unknown();
  return record;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Accepts "vrel/" plus 1 to 64 characters: "vrel/my-model.v2" passes, while "vrel/my--model" and
// "vrel/model-" fail. The checks on the two ends let capitals through, but the final scan rejects
// them.
bool valid_private_name(std::string_view handle) {
  constexpr std::string_view kPrefix = "vrel/";
  if (!handle.starts_with(kPrefix)) return false;
  const std::string_view name = handle.substr(kPrefix.size());
  if (name.empty() || name.size() > 64 || !is_alnum(name.front()) || !is_alnum(name.back())) return false;
  if (name.find("--") != std::string_view::npos || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// Capitals are refused, so a digest has a single spelling and can be compared as plain text.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

json::Result<PrivateModelMetadata> decode_private_metadata(const Json& value) { return metadata_record().decode(value); }

json::Result<PrivateModelMetadata> deserialize_private_metadata(std::string_view bytes) {
  return metadata_record().decode_text(bytes);
}

Json serialize_private_metadata(const PrivateModelMetadata& metadata) { return metadata_record().encode(metadata); }

bool validate_private_metadata(const PrivateModelMetadata& metadata, std::string_view handle, std::string_view revision) {
  if (metadata.version != 1 || metadata.handle != handle) return false;
  if (!valid_private_name(handle)) return false;
  const WeightsManifest& manifest = metadata.manifest;
  if (manifest.version != 1 || manifest.files.empty() || manifest.files.size() > kMaxModelFiles) return false;
  // The loader later uses this digest as a folder name; 64 hex digits cannot contain a separator
  // or "..".
  if (manifest.root_sha256 != revision || !is_lower_hex_digest(revision)) return false;
  if (!manifest_is_consistent(manifest) || manifest.total_size >= kProtocolSizeLimit) return false;
  const auto& a = metadata.architecture;
  for (const auto* value : {&a.num_attention_heads, &a.num_key_value_heads, &a.max_position_embeddings, &a.hidden_size,
                            &a.num_hidden_layers}) {
    // An absent value is accepted; a present one must lie in 1 to 2147483647.
    if (*value && (**value < 1 || **value > 2147483647u)) return false;
  }
  // Holds views into the manifest's own strings, which outlive the set; a failed insert below
  // reveals a duplicate path.
  std::set<std::string_view> paths;
  for (const auto& file : manifest.files) {
    if (!validate_relative_path(file.path, "private manifest file path")) return false;
    // Checked at every depth, so "a/.vrel.x/b" is refused as well as ".vrel.x".
    for (const auto& part : path_components(file.path)) {
      if (part.starts_with(".vrel.")) return false;
    }
    if (!is_lower_hex_digest(file.sha256) || file.size >= kProtocolSizeLimit || !paths.insert(file.path).second) return false;
  }
  return true;
}

std::optional<PrivateModelMetadata> load_private_model_metadata(const std::filesystem::path& folder,
                                                                std::string_view handle, std::string_view revision) {
  const std::filesystem::path file = folder / kPrivateMetadataFile;
  base::fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Examines the open descriptor rather than the path, so the file checked is the one read, and
  // caps the size before the buffer is allocated.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxPrivateMetadataBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file ended before the size fstat gave, so a file that shrank is refused
    // rather than decoded in part.
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  auto metadata = deserialize_private_metadata(bytes);
  if (!metadata || !validate_private_metadata(*metadata, handle, revision)) return std::nullopt;
  std::error_code ec;
  // Resolved once so that it can be compared with the file targets below, which are resolved too.
  const std::filesystem::path repo = std::filesystem::canonical(folder, ec);
  if (ec || !std::filesystem::is_directory(repo, ec)) return std::nullopt;
  const std::filesystem::path snapshot = folder / "snapshots" / metadata->manifest.root_sha256;
  if (!std::filesystem::is_directory(snapshot, ec)) return std::nullopt;
  const auto repo_parts = path_components(repo.native());
  for (const auto& entry : metadata->manifest.files) {
    // Links are followed, so a snapshot entry may point elsewhere in the repository. A missing
    // file or dangling link makes this fail, and one such entry rejects the whole model.
    const std::filesystem::path target = std::filesystem::canonical(snapshot / entry.path, ec);
    if (ec) return std::nullopt;
    const auto parts = path_components(target.native());
    // Compares whole components, not text: "/hub/ab/x" begins with the characters of "/hub/a" but
    // is outside it. The length test must come first, since std::equal would otherwise read past
    // the end of `parts`.
    if (parts.size() < repo_parts.size() || !std::equal(repo_parts.begin(), repo_parts.end(), parts.begin())) {
      return std::nullopt;
    }
    struct stat fst {};
    if (::stat(target.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode) ||
        static_cast<std::uint64_t>(fst.st_size) != entry.size) {
      return std::nullopt;
    }
  }
  return std::move(*metadata);
}

}  // namespace quorvel::cache
