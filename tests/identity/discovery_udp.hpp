// A blocking UDP peer on 127.0.0.1 for the discovery tests, with a receive time-out so no
// test can hang on a datagram that never comes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::identity::test {

// Opens a blocking UDP socket on loopback that can play either side of a discovery exchange.
// receive() returns the sender's address along with the bytes, so a test can pass it to send_to()
// and answer. The object owns its descriptor and closes it, which is why it cannot be copied: a
// second copy would close it again.
class UdpPeer {
 public:
  explicit UdpPeer(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool bound() const { return bound_; }
  // Asks the kernel, because the socket is usually bound to port 0 and the real number is known
  // only afterwards.
  std::uint16_t port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  struct Datagram {
    std::string bytes;
    sockaddr_in from{};
  };
  std::optional<Datagram> receive(int timeout_ms) {
    // 1500 ms becomes 1 s and 500,000 µs. Zero would mean no time-out at all, so callers pass a
    // positive value.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Datagram d;
    // Larger than any UDP payload over IPv4, so no datagram is cut.
    d.bytes.resize(65536);
    socklen_t len = sizeof d.from;
    const ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
    // An empty datagram gives 0 and is still returned, with empty bytes.
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    return d;
  }
  void send_to(const std::string& bytes, const sockaddr_in& to) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void send_to_port(const std::string& bytes, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    send_to(bytes, to);
  }

 private:
  int fd_;
  bool bound_ = false;
};

// A port that was free a moment ago.
inline std::uint16_t free_udp_port() {
  UdpPeer probe;
  return probe.port();
}

}  // namespace quorvel::identity::test
