/*
 * Translates between C++ values and the XDR bodies of NFSv3, mount and portmapper calls. The
 * encoders append arguments in wire order to an XdrWriter and hand over its bytes. Most decoders
 * go through decode_reply, which reads the status and any attributes after it, then lets a
 * per-operation reader fill the rest on success only. An unexpected result means the bytes could
 * not be parsed; an error status from the server is a normal reply, so callers must check the
 * status before using other fields. Field order is the protocol itself, so reads and writes cannot
 * be rearranged.
 */
#include "nfs/proto.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel::nfs {

namespace {

// Common start of the decoding errors; a bad handle in a lookup reads "malformed reply (lookup
// handle)".
constexpr std::string_view kMalformed = "malformed reply";

std::unexpected<std::string> malformed(std::string_view what) {
  return std::unexpected(fmt::format("{} ({})", kMalformed, what));
}

// Consumes the fixed 84 bytes of an fattr3: 24 are kept (type, mode, size, fileid) and 60 skipped
// (12 + 24 + 24). The skips must add up exactly, or everything read after the attributes is
// shifted.
std::optional<Fattr> read_fattr(XdrReader& r) {
  Fattr a;
  const auto type = r.u32();
  const auto mode = r.u32();
  if (!type || !mode || !r.skip(12)) return std::nullopt;  // nlink, uid, gid
  const auto size = r.u64();
  if (!size || !r.skip(8 + 8 + 8)) return std::nullopt;  // used, rdev, fsid
  const auto fileid = r.u64();
  if (!fileid || !r.skip(24)) return std::nullopt;  // atime, mtime, ctime
  a.type = *type;
  a.mode = *mode;
  a.size = *size;
  a.fileid = *fileid;
  return a;
}

// post_op_attr: false on a malformed reply; `out` holds the attributes when present.
bool read_post_op_attr(XdrReader& r, std::optional<Fattr>& out) {
  const auto follows = r.boolean();
  if (!follows) return false;
  // Clears an earlier value, so that absent attributes cannot be mistaken for ones left over in
  // `out`.
  out.reset();
  if (!*follows) return true;
  out = read_fattr(r);
  return out.has_value();
}

// Attributes vary in length on the wire, 4 bytes when absent and 88 when present, so skipping them
// still means parsing them.
bool skip_post_op_attr(XdrReader& r) {
  std::optional<Fattr> ignored;
  return read_post_op_attr(r, ignored);
}

bool skip_wcc_data(XdrReader& r) {
  const auto pre = r.boolean();
  if (!pre) return false;
  // The attributes from before the operation are a shorter set than an fattr3: size, mtime and
  // ctime, 8 bytes each.
  if (*pre && !r.skip(24)) return false;
  return skip_post_op_attr(r);
}

// The opening most replies share: the status, then the attributes after the call (for a
// write, the before-and-after pair). Says which of the two is malformed, or nothing.
std::optional<std::unexpected<std::string>> read_reply_head(XdrReader& r, std::uint32_t& status, std::string_view op,
                                                            bool (*skip_attrs)(XdrReader&) = skip_post_op_attr) {
  const auto word = r.u32();
  if (!word) return malformed(fmt::format("{} status", op));
  // Stored before the attributes are read, because in these replies they follow a failure status
  // as well and so cannot depend on it.
  status = *word;
  if (!skip_attrs(r)) return malformed(fmt::format("{} attributes", op));
  return std::nullopt;
}

// Stands in for the attribute skipper in replies whose success body starts right after the status:
// lookup, getattr and mount.
bool no_attrs(XdrReader&) { return true; }

using Malformed = std::optional<std::unexpected<std::string>>;

// A reply of `op`: its opening (see read_reply_head), then, on success only, the rest as
// `rest` reads it into the reply, saying what is malformed or nothing.
template <class Reply, class Rest>
Decoded<Reply> decode_reply(std::span<const std::uint8_t> body, std::string_view op, Rest rest,
                            bool (*skip_attrs)(XdrReader&) = skip_post_op_attr) {
  // Bytes left over after `rest` are not an error, which lets a reader stop once it has the fields
  // it needs.
  XdrReader r(body);
  Reply out;
  if (auto bad = read_reply_head(r, out.status, op, skip_attrs)) return *bad;
  // A failure status is returned as a value with the other fields at their defaults; `rest` must
  // not run, since the success body is not there.
  if (out.status != kNfsOk) return out;
  if (auto bad = rest(r, out)) return *bad;
  return out;
}

// The handle is copied out because the reader yields a view into the reply body, which may not
// live as long. A length above kMaxHandle counts as malformed.
std::optional<FileHandle> read_handle(XdrReader& r) {
  const auto fh = r.opaque(kMaxHandle);
  if (!fh) return std::nullopt;
  return FileHandle(fh->begin(), fh->end());
}

// post_op_fh3: false on a malformed reply.
bool read_post_op_fh(XdrReader& r, std::optional<FileHandle>& out) {
  const auto follows = r.boolean();
  if (!follows) return false;
  out.reset();
  if (!*follows) return true;
  out = read_handle(r);
  return out.has_value();
}

// Writes an sattr3 that leaves the attributes to the server, except for an optional size of 0. The
// size value is on the wire only when its flag is set, so the structure takes 24 bytes without
// truncation and 32 with it.
void write_unset_sattr(XdrWriter& w, bool truncate) {
  w.boolean(false);  // mode
  w.boolean(false);  // uid
  w.boolean(false);  // gid
  w.boolean(truncate);
  if (truncate) w.u64(0);
  w.u32(0);  // atime DONT_CHANGE
  w.u32(0);  // mtime DONT_CHANGE
}

void write_diropargs(XdrWriter& w, std::span<const std::uint8_t> dir, std::string_view name) {
  w.opaque(dir);
  w.string(name);
}

}  // namespace

