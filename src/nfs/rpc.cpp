/*
 * Performs ONC-RPC calls over a TCP stream, one at a time. A call is encoded with a fresh xid and
 * written, then the reply is collected fragment by fragment into one buffer, checked against that
 * xid and handed back with the offset of its result body. A send or read error leaves the stream
 * at an unknown position, so the connection is marked broken and later calls are refused;
 * cancellation travels as an exception instead. Reply buffers can be given back between calls for
 * reuse, and the socket's low-water mark is raised only while a large body is being read.
 */
#include "nfs/rpc.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/namespaces.hpp"
#include "nfs/xdr.hpp"

namespace quorvel::nfs {

using asio::ip::tcp;

namespace {

// The largest record accepted: a 1 MiB READ or a 512 KiB READDIRPLUS page with headers.
constexpr std::size_t kMaxRecord = 4u * 1024 * 1024;
// The top bit of a record mark flags the final fragment and the low 31 bits hold its length:
// 0x80000064 is a last fragment of 100 bytes.
constexpr std::uint32_t kLastFragment = 0x80000000u;
// Bodies shorter than this are read as they come.
constexpr std::size_t kLowWaterFrom = 65536;

// Covers only refusals; the caller handles accept status 0, which is success, before coming here.
std::string accept_stat_text(std::uint32_t stat) {
  switch (stat) {
    case 1: return "PROG_UNAVAIL";
    case 2: return "PROG_MISMATCH";
    case 3: return "PROC_UNAVAIL";
    case 4: return "GARBAGE_ARGS";
    case 5: return "SYSTEM_ERR";
    default: return fmt::format("accept status {}", stat);
  }
}

// A cancelled wait (an expired deadline, an aborted task) must end the coroutine, not pass for
// a transport failure: the deadline's caller tells the two apart.
void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Seeds the xid counter of a connection. A random start makes it unlikely that a new connection
// repeats the xids of an earlier one.
std::uint32_t random_xid() {
  std::random_device rd;
  return rd();
}

}  // namespace

// Builds the record mark, call header, credential and arguments in one buffer, so the call goes
// out as a single-fragment record with one write. The args must already be XDR-encoded, because
// they are appended as they are, without a length.
std::vector<std::uint8_t> encode_rpc_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                                          std::uint32_t procedure, const AuthUnix& auth,
                                          std::span<const std::uint8_t> args) {
  // The credential is encoded separately because the call header carries it as an opaque whose
  // byte length comes first.
  XdrWriter cred;
  cred.u32(auth.stamp);
  cred.string(auth.machine_name);
  cred.u32(auth.uid);
  cred.u32(auth.gid);
  cred.u32(0);  // no supplementary gids
  const std::vector<std::uint8_t> cred_body = cred.take();

  XdrWriter w;
  w.bytes().reserve(args.size() + 96);
  w.u32(0);  // record mark, filled below
  w.u32(xid);
  w.u32(0);  // CALL
  w.u32(2);  // RPC version
  w.u32(program);
  w.u32(version);
  w.u32(procedure);
  w.u32(1);  // AUTH_UNIX
  w.opaque(cred_body);
  w.u32(0);  // verifier AUTH_NULL
  w.u32(0);
  auto& out = w.bytes();
  out.insert(out.end(), args.begin(), args.end());
  // The mark counts the bytes after itself, hence the minus 4, and is written big-endian. A
  // 104-byte buffer gets 0x80000064, stored as 80 00 00 64.
  const std::uint32_t mark = kLastFragment | static_cast<std::uint32_t>(out.size() - 4);
  out[0] = static_cast<std::uint8_t>(mark >> 24);
  out[1] = static_cast<std::uint8_t>(mark >> 16);
  out[2] = static_cast<std::uint8_t>(mark >> 8);
  out[3] = static_cast<std::uint8_t>(mark);
  return w.take();
}

