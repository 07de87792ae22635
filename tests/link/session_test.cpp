// Whole controller sessions against the TLS WebSocket test controller: registration order,
// keepalive pings, a command round trip, the close codes, silence, a stalled controller,
// a full outbound queue, the reconnect notifier and the teardown order.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include "base/async.hpp"
#include "base/log.hpp"
#include "core/build_info.hpp"
#include "core/events.hpp"
#include "core/frame_fixture.hpp"
#include "link/session.hpp"
#include "support/controller_options.hpp"
#include "support/eventually.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/scoped_env.hpp"
#include "support/session_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace quorvel::link {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::TestController;

using testing::ScopedEnv;

// More than loopback socket buffers take even after the kernel grew them: the worker's send
// buffer grows at most to the kernel's TCP write-memory limit, the controller's receive buffer
// is small. Not much more, though: the reply is encoded on the session's lane, which takes
// about 1.5 s per 10 MiB in an instrumented -O0 build, and the reader waits meanwhile.
std::size_t stalling_reply_bytes() {
  std::size_t send_buffer_max = 4u << 20;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
    unsigned long low = 0, initial = 0, max = 0;
    if (std::fscanf(f, "%lu %lu %lu", &low, &initial, &max) == 3 && max > 0) send_buffer_max = max;
    std::fclose(f);
  }
  return std::max<std::size_t>(8u << 20, 2 * send_buffer_max + (1u << 20));
}

// A module that records what the session does with it.
class ProbeModule : public testing::ScriptedModule {
 public:
  ProbeModule() : ScriptedModule("host", {"cmd:probe_wait", "cmd:probe_big"}) {}

  std::vector<base::TaskHandle> start(core::SharedModuleContext ctx) override {
    context = ctx;
    if (on_start) on_start(*ctx);
    return {};
  }
  boost::asio::awaitable<void> on_disconnect() override {
    disconnect_saw_running_commands = running.load();
    disconnected.store(true);
    co_return;
  }
  boost::asio::awaitable<core::CommandResult> handle(std::string_view type, Json payload,
                                                     const core::ModuleContext& ctx) override {
    if (type == "cmd:probe_big") co_return Json(std::string(stalling_reply_bytes(), 'x'));
    running.fetch_add(1);
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1); }
    } done{running};
    co_return co_await ScriptedModule::handle(type, std::move(payload), ctx);
  }

  std::function<void(const core::ModuleContext&)> on_start;
  core::SharedModuleContext context;
  std::atomic<bool> disconnected{false};
  std::atomic<int> running{0};
  int disconnect_saw_running_commands = -1;
};

class Factory : public ModuleFactory {
 public:
  explicit Factory(std::shared_ptr<ProbeModule> module) : module_(std::move(module)) {}
  core::ModuleList build_modules(const SessionModuleInputs& inputs) override {
    {
      std::lock_guard lock(mu_);
      docker_detail_ = inputs.docker.status_detail;
    }
    built_.fetch_add(1);
    return {module_};
  }
  // The Docker detail the `n`th session built its modules with. The writer starts before the
  // set-up, so registration can reach the controller before the modules are built: wait.
  std::string docker_detail(int n) {
    EXPECT_TRUE(testing::eventually([&] { return built_.load() >= n; })) << "modules of session " << n << " never built";
    std::lock_guard lock(mu_);
    return docker_detail_;
  }

 private:
  std::shared_ptr<ProbeModule> module_;
  std::mutex mu_;
  std::string docker_detail_;
  std::atomic<int> built_{0};
};

class SessionTest : public testing::FrameTest {
 protected:
  SessionTest()
      : server_(ca_.server_leaf()),
        client_(ca_.client_leaf("worker-1")),
        controller_(testing::controller_options(ca_, server_)) {
    identity_.meta.worker_id = "worker-1";
    identity_.meta.controller_url = controller_.ws_url();
    identity_.key_pem = client_.key_pem;
    identity_.cert_pem = client_.chain(testing::Chain::LeafIntermediate);
    identity_.ca_pem = ca_.root_pem();
    gpu_ = std::make_shared<testing::FakeGpuProvider>();
    services_->modules = std::make_shared<Factory>(probe_);
    services_->identity_dir = dir_ / "identity";
    services_->mark_inference_pressure_unknown = [this] { pressure_unknown_.store(true); };
  }

