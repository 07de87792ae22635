// A scripted ONC-RPC server on loopback for what a real server will not do on request:
// refusing programs, short or oversized replies, partial writes, pages that do not advance.
// Each connection is served by a thread of its own; every call is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nfs/proto.hpp"
#include "nfs/xdr.hpp"

namespace quorvel::nfs::testing {

// Decodes RPC records from loopback TCP connections, passes them to a handler the test supplies
// and frames what it returns as replies. The acceptor thread starts one worker per connection; a
// worker reads a record, fills a FakeCall, stores it, runs the handler and sends the answer before
// it reads the next record. Workers run side by side, so the handler must bear calls from several
// threads at once. The recorded calls and the client sockets are shared under one mutex. The
// helpers at the end build reply bodies as XDR words.
struct FakeCall {
  std::uint32_t program = 0, version = 0, procedure = 0;
  std::uint32_t stamp = 0, uid = 0, gid = 0;
  std::string machine;
  std::uint16_t client_port = 0;
  std::vector<std::uint8_t> args;
};

// The body goes out unchanged right after accept_stat, whatever its length, so a handler can cut
// it short or make it too long.
struct FakeReply {
  std::uint32_t accept_stat = 0;  // SUCCESS
  std::vector<std::uint8_t> body;
  bool silent = false;  // never answer
};

class FakeRpcServer {
 public:
  using Handler = std::function<FakeReply(const FakeCall&)>;

  explicit FakeRpcServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // for port().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: by now the socket listens, port_ is set and the members the thread uses are
    // constructed.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Shutdown wakes the blocked accept, and once the acceptor is joined no new
  // client or worker can appear. Shutting the client sockets down then ends the workers' blocking
  // reads. The joins run without the lock, because a worker may still need it to record its call.
  ~FakeRpcServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<FakeCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Filters a copy taken by calls(), so the lock is not held here. Calls to another program, such
  // as MOUNT, need its number passed.
  std::vector<FakeCall> calls_of(std::uint32_t procedure, std::uint32_t program = kNfsProgram) const {
    std::vector<FakeCall> out;
    for (auto& c : calls()) {
      if (c.procedure == procedure && c.program == program) out.push_back(c);
    }
    return out;
  }

 private:
  // A stream read may return fewer bytes than asked, so this loops until n is used up. End of
  // stream or an error gives false; n of zero gives true without reading.
  static bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void accept_loop() {
    while (!stopping_) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      workers_.emplace_back([this, c, port = ntohs(peer.sin_port)] { serve(c, port); });
    }
  }
  void serve(int c, std::uint16_t client_port) {
    while (true) {
      std::uint8_t mark[4];
      if (!read_all(c, mark, 4)) break;
      // The top bit of the record mark flags the last fragment and is masked off; the other 31
      // bits are the length. 80 00 00 28 gives 40 bytes.
      const std::uint32_t length = ((mark[0] & 0x7f) << 24) | (mark[1] << 16) | (mark[2] << 8) | mark[3];
      std::vector<std::uint8_t> record(length);
      if (!read_all(c, record.data(), length)) break;
      XdrReader r(record);
      FakeCall call;
      const auto xid = r.u32();
      r.u32();  // CALL
      r.u32();  // rpc version
      call.program = r.u32().value_or(0);
      call.version = r.u32().value_or(0);
      call.procedure = r.u32().value_or(0);
      r.u32();  // AUTH_UNIX
      // The credential body is XDR of its own: stamp, machine name, uid, gid, read in that order.
      // Group lists after them are left unread.
      const auto cred = r.opaque(400);
      if (cred) {
        XdrReader cr(*cred);
        call.stamp = cr.u32().value_or(0);
        if (auto m = cr.opaque(255)) call.machine.assign(m->begin(), m->end());
        call.uid = cr.u32().value_or(0);
        call.gid = cr.u32().value_or(0);
      }
      // The verifier, flavor and body, is skipped; what remains of the record is the procedure's
      // arguments.
      r.u32();
      r.opaque(400);
      auto rest = r.fixed(r.remaining());
      if (rest) call.args.assign(rest->begin(), rest->end());
      call.client_port = client_port;
      {
        // Recorded before the handler runs, so unanswered calls count too. The lock ends with this
        // block, which lets the handler call calls() itself.
        std::lock_guard lock(mu_);
        calls_.push_back(call);
      }
      const FakeReply reply = handler_(call);
      // The connection stays open and the next record is read, so the client sees a missing answer
      // and not a closed socket.
      if (reply.silent) continue;
      XdrWriter w;
      // Holds the place of the record mark, which is filled in once the length is known.
      w.u32(0);
      w.u32(xid.value_or(0));
      w.u32(1);  // REPLY
      w.u32(0);  // MSG_ACCEPTED
      w.u32(0);  // AUTH_NULL verifier
      w.u32(0);
      w.u32(reply.accept_stat);
      auto& out = w.bytes();
      out.insert(out.end(), reply.body.begin(), reply.body.end());
      // The mark does not count its own four bytes. With an empty body the buffer is 28 bytes, so
      // the mark is 0x80000018.
      const std::uint32_t m = 0x80000000u | static_cast<std::uint32_t>(out.size() - 4);
      out[0] = m >> 24;
      out[1] = m >> 16;
      out[2] = m >> 8;
      out[3] = m;
      // A reader retired mid-read closes its socket while its reply is on the way.
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::vector<FakeCall> calls_;
};

// Reply bodies.
inline std::vector<std::uint8_t> body_of(std::initializer_list<std::uint32_t> words) {
  XdrWriter w;
  for (auto v : words) w.u32(v);
  return w.take();
}

// Writes the NFSv3 file attributes, 21 words or 84 bytes, in their wire order: type, mode, links,
// uid, gid, size, used, device, fsid, fileid and three times. A field added or moved would shift
// what the client decodes after it.
inline void put_fattr(XdrWriter& w, std::uint32_t type, std::uint64_t size) {
  w.u32(type);
  w.u32(0644);
  w.u32(1);
  w.u32(0);
  w.u32(0);
  w.u64(size);
  w.u64(size);
  w.u32(0);
  w.u32(0);
  w.u64(1);
  w.u64(99);
  for (int i = 0; i < 6; ++i) w.u32(0);
}

}  // namespace quorvel::nfs::testing