// A code outside the table keeps its number, so 10099 becomes NFS3ERR_10099 and can still be
// looked up.
std::string status_name(std::uint32_t status) {
  switch (status) {
    case 0: return "NFS3_OK";
    case 1: return "NFS3ERR_PERM";
    case 2: return "NFS3ERR_NOENT";
    case 5: return "NFS3ERR_IO";
    case 6: return "NFS3ERR_NXIO";
    case 13: return "NFS3ERR_ACCES";
    case 17: return "NFS3ERR_EXIST";
    case 18: return "NFS3ERR_XDEV";
    case 19: return "NFS3ERR_NODEV";
    case 20: return "NFS3ERR_NOTDIR";
    case 21: return "NFS3ERR_ISDIR";
    case 22: return "NFS3ERR_INVAL";
    case 27: return "NFS3ERR_FBIG";
    case 28: return "NFS3ERR_NOSPC";
    case 30: return "NFS3ERR_ROFS";
    case 31: return "NFS3ERR_MLINK";
    case 63: return "NFS3ERR_NAMETOOLONG";
    case 66: return "NFS3ERR_NOTEMPTY";
    case 69: return "NFS3ERR_DQUOT";
    case 70: return "NFS3ERR_STALE";
    case 71: return "NFS3ERR_REMOTE";
    case 10001: return "NFS3ERR_BADHANDLE";
    case 10002: return "NFS3ERR_NOT_SYNC";
    case 10003: return "NFS3ERR_BAD_COOKIE";
    case 10004: return "NFS3ERR_NOTSUPP";
    case 10005: return "NFS3ERR_TOOSMALL";
    case 10006: return "NFS3ERR_SERVERFAULT";
    case 10007: return "NFS3ERR_BADTYPE";
    case 10008: return "NFS3ERR_JUKEBOX";
    default: return fmt::format("NFS3ERR_{}", status);
  }
}

// Serves calls whose whole argument is one file handle, such as GETATTR.
std::vector<std::uint8_t> encode_handle_arg(std::span<const std::uint8_t> handle) {
  XdrWriter w;
  w.opaque(handle);
  return w.take();
}

std::vector<std::uint8_t> encode_diropargs(std::span<const std::uint8_t> dir, std::string_view name) {
  XdrWriter w;
  write_diropargs(w, dir, name);
  return w.take();
}

