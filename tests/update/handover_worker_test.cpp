// Two real worker daemons hand the node over: the enrolled daemon, told by its controller to
// update itself, downloads a build signed with the real minisign, installs it and starts it as
// its replacement; while an engine stream relayed by its data gateway is still open it drains,
// the stream ends with every byte, systemd's main process (a notification socket the test
// binds, a fake systemctl) moves to the replacement, and the replacement owns the node.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "gateway/gateway_fixture.hpp"
#include "gateway/gateway_worker.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "update/fake_notify_socket.hpp"
#include "update/handover.hpp"
#include "update/handover_record.hpp"
#include "update/marker.hpp"
#include "update/minisign_fixture.hpp"
#include "update/signed_release.hpp"
#include "update/worker_build.hpp"

namespace quorvel::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ts = gateway::testing_support;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

constexpr auto kWait = 120s;
const std::string kVersion = test::build("20991231235959");
constexpr int kLateEvents = 40;

std::string event(int i) { return "data: {\"token\":" + std::to_string(i) + ",\"pad\":\"" + std::string(64, 'x') + "\"}\n\n"; }

// A loopback HTTP server in two roles: the controller's release endpoint (the signed build
// and its signature under /releases) and an engine whose "/slow" answer is a server-sent
// event stream that sends its first event, waits until the test lets it go on, then sends
// the rest one by one.
class LoopbackServer {
 public:
  LoopbackServer(std::string build, std::string signature)
      : build_(std::move(build)), signature_(std::move(signature)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accepting_ = std::thread([this] { accept(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    release_stream();
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    accepting_.join();
    std::vector<std::thread> serving;
    {
      std::lock_guard lock(mu_);
      serving.swap(serving_);
    }
    for (auto& t : serving) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string release_url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/releases"; }

  void release_stream() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool stream_started() {
    std::lock_guard lock(mu_);
    return stream_started_;
  }
  bool stream_finished() {
    std::lock_guard lock(mu_);
    return stream_finished_;
  }
  int downloads() {
    std::lock_guard lock(mu_);
    return downloads_;
  }

 private:
  void accept() {
    while (!stop_) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stop_) continue;
      std::lock_guard lock(mu_);
      serving_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    asio::streambuf buffer;
    const std::size_t head_size = asio::read_until(socket, buffer, "\r\n\r\n", ec);
    if (ec) return;
    const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
    const auto first = head.find(' ');
    const std::string target = head.substr(first + 1, head.find(' ', first + 1) - first - 1);
    auto send = [&](const std::string& text) { asio::write(socket, asio::buffer(text), ec); };
    auto whole = [&](const std::string& body) {
      send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
    };
    auto chunk = [&](const std::string& data) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      send(size + data + "\r\n");
    };
    if (target == "/releases/gpu-quorvel-worker" || target == "/releases/gpu-quorvel-worker.minisig") {
      {
        std::lock_guard lock(mu_);
        ++downloads_;
      }
      whole(target.ends_with(".minisig") ? signature_ : build_);
      return;
    }
    if (target != "/slow") {
      whole("engine says " + target);
      return;
    }
    send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    chunk(event(0));
    {
      std::unique_lock lock(mu_);
      stream_started_ = true;
      cv_.wait_for(lock, kWait, [this] { return released_; });
    }
    for (int i = 1; i <= kLateEvents && !ec; ++i) {
      std::this_thread::sleep_for(10ms);
      chunk(event(i));
    }
    send("0\r\n\r\n");
    std::lock_guard lock(mu_);
    stream_finished_ = !ec;
  }

  std::string build_;
  std::string signature_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accepting_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> serving_;
  bool released_ = false;
  bool stream_started_ = false;
  bool stream_finished_ = false;
  int downloads_ = 0;
};

// systemd's side of the notification socket: every datagram is kept, and every barrier
// descriptor is closed at once, which acknowledges what came before it.
class NotifyRecorder {
 public:
  NotifyRecorder() : thread_([this] { run(); }) {}
  ~NotifyRecorder() {
    stop_ = true;
    thread_.join();
  }
  const std::string& path() const { return socket_.path(); }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool received(const std::string& text) {
    for (const auto& m : messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Runs on the recorder's thread for each message, before a barrier that follows is answered.
  void on_message(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  void run() {
    while (!stop_) {
      auto got = socket_.receive(100);
      if (!got) continue;
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mu_);
        hook = hook_;
      }
      if (hook) hook(got->text);
      if (got->fd >= 0) ::close(got->fd);
      std::lock_guard lock(mu_);
      messages_.push_back(got->text);
    }
  }
  std::function<void(const std::string&)> hook_;
  test::FakeNotifySocket socket_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

// The process has ended and waits for its parent to collect it.
bool exited_unreaped(pid_t pid) {
  const std::string stat = test::slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class WorkerHandover : public ::testing::Test {
 protected:
  // The update marker's state, or "" while there is none to read.
  std::string marker_state() const {
    const auto marker = read_update_marker(update_marker_path(dir_ / "state"));
    return marker ? marker->state : std::string();
  }

  void SetUp() override {
    if (!ts::can_run_worker_namespaced()) GTEST_SKIP() << "needs mount namespaces (root)";
    // The replacement is the daemon's child: once the daemon exits it becomes ours to reap.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const char* d : {"bin", "fakebin", "state", "run", "cache"}) fs::create_directories(dir_ / d);
    old_build_ = test::slurp(quorvel::testing::worker_binary());
    if (old_build_.size() > update::kExecutableCap) {
      // The sanitizers' check data makes an instrumented build larger than any release may be.
      GTEST_SKIP() << "this build's worker binary has " << old_build_.size() << " bytes, above the release cap of "
                   << update::kExecutableCap;
    }
    if (old_build_.find(test::reported_build_id(quorvel::testing::worker_binary())) == std::string::npos) {
      // A release is one self-contained file; a build that links its libraries shared (the
      // sanitizers' preset) keeps the build id in one of them, where no new build can differ.
      GTEST_SKIP() << "this build's worker binary does not carry its build id (shared libraries)";
    }
    // The new build differs from the running one, so only a replacement running exactly the
    // installed file can claim the handover; it carries the signed build id, as a release
    // does, so that its start finds the update marker of its own build.
    new_build_ = test::with_build_id(old_build_, test::reported_build_id(quorvel::testing::worker_binary()), kVersion) +
                 "\nnew build " + kVersion + "\n";
    test::spit(exe_, old_build_);
    fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    test::spit(dir_ / "fakebin" / "systemctl", "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "systemctl.args").string() +
                                                    "'\necho all\n");
    fs::permissions(dir_ / "fakebin" / "systemctl", fs::perms::owner_all);
    test::spit(dir_ / "cgroup", "0::/system.slice/gpu-quorvel-worker.service\n");
  }

  void TearDown() override {
    // Whatever failed, the open stream and the replacement end before the daemon is waited
    // for (the replacement holds the daemon's output pipes).
    if (server_) server_->release_stream();
    if (stream_.valid()) stream_.wait();
    if (replacement_ <= 0) {
      if (auto r = record(); r && r->replacement_pid && r->old_pid != *r->replacement_pid) {
        replacement_ = static_cast<pid_t>(*r->replacement_pid);
      }
    }
    if (replacement_ > 0) stop_replacement();
    worker_.reset();
  }

  void stop_replacement() {
    ::kill(replacement_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (::waitpid(replacement_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(replacement_, SIGKILL);
        ::waitpid(replacement_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    replacement_ = -1;
  }

  std::optional<HandoverRecord> record() {
    auto r = read_handover_record(dir_ / "run" / std::string(kRecordName));
    if (!r) return std::nullopt;
    return *r;
  }
  bool record_reaches(HandoverState state) {
    return ts::wait_until([&] { auto r = record(); return r && r->state == state; }, kWait);
  }

  ts::CurlResult relay(std::uint16_t gateway_port, const std::string& path) {
    return ts::curl({"--cacert", (dir_ / "root.pem").string(), "-N", "--max-time", "240", "-H",
                     "Authorization: Bearer data-token",
                     "https://localhost:" + std::to_string(gateway_port) + "/engine/" + std::to_string(server_->port()) + path},
                    std::chrono::milliseconds(250'000));
  }

  // The enrolled daemon serves on `old_port_`, updates itself when its controller says so
  // and starts the replacement, which claims the record, serves on `new_port_` and connects.
  // Returns the handover's generation; empty after a failed assertion.
  std::string update_until_the_replacement_serves() {
    server_.emplace(new_build_, key_.sign(new_build_, "gpu-quorvel-worker@" + kVersion));
    test::spit(dir_ / "root.pem", ca_.root_pem());
    old_port_ = quorvel::testing::free_port();
    new_port_ = quorvel::testing::free_port();
    while (new_port_ == old_port_) new_port_ = quorvel::testing::free_port();

    ts::GatewayWorkerOptions options;
    options.dir = dir_.path();
    options.cache = dir_ / "cache";
    options.worker_id = "node-handover";
    options.files_port = quorvel::testing::free_port();
    options.gateway_port = old_port_;
    options.engine_port = server_->port();
    options.program = exe_.string();
    options.env = {{"VREL_UPDATE_PUBKEY", key_.public_key()},
                   {"VREL_RUNTIME_DIR", (dir_ / "run").string()},
                   {"VREL_HANDOVER_DATA_PORT", std::to_string(new_port_)},
                   {"VREL_CONTROLLER_RELEASE_URL", server_->release_url()},
                   {"NOTIFY_SOCKET", systemd_.path()},
                   {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
                   {"PATH", (dir_ / "fakebin").string() + ":" + std::getenv("PATH")}};
    options.namespace_setup = "mkdir -p /var/lib/gpu-quorvel && mount --bind '" + (dir_ / "state").string() +
                              "' /var/lib/gpu-quorvel && mount --bind '" + (dir_ / "cgroup").string() +
                              "' /proc/$$/cgroup";
    worker_.emplace(options, ca_);
    auto& worker = *worker_;
    EXPECT_EQ(worker.error(), "");
    if (!worker.error().empty()) return "";
    old_pid_ = worker.pid();
    auto& controller = worker.controller();

    EXPECT_TRUE(ts::wait_until([&] { return relay(old_port_, "/v1/models").status == 200; }, kWait)) << worker.log();

    // The update: fetched from the release endpoint, verified, installed, replacement started.
    auto started = worker.command("cmd:worker_self_update", Json{{"version", kVersion}}, "update-1", kWait);
    EXPECT_TRUE(started) << worker.log();
    if (!started) return "";
    EXPECT_EQ((*started)["success"], true) << started->dump() << worker.log();
    const Json& reply = (*started)["data"];
    EXPECT_EQ(reply["handover"], true);
    EXPECT_EQ(reply["version"], kVersion);
    EXPECT_EQ(reply["gatewayPort"], new_port_);
    const std::string generation = reply.value("generation", "");
    EXPECT_EQ(generation.size(), 32u);
    EXPECT_EQ(server_->downloads(), 2);
    EXPECT_EQ(test::slurp(exe_), new_build_);
    EXPECT_EQ(test::slurp(backup_path(exe_)), old_build_);
    EXPECT_NE(test::slurp(dir_ / "systemctl.args").find("show --property=NotifyAccess --value gpu-quorvel-worker.service"),
              std::string::npos);

    // The replacement claims the record, serves on the handover port and connects.
    EXPECT_TRUE(record_reaches(HandoverState::replacement_ready)) << worker.log();
    const auto ready = record();
    EXPECT_TRUE(ready && ready->replacement_pid);
    if (!ready || !ready->replacement_pid) return "";
    replacement_ = static_cast<pid_t>(*ready->replacement_pid);
    EXPECT_EQ(ready->generation, generation);
    EXPECT_EQ(ready->old_pid, static_cast<std::uint32_t>(old_pid_));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(replacement_) + "/exe"), fs::canonical(exe_));
    EXPECT_TRUE(controller.wait_for_message(
        [](const quorvel::testing::RecordedMessage& m) { return m.type == "worker:register" && m.connection >= 2; }, kWait))
        << worker.log();
    EXPECT_EQ(relay(new_port_, "/v1/models").body, "engine says /v1/models");
    return generation;
  }

  // The controller authorises the drain; the replacement's session answers.
  void authorize_drain(const std::string& generation) {
    auto& worker = *worker_;
    auto& controller = worker.controller();
    ASSERT_TRUE(controller.send_text(quorvel::testing::TestController::envelope(
        "cmd:handover_drain", Json{{"generation", generation}}, std::string("drain-1"))));
    auto drained = controller.wait_for_message(
        [](const quorvel::testing::RecordedMessage& m) {
          return m.type == "worker:command_response" && m.json["payload"].value("requestId", "") == "drain-1";
        },
        kWait);
    ASSERT_TRUE(drained) << worker.log();
    ASSERT_EQ(drained->json["payload"]["success"], true) << drained->text;
    EXPECT_GE(drained->connection, 2u);
  }

  // A stream relayed by the old generation is open when the controller authorises the drain;
  // the old generation drains.
  void drain_with_an_open_stream(const std::string& generation) {
    auto& worker = *worker_;
    stream_ = std::async(std::launch::async, [this] { return relay(old_port_, "/slow"); });
    ASSERT_TRUE(ts::wait_until([&] { return server_->stream_started(); }, kWait)) << worker.log();
    authorize_drain(generation);
    if (HasFatalFailure()) return;

    // Draining: the old gateway admits no new engine stream and waits for the open one; the
    // replacement's gateway serves.
    ASSERT_TRUE(ts::wait_until([&] { auto r = record(); return r && r->state == HandoverState::draining && r->active_streams == 1; },
                               kWait))
        << worker.log();
    const auto refused = relay(old_port_, "/v1/models");
    EXPECT_NE(refused.status, 200);
    EXPECT_NE(refused.body.find("gateway generation is draining"), std::string::npos) << refused.body;
    EXPECT_EQ(relay(new_port_, "/v1/models").status, 200);
    EXPECT_FALSE(exited_unreaped(old_pid_));
  }

  // The open stream, let go, ends with every byte.
  void expect_the_stream_complete() {
    server_->release_stream();
    const auto streamed = stream_.get();
    std::string expected;
    for (int i = 0; i <= kLateEvents; ++i) expected += event(i);
    EXPECT_EQ(streamed.exit_code, 0) << streamed.headers;
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.body, expected);
    // The engine notes its end just after its last write, which the client may read first.
    EXPECT_TRUE(ts::wait_until([&] { return server_->stream_finished(); }, kWait));
  }

  quorvel::testing::TempDir dir_;
  fs::path exe_ = dir_ / "bin" / "gpu-quorvel-worker";
  std::string old_build_;
  std::string new_build_;
  test::MinisignKey key_;
  NotifyRecorder systemd_;
  quorvel::testing::TestCa ca_;
  std::optional<LoopbackServer> server_;
  std::uint16_t old_port_ = 0;
  std::uint16_t new_port_ = 0;
  std::optional<ts::GatewayWorker> worker_;
  pid_t old_pid_ = -1;
  pid_t replacement_ = -1;
  std::future<ts::CurlResult> stream_;
};

TEST_F(WorkerHandover, SignedUpdateHandsTheNodeToTheReplacementWithoutDroppingARelayedStream) {
  const std::string generation = update_until_the_replacement_serves();
  ASSERT_FALSE(generation.empty());
  drain_with_an_open_stream(generation);
  expect_the_stream_complete();
  auto& worker = *worker_;
  auto& controller = worker.controller();

  // Commit: systemd hears of the new main process, the old generation exits, the replacement
  // takes the node lock and completes the record.
  ASSERT_TRUE(ts::wait_until([&] { return exited_unreaped(old_pid_); }, kWait)) << worker.log();
  EXPECT_TRUE(systemd_.received("MAINPID=" + std::to_string(replacement_) + "\n"));
  ASSERT_TRUE(record_reaches(HandoverState::complete)) << worker.log();
  const auto complete = controller.wait_for_message("worker:handover_complete", kWait);
  ASSERT_TRUE(complete) << worker.log();
  EXPECT_EQ(complete->json["payload"]["generation"], generation);
  EXPECT_FALSE(complete->json["payload"].contains("aborted"));
  EXPECT_TRUE(ts::wait_until(
      [&] { return test::slurp(dir_ / "lock" / "gpu-quorvel-worker.lock").find(std::to_string(replacement_)) == 0; }, kWait));
  EXPECT_FALSE(fs::exists(dir_ / "run" / std::string(kClaimName)));
  EXPECT_EQ(relay(new_port_, "/v1/models").body, "engine says /v1/models");
  EXPECT_FALSE(exited_unreaped(replacement_));
  const auto marker = read_update_marker(update_marker_path(dir_ / "state"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->version, kVersion);

  stop_replacement();
  const auto old = worker.wait(30s);
  EXPECT_TRUE(old.exited);
  EXPECT_EQ(old.exit_code, 0) << old.out << old.err;
}

// The record is rewritten by another generation while the old one drains: the old generation
// gives the handover up, and it alone serves on, with the old build on disk again; its child,
// the replacement, is stopped rather than left waiting for the node lock with its own
// gateway and controller session.
TEST_F(WorkerHandover, AHandoverBrokenDuringTheDrainLeavesOnlyTheOldWorker) {
  const std::string generation = update_until_the_replacement_serves();
  ASSERT_FALSE(generation.empty());
  drain_with_an_open_stream(generation);
  auto& worker = *worker_;
  auto& controller = worker.controller();
  {
    auto lock = lock_state(dir_ / "run");
    ASSERT_TRUE(lock) << lock.error().message();
    HandoverRecord other = *record();
    other.generation = std::string(32, 'e');
    ASSERT_TRUE(write_handover_record(dir_ / "run" / std::string(kRecordName), other));
  }

  // One worker: the replacement is gone (its parent collected it), the old one serves.
  const pid_t replacement = replacement_;
  EXPECT_TRUE(ts::wait_until([&] { return !fs::exists("/proc/" + std::to_string(replacement)); }, kWait)) << worker.log();
  if (!fs::exists("/proc/" + std::to_string(replacement))) replacement_ = -1;
  EXPECT_TRUE(ts::wait_until([&] { return relay(old_port_, "/v1/models").status == 200; }, kWait)) << worker.log();
  EXPECT_NE(relay(new_port_, "/v1/models").status, 200);
  EXPECT_FALSE(exited_unreaped(old_pid_));
  // The build on disk is the one that serves; the marker says why the update was rolled back.
  // The old worker serves again before it has put the build back and written the marker.
  EXPECT_TRUE(ts::wait_until([&] { return marker_state() == "rolled_back"; }, kWait)) << worker.log();
  EXPECT_EQ(test::slurp(exe_), old_build_);
  const auto marker = read_update_marker(update_marker_path(dir_ / "state"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->state, "rolled_back");
  EXPECT_EQ(marker->rollback_reason, "handover record was replaced by another generation");
  EXPECT_FALSE(systemd_.received("MAINPID="));
  // The controller keeps one session, the old generation's, which answers as the node-lock owner.
  EXPECT_TRUE(ts::wait_until([&] { return controller.open_connections() == 1; }, kWait)) << worker.log();
  auto status = worker.command("cmd:handover_status", Json::object(), "status-1", kWait);
  ASSERT_TRUE(status) << worker.log();
  EXPECT_EQ((*status)["success"], true) << status->dump();
  EXPECT_EQ((*status)["data"]["ownsKernelLock"], true) << status->dump();
  expect_the_stream_complete();
}

// The replacement dies while systemd is being told of it (the drain had no stream to wait
// for, so the commit came at once): the old generation takes the main pid back, puts the old
// build back and alone serves on, and answers the controller as the node's worker.
TEST_F(WorkerHandover, AReplacementThatDiesWhileSystemdIsToldLeavesTheNodeToTheOldWorker) {
  const std::string generation = update_until_the_replacement_serves();
  ASSERT_FALSE(generation.empty());
  auto& worker = *worker_;
  auto& controller = worker.controller();
  const pid_t replacement = replacement_;
  systemd_.on_message([replacement](const std::string& text) {
    if (text.find("MAINPID=" + std::to_string(replacement) + "\n") == std::string::npos) return;
    ::kill(replacement, SIGKILL);
    // Until its parent has collected it: a leader thread shows as a zombie while the other
    // threads still end, and until then the process counts as running.
    ts::wait_until([&] { return !fs::exists("/proc/" + std::to_string(replacement)); }, kWait);
  });
  authorize_drain(generation);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(ts::wait_until([&] { return systemd_.received("MAINPID=" + std::to_string(old_pid_) + "\n"); }, kWait))
      << worker.log();
  EXPECT_TRUE(systemd_.received("MAINPID=" + std::to_string(replacement) + "\n"));
  EXPECT_TRUE(ts::wait_until([&] { return !fs::exists("/proc/" + std::to_string(replacement)); }, kWait)) << worker.log();
  if (!fs::exists("/proc/" + std::to_string(replacement))) replacement_ = -1;
  EXPECT_TRUE(ts::wait_until([&] { return relay(old_port_, "/v1/models").status == 200; }, kWait)) << worker.log();
  EXPECT_FALSE(exited_unreaped(old_pid_));
  EXPECT_TRUE(ts::wait_until([&] { return marker_state() == "rolled_back"; }, kWait)) << worker.log();
  EXPECT_EQ(test::slurp(exe_), old_build_);
  const auto marker = read_update_marker(update_marker_path(dir_ / "state"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->state, "rolled_back");
  EXPECT_EQ(marker->rollback_reason, "replacement worker exited during systemd handoff: signal: 9");
  EXPECT_FALSE(fs::exists(dir_ / "run" / std::string(kRecordName)));
  // The controller keeps one session, the old generation's, which answers as the node-lock owner.
  EXPECT_TRUE(ts::wait_until([&] { return controller.open_connections() == 1; }, kWait)) << worker.log();
  auto status = worker.command("cmd:handover_status", Json::object(), "status-1", kWait);
  ASSERT_TRUE(status) << worker.log();
  EXPECT_EQ((*status)["success"], true) << status->dump();
  EXPECT_TRUE((*status)["data"]["handover"].is_null()) << status->dump();
  EXPECT_EQ((*status)["data"]["ownsKernelLock"], true) << status->dump();
}

// An operator aborted the handover, and the old generation dies before the controller
// finalises it (stalled first, so that it never takes the abort): nobody would finalise now,
// so the replacement starts over as the node's ordinary worker from the installed
// executable, the build the marker names, and the controller hears from it.
TEST_F(WorkerHandover, AReplacementWaitingForAnAbortOutlivesItsPredecessor) {
  const std::string generation = update_until_the_replacement_serves();
  ASSERT_FALSE(generation.empty());
  auto& worker = *worker_;
  auto& controller = worker.controller();
  ASSERT_EQ(::kill(old_pid_, SIGSTOP), 0);
  auto aborted = [&] {
    EXPECT_TRUE(controller.send_text(quorvel::testing::TestController::envelope(
        "cmd:handover_abort", Json{{"generation", generation}}, std::string("abort-1"))));
    return controller.wait_for_message(
        [](const quorvel::testing::RecordedMessage& m) {
          return m.type == "worker:command_response" && m.json["payload"].value("requestId", "") == "abort-1";
        },
        kWait);
  }();
  ASSERT_TRUE(aborted) << worker.log();
  ASSERT_EQ(aborted->json["payload"]["success"], true) << aborted->text;
  EXPECT_EQ(record()->state, HandoverState::abort_requested);
  // The replacement's session ends; it now waits for the abort to be finalised.
  ASSERT_TRUE(controller.send_close(1000));
  ASSERT_EQ(::kill(old_pid_, SIGKILL), 0);

  ASSERT_TRUE(controller.wait_for_message(
      [](const quorvel::testing::RecordedMessage& m) { return m.type == "worker:register" && m.connection >= 3; }, kWait))
      << worker.log();
  auto status = worker.command("cmd:handover_status", Json::object(), "status-1", kWait);
  ASSERT_TRUE(status) << worker.log();
  EXPECT_EQ((*status)["success"], true) << status->dump();
  EXPECT_TRUE((*status)["data"]["handover"].is_null()) << status->dump();
  EXPECT_EQ((*status)["data"]["ownsKernelLock"], true) << status->dump();
  // One worker, the former replacement, with the installed build, on the node's data port.
  EXPECT_TRUE(ts::wait_until(
      [&] { return test::slurp(dir_ / "lock" / "gpu-quorvel-worker.lock").find(std::to_string(replacement_)) == 0; }, kWait));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(replacement_) + "/exe"), fs::canonical(exe_));
  EXPECT_EQ(test::slurp(exe_), new_build_);
  const auto marker = read_update_marker(update_marker_path(dir_ / "state"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->state, "fresh");
  EXPECT_EQ(marker->version, kVersion);
  EXPECT_TRUE(ts::wait_until([&] { return relay(old_port_, "/v1/models").status == 200; }, kWait)) << worker.log();
  EXPECT_FALSE(fs::exists(dir_ / "run" / std::string(kRecordName)));
}

}  // namespace
}  // namespace quorvel::update
