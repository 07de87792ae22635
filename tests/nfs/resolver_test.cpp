// A host-name lookup that is never answered: the origin's set-up ends at the call deadline
// instead of waiting for the resolver. The resolver is a silent UDP socket on 127.0.0.1:53
// inside a network and mount namespace of a child process of the test, with resolv.conf and
// nsswitch.conf bound over the system's, so no query can reach any other address.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "nfs/session.hpp"
#include "nfs_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::nfs {
namespace {

constexpr const char* kUnansweredHost = "origin.quorvel.test";

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

int bind_silent_resolver() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

int queries_received(int fd) {
  int n = 0;
  char datagram[512];
  while (::recv(fd, datagram, sizeof datagram, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

// The child's part, after fork: only plain calls, no test assertions. Writes one line
// "elapsed-ms queries error-text" to `out`; exit 77 when the namespaces cannot be made.
[[noreturn]] void open_behind_silent_resolver(int out, const std::filesystem::path& resolv,
                                              const std::filesystem::path& nsswitch) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(77);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
  if (!loopback_up()) ::_exit(77);
  const int resolver = bind_silent_resolver();
  if (resolver < 0) ::_exit(77);
  if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
    ::_exit(77);
  }
  base::Runtime runtime{2};
  runtime.start();
  Origin origin;
  origin.host = kUnansweredHost;
  origin.export_path = "/export";
  origin.nfs_port = 2049;
  origin.mount_port = 20048;
  const auto started = std::chrono::steady_clock::now();
  auto opened = runtime.block_on(open_session(origin));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const std::string line = fmt::format("{} {} {}\n", elapsed, queries_received(resolver),
                                       opened ? std::string("opened") : opened.error());
  (void)!::write(out, line.data(), line.size());
  // The runtime is left as it is: a lookup still blocked in the resolver must not hold the exit.
  ::_exit(0);
}

TEST(NfsResolver, AnUnansweredHostLookupFailsTheSetUpAtTheCallDeadline) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
  quorvel::testing::TempDir dir;
  // One server, queried for up to 30 s a try: far beyond the call deadline.
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  std::ofstream(dir / "nsswitch.conf") << "hosts: files dns\n";
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    open_behind_silent_resolver(pipe_fds[1], dir / "resolv.conf", dir / "nsswitch.conf");
  }
  ::close(pipe_fds[1]);

  // The deadline is 20 s; a set-up still waiting at 60 s waits for the resolver.
  std::string line;
  pollfd readable{pipe_fds[0], POLLIN, 0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make the namespaces";
  ASSERT_NE(line.find('\n'), std::string::npos) << "the origin's set-up still waited for the resolver after 60 s";

  long long elapsed_ms = 0;
  int queries = 0;
  int consumed = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%lld %d %n", &elapsed_ms, &queries, &consumed), 2) << line;
  const std::string error = line.substr(static_cast<std::size_t>(consumed), line.size() - consumed - 1);
  EXPECT_EQ(error, fmt::format("nfs origin: resolve host {}: no answer after 20s", kUnansweredHost));
  EXPECT_GE(elapsed_ms, 20'000);
  EXPECT_LT(elapsed_ms, 40'000);
  EXPECT_GE(queries, 1) << "the lookup never reached the silent resolver";
}

}  // namespace
}  // namespace quorvel::nfs