std::vector<std::uint8_t> encode_read(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint32_t count) {
  XdrWriter w;
  w.opaque(file);
  w.u64(offset);
  w.u32(count);
  return w.take();
}

std::vector<std::uint8_t> encode_write(std::span<const std::uint8_t> file, std::uint64_t offset,
                                       std::span<const std::uint8_t> data) {
  XdrWriter w;
  // Room for everything around the data: a 64-byte handle puts 4 + 64 + 8 + 4 + 4 + 4 = 88 bytes
  // in front and padding adds at most 3, so the buffer need not grow while a large block is copied
  // in.
  w.bytes().reserve(data.size() + 128);
  w.opaque(file);
  w.u64(offset);
  // The length goes out twice, here as the count and again in front of the opaque data, and the
  // two must agree. It is a 32-bit field, so `data` must stay below 4 GiB.
  w.u32(static_cast<std::uint32_t>(data.size()));
  // Asks the server to put data and metadata on stable storage before it replies.
  w.u32(kFileSync);
  w.opaque(data);
  return w.take();
}

std::vector<std::uint8_t> encode_create(std::span<const std::uint8_t> dir, std::string_view name) {
  XdrWriter w;
  write_diropargs(w, dir, name);
  // With UNCHECKED an existing file of that name is not an error, and the size of 0 below empties
  // it, so a leftover from an earlier attempt does not shine through.
  w.u32(0);  // UNCHECKED
  write_unset_sattr(w, true);
  return w.take();
}

std::vector<std::uint8_t> encode_mkdir(std::span<const std::uint8_t> dir, std::string_view name) {
  XdrWriter w;
  write_diropargs(w, dir, name);
  write_unset_sattr(w, false);
  return w.take();
}

std::vector<std::uint8_t> encode_symlink(std::span<const std::uint8_t> dir, std::string_view name, std::string_view target) {
  XdrWriter w;
  write_diropargs(w, dir, name);
  // A symlink's attributes come before its target on the wire.
  write_unset_sattr(w, false);
  w.string(target);
  return w.take();
}

std::vector<std::uint8_t> encode_rename(std::span<const std::uint8_t> from_dir, std::string_view from_name,
                                        std::span<const std::uint8_t> to_dir, std::string_view to_name) {
  XdrWriter w;
  write_diropargs(w, from_dir, from_name);
  write_diropargs(w, to_dir, to_name);
  return w.take();
}

// The first page takes cookie 0 and a zero verifier; later pages take the last entry's cookie and
// the verifier of the previous reply. `dircount` limits the directory information alone,
// `maxcount` the whole reply including attributes and handles.
std::vector<std::uint8_t> encode_readdirplus(std::span<const std::uint8_t> dir, std::uint64_t cookie,
                                             const CookieVerifier& verifier, std::uint32_t dircount, std::uint32_t maxcount) {
  XdrWriter w;
  w.opaque(dir);
  w.u64(cookie);
  w.fixed(verifier);
  w.u32(dircount);
  w.u32(maxcount);
  return w.take();
}

std::vector<std::uint8_t> encode_commit(std::span<const std::uint8_t> file) {
  XdrWriter w;
  w.opaque(file);
  // Offset 0 with count 0 means the whole file, not an empty range.
  w.u64(0);
  w.u32(0);
  return w.take();
}

std::vector<std::uint8_t> encode_dirpath(std::string_view path) {
  XdrWriter w;
  w.string(path);
  return w.take();
}

std::vector<std::uint8_t> encode_getport(std::uint32_t program, std::uint32_t version) {
  XdrWriter w;
  w.u32(program);
  w.u32(version);
  w.u32(6);  // IPPROTO_TCP
  // The query uses the same four-word structure as a registration; its port field has no meaning
  // here and is sent as 0.
  w.u32(0);
  return w.take();
}

Decoded<LookupReply> decode_lookup(std::span<const std::uint8_t> body) {
  return decode_reply<LookupReply>(
      body, "lookup",
      [](XdrReader& r, LookupReply& out) -> Malformed {
        auto fh = read_handle(r);
        if (!fh) return malformed("lookup handle");
        out.object = std::move(*fh);
        // The directory's own attributes follow these in the reply and are left unread.
        if (!read_post_op_attr(r, out.attrs)) return malformed("lookup attributes");
        return std::nullopt;
      },
      no_attrs);
}

