/*
 * Opens, uses and closes NFSv3 sessions over RPC connections. open_session resolves the host,
 * mounts the export, walks the subpath and reads the transfer sizes, and leaves the results in a
 * Session. The procedure wrappers then encode their arguments, send them through timed_call and
 * decode the reply, reporting failures as text. The Session is the shared state: a connection that
 * broke is replaced in it by the next call, so calls on one session must not overlap.
 * close_session takes the Session over and ends its use.
 */
#include "nfs/session.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async_oneshot.hpp"
#include "base/async_time.hpp"
#include "base/fs.hpp"
#include "base/name_lookup.hpp"
#include "cache/origin.hpp"

namespace quorvel::nfs {

using asio::ip::tcp;

namespace {

// One value for the whole process, read anew by every portmapper lookup. It is atomic so that
// setting it while sessions open on other threads is not a data race.
std::atomic<std::uint16_t> g_portmapper_port{111};

constexpr std::string_view kNfsv4Hint =
    " (the server offers no NFSv3 service \u2014 it may be NFSv4-only; declare an already-mounted path instead)";

// A status without a name keeps its number: 70 becomes "MNT3ERR_70".
std::string mount_status_name(std::uint32_t status) {
  switch (status) {
    case 1: return "MNT3ERR_PERM";
    case 2: return "MNT3ERR_NOENT";
    case 5: return "MNT3ERR_IO";
    case 13: return "MNT3ERR_ACCES";
    case 20: return "MNT3ERR_NOTDIR";
    case 22: return "MNT3ERR_INVAL";
    case 63: return "MNT3ERR_NAMETOOLONG";
    case 10004: return "MNT3ERR_NOTSUPP";
    case 10006: return "MNT3ERR_SERVERFAULT";
    default: return fmt::format("MNT3ERR_{}", status);
  }
}

// uid and gid fall back to 0 separately: an origin with uid 1000 and no gid calls as 1000:0.
AuthUnix credential_of(const Origin& origin) {
  return AuthUnix{kAuthStamp, std::string(kMachineName), origin.uid.value_or(0), origin.gid.value_or(0)};
}

asio::awaitable<Result<std::uint16_t>> portmapper_lookup(const asio::ip::address& address, bool reserved,
                                                         std::uint32_t program, std::string_view what,
                                                         const AuthUnix& auth) {
  auto conn = co_await RpcConnection::connect(address, portmapper_port(), reserved);
  if (!conn) co_return std::unexpected(fmt::format("portmapper: {}", conn.error()));
  const std::vector<std::uint8_t> args = encode_getport(program, 3);
  // In portmapper version 2, procedure 3 is GETPORT. The 3 encoded in the arguments is something
  // else: the version wanted of `program`.
  auto reply = co_await (*conn)->call(kPmapProgram, 2, 3, auth, args);
  (*conn)->close();
  if (!reply) co_return std::unexpected(fmt::format("portmapper: {}", reply.error()));
  auto port = decode_getport(reply->body());
  if (!port) co_return std::unexpected(fmt::format("portmapper: {}", port.error()));
  // The portmapper answers 0 for a program that is not registered. The upper bound guards the cast
  // below, where 65537 would silently become port 1. The word PROG_UNAVAIL is matched by
  // mount_attempt, so it must stay in this text.
  if (*port == 0 || *port > 65535) {
    co_return std::unexpected(fmt::format("portmapper: no {} version 3 service registered (PROG_UNAVAIL)", what));
  }
  co_return static_cast<std::uint16_t>(*port);
}

// The yield of one successful attempt. Keeping it apart from the Session means a failed first
// attempt leaves no ports, connection or handle behind for the second.
struct Mounted {
  std::uint16_t mount_port = 0;
  std::uint16_t nfs_port = 0;
  std::unique_ptr<RpcConnection> nfs;
  FileHandle root;
};

// Ports named by the origin are used as given, and the portmapper is asked only for the missing
// ones. With both named it is not contacted at all.
asio::awaitable<Result<Mounted>> connect_and_mount(const Origin& origin, asio::ip::address address, bool reserved,
                                                   AuthUnix auth) {
  Mounted out;
  if (origin.mount_port) {
    out.mount_port = *origin.mount_port;
  } else {
    auto port = co_await portmapper_lookup(address, reserved, kMountProgram, "MOUNT", auth);
    if (!port) co_return std::unexpected(std::move(port.error()));
    out.mount_port = *port;
  }
  // The NFS port is settled before MNT is sent, so a server that registers MOUNT but no NFS
  // version 3 is turned down before it has recorded a mount.
  std::uint16_t nfs_port = 0;
  if (origin.nfs_port) {
    nfs_port = *origin.nfs_port;
  } else {
    auto port = co_await portmapper_lookup(address, reserved, kNfsProgram, "NFS", auth);
    if (!port) co_return std::unexpected(std::move(port.error()));
    nfs_port = *port;
  }
  auto mount = co_await RpcConnection::connect(address, out.mount_port, reserved);
  if (!mount) co_return std::unexpected(std::move(mount.error()));
  const std::vector<std::uint8_t> args = encode_dirpath(origin.export_path);
  // MOUNT version 3, procedure 1 is MNT. This connection serves a single call; unmounting opens
  // another one to the same port, which is why mount_port is kept.
  auto reply = co_await (*mount)->call(kMountProgram, 3, 1, auth, args);
  (*mount)->close();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto mounted = decode_mount(reply->body());
  if (!mounted) co_return std::unexpected(std::move(mounted.error()));
  // The root handle is taken only after a zero status, since a refusal grants none.
  if (mounted->status != 0) co_return std::unexpected(fmt::format("MNT refused: {}", mount_status_name(mounted->status)));
  out.root = std::move(mounted->root);
  auto nfs = co_await RpcConnection::connect(address, nfs_port, reserved);
  if (!nfs) co_return std::unexpected(std::move(nfs.error()));
  out.nfs = std::move(*nfs);
  out.nfs_port = nfs_port;
  co_return out;
}

asio::awaitable<Result<Mounted>> mount_attempt(const Origin& origin, const std::string& display,
                                               asio::ip::address address, bool reserved) {
  auto op = connect_and_mount(origin, address, reserved, credential_of(origin));
  // The deadline covers the whole chain, meaning up to two portmapper lookups, the MNT and the NFS
  // connect together, not each step by itself.
  auto outcome = co_await base::with_deadline(kMountDeadline, std::move(op));
  // The outer result is empty when time ran out; the inner one holds the attempt's own error.
  if (!outcome) co_return std::unexpected(fmt::format("nfs origin: {} did not answer after {}s", display, kMountDeadline.count()));
  if (!*outcome) {
    const std::string& e = outcome->error();
    // Errors arrive as plain strings, so the missing service is recognised by its text, in either
    // spelling. Rewording those messages elsewhere would drop the NFSv4 hint without any compile
    // error.
    const bool prog = e.find("PROG_UNAVAIL") != std::string::npos || e.find("ProgUnavail") != std::string::npos ||
                      e.find("PROG_MISMATCH") != std::string::npos || e.find("ProgMismatch") != std::string::npos;
    co_return std::unexpected(fmt::format("nfs origin: mount {} failed: {}{}", display, e, prog ? kNfsv4Hint : ""));
  }
  co_return std::move(**outcome);
}

using Addresses = std::vector<asio::ip::address>;

// The non-empty segments of a configured path: leading, doubled and trailing "/" add none.
std::vector<std::string_view> split_components(std::string_view path) {
  // open_session sends one LOOKUP per segment, so an empty one would be asked for as an empty
  // name. A path of "/" alone gives no segments and leaves the base at the export root.
  std::vector<std::string_view> out = base::fs::split_path(path);
  std::erase(out, std::string_view());
  return out;
}

}  // namespace

void set_portmapper_port(std::uint16_t port) { g_portmapper_port.store(port); }
std::uint16_t portmapper_port() { return g_portmapper_port.load(); }

std::string origin_display(const Origin& origin) { return cache::fmt_origin_location(core::SharedOrigin(origin)); }

asio::awaitable<Result<asio::ip::address>> resolve_origin_host(const Origin& origin) {
  boost::system::error_code ec;
  // The error_code overload does not throw: failing to parse only means that the host is a name to
  // be looked up.
  const auto literal = asio::ip::make_address(origin.host, ec);
  if (!ec) co_return literal;
  // A hung resolver must not hold the session's set-up without end.
  auto outcome = co_await base::lookup_name(origin.host, std::to_string(origin.nfs_port.value_or(2049)), kCallDeadline);
  if (!outcome && outcome.error() == asio::error::timed_out) {
    co_return std::unexpected(
        fmt::format("nfs origin: resolve host {}: no answer after {}s", origin.host, kCallDeadline.count()));
  }
  if (!outcome) co_return std::unexpected(fmt::format("nfs origin: resolve host {}: {}", origin.host, outcome.error().message()));
  std::optional<asio::ip::address> first;
  for (const auto& endpoint : *outcome) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v4()) co_return address;
    if (!first) first = address;
  }
  if (!first) co_return std::unexpected(fmt::format("nfs origin: host {} has no address", origin.host));
  co_return *first;
}

