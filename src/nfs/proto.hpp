// The NFSv3, MOUNT v3 and portmapper messages the origin client uses: argument encoders and
// reply decoders. Decoders take the procedure's result body (after the RPC reply header) and
// answer a malformed reply with an error text; a non-OK NFS status is a value, not an error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nfs/xdr.hpp"

namespace quorvel::nfs {

inline constexpr std::uint32_t kPmapProgram = 100000;
inline constexpr std::uint32_t kMountProgram = 100005;
inline constexpr std::uint32_t kNfsProgram = 100003;

enum class Proc : std::uint32_t {
  getattr = 1, lookup = 3, readlink = 5, read = 6, write = 7, create = 8, mkdir = 9, symlink = 10,
  remove = 12, rmdir = 13, rename = 14, readdirplus = 17, fsstat = 18, fsinfo = 19, commit = 21,
};

using FileHandle = std::vector<std::uint8_t>;
inline constexpr std::size_t kMaxHandle = 64;
inline constexpr std::size_t kMaxName = 4096;

enum FileType : std::uint32_t { NF3REG = 1, NF3DIR = 2, NF3BLK = 3, NF3CHR = 4, NF3LNK = 5, NF3SOCK = 6, NF3FIFO = 7 };

inline constexpr std::uint32_t kNfsOk = 0;
inline constexpr std::uint32_t kNfsErrNoent = 2;
inline constexpr std::uint32_t kNfsErrExist = 17;
inline constexpr std::uint32_t kFileSync = 2;

// The RFC 1813 name of an nfsstat3 value ("NFS3ERR_NOENT"), or "NFS3ERR_<number>".
std::string status_name(std::uint32_t status);

struct Fattr {
  std::uint32_t type = NF3REG;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t fileid = 0;
};

struct LookupReply {
  std::uint32_t status = kNfsOk;
  FileHandle object;
  std::optional<Fattr> attrs;
};

struct GetattrReply {
  std::uint32_t status = kNfsOk;
  Fattr attrs;
};

struct ReadlinkReply {
  std::uint32_t status = kNfsOk;
  std::string target;  // raw bytes
};

struct ReadReply {
  std::uint32_t status = kNfsOk;
  std::uint32_t count = 0;
  bool eof = false;
  std::vector<std::uint8_t> data;  // filled unless the caller takes the bytes from the body itself
  std::size_t data_offset = 0;     // where the data starts in the decoded body
};

struct RawDirEntry {
  std::uint64_t fileid = 0;
  std::string name;  // raw bytes
  std::uint64_t cookie = 0;
  std::optional<Fattr> attrs;
  std::optional<FileHandle> handle;
};

using CookieVerifier = std::array<std::uint8_t, 8>;

struct ReaddirplusReply {
  std::uint32_t status = kNfsOk;
  CookieVerifier verifier{};
  std::vector<RawDirEntry> entries;
  bool eof = false;
};

struct FsstatReply {
  std::uint32_t status = kNfsOk;
  std::uint64_t tbytes = 0, fbytes = 0, abytes = 0, tfiles = 0, ffiles = 0, afiles = 0;
  std::uint32_t invarsec = 0;
};

struct FsinfoReply {
  std::uint32_t status = kNfsOk;
  std::uint32_t rtmax = 0, rtpref = 0, wtmax = 0, wtpref = 0;
};

// CREATE, MKDIR and SYMLINK.
struct NewObjectReply {
  std::uint32_t status = kNfsOk;
  std::optional<FileHandle> handle;
};

struct WriteReply {
  std::uint32_t status = kNfsOk;
  std::uint32_t count = 0;
  std::uint32_t committed = kFileSync;
};

// REMOVE, RMDIR, RENAME, COMMIT: only the status matters.
struct StatusReply {
  std::uint32_t status = kNfsOk;
};

struct MountReply {
  std::uint32_t status = 0;  // mountstat3
  FileHandle root;
};

template <typename T>
using Decoded = std::expected<T, std::string>;

// ---- argument encoders ----
std::vector<std::uint8_t> encode_handle_arg(std::span<const std::uint8_t> handle);  // GETATTR, READLINK, FSSTAT, FSINFO
std::vector<std::uint8_t> encode_diropargs(std::span<const std::uint8_t> dir, std::string_view name);  // LOOKUP, REMOVE, RMDIR
std::vector<std::uint8_t> encode_read(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint32_t count);
std::vector<std::uint8_t> encode_write(std::span<const std::uint8_t> file, std::uint64_t offset,
                                       std::span<const std::uint8_t> data);
// CREATE UNCHECKED with size 0 set: a whole-file rewrite must not keep a stale tail.
std::vector<std::uint8_t> encode_create(std::span<const std::uint8_t> dir, std::string_view name);
std::vector<std::uint8_t> encode_mkdir(std::span<const std::uint8_t> dir, std::string_view name);
std::vector<std::uint8_t> encode_symlink(std::span<const std::uint8_t> dir, std::string_view name, std::string_view target);
std::vector<std::uint8_t> encode_rename(std::span<const std::uint8_t> from_dir, std::string_view from_name,
                                        std::span<const std::uint8_t> to_dir, std::string_view to_name);
std::vector<std::uint8_t> encode_readdirplus(std::span<const std::uint8_t> dir, std::uint64_t cookie,
                                             const CookieVerifier& verifier, std::uint32_t dircount, std::uint32_t maxcount);
std::vector<std::uint8_t> encode_commit(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> encode_dirpath(std::string_view path);  // MNT, UMNT
std::vector<std::uint8_t> encode_getport(std::uint32_t program, std::uint32_t version);

// ---- reply decoders ----
Decoded<LookupReply> decode_lookup(std::span<const std::uint8_t> body);
Decoded<GetattrReply> decode_getattr(std::span<const std::uint8_t> body);
Decoded<ReadlinkReply> decode_readlink(std::span<const std::uint8_t> body);
// `requested` bounds the data: a reply carrying more than was asked for is malformed.
Decoded<ReadReply> decode_read(std::span<const std::uint8_t> body, std::uint32_t requested, bool copy_data = true);
Decoded<ReaddirplusReply> decode_readdirplus(std::span<const std::uint8_t> body);
Decoded<FsstatReply> decode_fsstat(std::span<const std::uint8_t> body);
Decoded<FsinfoReply> decode_fsinfo(std::span<const std::uint8_t> body);
Decoded<NewObjectReply> decode_new_object(std::span<const std::uint8_t> body);
Decoded<WriteReply> decode_write(std::span<const std::uint8_t> body);
Decoded<StatusReply> decode_status(std::span<const std::uint8_t> body);
Decoded<MountReply> decode_mount(std::span<const std::uint8_t> body);
Decoded<std::uint32_t> decode_getport(std::span<const std::uint8_t> body);

// Why a directory entry name from the server cannot be used, or nothing. "." and ".." are
// reported too: the listing drops them.
std::optional<std::string_view> unsafe_entry_name(std::string_view name);

}  // namespace quorvel::nfs
