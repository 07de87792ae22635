// Directory listing and walks on an NFS session that never leave the tree they start in:
// child lookups, READDIRPLUS pages, the main revision of a repository, path resolution
// through symbolic links bounded by a handle stack, and the snapshot, repository and size walks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nfs/session.hpp"

namespace quorvel::nfs {

inline constexpr std::uint32_t kReaddirDircount = 65536;
inline constexpr std::uint32_t kReaddirMaxcount = 524288;
inline constexpr int kMaxLinkHops = 8;
inline constexpr int kMaxWalkDepth = 16;
inline constexpr std::uint32_t kRefReadBytes = 4096;

struct NfsDirEntry {
  std::string name;  // invalid UTF-8 replaced
  std::optional<FileHandle> handle;
  std::uint64_t size = 0;
  std::uint32_t kind = NF3REG;  // an entry without attributes counts as a regular file
};

struct DirPage {
  std::vector<NfsDirEntry> entries;  // without "." and ".."
  std::uint64_t last_cookie = 0;
  CookieVerifier verifier{};
  bool eof = false;
};

// Turns one decoded reply into a page: drops "." and "..", refuses other unsafe names
// ("nfs origin readdir: server returned an unsafe entry name (…)").
Result<DirPage> page_from_reply(const ReaddirplusReply& reply, std::uint64_t cookie);

using HandleStack = std::vector<FileHandle>;

struct ResolvedObject {
  FileHandle handle;
  Fattr attrs;
};

struct SnapshotFile {
  std::string rel_path;
  std::uint64_t size = 0;
};

struct RepoFile {
  std::string rel_path;
  FileHandle handle;
  std::uint64_t size = 0;
};

struct RepoLink {
  std::string rel_path;
  std::string target;
};

struct RepoTree {
  std::vector<std::string> directories;
  std::vector<RepoFile> files;
  std::vector<RepoLink> links;
};

boost::asio::awaitable<Result<std::optional<FileHandle>>> nfs_lookup_optional(Session& s, const FileHandle& dir,
                                                                              std::string_view name);
boost::asio::awaitable<Result<DirPage>> nfs_readdirplus(Session& s, const FileHandle& dir, std::uint64_t cookie,
                                                        const CookieVerifier& verifier);
boost::asio::awaitable<Result<std::vector<NfsDirEntry>>> nfs_read_dir(Session& s, const FileHandle& dir);
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> nfs_read_small_file(Session& s, const FileHandle& file,
                                                                              std::uint32_t count);
boost::asio::awaitable<Result<std::optional<std::string>>> nfs_read_main_ref(Session& s, const FileHandle& repo);
boost::asio::awaitable<Result<std::optional<ResolvedObject>>> nfs_resolve_path(Session& s, HandleStack stack,
                                                                               FileHandle start,
                                                                               std::vector<std::string> components,
                                                                               int hops);
boost::asio::awaitable<Result<std::vector<SnapshotFile>>> nfs_walk_snapshot_tree(Session& s, HandleStack stack,
                                                                                 std::string prefix, int depth);
boost::asio::awaitable<Result<void>> walk_nfs_repo(Session& s, const FileHandle& dir, std::string prefix, RepoTree& out,
                                                   int depth);
boost::asio::awaitable<Result<std::uint64_t>> nfs_tree_size(Session& s, const FileHandle& dir, int depth);

// Removes `name` from `dir` whatever it is; a missing name is success.
boost::asio::awaitable<Result<void>> remove_remote_tree(Session& s, const FileHandle& dir, std::string name);

// A revision as refs hold it: exactly 40 or 64 ASCII hexadecimal digits after trimming.
std::optional<std::string> parse_revision(std::string_view bytes);

}  // namespace quorvel::nfs
