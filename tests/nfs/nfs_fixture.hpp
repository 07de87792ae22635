// Shared fixtures of the NFS tests: the ganesha peer that scripts/peers starts, a fresh folder
// of its export per test (ganesha caches names, so every test works below new names), and
// a silent TCP listener for the deadlines.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "cache/cache_fixture.hpp"
#include "core/manifest.hpp"
#include "nfs/session.hpp"

namespace quorvel::nfs::testing {

namespace stdfs = std::filesystem;
using cache::testing::make_repo;
using cache::testing::read_text;
using cache::testing::revision_of;
using cache::testing::test_runtime;
using cache::testing::write_text;

struct NfsPeer {
  stdfs::path export_dir;
  std::string host;
  std::string export_path;
  std::uint16_t nfs_port = 0;
  std::uint16_t mount_port = 0;
};

inline std::optional<NfsPeer> nfs_peer() {
  const char* dir = std::getenv("QUORVEL_NFS_EXPORT_DIR");
  const char* port = std::getenv("QUORVEL_NFS_PORT");
  const char* mport = std::getenv("QUORVEL_NFS_MOUNT_PORT");
  if (!dir || !port || !mport || !*dir) return std::nullopt;
  const char* host = std::getenv("QUORVEL_NFS_HOST");
  const char* exp = std::getenv("QUORVEL_NFS_EXPORT");
  return NfsPeer{dir, host ? host : "127.0.0.1", exp ? exp : "/export", static_cast<std::uint16_t>(std::atoi(port)),
                 static_cast<std::uint16_t>(std::atoi(mport))};
}

#define QUORVEL_REQUIRE_NFS_PEER(peer)                                                                         \
  const auto peer##_opt = ::quorvel::nfs::testing::nfs_peer();                                                 \
  if (!peer##_opt) GTEST_SKIP() << "no NFS peer: start one with scripts/peers (QUORVEL_NFS_* unset)";            \
  const auto& peer = *peer##_opt

inline std::string unique_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rd() % 1000000);
}

// A new folder of the export and the origin whose subpath it is.
struct ExportFolder {
  explicit ExportFolder(const NfsPeer& peer, std::string_view prefix = "t") : name(unique_name(prefix)) {
    path = peer.export_dir / name;
    stdfs::create_directories(path);
    origin.host = peer.host;
    origin.export_path = peer.export_path;
    origin.subpath = name;
    origin.nfs_port = peer.nfs_port;
    origin.mount_port = peer.mount_port;
  }
  ~ExportFolder() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  std::string name;
  stdfs::path path;
  core::SharedOriginNfs origin;
};

// Accepts TCP connections and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

template <typename T>
T run(boost::asio::awaitable<T> task) {
  return test_runtime().block_on(std::move(task));
}

// A session to `origin`; the test fails when it cannot be opened.
inline Session open_ok(const Origin& origin) {
  auto session = run(open_session(origin));
  if (!session) ADD_FAILURE() << session.error();
  return std::move(session.value());
}

}  // namespace quorvel::nfs::testing
