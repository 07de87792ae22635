// An NFSv3 session on the shared origin: the server resolved and mounted, the base directory
// (the export root or its subpath) and the transfer sizes; and the timed procedure wrappers.
// A session belongs to one task, which issues one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/manifest.hpp"
#include "nfs/proto.hpp"
#include "nfs/rpc.hpp"

namespace quorvel::nfs {

using Origin = core::SharedOriginNfs;

inline constexpr std::chrono::seconds kMountDeadline{8};
inline constexpr std::chrono::seconds kCallDeadline{20};
inline constexpr std::chrono::seconds kUnmountDeadline{2};
inline constexpr std::uint32_t kDefaultTransferSize = 262144;
inline constexpr std::uint32_t kTransferSizeCap = 1048576;
inline constexpr std::uint32_t kAuthStamp = 0x7672656C;  // "vrel"
inline constexpr std::string_view kMachineName = "gpu-quorvel-worker";

// Where the portmapper is asked (111; tests point it at a fake of their own).
void set_portmapper_port(std::uint16_t port);
std::uint16_t portmapper_port();

struct Session {
  Origin origin;
  std::string display;
  boost::asio::ip::address address;
  bool reserved_port = true;
  std::uint16_t mount_port = 0;
  std::uint16_t nfs_port = 0;
  AuthUnix auth;
  std::unique_ptr<RpcConnection> nfs;
  FileHandle root;
  FileHandle base;
  std::uint32_t read_size = kDefaultTransferSize;
  std::uint32_t write_size = kDefaultTransferSize;
};

template <typename T>
using Result = std::expected<T, std::string>;

boost::asio::awaitable<Result<Session>> open_session(const Origin& origin);
// UMNT under its own short deadline, then the connection is dropped; never fails.
boost::asio::awaitable<void> close_session(Session session);

std::string origin_display(const Origin& origin);

// The server address of `host`: an address literal as it is, else the first IPv4 address of
// the lookup, else its first address.
boost::asio::awaitable<Result<boost::asio::ip::address>> resolve_origin_host(const Origin& origin);

// One procedure call under the call deadline: "nfs origin {label}: no answer after 20s" or
// "nfs origin {label}: {client error}".
boost::asio::awaitable<Result<RpcReply>> timed_call(Session& s, std::string_view label, Proc proc,
                                                    std::span<const std::uint8_t> args);

// ---- read side ----
struct LookupHit {
  FileHandle handle;
  std::optional<Fattr> attrs;
};

// Nothing for NFS3ERR_NOENT; "nfs origin lookup {name}: {status}" for other refusals.
boost::asio::awaitable<Result<std::optional<LookupHit>>> nfs_lookup(Session& s, const FileHandle& dir, std::string_view name);
boost::asio::awaitable<Result<Fattr>> nfs_getattr(Session& s, const FileHandle& handle);
boost::asio::awaitable<Result<std::string>> nfs_readlink(Session& s, const FileHandle& handle);
// One READ: "nfs origin read: {status}" for a refusal.
boost::asio::awaitable<Result<ReadReply>> nfs_read(Session& s, const FileHandle& file, std::uint64_t offset,
                                                   std::uint32_t count);

// READ data left where it arrived: `size` bytes from `offset` of the reply's buffer, so that a
// MiB is not moved again to the front of it.
struct ReadData {
  std::vector<std::uint8_t> buffer;
  std::size_t offset = 0;
  std::size_t size = 0;
  bool eof = false;
  std::span<const std::uint8_t> bytes() const { return std::span<const std::uint8_t>(buffer).subspan(offset, size); }
};
// nfs_read, the data kept in place.
boost::asio::awaitable<Result<ReadData>> nfs_read_data(Session& s, const FileHandle& file, std::uint64_t offset,
                                                       std::uint32_t count);

// ---- write side ----
// The raw FSSTAT reply; its status is the caller's to judge.
boost::asio::awaitable<Result<FsstatReply>> nfs_fsstat(Session& s, const FileHandle& handle);
boost::asio::awaitable<Result<FileHandle>> nfs_mkdir(Session& s, const FileHandle& dir, std::string_view name);
boost::asio::awaitable<Result<FileHandle>> nfs_create(Session& s, const FileHandle& dir, std::string_view name);
// "nfs origin write: {status}" for a refusal.
boost::asio::awaitable<Result<WriteReply>> nfs_write(Session& s, const FileHandle& file, std::uint64_t offset,
                                                     std::span<const std::uint8_t> data);
boost::asio::awaitable<Result<void>> nfs_commit(Session& s, const FileHandle& file);
boost::asio::awaitable<Result<void>> nfs_remove(Session& s, const FileHandle& dir, std::string_view name);
boost::asio::awaitable<Result<void>> nfs_rmdir(Session& s, const FileHandle& dir, std::string_view name);
boost::asio::awaitable<Result<void>> nfs_symlink(Session& s, const FileHandle& dir, std::string_view name,
                                                 std::string_view target);
boost::asio::awaitable<Result<void>> nfs_rename(Session& s, const FileHandle& from_dir, std::string_view from_name,
                                                const FileHandle& to_dir, std::string_view to_name);

// Sends `data` from `offset` with FILE_SYNC WRITEs of at most the write size until every byte
// was accepted, with a COMMIT after a reply weaker than FILE_SYNC.
boost::asio::awaitable<Result<void>> write_span(Session& s, const FileHandle& file, std::uint64_t offset,
                                                std::span<const std::uint8_t> data);
// CREATE (truncating) and the whole content.
boost::asio::awaitable<Result<void>> nfs_write_file(Session& s, const FileHandle& dir, std::string_view name,
                                                    std::span<const std::uint8_t> content);

}  // namespace quorvel::nfs
