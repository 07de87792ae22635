// Finding the MOUNT and NFS ports through a real rpcbind that ganesha registered with. The
// pair runs in a network namespace of its own (scripts/peers), so port 111 there is theirs:
// the test joins it from a thread of its own and starts its runtime there, whose threads
// inherit the namespace; the rest of the process stays where it was.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "nfs/origin_ops.hpp"
#include "nfs/session.hpp"
#include "nfs_fixture.hpp"

namespace quorvel::nfs {
namespace {

using namespace testing;

struct PortmapCase {
  std::string name;
  bool mount_port_given;
  bool nfs_port_given;
};

TEST(NfsPortmapper, AsksRpcbindForThePortsNotConfigured) {
  const char* netns = std::getenv("QUORVEL_NFS_PM_NETNS");
  const char* export_dir = std::getenv("QUORVEL_NFS_PM_EXPORT_DIR");
  if (!netns || !*netns || !export_dir || !*export_dir) {
    GTEST_SKIP() << "no rpcbind peer: start one with scripts/peers (QUORVEL_NFS_PM_* unset)";
  }
  const std::string folder = unique_name("pm");
  const std::string content = "served through the portmapper\n";
  write_text(stdfs::path(export_dir) / folder / "hello.txt", content);

  // The ports ganesha was given in the namespace (scripts/peers); rpcbind must answer them.
  constexpr std::uint16_t kNfsPort = 20049;
  constexpr std::uint16_t kMountPort = 20050;
  const PortmapCase cases[] = {
      {"both from rpcbind", false, false},
      {"mount port from rpcbind", false, true},
      {"nfs port from rpcbind", true, false},
  };

  std::thread inside([&] {
    const int fd = ::open(netns, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << netns << ": " << std::strerror(errno);
    const int joined = ::setns(fd, CLONE_NEWNET);
    const int err = errno;
    ::close(fd);
    ASSERT_EQ(joined, 0) << "setns " << netns << ": " << std::strerror(err);
    base::Runtime runtime(2);
    runtime.start();
    set_portmapper_port(111);
    for (const PortmapCase& c : cases) {
      SCOPED_TRACE(c.name);
      Origin origin;
      origin.host = "127.0.0.1";
      origin.export_path = "/export";
      origin.subpath = folder;
      if (c.mount_port_given) origin.mount_port = kMountPort;
      if (c.nfs_port_given) origin.nfs_port = kNfsPort;
      auto session = runtime.block_on(open_session(origin));
      ASSERT_TRUE(session) << session.error();
      EXPECT_EQ(session->mount_port, kMountPort);
      EXPECT_EQ(session->nfs_port, kNfsPort);
      auto hit = runtime.block_on(nfs_lookup(*session, session->base, "hello.txt"));
      ASSERT_TRUE(hit && *hit) << (hit ? std::string("not found") : hit.error());
      auto bytes = runtime.block_on(nfs_read_file(*session, (*hit)->handle, 0, content.size()));
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
      runtime.block_on(close_session(std::move(*session)));
    }
    runtime.stop();
    runtime.join();
  });
  inside.join();
  std::error_code ec;
  stdfs::remove_all(stdfs::path(export_dir) / folder, ec);
}

}  // namespace
}  // namespace quorvel::nfs