// The returned span points into the record, so it is valid only while the record's storage lives.
// Fields are read strictly in wire order, since each read moves the reader on.
std::expected<std::span<const std::uint8_t>, std::string> parse_rpc_reply(std::span<const std::uint8_t> record,
                                                                          std::uint32_t xid) {
  XdrReader r(record);
  const auto got_xid = r.u32();
  const auto type = r.u32();
  const auto reply_stat = r.u32();
  if (!got_xid || !type || !reply_stat) return std::unexpected(std::string("rpc: truncated reply header"));
  if (*type != 1) return std::unexpected(std::string("rpc: not a reply"));
  if (*got_xid != xid) return std::unexpected(std::string("rpc: reply to another call"));
  if (*reply_stat == 1) {  // MSG_DENIED
    const auto reject = r.u32();
    if (!reject) return std::unexpected(std::string("rpc: truncated rejection"));
    if (*reject == 0) return std::unexpected(std::string("rpc: call denied (RPC_MISMATCH)"));
    const auto auth = r.u32();
    // A rejection cut off before its auth status is still reported as a denial, with 0 in place of
    // the status.
    return std::unexpected(fmt::format("rpc: call denied (AUTH_ERROR {})", auth.value_or(0)));
  }
  if (*reply_stat != 0) return std::unexpected(std::string("rpc: unknown reply status"));
  const auto flavor = r.u32();
  // Each step runs only if the one before it succeeded, so one check of accept covers a truncation
  // in any of the three. A verifier longer than 400 bytes is refused as well.
  const auto verifier = flavor ? r.opaque(400) : std::nullopt;
  const auto accept = verifier ? r.u32() : std::nullopt;
  if (!accept) return std::unexpected(std::string("rpc: truncated reply verifier"));
  if (*accept != 0) return std::unexpected(fmt::format("rpc: {}", accept_stat_text(*accept)));
  // The verifier's length varies, so the start of the body is worked out from what the reader has
  // left. With an empty verifier the header is six words and the body starts at byte 24.
  const std::size_t used = record.size() - r.remaining();
  return record.subspan(used);
}

RpcConnection::RpcConnection(tcp::socket socket) : socket_(std::move(socket)), next_xid_(random_xid()) {
  // A 1 MiB READ reply should arrive in a few wake-ups, not dozens.
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
  // A low-water mark beyond what the buffer holds would never be reached.
  asio::socket_base::receive_buffer_size granted;
  socket_.get_option(granted, ec);
  // The kernel may grant a different size than requested, so the cap follows the value read back:
  // 400000 granted bytes give a cap of 100000. If the size cannot be read the cap stays 0, and
  // read_body then never raises the mark.
  if (!ec && granted.value() > 0) lowat_cap_ = static_cast<std::size_t>(granted.value()) / 4;
}

asio::awaitable<std::expected<std::unique_ptr<RpcConnection>, std::string>> RpcConnection::connect(
    asio::ip::address address, std::uint16_t port, bool reserved) {
  const auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint remote(address, port);
  boost::system::error_code ec;
  if (!reserved) {
    tcp::socket socket(ex);
    co_await socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
    throw_if_cancelled(ec);
    if (ec) co_return std::unexpected(fmt::format("connect {}:{}: {}", address.to_string(), port, ec.message()));
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::make_unique<RpcConnection>(std::move(socket));
  }
  // Reserved ports in TIME_WAIT or held by others are skipped; running out is an error.
  std::string last = "no reserved port free";
  // Tries source ports from 1023 down to 600, with a new socket for each, since a bound socket
  // cannot be bound again to another port.
  for (unsigned short local = 1023; local >= 600; --local) {
    tcp::socket socket(ex);
    socket.open(remote.protocol(), ec);
    if (ec) co_return std::unexpected(fmt::format("open socket: {}", ec.message()));
    socket.set_option(tcp::socket::reuse_address(true), ec);
    socket.bind(tcp::endpoint(address.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                              : asio::ip::address(asio::ip::address_v6::any()),
                              local),
                ec);
    if (ec == asio::error::address_in_use) continue;
    // Other bind errors, such as a missing privilege for low ports, would not go away with the
    // next port, so the search ends here.
    if (ec) co_return std::unexpected(fmt::format("bind reserved port: {}", ec.message()));
    co_await socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
    throw_if_cancelled(ec);
    // With reuse_address set, bind can succeed on a port whose address pair with this remote is
    // still in use; the clash then shows up only at connect, and the next port is tried.
    if (ec == asio::error::address_in_use || ec.value() == EADDRNOTAVAIL) {
      last = ec.message();
      continue;
    }
    if (ec) co_return std::unexpected(fmt::format("connect {}:{}: {}", address.to_string(), port, ec.message()));
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::make_unique<RpcConnection>(std::move(socket));
  }
  co_return std::unexpected(fmt::format("bind reserved port: {}", last));
}

void RpcConnection::mark_broken() {
  broken_ = true;
  close();
}