asio::awaitable<Result<Session>> open_session(const Origin& origin) {
  Session s;
  s.origin = origin;
  s.display = origin_display(origin);
  s.auth = credential_of(origin);
  auto address = co_await resolve_origin_host(origin);
  if (!address) co_return std::unexpected(std::move(address.error()));
  s.address = *address;

  // NFS servers commonly demand a reserved source port, so that is tried first. Any failure leads
  // to the second attempt, a timeout included, so a silent server can take 2 × 8 = 16 seconds
  // here. Only the second error is reported.
  auto mounted = co_await mount_attempt(origin, s.display, s.address, true);
  if (!mounted) {
    // Kept in the session because reconnects and the unmount must use the same kind of port as the
    // mount that succeeded.
    s.reserved_port = false;
    mounted = co_await mount_attempt(origin, s.display, s.address, false);
    if (!mounted) co_return std::unexpected(std::move(mounted.error()));
  }
  s.mount_port = mounted->mount_port;
  s.nfs_port = mounted->nfs_port;
  s.nfs = std::move(mounted->nfs);
  s.root = std::move(mounted->root);
  // Without a subpath the base stays equal to the export root; otherwise the loop below moves it
  // down one directory at a time, while `root` keeps its value.
  s.base = s.root;

  if (origin.subpath) {
    for (const std::string_view component : split_components(*origin.subpath)) {
      auto hit = co_await nfs_lookup(s, s.base, component);
      std::optional<std::string> refused;
      if (!hit) {
        refused = std::move(hit.error());
      } else if (!*hit || ((*hit)->attrs && (*hit)->attrs->type != NF3DIR)) {
        refused = fmt::format("nfs origin: subpath component \"{}\" not found under {}", component, s.display);
      }
      // The message had to be complete before this point: close_session takes `s` away, and
      // `s.display` with it.
      if (refused) {
        // What was mounted is unmounted again.
        co_await close_session(std::move(s));
        co_return std::unexpected(std::move(*refused));
      }
      s.base = std::move((*hit)->handle);
    }
  }

  const std::vector<std::uint8_t> args = encode_handle_arg(s.base);
  // FSINFO only tunes the session. If the call, its decoding or its status fails, both sizes keep
  // their default and the session still opens.
  auto reply = co_await timed_call(s, "fsinfo", Proc::fsinfo, args);
  if (reply) {
    auto info = decode_fsinfo(reply->body());
    if (info && info->status == kNfsOk) {
      // A server limit of 0 counts as not stated and gives the default. Others are capped: 65536
      // stays 65536, while 4194304 becomes 1048576. The zero check also keeps write_span from
      // asking for empty writes.
      s.read_size = info->rtmax == 0 ? kDefaultTransferSize : std::min(info->rtmax, kTransferSizeCap);
      s.write_size = info->wtmax == 0 ? kDefaultTransferSize : std::min(info->wtmax, kTransferSizeCap);
    }
  }
  co_return s;
}

