// The MainPID transfer against a notification socket the test binds in place of systemd:
// the datagrams it receives, the barrier pipe it closes or holds; and the supervision
// verdicts this machine can produce.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/fake_notify_socket.hpp"
#include "update/systemd.hpp"

namespace quorvel::update {
namespace {

using test::FakeNotifySocket;

TEST(SystemdMainPid, AcknowledgedByClosingTheBarrier) {
  FakeNotifySocket systemd;
  testing::ScopedEnv socket_env("NOTIFY_SOCKET", systemd.path());
  // The transfer blocks until its barrier is answered, so it runs on another thread while this one
  // plays systemd.
  auto transfer = std::async(std::launch::async, [] { return transfer_main_pid(4242); });
  auto mainpid = systemd.receive();
  ASSERT_TRUE(mainpid);
  EXPECT_EQ(mainpid->text, "MAINPID=4242\nSTATUS=Worker handover generation active");
  EXPECT_EQ(mainpid->fd, -1);
  auto barrier = systemd.receive();
  ASSERT_TRUE(barrier);
  EXPECT_EQ(barrier->text, "BARRIER=1");
  // The barrier datagram carries the write end of a pipe. Closing the last copy gives the waiting
  // transfer an end of file, which it takes as the acknowledgement.
  ASSERT_GE(barrier->fd, 0);
  ::close(barrier->fd);
  auto done = transfer.get();
  EXPECT_TRUE(done) << done.error().message();
}

TEST(SystemdMainPid, UnacknowledgedOrAnsweredWithData) {
  FakeNotifySocket systemd;
  testing::ScopedEnv socket_env("NOTIFY_SOCKET", systemd.path());
  {
    auto transfer = std::async(std::launch::async, [] { return transfer_main_pid(7); });
    ASSERT_TRUE(systemd.receive());
    auto barrier = systemd.receive();
    ASSERT_TRUE(barrier);
    auto failed = transfer.get();  // the barrier is held: the 5 s bound ends it
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "systemd did not acknowledge the MainPID notification within 5s");
    ::close(barrier->fd);
  }
  {
    auto transfer = std::async(std::launch::async, [] { return transfer_main_pid(7); });
    ASSERT_TRUE(systemd.receive());
    auto barrier = systemd.receive();
    ASSERT_TRUE(barrier);
    // The descriptor stays open here, so it is the byte itself that fails the transfer: only an
    // end of file without data counts as an answer.
    ASSERT_EQ(::write(barrier->fd, "x", 1), 1);
    auto failed = transfer.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "systemd barrier pipe returned unexpected data");
    ::close(barrier->fd);
  }
}

TEST(SystemdMainPid, WithoutSystemd) {
  testing::ScopedEnv no_socket("NOTIFY_SOCKET", std::nullopt);
  {
    testing::ScopedEnv no_invocation("INVOCATION_ID", std::nullopt);
    // With neither variable set there is no systemd to tell, so the transfer succeeds without
    // sending anything.
    EXPECT_TRUE(transfer_main_pid(1));
    EXPECT_EQ(check_systemd_supervision(),
              (SupervisionVerdict{"worker is not supervised by systemd; MainPID transfer is not required", false, true}));
    EXPECT_TRUE(require_systemd_supervision());
  }
  // INVOCATION_ID shows that systemd started the process, so a missing socket is now an error and
  // no longer a reason to skip the transfer.
  testing::ScopedEnv invocation("INVOCATION_ID", "abc");
  const std::string missing = "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all";
  EXPECT_EQ(transfer_main_pid(1).error().message(), missing);
  EXPECT_EQ(check_systemd_supervision(), (SupervisionVerdict{missing, true, false}));
  EXPECT_EQ(require_systemd_supervision().error().message(), missing);
  {
    // An empty value is told apart from an unset one and gets its own message.
    testing::ScopedEnv empty("NOTIFY_SOCKET", "");
    EXPECT_EQ(check_systemd_supervision().detail, "systemd exposed an empty NOTIFY_SOCKET");
  }
  // The leading "@" names an abstract socket, which has no file on disk. Nobody has bound it, so
  // the failure comes from the connect.
  testing::ScopedEnv nowhere("NOTIFY_SOCKET", "@quorvel-test-nobody-listens");
  auto refused = transfer_main_pid(1);
  ASSERT_FALSE(refused);
  // Only the prefix is compared, since the rest is the system's own error text.
  EXPECT_EQ(refused.error().message().rfind("connect systemd notify socket: ", 0), 0u) << refused.error().message();
}

}  // namespace
}  // namespace quorvel::update
