// A minimal ONC-RPC client over TCP (record marking, AUTH_UNIX credentials) for the portmapper,
// MOUNT and NFS programs. One call at a time per connection; callers bound each call with a
// deadline and drop the connection when one expires mid-call.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvel::nfs {

struct AuthUnix {
  std::uint32_t stamp = 0;
  std::string machine_name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The reply header of an accepted or refused call, turned into text; e.g. "rpc: PROG_UNAVAIL".
// Exposed for the fuzz target. On success returns the procedure's result body.
std::expected<std::span<const std::uint8_t>, std::string> parse_rpc_reply(std::span<const std::uint8_t> record,
                                                                          std::uint32_t xid);
std::vector<std::uint8_t> encode_rpc_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                                          std::uint32_t procedure, const AuthUnix& auth,
                                          std::span<const std::uint8_t> args);

// A reply record and where the procedure's result body starts in it.
struct RpcReply {
  std::vector<std::uint8_t> record;
  std::size_t offset = 0;
  std::span<const std::uint8_t> body() const { return std::span<const std::uint8_t>(record).subspan(offset); }
};

class RpcConnection {
 public:
  // Connects to address:port; with `reserved` the socket is bound to a free source port
  // below 1024 first.
  static boost::asio::awaitable<std::expected<std::unique_ptr<RpcConnection>, std::string>> connect(
      boost::asio::ip::address address, std::uint16_t port, bool reserved);

  explicit RpcConnection(boost::asio::ip::tcp::socket socket);

  // One call; the reply's result body, or a transport, RPC or framing error text.
  boost::asio::awaitable<std::expected<RpcReply, std::string>> call(
      std::uint32_t program, std::uint32_t version, std::uint32_t procedure, const AuthUnix& auth,
      std::span<const std::uint8_t> args);

  // A buffer the next reply is read into (its pages already mapped), kept when it is larger
  // than the one held.
  void recycle(std::vector<std::uint8_t> buffer);

  // After an abandoned call the stream position is unknown: later calls fail at once.
  void mark_broken();
  bool broken() const { return broken_; }
  void close();

 private:
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_record();
  boost::asio::awaitable<std::expected<void, std::string>> read_body(std::span<std::uint8_t> out);
  void set_low_water(int bytes);

  boost::asio::ip::tcp::socket socket_;
  std::uint32_t next_xid_;
  bool broken_ = false;
  std::size_t lowat_cap_ = 0;
  std::vector<std::uint8_t> spare_;
};

}  // namespace quorvel::nfs
