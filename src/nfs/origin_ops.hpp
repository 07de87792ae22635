// What the worker asks of an NFS origin as a whole: span reads, the snapshot of a repository,
// the inventory, the probes, the repository lookup, the read-rate measure and deletion. Each
// operation that takes the origin opens a session of its own and closes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/origin.hpp"
#include "nfs/session.hpp"
#include "nfs/walk.hpp"

namespace quorvel::nfs {

inline constexpr std::uint64_t kMaxPrivateMetadataBytes = 67108864;
inline constexpr std::string_view kPrivateMetadataFile = ".vrel-private.json";

// Exactly `length` bytes from `start`, in READs of at most the session's read size;
// "origin file ended before the planned size" when the file is shorter.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> nfs_read_file(Session& s, const FileHandle& file,
                                                                        std::uint64_t start, std::uint64_t length);
// The same, the bytes left in the buffer the (first) reply arrived in.
boost::asio::awaitable<Result<ReadData>> nfs_read_span(Session& s, const FileHandle& file, std::uint64_t start,
                                                       std::uint64_t length);

boost::asio::awaitable<Result<std::optional<cache::OriginSnapshot>>> fetch_repo_from_nfs_origin(const Origin& origin,
                                                                                                std::string repo_id);
boost::asio::awaitable<Result<std::vector<cache::OriginEntry>>> nfs_origin_inventory(const Origin& origin,
                                                                                     std::size_t limit);
// One READDIRPLUS page of the base directory.
boost::asio::awaitable<Result<void>> probe_nfs_origin(const Origin& origin);
// Opened, readable, writable (".vrel-write-probe" written and removed), FSSTAT figures.
boost::asio::awaitable<cache::NfsStatusProbe> nfs_status_probe(const Origin& origin);
boost::asio::awaitable<Result<cache::OriginRepoPresence>> lookup_nfs_origin_repo(const Origin& origin, std::string repo_id);
boost::asio::awaitable<std::optional<double>> measure_nfs_read_mbps(const Origin& origin);
boost::asio::awaitable<Result<bool>> delete_nfs_origin_model(const Origin& origin, std::string repo_id);
boost::asio::awaitable<Result<cache::OriginRepoListing>> list_nfs_origin_repo(const Origin& origin, std::string repo_id);
boost::asio::awaitable<Result<cache::OriginResolvedFile>> resolve_nfs_origin_file(const Origin& origin, std::string repo_id,
                                                                                  std::string revision,
                                                                                  std::string rel_path);

bool private_listing_matches_manifest(const cache::PrivateModelMetadata& metadata, std::string_view repo,
                                      std::string_view revision, const std::vector<SnapshotFile>& files);
const NfsDirEntry* find_private_metadata_entry(const std::vector<NfsDirEntry>& entries);

}  // namespace quorvel::nfs