namespace {

// Parameters are taken by value, so the coroutine does not depend on the Session. Failures end it
// quietly, as there is nobody to report them to.
asio::awaitable<void> unmount(asio::ip::address address, std::uint16_t port, bool reserved, AuthUnix auth,
                              std::string export_path) {
  auto conn = co_await RpcConnection::connect(address, port, reserved);
  if (!conn) co_return;
  const std::vector<std::uint8_t> args = encode_dirpath(export_path);
  // MOUNT version 3, procedure 3 is UMNT, which names the export by its path and needs no handle.
  auto reply = co_await (*conn)->call(kMountProgram, 3, 3, auth, args);
  (void)reply;
  (*conn)->close();
}

}  // namespace

// The session is taken by value, so the caller must move it in and cannot go on using it. UMNT
// travels over a connection of its own to the mount port, so closing the NFS connection first does
// not hinder it.
asio::awaitable<void> close_session(Session session) {
  if (session.nfs) session.nfs->close();
  auto op = unmount(session.address, session.mount_port, session.reserved_port, session.auth, session.origin.export_path);
  // The outcome is dropped on purpose: a server that does not answer delays closing by at most
  // this deadline and changes nothing else.
  co_await base::with_deadline(kUnmountDeadline, std::move(op));
}

namespace {

// A call abandoned at its deadline leaves the stream mid-record: the next call starts on a new
// connection (NFSv3 keeps no per-connection state).
asio::awaitable<Result<RpcReply>> call_on(Session& s, Proc proc, std::span<const std::uint8_t> args) {
  // Reconnecting reuses the address, port and kind of source port found by open_session, without a
  // new mount. It counts against the same deadline as the call, and a call that failed is not sent
  // again here.
  if (!s.nfs || s.nfs->broken()) {
    auto fresh = co_await RpcConnection::connect(s.address, s.nfs_port, s.reserved_port);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    s.nfs = std::move(*fresh);
  }
  co_return co_await s.nfs->call(kNfsProgram, 3, static_cast<std::uint32_t>(proc), s.auth, args);
}

}  // namespace

