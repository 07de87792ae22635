// Raw weights as a private model: hashing the folder into its weights manifest (whose root
// digest becomes the revision), then building the repository in a staging folder by move,
// copy or hard link, writing its verification marker and publishing it. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/async_sync.hpp"
#include "cache/private_model.hpp"
#include "import/errors.hpp"
#include "import/progress.hpp"
#include "import/wire.hpp"

namespace quorvel::import {

namespace stdfs = std::filesystem;

// What a file looked like while it was hashed.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

struct HashedFile {
  std::string rel_path;
  stdfs::path file;  // the file, or a link's canonical target
  std::string sha256;
  std::uint64_t size = 0;
  FileStamp stamp;
};

struct PrivateHash {
  cache::PrivateModelMetadata metadata;
  std::vector<HashedFile> files;
  bool absolute_link = false;
};

inline constexpr std::uint64_t kMaxConfigBytes = 4194304;

ImportResult<PrivateHash> hash_private_source(const stdfs::path& source, const std::optional<std::string>& slug,
                                              const base::CancelFlag& cancel, const Reporter& reporter);

// The five figures of "config.json" in `source`; unknown figures stay empty.
cache::PrivateModelArchitecture read_architecture(const stdfs::path& source);

struct PrivateImport {
  PrivateHash hash;
  stdfs::path source;
  stdfs::path staging;
  stdfs::path destination;
  std::string repo_id;
  std::string revision;
  std::string node_id;
  ImportMode mode = ImportMode::copy;
};

ImportResult<void> import_private_model(const PrivateImport& input, const base::CancelFlag& cancel,
                                        const Reporter& reporter);

}  // namespace quorvel::import
