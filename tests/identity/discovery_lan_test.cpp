// Broadcast searches inside a network namespace this test creates (loopback plus a veth
// pair with a default route, so "255.255.255.255" really goes out on a link): every query
// and answer stays inside the namespace, which is deleted at the end even on failure.
#include "identity/discovery.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel::identity {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

class NetNamespace {
 public:
  NetNamespace() : name_(fmt::format("qenroll{}", ::getpid())) {
    // Linux limits interface names to 15 characters, so the pid is cut to its last five digits:
    // pid 1234567 gives qea34567 and qeb34567.
    const std::string a = fmt::format("qea{}", ::getpid() % 100000), b = fmt::format("qeb{}", ::getpid() % 100000);
    const std::string ns = "ip netns exec " + name_ + " ";
    // The && chain stops at the first command that fails, and its order matters: the pair must
    // exist before it can take addresses, and the route can only be added once its device is up.
    // Both ends are created inside the namespace, so deleting it removes them too.
    ok_ = run("ip netns add " + name_) && run(ns + "ip link set lo up") &&
          run(ns + "ip link add " + a + " type veth peer name " + b) && run(ns + "ip addr add 10.231.0.1/24 dev " + a) &&
          run(ns + "ip addr add 10.231.0.2/24 dev " + b) && run(ns + "ip link set " + a + " up") &&
          run(ns + "ip link set " + b + " up") && run(ns + "ip route add default dev " + a);
    if (ok_) fd_ = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY);
    ok_ = ok_ && fd_ >= 0;
  }
  // The delete runs even when setup failed, because the namespace may exist although a later step
  // went wrong. If it was never created the command just fails, and its result is ignored.
  ~NetNamespace() {
    if (fd_ >= 0) ::close(fd_);
    run("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  // Moves the calling thread into the namespace.
  bool enter() const { return ::setns(fd_, CLONE_NEWNET) == 0; }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string name_;
  bool ok_ = false;
  int fd_ = -1;
};

std::string lan_announce(std::string pin, std::string mode) {
  Json a = Json::object();
  a["v"] = 2;
  a["kind"] = "dadirazodu.announce";
  a["cluster"] = "blue";
  // Must come before the move of pin two lines down. Pin "A" gives host "ctl-A".
  a["host"] = "ctl-" + pin;
  a["mtls_port"] = 8443;
  a["spki_pin"] = std::move(pin);
  a["enrollment_mode"] = std::move(mode);
  return a.dump();
}

// Controllers on the discovery port of the namespace: each answers every query it gets
// with its own announce, from its own socket.
class Responders {
 public:
  // Waits on the promise until the thread has bound its socket, so port_ is final and queries can
  // already be received when the constructor returns. Port 0 means that the thread could not enter
  // the namespace. The thread uses ns only before it fulfils the promise, so the reference need
  // not outlive this call.
  Responders(const NetNamespace& ns, std::vector<std::string> announces) {
    std::promise<std::uint16_t> port;
    auto bound = port.get_future();
    // Started in the body rather than the initializer list, because stop_, mu_ and queries_ are
    // declared after thread_ and must be constructed before the thread touches them.
    thread_ = std::thread([this, &ns, announces = std::move(announces), port = std::move(port)]() mutable {
      if (!ns.enter()) return port.set_value(0);
      const int listen = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      ::bind(listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // sin_port was left at 0, so the kernel chose the port at bind, and getsockname reads it
      // back.
      socklen_t len = sizeof addr;
      ::getsockname(listen, reinterpret_cast<sockaddr*>(&addr), &len);
      // A receive gives up after 50 ms so that the loop looks at stop_ again. Without the time-out
      // a quiet socket would block the thread and the join in the destructor would not return.
      timeval tv{0, 50'000};
      ::setsockopt(listen, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<int> senders;
      // One socket per announce gives each answer its own source port, as if it came from a
      // separate controller.
      for (std::size_t i = 0; i < announces.size(); ++i) senders.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
      port.set_value(ntohs(addr.sin_port));
      char buffer[4096];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(listen, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // Covers the time-out, which returns -1, as well as an empty datagram, which returns 0.
        if (n <= 0) continue;
        {
          // The query is stored before the answers go out, so a search that ended on an answer
          // finds its query already recorded. The lock is released before sending.
          std::lock_guard lock(mu_);
          queries_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        // Answers leave in the order of the vector, and the tests about which controller comes
        // first depend on that.
        for (std::size_t i = 0; i < announces.size(); ++i) {
          ::sendto(senders[i], announces[i].data(), announces[i].size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
      }
      for (const int s : senders) ::close(s);
      ::close(listen);
    });
    port_ = bound.get();
  }
  ~Responders() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, since the responder thread may still be appending.
  std::vector<std::string> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> queries_;
};

// Runs one search on an event loop whose thread lives in the namespace, so its socket does.
template <class T>
std::optional<T> run_in(const NetNamespace& ns, boost::asio::awaitable<T> (*search)(std::chrono::milliseconds, std::string,
                                                                                   std::uint16_t),
                        std::uint16_t port, milliseconds window = milliseconds(600)) {
  // Stays empty only when the thread could not enter the namespace. When T is itself an optional,
  // the outer level says whether the search ran and the inner one whether it found anything.
  std::optional<T> out;
  std::thread runner([&] {
    if (!ns.enter()) return;
    boost::asio::io_context ioc;
    auto done = boost::asio::co_spawn(ioc, search(window, "blue", port), boost::asio::use_future);
    // Returns once the coroutine has finished and no work is left, so the get() that follows has
    // its result ready.
    ioc.run();
    out = done.get();
  });
  runner.join();
  return out;
}

class LanSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace with a veth pair (needs root and iproute2)";
  }
  NetNamespace ns;
};

TEST_F(LanSearch, BroadcastAndLoopbackBothCarryTheSameQuery) {
  // A comes first and needs approval, so it is chosen even though the automatic B answers as well.
  // Compare the next test, where an automatic controller comes first.
  Responders controllers(ns, {lan_announce("A", "approval"), lan_announce("B", "automatic")});
  ASSERT_NE(controllers.port(), 0);
  const auto outcome = run_in<LanSearchOutcome>(ns, &search_lan_controllers, controllers.port());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, LanSearchOutcome::Kind::Found);
  ASSERT_TRUE(outcome->controller);
  EXPECT_EQ(outcome->controller->spki_pin, "A");
  // Each pass reaches the responder twice (over the link and over loopback), and every send
  // of one search reuses the same datagram.
  const auto queries = controllers.queries();
  // Also guards the front() calls below, which need a non-empty list. The upper bound at the end
  // uses integer division: 600 / 250 is 2, plus 2 makes 4 passes, and at two datagrams a pass that
  // allows 8 queries.
  ASSERT_GE(queries.size(), 2u);
  for (const auto& q : queries) EXPECT_EQ(q, queries.front());
  EXPECT_FALSE(Json::parse(queries.front()).contains("directed_to"));
  // Answers keep coming after every pass, so passes are paced, not sent per datagram.
  EXPECT_LE(queries.size(), 2u * (600 / 250 + 2));
}

TEST_F(LanSearch, AutomaticFirstAmongSeveralIsAmbiguous) {
  Responders controllers(ns, {lan_announce("A", "automatic"), lan_announce("B", "approval"), lan_announce("C", "disabled")});
  const auto outcome = run_in<LanSearchOutcome>(ns, &search_lan_controllers, controllers.port());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, LanSearchOutcome::Kind::Ambiguous);
  // The disabled C is counted too, which is why this is 3 and not 2.
  EXPECT_EQ(outcome->controllers, 3u);
}

TEST_F(LanSearch, FirstAnswerWinsInTheConnectLoopsSearch) {
  // This search hands back a disabled controller as it is, whereas search_lan_controllers reports
  // NotFound for the same announce in the next test.
  Responders controllers(ns, {lan_announce("A", "disabled")});
  const auto found = run_in<std::optional<DiscoveredController>>(ns, &find_lan_controller, controllers.port());
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->spki_pin, "A");
  EXPECT_EQ((*found)->enrollment_mode, EnrollmentMode::disabled);
}

TEST_F(LanSearch, OnlyDisabledControllersAreNotFound) {
  Responders controllers(ns, {lan_announce("A", "disabled")});
  const auto outcome = run_in<LanSearchOutcome>(ns, &search_lan_controllers, controllers.port());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, LanSearchOutcome::Kind::NotFound);
}

TEST_F(LanSearch, SilenceSendsTheQueryAgainWithinTheWindow) {
  // Nobody answers: each search still asks again (at most a second apart) until its window ends.
  {
    // With no announces the responder has no sender sockets and answers nothing, but it still
    // records each query.
    Responders silent(ns, {});
    const auto outcome = run_in<LanSearchOutcome>(ns, &search_lan_controllers, silent.port(), milliseconds(2500));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, LanSearchOutcome::Kind::NotFound);
    EXPECT_GE(silent.queries().size(), 4u) << "two passes at least, each over the link and over loopback";
  }
  {
    Responders silent(ns, {});
    const auto found = run_in<std::optional<DiscoveredController>>(ns, &find_lan_controller, silent.port(), milliseconds(2500));
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    EXPECT_GE(silent.queries().size(), 4u);
  }
}

TEST_F(LanSearch, DirectedSearchNeverBroadcasts) {
  Responders controllers(ns, {lan_announce("A", "approval")});
  std::optional<std::optional<DiscoveredController>> out;
  std::thread runner([&] {
    if (!ns.enter()) return;
    boost::asio::io_context ioc;
    // run_in does not fit here because discover_controllers also takes a list of targets. Both
    // targets are broadcast addresses, the first being that of the veth pair's /24 network.
    auto done = boost::asio::co_spawn(
        ioc, discover_controllers(milliseconds(400), "blue", {"10.231.0.255", "255.255.255.255"}, controllers.port()),
        boost::asio::use_future);
    ioc.run();
    out = done.get();
  });
  runner.join();
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  // The responder listens on every address of the namespace, so an empty list shows that no query
  // reached it, not merely that no answer was accepted.
  EXPECT_TRUE(controllers.queries().empty());
}

}  // namespace
}  // namespace quorvel::identity