  // Starts a session in the background.
  std::future<SessionResult> start(std::chrono::milliseconds keepalive) {
    auto promise = std::make_shared<std::promise<SessionResult>>();
    auto future = promise->get_future();
    auto task = [](std::shared_ptr<std::promise<SessionResult>> promise, std::string url, identity::WorkerIdentity identity,
                   core::SharedGpuProvider gpu, std::chrono::milliseconds keepalive,
                   std::shared_ptr<const SessionServices> services) -> boost::asio::awaitable<void> {
      // Named locals: g++ 12 mishandles temporaries in a co_await full-expression.
      core::WorkerConfig config;
      auto result = co_await controller_session(std::move(url), std::move(identity), std::move(config), std::move(gpu),
                                                kConnectTimeout, keepalive, std::move(services));
      promise->set_value(std::move(result));
    };
    base::spawn(runtime_.executor(), task(promise, controller_.ws_url(), identity_, gpu_, keepalive, services_));
    return future;
  }

  static SessionResult finish(std::future<SessionResult>& future, std::chrono::seconds limit = 30s) {
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "session did not end";
      return std::unexpected(core::WorkerError::config("session did not end"));
    }
    return future.get();
  }

  testing::TestCa ca_;
  testing::Issued server_;
  testing::Issued client_;
  TestController controller_;
  testing::TempDir dir_;
  testing::SessionEnv env_{dir_.path()};
  identity::WorkerIdentity identity_;
  std::shared_ptr<testing::FakeGpuProvider> gpu_;
  std::shared_ptr<ProbeModule> probe_ = std::make_shared<ProbeModule>();
  std::shared_ptr<SessionServices> services_ = std::make_shared<SessionServices>();
  std::atomic<bool> pressure_unknown_{false};
};

TEST_F(SessionTest, RegistersThenPingsAndAnswersHostStatus) {
  auto session = start(100ms);
  ASSERT_TRUE(controller_.wait_for_message("worker:gpu_inventory", 30s));
  auto messages = controller_.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0].type, "worker:register");
  EXPECT_EQ(messages[1].type, "worker:gpu_inventory");
  EXPECT_EQ(messages[0].json["payload"]["nodeId"], "worker-1");
  EXPECT_FALSE(messages[0].json.contains("requestId"));
  EXPECT_FALSE(messages[0].json["payload"]["capabilities"].contains("engineRuntime"));  // no Docker here
  EXPECT_EQ(messages[1].json["payload"], Json({{"nodeId", "worker-1"}, {"gpus", Json::array()}}));
  EXPECT_EQ(static_cast<Factory&>(*services_->modules).docker_detail(1).rfind("docker socket unavailable: ", 0), 0u);

  ASSERT_TRUE(controller_.wait_for_pings(3, 30s));
  const auto pings = controller_.pings();
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_EQ(pings[i].payload, "");
    // Arrival times jitter by tens of milliseconds on a loaded machine; a burst would be ~0 apart.
    EXPECT_GE(pings[i].at - pings[i - 1].at, 50ms);  // about a period apart, never a burst
  }

  ASSERT_TRUE(controller_.send_text("this is not a frame"));
  ASSERT_TRUE(controller_.send_text(TestController::envelope("cmd:host_status", Json::object(), "hs-1", "c-1")));
  const auto response = controller_.wait_for_message(
      [](const testing::RecordedMessage& m) { return m.type == "worker:command_response"; }, 30s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->json["payload"]["requestId"], "hs-1");
  EXPECT_EQ(response->json["payload"]["success"], true);
  EXPECT_EQ(response->json["payload"]["data"]["modules"][0]["name"], "host");
  EXPECT_FALSE(response->json.contains("correlationId"));

  controller_.send_close(1000);
  const auto result = finish(session);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is<SessionOutcome::Reconnect>());
  EXPECT_TRUE(probe_->disconnected.load());
  EXPECT_TRUE(pressure_unknown_.load());
  // The ended session's queue is closed: a late event goes nowhere.
  EXPECT_TRUE(probe_->context->outbound.is_closed());
  core::emit_event_value(probe_->context->outbound, "worker:late", Json::object());
}

