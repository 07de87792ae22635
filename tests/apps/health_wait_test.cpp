// The health wait's probe against a local HTTP answerer, the port choice, and the wait's
// outcomes with a stubbed docker.
#include "apps/health_wait.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stub_docker.hpp"

namespace quorvel::apps {
namespace {

using stubtest::StubDocker;

// Answers every connection on a loopback port with a fixed status line.
class StatusServer {
 public:
  explicit StatusServer(std::string status_line) : line_(std::move(status_line)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[512];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string reply = line_ + "\r\nContent-Length: 0\r\n\r\n";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~StatusServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string line_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HealthProbe, StatusLinesAndErrors) {
  StatusServer ok("HTTP/1.0 200 OK");
  EXPECT_EQ(probe_health("127.0.0.1", ok.port()).value(), "HTTP 200 on 127.0.0.1:" + std::to_string(ok.port()) + "/health");
  StatusServer busy("HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(probe_health("127.0.0.1", busy.port()).error(),
            "HTTP 503 on 127.0.0.1:" + std::to_string(busy.port()) + "/health");
  StatusServer junk("garbage");
  EXPECT_EQ(probe_health("127.0.0.1", junk.port()).error(), "could not parse HTTP status line");
  EXPECT_TRUE(probe_health("not-an-ip", 80).error().starts_with("bad address not-an-ip:80: "));
  EXPECT_TRUE(probe_health("127.0.0.1", 1).error().starts_with("connect 127.0.0.1:1: ")) << probe_health("127.0.0.1", 1).error();
}

TEST(HealthProbe, PortFromTheManifestEnv) {
  core::Manifest m;
  m.mode = "worker";
  EXPECT_EQ(health_probe_port(m), 8001);
  m.env = {{"VREL_WORKER_HEALTH_PORT", "x"}, {"VREL_PORT", "9"}};
  EXPECT_EQ(health_probe_port(m), 8001);
  m.mode = "controller";
  EXPECT_EQ(health_probe_port(m), 9);
  m.env = {{"VREL_PORT", "70000"}, {"PORT", "81"}};
  EXPECT_EQ(health_probe_port(m), 81);
  m.env.clear();
  EXPECT_EQ(health_probe_port(m), 8080);
}

TEST(HealthWaitLoop, OutcomesFromStateHealthAndProbe) {
  StubDocker docker;
  docker.rule("inspect --type container -- exited", 0, R"([{"State":{"Running":false,"Status":"exited"}}])");
  docker.rule("inspect --type container -- checked", 0,
              R"([{"State":{"Running":true,"Status":"running","Health":{"Status":"healthy"}}}])");
  docker.rule("inspect --type container -- sick", 0,
              R"([{"State":{"Running":true,"Status":"running","Health":{"Status":"unhealthy"}}}])");
  docker.rule("inspect --type container -- busy", 0, R"([{"State":{"Running":true,"Status":"running"}}])");
  docker.rule("inspect --type container -- flappy", 0, R"([{"State":{"Running":true,"Status":"restarting"}}])");
  StatusServer busy("HTTP/1.1 503 Service Unavailable");
  core::Manifest m;
  m.mode = "controller";
  m.network_mode = "host";
  m.env = {{"VREL_PORT", std::to_string(busy.port())}};
  const HealthWaitTiming quick{std::chrono::seconds(2), std::chrono::milliseconds(200)};
  EXPECT_EQ(wait_host_app_healthy(m, "exited", quick).error(), "container exited (status: exited)");
  EXPECT_EQ(wait_host_app_healthy(m, "checked", quick).value(), "docker healthcheck: healthy");
  EXPECT_EQ(wait_host_app_healthy(m, "sick", quick).error(), "docker healthcheck reports unhealthy");
  const std::string last = "HTTP 503 on 127.0.0.1:" + std::to_string(busy.port()) + "/health";
  EXPECT_EQ(wait_host_app_healthy(m, "busy", quick).value(), "running but health probe inconclusive (" + last + "); accepted as up");
  EXPECT_EQ(wait_host_app_healthy(m, "flappy", quick).error(), "timed out after 2s (" + last + ")");
  m.network_mode = "bridge";  // no address: nothing probed
  EXPECT_EQ(wait_host_app_healthy(m, "missing", quick).error(), "timed out after 2s ()");
}

}  // namespace
}  // namespace quorvel::apps