asio::awaitable<Result<RpcReply>> timed_call(Session& s, std::string_view label, Proc proc,
                                             std::span<const std::uint8_t> args) {
  // Port 0 is the default of a Session and stays until open_session has mounted, so this catches
  // one that was never opened.
  if (s.nfs_port == 0) co_return std::unexpected(fmt::format("nfs origin {}: session is closed", label));
  auto op = call_on(s, proc, args);
  auto outcome = co_await base::with_deadline(kCallDeadline, std::move(op));
  if (!outcome) {
    // The pointer can be null here if time ran out while call_on was making the first connection.
    // Marking it broken makes the next call replace it.
    if (s.nfs) s.nfs->mark_broken();
    co_return std::unexpected(fmt::format("nfs origin {}: no answer after {}s", label, kCallDeadline.count()));
  }
  // Two layers again: the deadline was met, but the call itself failed.
  if (!*outcome) co_return std::unexpected(fmt::format("nfs origin {}: {}", label, outcome->error()));
  co_return std::move(**outcome);
}

namespace {

// The call and its decoding: every failure reads "nfs origin {label}: …".
template <typename Decode>
asio::awaitable<Result<std::invoke_result_t<Decode, std::span<const std::uint8_t>>>> call_and_decode(
    Session& s, std::string_view label, Proc proc, const std::vector<std::uint8_t>& args, const Decode& decode) {
  auto reply = co_await timed_call(s, label, proc, args);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The decoder reads a view of `reply`, which dies when this function returns, so what it
  // produces must own its bytes.
  auto decoded = decode(reply->body());
  if (!decoded) co_return std::unexpected(fmt::format("nfs origin {}: {}", label, decoded.error()));
  co_return std::move(decoded);
}

}  // namespace

asio::awaitable<Result<std::optional<LookupHit>>> nfs_lookup(Session& s, const FileHandle& dir, std::string_view name) {
  const std::vector<std::uint8_t> args = encode_diropargs(dir, name);
  auto reply = co_await call_and_decode(s, "lookup", Proc::lookup, args, decode_lookup);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The first dereference opens the call's result, the second the decoder's. Both are sure to hold
  // a value, because call_and_decode returns a failed decoding as its own error.
  const LookupReply& r = **reply;
  if (r.status == kNfsErrNoent) co_return std::nullopt;
  if (r.status != kNfsOk) co_return std::unexpected(fmt::format("nfs origin lookup {}: {}", name, status_name(r.status)));
  co_return LookupHit{r.object, r.attrs};
}

asio::awaitable<Result<Fattr>> nfs_getattr(Session& s, const FileHandle& handle) {
  const std::vector<std::uint8_t> args = encode_handle_arg(handle);
  auto reply = co_await call_and_decode(s, "getattr", Proc::getattr, args, decode_getattr);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if ((*reply)->status != kNfsOk) co_return std::unexpected(fmt::format("nfs origin getattr: {}", status_name((*reply)->status)));
  co_return (*reply)->attrs;
}

// The target is returned as the server sent it; resolving it is up to the caller.
asio::awaitable<Result<std::string>> nfs_readlink(Session& s, const FileHandle& handle) {
  const std::vector<std::uint8_t> args = encode_handle_arg(handle);
  auto reply = co_await call_and_decode(s, "readlink", Proc::readlink, args, decode_readlink);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if ((*reply)->status != kNfsOk) co_return std::unexpected(fmt::format("nfs origin readlink: {}", status_name((*reply)->status)));
  co_return std::move((*reply)->target);
}