TEST_F(SessionTest, CloseCodesDecideTheOutcome) {
  struct Case {
    std::function<void()> close;
    SessionOutcome expected;
  };
  const std::vector<Case> cases = {
      {[&] { controller_.send_close(4401, "revoked"); }, {SessionOutcome::CertificateRefused{"revoked"}}},
      {[&] { controller_.send_close(4401); }, {SessionOutcome::CertificateRefused{"client certificate refused"}}},
      {[&] { controller_.send_close(4412, "mismatch"); },
       {SessionOutcome::ProtocolMismatch{"unknown", std::string(core::kProtocolRevision), std::nullopt}}},
      {[&] { controller_.send_close(4000, "other"); }, {SessionOutcome::Reconnect{}}},
      {[&] { controller_.send_close_without_code(); }, {SessionOutcome::Reconnect{}}},
      {[&] { controller_.drop_connection(); }, {SessionOutcome::Reconnect{}}},
  };
  std::size_t connection = 0;
  for (const auto& c : cases) {
    auto session = start(1000ms);
    ASSERT_TRUE(controller_.wait_for_connections(++connection, 30s));
    ASSERT_TRUE(controller_.wait_for_message(
        [&](const testing::RecordedMessage& m) { return m.connection == connection && m.type == "worker:gpu_inventory"; }, 30s));
    c.close();
    const auto result = finish(session);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected);
  }
}

TEST_F(SessionTest, DockerThatCannotBeUsedIsReportedAndLeftOut) {
  // A socket file nobody listens on: the client is made, its ping is refused.
  const std::string dead = (dir_ / "dead.sock").string();
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(dead.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, dead.c_str(), dead.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  struct Case {
    std::string docker_host;
    std::string detail_prefix;
  };
  const Case cases[] = {
      {"unix://" + (dir_ / "missing.sock").string(), "docker socket unavailable: Socket not found: "},
      {"unix://" + dead, "docker ping failed: "},
  };
  std::size_t connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docker_host);
    ScopedEnv docker("DOCKER_HOST", c.docker_host);
    auto session = start(1000ms);
    ASSERT_TRUE(controller_.wait_for_connections(++connection, 30s));
    const auto registered = controller_.wait_for_message(
        [&](const testing::RecordedMessage& m) { return m.connection == connection && m.type == "worker:register"; }, 30s);
    ASSERT_TRUE(registered);
    EXPECT_FALSE(registered->json["payload"]["capabilities"].contains("engineRuntime"));
    const std::string detail = static_cast<Factory&>(*services_->modules).docker_detail(static_cast<int>(connection));
    EXPECT_TRUE(detail.starts_with(c.detail_prefix)) << detail;
    EXPECT_GT(detail.size(), c.detail_prefix.size()) << "the error text follows";
    controller_.send_close(1000);
    const auto result = finish(session);
    ASSERT_TRUE(result);
  }
}

// A Docker engine that takes connections and never answers holds up the set-up, not the link:
// keepalive pings go out while it waits, and registration follows once it gives up.
TEST_F(SessionTest, ASlowDockerEngineDelaysRegistrationButNotPings) {
  const std::string stalled = (dir_ / "stalled.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(stalled.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, stalled.c_str(), stalled.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // connections wait in the backlog, never accepted
  ScopedEnv docker("DOCKER_HOST", "unix://" + stalled);

  auto session = start(100ms);
  ASSERT_TRUE(controller_.wait_for_connections(1, 30s));
  const bool pinged = controller_.wait_for_pings(2, 60s);
  const bool registered_early = !controller_.messages().empty();
  ::close(listener);  // the engine goes away: its pending connections are reset
  EXPECT_TRUE(pinged);
  EXPECT_FALSE(registered_early);
  const auto registered = controller_.wait_for_message("worker:register", 60s);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->index, 0u);  // still the first message of the session
  controller_.send_close(1000);
  const auto result = finish(session, 60s);
  ASSERT_TRUE(result);
}

TEST_F(SessionTest, RegistrationRejectionEndsTheSession) {
  controller_.reply_register_rejected({{"leader_addr", "127.0.0.1:9555"}});
  auto session = start(1000ms);
  const auto result = finish(session);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, SessionOutcome{SessionOutcome::Redirect{"wss://127.0.0.1:9555/ws/worker"}});
}