// Both steps report into ec, which is ignored, so closing a socket that is already closed or
// disconnected does not throw.
void RpcConnection::close() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// A large body arrives in many segments; waking for each costs a scheduling round on every
// one (and, on a busy machine, a wait for a CPU each time). The socket is told to report
// readable only once the rest of the body (or a quarter of the receive buffer) is queued.
asio::awaitable<std::expected<void, std::string>> RpcConnection::read_body(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  bool raised = false;
  boost::system::error_code ec;
  while (done < out.size()) {
    const std::size_t left = out.size() - done;
    if (left >= kLowWaterFrom && lowat_cap_ > 0) {
      // The mark never exceeds the bytes still due, or the wait for them could not end. With a cap
      // of 100000 and 150000 bytes left, the mark is 100000; if that much is read, the remaining
      // 50000 fall below kLowWaterFrom and the mark goes back to 1.
      const int lowat = static_cast<int>(std::min(left, lowat_cap_));
      if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) == 0) raised = true;
    } else if (raised) {
      set_low_water(1);
      raised = false;
    }
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(out.data() + done, left),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    throw_if_cancelled(ec);
    if (ec) {
      if (raised) set_low_water(1);
      co_return std::unexpected(fmt::format("read reply: {}", ec.message()));
    }
    done += n;
  }
  // The next reply's 4-byte mark must wake the reader.
  if (raised) set_low_water(1);
  co_return std::expected<void, std::string>{};
}

void RpcConnection::set_low_water(int bytes) {
  (void)::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

// Buffers are compared by capacity, not size, because the capacity is what saves the next
// allocation. A buffer that is not larger is freed on return.
void RpcConnection::recycle(std::vector<std::uint8_t> buffer) {
  if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> RpcConnection::read_record() {
  // Fresh pages for every MiB cost a page fault per 4 KiB; a recycled buffer has them, and
  // its old bytes are overwritten rather than zeroed first.
  std::vector<std::uint8_t> record = std::move(spare_);
  spare_ = {};
  std::size_t used = 0;
  while (true) {
    std::uint8_t mark_bytes[4];
    boost::system::error_code ec;
    co_await asio::async_read(socket_, asio::buffer(mark_bytes), asio::redirect_error(asio::use_awaitable, ec));
    throw_if_cancelled(ec);
    if (ec) co_return std::unexpected(fmt::format("read reply: {}", ec.message()));
    const std::uint32_t mark = (std::uint32_t{mark_bytes[0]} << 24) | (std::uint32_t{mark_bytes[1]} << 16) |
                               (std::uint32_t{mark_bytes[2]} << 8) | std::uint32_t{mark_bytes[3]};
    const std::size_t length = mark & ~kLastFragment;
    // Checked before the buffer grows, and on the sum of the fragments, so neither one huge length
    // nor many smaller fragments can push the allocation past the limit.
    if (used + length > kMaxRecord) co_return std::unexpected(std::string("read reply: record too large"));
    const std::size_t at = used;
    used = at + length;
    // Only ever grows here: a recycled buffer may already be longer than the data read so far.
    // Fragments of 100 and 50 bytes land at offsets 0 and 100, and used ends at 150.
    if (record.size() < used) record.resize(used);
    auto body = co_await read_body(std::span<std::uint8_t>(record.data() + at, length));
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (mark & kLastFragment) {
      // Cuts off leftover bytes of a longer earlier reply, so that the record's size is exactly
      // the reply's length; parse_rpc_reply and the offset in call depend on that.
      record.resize(used);
      co_return record;
    }
  }
}

// Calls must not overlap on one connection, as the next record read is taken to be this call's
// reply. A cancelled wait throws past mark_broken, so the caller has to drop the connection
// itself.
asio::awaitable<std::expected<RpcReply, std::string>> RpcConnection::call(
    std::uint32_t program, std::uint32_t version, std::uint32_t procedure, const AuthUnix& auth,
    std::span<const std::uint8_t> args) {
  if (broken_) co_return std::unexpected(std::string("connection closed after an unanswered call"));
  const std::uint32_t xid = next_xid_++;
  const std::vector<std::uint8_t> request = encode_rpc_call(xid, program, version, procedure, auth, args);
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  throw_if_cancelled(ec);
  if (ec) {
    mark_broken();
    co_return std::unexpected(fmt::format("send call: {}", ec.message()));
  }
  auto record = co_await read_record();
  if (!record) {
    mark_broken();
    co_return std::unexpected(std::move(record.error()));
  }
  auto body = parse_rpc_reply(*record, xid);
  // An RPC-level refusal does not break the connection: its record was read to the end, so the
  // stream stands at the next record mark.
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The body is a suffix of the record, so the size difference is its start: a 1024-byte record
  // with a 1000-byte body gives 24. Keeping an offset rather than the span lets RpcReply be copied
  // or moved freely.
  const std::size_t offset = record->size() - body->size();
  co_return RpcReply{std::move(*record), offset};
}

}  // namespace quorvel::nfs
