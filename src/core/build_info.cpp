// Build information: the constants stamped in at build time (build_stamp.cpp, generated
// from git) and the artifact hash of the running executable, computed once per process.
#include "core/build_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace quorvel::core {
namespace stamp {
// Defined in the generated build_stamp.cpp.
extern const char kBuildId[];
extern const char kBuiltAt[];
extern const char kCommit[];
extern const bool kDirty;
}  // namespace stamp

namespace {

// The executable the process started from, even after a self-update replaced the file.
constexpr const char* kSelfExe = "/proc/self/exe";
constexpr std::size_t kHashBlockSize = 65536;

#ifdef __OPTIMIZE__
constexpr std::string_view kBuildProfile = "release";
#else
constexpr std::string_view kBuildProfile = "debug";
#endif

std::mutex artifact_hash_mutex;
std::optional<std::string> artifact_hash_cache;

std::expected<std::string, IoError> hash_executable() {
  base::fs::UniqueFd fd(::open(kSelfExe, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  base::crypto::Sha256 hasher;
  std::string block(kHashBlockSize, '\0');
  while (true) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    hasher.update(block.data(), static_cast<std::size_t>(n));
  }
  return hasher.finish_hex();
}

std::expected<std::string, IoError> artifact_sha256() {
  {
    std::lock_guard lock(artifact_hash_mutex);
    if (artifact_hash_cache) return *artifact_hash_cache;
  }
  // Hashed outside the lock: concurrent first callers may each hash, the first stored
  // value stays and each caller returns its own result.
  auto hash = hash_executable();
  if (hash) {
    std::lock_guard lock(artifact_hash_mutex);
    if (!artifact_hash_cache) artifact_hash_cache = *hash;
  }
  return hash;
}

}  // namespace

std::string_view build_id() { return stamp::kBuildId; }

std::expected<BuildInfo, IoError> build_info() {
  auto hash = artifact_sha256();
  if (!hash) return std::unexpected(std::move(hash.error()));
  return BuildInfo{
      .build_id = stamp::kBuildId,
      .build_profile = std::string(kBuildProfile),
      .built_at = stamp::kBuiltAt,
      .commit = stamp::kCommit,
      .dirty = stamp::kDirty,
      .artifact_sha256 = std::move(*hash),
      .protocol_revision = std::string(kProtocolRevision),
  };
}

nlohmann::ordered_json build_info_to_value(const BuildInfo& info) {
  static const auto record = base::json::Record<BuildInfo>("BuildInfo")
                                 .required("buildId", &BuildInfo::build_id)
                                 .required("buildProfile", &BuildInfo::build_profile)
                                 .required("builtAt", &BuildInfo::built_at)
                                 .required("commit", &BuildInfo::commit)
                                 .required("dirty", &BuildInfo::dirty)
                                 .required("artifactSha256", &BuildInfo::artifact_sha256)
                                 .required("protocolRevision", &BuildInfo::protocol_revision);
  return record.encode(info);
}

std::string build_info_json(const BuildInfo& info) { return build_info_to_value(info).dump(); }

}  // namespace quorvel::core