TEST_F(SessionTest, SilenceEndsTheSessionAfterThreeKeepalives) {
  controller_.go_silent();
  const auto started = std::chrono::steady_clock::now();
  auto session = start(100ms);
  const auto result = finish(session);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is<SessionOutcome::Reconnect>());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(log_lines_with("controller WebSocket silent for three keepalives; reconnecting").size(), 1u);
}

TEST_F(SessionTest, AStalledWriteEndsTheWriterThenOneMoreReadDecides) {
  // Write deadline and silence rule are both three keepalives. Text frames (not pings: a ping's
  // automatic pong would wait behind the stuck write and stall the reader) keep the read side
  // alive for the first half of the write deadline only, so that none is in flight when the
  // writer gives up and the final read sees exactly what the controller sends next. That half
  // is counted from when the big reply's bytes arrive, not from the command: making and
  // encoding the reply takes seconds in an instrumented build, and the deadline only runs once
  // the write has begun. The keepalive is long enough that those seconds, spent on the lane
  // the reader shares, stay well inside the silence rule on a loaded machine.
  constexpr auto keepalive = 3000ms;
  std::size_t connection = 0;
  for (const bool close_after : {false, true}) {
    SCOPED_TRACE(close_after ? "close 4401 after the write deadline" : "silence after the write deadline");
    auto session = start(keepalive);
    ASSERT_TRUE(controller_.wait_for_connections(++connection, 30s));
    // The predicate runs under the controller's lock: it must not call the controller.
    ASSERT_TRUE(controller_.wait_for_message(
        [&](const testing::RecordedMessage& m) { return m.type == "worker:gpu_inventory" && m.connection == connection; },
        30s));
    controller_.stop_reading();
    ASSERT_TRUE(controller_.send_text(TestController::envelope("cmd:probe_big", Json::object(), "big")));
    // The reply is being written once more than a few pings' worth waits unread; until then
    // the read side is kept alive as well.
    const auto write_begun_by = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; controller_.unread_bytes() < 64 * 1024 && std::chrono::steady_clock::now() < write_begun_by; ++i) {
      ASSERT_TRUE(controller_.send_text(TestController::envelope("controller:noop", Json::object(), "w" + std::to_string(i))));
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(controller_.unread_bytes(), 64u * 1024) << "the big reply never began to arrive";
    const auto keep_alive_until = std::chrono::steady_clock::now() + keepalive * 3 / 2;
    for (int i = 0; std::chrono::steady_clock::now() < keep_alive_until; ++i) {
      ASSERT_TRUE(controller_.send_text(TestController::envelope("controller:noop", Json::object(), std::to_string(i))));
      std::this_thread::sleep_for(100ms);
    }
    const std::size_t warnings = close_after ? 2 : 1;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (log_lines_with("controller WebSocket write failed or timed out; reconnecting").size() < warnings &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(log_lines_with("controller WebSocket write failed or timed out; reconnecting").size(), warnings);
    if (close_after) {
      ASSERT_TRUE(controller_.send_close(4401, "revoked"));
    }
    const auto result = finish(session);
    ASSERT_TRUE(result);
    if (close_after) {
      EXPECT_EQ(*result, SessionOutcome{SessionOutcome::CertificateRefused{"revoked"}});
    } else {
      EXPECT_TRUE(result->is<SessionOutcome::Reconnect>());
    }
    EXPECT_TRUE(log_lines_with("controller WebSocket silent for three keepalives; reconnecting").empty());
    controller_.resume_reading();
  }
}

TEST_F(SessionTest, AFullQueueDropsEventsAndATerminalEventReconnects) {
  // A long keepalive: neither the write deadline nor the silence rule may end the session
  // while the queue is being filled.
  auto session = start(5000ms);
  ASSERT_TRUE(controller_.wait_for_message("worker:gpu_inventory", 30s));
  controller_.stop_reading();
  ASSERT_TRUE(controller_.send_text(TestController::envelope("cmd:probe_big", Json::object(), "big")));
  std::this_thread::sleep_for(200ms);  // the big response is now stuck in its write
  const auto& outbound = probe_->context->outbound;
  // How much the loopback socket buffers absorb before the writer blocks depends on the
  // kernel's tuning. Keep emitting until the queue refuses an event even after the writer had
  // time to drain some: then the writer is stuck on the socket.
  const auto drops = [&] { return log_lines_with("outbound WS channel full — dropping event").size(); };
  // Large events, so that a few thousand fill even socket buffers the kernel grew to tens of MiB.
  const Json filler{{"pad", std::string(16 * 1024, 'x')}};
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  bool stuck = false;
  while (!stuck && std::chrono::steady_clock::now() < give_up) {
    for (std::size_t i = 0; i < core::kOutboundQueueCapacity; ++i) {
      core::emit_event_value(outbound, "worker:filler", filler);
    }
    const std::size_t before = drops();
    if (before == 0) continue;
    std::this_thread::sleep_for(200ms);
    core::emit_event_value(outbound, "worker:filler", filler);
    stuck = drops() > before;
  }
  ASSERT_TRUE(stuck) << drops() << " events dropped, but the writer kept draining the queue";
  auto terminal = [](core::SharedModuleContext ctx) -> boost::asio::awaitable<void> {
    co_await core::queue_terminal_event_value(*ctx, "worker:final", Json::object(), 20ms);
  };
  run(terminal(probe_->context));
  EXPECT_EQ(log_lines_with("terminal worker event could not be queued — reconnecting").size(), 1u);
  const auto result = finish(session);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is<SessionOutcome::Reconnect>());
  controller_.resume_reading();
}

