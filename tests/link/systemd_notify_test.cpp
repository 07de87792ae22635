// The systemd status notification against a datagram socket bound by the test, the way
// systemd binds NOTIFY_SOCKET: a file path and an abstract name.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/crypto.hpp"
#include "link/systemd_notify.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::link {
namespace {

class ScopedNotifySocket {
 public:
  explicit ScopedNotifySocket(const char* value) {
    if (const char* old = std::getenv("NOTIFY_SOCKET")) old_ = old;
    if (value) ::setenv("NOTIFY_SOCKET", value, 1);
    else ::unsetenv("NOTIFY_SOCKET");
  }
  ~ScopedNotifySocket() {
    if (old_) ::setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    else ::unsetenv("NOTIFY_SOCKET");
  }

 private:
  std::optional<std::string> old_;
};

// A bound datagram socket; `abstract` puts the name into the abstract name space.
class Listener {
 public:
  Listener(const std::string& name, bool abstract) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length;
    if (abstract) {
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
      std::memcpy(address.sun_path, name.data(), name.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    }
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    timeval timeout{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // The next datagram, empty after a second without one.
  std::string receive() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  bool nothing_waiting() {
    char byte;
    return ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT) < 0;
  }

 private:
  base::fs::UniqueFd fd_;
};

TEST(SystemdNotify, SendsOneStatusDatagramToAPath) {
  testing::TempDir dir;
  const std::string path = (dir / "notify").string();
  Listener listener(path, false);
  ScopedNotifySocket env(path.c_str());
  ASSERT_TRUE(notify_systemd_status(kStatusProtocolCompatible));
  EXPECT_EQ(listener.receive(), "STATUS=Protocol compatible; worker connected");
  EXPECT_TRUE(listener.nothing_waiting());
}

TEST(SystemdNotify, AddressesAnAbstractSocketAfterAnAt) {
  const std::string name = "quorvel-notify-" + base::crypto::random_uuid_v4();
  Listener listener(name, true);
  const std::string value = "@" + name;
  ScopedNotifySocket env(value.c_str());
  ASSERT_TRUE(notify_systemd_status("Protocol mismatch: self-updating to worker build x"));
  EXPECT_EQ(listener.receive(), "STATUS=Protocol mismatch: self-updating to worker build x");
}

TEST(SystemdNotify, UnsetSocketSucceedsWithoutSending) {
  ScopedNotifySocket env(nullptr);
  EXPECT_TRUE(notify_systemd_status("anything"));
}

TEST(SystemdNotify, RefusesLineBreaksBeforeOpeningASocket) {
  testing::TempDir dir;
  const std::string path = (dir / "notify").string();
  Listener listener(path, false);
  ScopedNotifySocket env(path.c_str());
  for (const std::string status : {"two\nlines", "carriage\rreturn"}) {
    const auto sent = notify_systemd_status(status);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, SystemdNotifyError::Kind::Systemd);
    EXPECT_EQ(sent.error().message(), "systemd status must be one line");
  }
  EXPECT_TRUE(listener.nothing_waiting());
}

TEST(SystemdNotify, NobodyListeningIsAConnectError) {
  testing::TempDir dir;
  const std::string path = (dir / "nobody").string();
  ScopedNotifySocket env(path.c_str());
  const auto sent = notify_systemd_status("x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, SystemdNotifyError::Kind::SystemdIo);
  EXPECT_EQ(sent.error().context, "connect systemd notify socket");
  EXPECT_EQ(sent.error().error, std::errc::no_such_file_or_directory);
}

TEST(SystemdNotify, RefusesASocketNameThatIsNotUtf8) {
  ScopedNotifySocket env("/tmp/\xff\xfe");
  const auto sent = notify_systemd_status("x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "NOTIFY_SOCKET is not valid UTF-8");
}

}  // namespace
}  // namespace quorvel::link