Decoded<GetattrReply> decode_getattr(std::span<const std::uint8_t> body) {
  return decode_reply<GetattrReply>(
      body, "getattr",
      [](XdrReader& r, GetattrReply& out) -> Malformed {
        auto attrs = read_fattr(r);
        if (!attrs) return malformed("getattr attributes");
        out.attrs = *attrs;
        return std::nullopt;
      },
      no_attrs);
}

Decoded<ReadlinkReply> decode_readlink(std::span<const std::uint8_t> body) {
  return decode_reply<ReadlinkReply>(body, "readlink", [](XdrReader& r, ReadlinkReply& out) -> Malformed {
    // The target is limited by kMaxName, so a longer link text is reported as malformed and not
    // cut.
    const auto target = r.opaque(kMaxName);
    if (!target) return malformed("readlink target");
    out.target.assign(target->begin(), target->end());
    return std::nullopt;
  });
}

// `requested` must be the count sent in the READ: it caps the data accepted. With `copy_data`
// false, `data` stays empty and the caller takes `count` bytes at `data_offset` from the body,
// which saves a copy.
Decoded<ReadReply> decode_read(std::span<const std::uint8_t> body, std::uint32_t requested, bool copy_data) {
  return decode_reply<ReadReply>(body, "read", [&](XdrReader& r, ReadReply& out) -> Malformed {
    const auto count = r.u32();
    const auto eof = r.boolean();
    if (!count || !eof) return malformed("read count");
    const auto data = r.opaque(requested);
    if (!data) return malformed("read data longer than requested or cut short");
    // The reply states the length twice; a mismatch is refused because callers advance by the
    // count.
    if (data->size() != *count) return malformed("read count differs from its data");
    out.count = *count;
    out.eof = *eof;
    // Counted from the start of `body`: with attributes present it is 4 + 4 + 84 + 4 + 4 + 4 =
    // 104, without them 20.
    out.data_offset = static_cast<std::size_t>(data->data() - body.data());
    if (copy_data) out.data.assign(data->begin(), data->end());
    return std::nullopt;
  });
}

Decoded<ReaddirplusReply> decode_readdirplus(std::span<const std::uint8_t> body) {
  return decode_reply<ReaddirplusReply>(body, "readdirplus", [](XdrReader& r, ReaddirplusReply& out) -> Malformed {
    const auto verifier = r.fixed(8);
    if (!verifier) return malformed("readdirplus verifier");
    std::copy(verifier->begin(), verifier->end(), out.verifier.begin());
    while (true) {
      // Entries form a linked list on the wire, with a flag before each one; a false flag ends the
      // list, so an empty page is valid.
      const auto follows = r.boolean();
      if (!follows) return malformed("readdirplus entry list");
      if (!*follows) break;
      RawDirEntry entry;
      const auto fileid = r.u64();
      // A failed read carries over to the next value, so the single test of `cookie` covers all
      // three fields.
      const auto name = fileid ? r.opaque(kMaxName) : std::nullopt;
      const auto cookie = name ? r.u64() : std::nullopt;
      if (!cookie) return malformed("readdirplus entry");
      entry.fileid = *fileid;
      entry.name.assign(name->begin(), name->end());
      entry.cookie = *cookie;
      // Attributes and handle may both be absent from a well-formed entry, so users of the entries
      // must check for them.
      if (!read_post_op_attr(r, entry.attrs) || !read_post_op_fh(r, entry.handle)) {
        return malformed("readdirplus entry attributes");
      }
      out.entries.push_back(std::move(entry));
    }
    // False means the directory continues, even if this page is short; the next page starts from
    // the last entry's cookie.
    const auto eof = r.boolean();
    if (!eof) return malformed("readdirplus eof");
    out.eof = *eof;
    return std::nullopt;
  });
}