asio::awaitable<Result<ReadData>> nfs_read_data(Session& s, const FileHandle& file, std::uint64_t offset,
                                                std::uint32_t count) {
  const std::vector<std::uint8_t> args = encode_read(file, offset, count);
  // call_and_decode would discard the reply after decoding, but here its record has to survive as
  // the data buffer, so the two steps are written out.
  auto reply = co_await timed_call(s, "read", Proc::read, args);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto decoded = decode_read(reply->body(), count, false);
  if (!decoded) co_return std::unexpected(fmt::format("nfs origin read: {}", decoded.error()));
  if (decoded->status != kNfsOk) co_return std::unexpected(fmt::format("nfs origin read: {}", status_name(decoded->status)));
  // The record becomes the data: no second buffer of a MiB per READ.
  ReadData data;
  // Both offsets are added because decode_read counts from the start of the body, while the buffer
  // is the whole record. With a body at 24 and data at 100 within it, the data starts at 124.
  data.offset = reply->offset + decoded->data_offset;
  data.size = decoded->count;
  data.eof = decoded->eof;
  data.buffer = std::move(reply->record);
  co_return data;
}

asio::awaitable<Result<ReadReply>> nfs_read(Session& s, const FileHandle& file, std::uint64_t offset, std::uint32_t count) {
  auto data = co_await nfs_read_data(s, file, offset, count);
  if (!data) co_return std::unexpected(std::move(data.error()));
  ReadReply out;
  out.count = static_cast<std::uint32_t>(data->size);
  out.eof = data->eof;
  out.data = std::move(data->buffer);
  // Drops what precedes the data, then what follows it. The order matters: with data at 124 and
  // size 4096, resizing first would cut off the last 124 bytes.
  out.data.erase(out.data.begin(), out.data.begin() + static_cast<std::ptrdiff_t>(data->offset));
  out.data.resize(data->size);
  co_return out;
}

asio::awaitable<Result<FsstatReply>> nfs_fsstat(Session& s, const FileHandle& handle) {
  const std::vector<std::uint8_t> args = encode_handle_arg(handle);
  auto reply = co_await call_and_decode(s, "fsstat", Proc::fsstat, args, decode_fsstat);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return **reply;
}

namespace {

// Shared by MKDIR and CREATE. `args` must be encoded from the same `dir` and `name`, since those
// two are used again for the lookup below.
asio::awaitable<Result<FileHandle>> new_object(Session& s, std::string_view label, Proc proc, const FileHandle& dir,
                                               std::string_view name, const std::vector<std::uint8_t>& args) {
  auto reply = co_await call_and_decode(s, label, proc, args, decode_new_object);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if ((*reply)->status != kNfsOk) {
    co_return std::unexpected(fmt::format("nfs origin {} {}: {}", label, name, status_name((*reply)->status)));
  }
  // NFSv3 lets a server create the object without returning its handle; it is then fetched with a
  // LOOKUP of the same name.
  if ((*reply)->handle) co_return std::move(*(*reply)->handle);
  auto hit = co_await nfs_lookup(s, dir, name);
  if (!hit) co_return std::unexpected(std::move(hit.error()));
  // The server reported success, yet the name is not there, for instance because another client
  // removed it in between.
  if (!*hit) co_return std::unexpected(fmt::format("nfs origin {} {}: no handle returned", label, name));
  co_return std::move((*hit)->handle);
}

// `label` names the procedure in call and decoding errors, while `what` describes the operation
// when the server refuses it.
asio::awaitable<Result<void>> status_call(Session& s, std::string_view label, Proc proc,
                                          const std::vector<std::uint8_t>& args, const std::string& what, bool noent_ok) {
  auto reply = co_await call_and_decode(s, label, proc, args, decode_status);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const std::uint32_t status = (*reply)->status;
  // With `noent_ok` a missing name counts as success, because the wanted state is already reached.
  if (status == kNfsOk || (noent_ok && status == kNfsErrNoent)) co_return Result<void>{};
  co_return std::unexpected(fmt::format("nfs origin {}: {}", what, status_name(status)));
}

}  // namespace

asio::awaitable<Result<FileHandle>> nfs_mkdir(Session& s, const FileHandle& dir, std::string_view name) {
  const std::vector<std::uint8_t> args = encode_mkdir(dir, name);
  co_return co_await new_object(s, "mkdir", Proc::mkdir, dir, name, args);
}

asio::awaitable<Result<FileHandle>> nfs_create(Session& s, const FileHandle& dir, std::string_view name) {
  const std::vector<std::uint8_t> args = encode_create(dir, name);
  co_return co_await new_object(s, "create", Proc::create, dir, name, args);
}

