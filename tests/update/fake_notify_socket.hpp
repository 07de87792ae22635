// A datagram socket bound in place of systemd's notification socket: what it receives, and
// the descriptor passed with a barrier, which the test closes, holds or writes to.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace quorvel::update::test {

struct Received {
  std::string text;
  int fd = -1;  // the descriptor passed with SCM_RIGHTS, -1 without one
};

class FakeNotifySocket {
 public:
  FakeNotifySocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~FakeNotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  std::optional<Received> receive(int timeout_ms = 30'000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char data[512];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return std::nullopt;
    Received r{std::string(data, static_cast<std::size_t>(n)), -1};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&r.fd, CMSG_DATA(c), sizeof(int));
    }
    return r;
  }

 private:
  testing::TempDir dir_;
  std::string path_ = (dir_ / "notify").string();
  int fd_ = -1;
};

}  // namespace quorvel::update::test