TEST_F(SessionTest, AReconnectGivenBeforeTheLoopStillEndsTheSession) {
  probe_->on_start = [](const core::ModuleContext& ctx) { ctx.reconnect->notify_one(); };
  auto session = start(1000ms);
  const auto result = finish(session);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is<SessionOutcome::Reconnect>());
  // The session got as far as its modules; what the writer sent before teardown aborted it
  // is not promised.
  EXPECT_TRUE(controller_.wait_for_connections(1, 30s));
}

TEST_F(SessionTest, TeardownAbortsCommandsBeforeModulesDisconnect) {
  probe_->gate = std::make_shared<base::Notify>();  // never opened: the command hangs
  auto session = start(1000ms);
  ASSERT_TRUE(controller_.wait_for_message("worker:gpu_inventory", 30s));
  ASSERT_TRUE(controller_.send_text(TestController::envelope("cmd:probe_wait", Json::object(), "w-1")));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (probe_->running.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(probe_->running.load(), 1);
  controller_.send_close(1000);
  const auto result = finish(session);
  ASSERT_TRUE(result);
  EXPECT_EQ(probe_->running.load(), 0);
  EXPECT_EQ(probe_->disconnect_saw_running_commands, 0);
  EXPECT_TRUE(probe_->disconnected.load());
}

TEST_F(SessionTest, SetUpErrorsAreReturned) {
  identity_.ca_pem = "no certificate here";
  auto session = start(1000ms);
  auto result = finish(session);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "identity store: persisted CA has no SPKI");

  identity_.ca_pem = ca_.root_pem();
  controller_.stall_handshakes(true);
  auto promise = std::make_shared<std::promise<SessionResult>>();
  auto future = promise->get_future();
  auto task = [](auto promise, std::string url, identity::WorkerIdentity identity, core::SharedGpuProvider gpu) -> boost::asio::awaitable<void> {
    core::WorkerConfig config;
    auto outcome = co_await controller_session(std::move(url), std::move(identity), std::move(config), std::move(gpu), 200ms, 1000ms);
    promise->set_value(std::move(outcome));
  };
  base::spawn(runtime_.executor(), task(promise, controller_.ws_url(), identity_, gpu_));
  result = finish(future);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), core::WorkerError::Kind::Io);
  EXPECT_EQ(result.error().message(), "io: controller connection timed out");
  controller_.stall_handshakes(false);

  auto bad_url = [](auto promise, identity::WorkerIdentity identity, core::SharedGpuProvider gpu) -> boost::asio::awaitable<void> {
    core::WorkerConfig config;
    std::string url = "wss://127.0.0.1:99999/ws/worker";
    auto outcome = co_await controller_session(std::move(url), std::move(identity), std::move(config), std::move(gpu), 1s, 1s);
    promise->set_value(std::move(outcome));
  };
  auto promise2 = std::make_shared<std::promise<SessionResult>>();
  auto future2 = promise2->get_future();
  base::spawn(runtime_.executor(), bad_url(promise2, identity_, gpu_));
  result = finish(future2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "config: bad port in wss://127.0.0.1:99999/ws/worker");
}

}  // namespace
}  // namespace quorvel::link