// The server may accept fewer bytes than were sent, so a caller must read `count` in the reply, as
// write_span does.
asio::awaitable<Result<WriteReply>> nfs_write(Session& s, const FileHandle& file, std::uint64_t offset,
                                              std::span<const std::uint8_t> data) {
  const std::vector<std::uint8_t> args = encode_write(file, offset, data);
  auto reply = co_await call_and_decode(s, "write", Proc::write, args, decode_write);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if ((*reply)->status != kNfsOk) co_return std::unexpected(fmt::format("nfs origin write: {}", status_name((*reply)->status)));
  co_return **reply;
}

asio::awaitable<Result<void>> nfs_commit(Session& s, const FileHandle& file) {
  const std::vector<std::uint8_t> args = encode_commit(file);
  const std::string what = "commit";
  co_return co_await status_call(s, "commit", Proc::commit, args, what, false);
}

asio::awaitable<Result<void>> nfs_remove(Session& s, const FileHandle& dir, std::string_view name) {
  const std::vector<std::uint8_t> args = encode_diropargs(dir, name);
  const std::string what = fmt::format("remove {}", name);
  // Missing names are accepted, so a removal that timed out after the server carried it out can
  // simply be repeated.
  co_return co_await status_call(s, "remove", Proc::remove, args, what, true);
}

asio::awaitable<Result<void>> nfs_rmdir(Session& s, const FileHandle& dir, std::string_view name) {
  const std::vector<std::uint8_t> args = encode_diropargs(dir, name);
  const std::string what = fmt::format("rmdir {}", name);
  co_return co_await status_call(s, "rmdir", Proc::rmdir, args, what, true);
}

// Does not go through new_object: no handle is wanted, so the possible extra LOOKUP is spared.
asio::awaitable<Result<void>> nfs_symlink(Session& s, const FileHandle& dir, std::string_view name, std::string_view target) {
  const std::vector<std::uint8_t> args = encode_symlink(dir, name, target);
  auto reply = co_await call_and_decode(s, "symlink", Proc::symlink, args, decode_new_object);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if ((*reply)->status != kNfsOk) {
    co_return std::unexpected(fmt::format("nfs origin symlink {}: {}", name, status_name((*reply)->status)));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> nfs_rename(Session& s, const FileHandle& from_dir, std::string_view from_name,
                                         const FileHandle& to_dir, std::string_view to_name) {
  const std::vector<std::uint8_t> args = encode_rename(from_dir, from_name, to_dir, to_name);
  const std::string what = fmt::format("rename {} \u2192 {}", from_name, to_name);
  // Unlike remove and rmdir, a missing source is an error here, since nothing would then stand
  // under the new name.
  co_return co_await status_call(s, "rename", Proc::rename, args, what, false);
}

asio::awaitable<Result<void>> write_span(Session& s, const FileHandle& file, std::uint64_t offset,
                                         std::span<const std::uint8_t> data) {
  // Counts the bytes the server accepted. With empty `data` the loop does not run, and the result
  // is success without any call.
  std::size_t done = 0;
  while (done < data.size()) {
    // With a write size of 262144, 600000 bytes go out as 262144, 262144 and 75712. After a short
    // write the next piece starts at the first byte not accepted.
    const std::size_t count = std::min<std::size_t>(s.write_size, data.size() - done);
    auto reply = co_await nfs_write(s, file, offset + done, data.subspan(done, count));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Zero progress has to end the loop, or the same piece would be sent for ever.
    if (reply->count == 0) co_return std::unexpected(std::string("nfs origin write: server accepted zero bytes"));
    // A server claiming more than was sent must not make the loop skip bytes.
    done += std::min<std::size_t>(reply->count, count);
    // The COMMIT follows before the next WRITE goes out, and its failure stops the transfer even
    // though the bytes were accepted.
    if (reply->committed < kFileSync) {
      auto committed = co_await nfs_commit(s, file);
      if (!committed) co_return committed;
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> nfs_write_file(Session& s, const FileHandle& dir, std::string_view name,
                                             std::span<const std::uint8_t> content) {
  // Empty content still creates the file. If a later write fails, the file stays on the server
  // with whatever was accepted until then, and removing it is up to the caller.
  auto file = co_await nfs_create(s, dir, name);
  if (!file) co_return std::unexpected(std::move(file.error()));
  co_return co_await write_span(s, *file, 0, content);
}

}  // namespace quorvel::nfs