Decoded<FsstatReply> decode_fsstat(std::span<const std::uint8_t> body) {
  return decode_reply<FsstatReply>(body, "fsstat", [](XdrReader& r, FsstatReply& out) -> Malformed {
    // The array is in wire order, and that order alone decides which figure lands in which field.
    std::uint64_t* fields[] = {&out.tbytes, &out.fbytes, &out.abytes, &out.tfiles, &out.ffiles, &out.afiles};
    for (std::uint64_t* field : fields) {
      const auto v = r.u64();
      if (!v) return malformed("fsstat figures");
      *field = *v;
    }
    const auto invarsec = r.u32();
    if (!invarsec) return malformed("fsstat invarsec");
    out.invarsec = *invarsec;
    return std::nullopt;
  });
}

Decoded<FsinfoReply> decode_fsinfo(std::span<const std::uint8_t> body) {
  return decode_reply<FsinfoReply>(body, "fsinfo", [](XdrReader& r, FsinfoReply& out) -> Malformed {
    const auto rtmax = r.u32();
    const auto rtpref = r.u32();
    // rtmult is read only to step over it to the write sizes and is not kept. The fields after
    // wtpref are left unread.
    const auto rtmult = r.u32();
    const auto wtmax = r.u32();
    const auto wtpref = r.u32();
    if (!rtmax || !rtpref || !rtmult || !wtmax || !wtpref) return malformed("fsinfo sizes");
    out.rtmax = *rtmax;
    out.rtpref = *rtpref;
    out.wtmax = *wtmax;
    out.wtpref = *wtpref;
    return std::nullopt;
  });
}

// Fits the shared start of the CREATE, MKDIR and SYMLINK replies. The server may leave the handle
// out even on success; `handle` is then empty and the name has to be looked up.
Decoded<NewObjectReply> decode_new_object(std::span<const std::uint8_t> body) {
  XdrReader r(body);
  NewObjectReply out;
  const auto status = r.u32();
  if (!status) return malformed("status");
  out.status = *status;
  if (out.status != kNfsOk) return out;
  if (!read_post_op_fh(r, out.handle)) return malformed("new object handle");
  return out;
}

Decoded<WriteReply> decode_write(std::span<const std::uint8_t> body) {
  return decode_reply<WriteReply>(
      body, "write",
      [](XdrReader& r, WriteReply& out) -> Malformed {
        const auto count = r.u32();
        const auto committed = r.u32();
        // The last 8 bytes are the write verifier, which is checked for presence but not kept.
        if (!count || !committed || !r.skip(8)) return malformed("write result");
        // The server may have written less than it was sent, so the count must be compared with
        // the request.
        out.count = *count;
        out.committed = *committed;
        return std::nullopt;
      },
      skip_wcc_data);
}

// Reads the first word only, for calls where nothing but the outcome matters; a failure status is
// still a decoded reply.
Decoded<StatusReply> decode_status(std::span<const std::uint8_t> body) {
  XdrReader r(body);
  const auto status = r.u32();
  if (!status) return malformed("status");
  return StatusReply{*status};
}

// The mount protocol's success is 0 too.
Decoded<MountReply> decode_mount(std::span<const std::uint8_t> body) {
  return decode_reply<MountReply>(
      body, "mount",
      [](XdrReader& r, MountReply& out) -> Malformed {
        auto fh = read_handle(r);
        if (!fh) return malformed("mount handle");
        // The list of authentication flavors behind the handle is left unread.
        out.root = std::move(*fh);
        return std::nullopt;
      },
      no_attrs);
}

Decoded<std::uint32_t> decode_getport(std::span<const std::uint8_t> body) {
  XdrReader r(body);
  const auto port = r.u32();
  if (!port) return malformed("getport");
  // Port 0 is passed on as a value; in the portmapper protocol it means the program is not
  // registered.
  return *port;
}

// Says why a name cannot serve as a single path component, or nothing if it can. Joined to a path,
// a dot entry or a slash would lead to another directory, and a NUL byte would cut the name short
// in C calls.
std::optional<std::string_view> unsafe_entry_name(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name == "." || name == "..") return "a dot entry";
  if (name.find('/') != std::string_view::npos) return "a name with a slash";
  if (name.find('\0') != std::string_view::npos) return "a name with a NUL byte";
  return std::nullopt;
}

}  // namespace quorvel::nfs
