// The "selfupdate" module's commands through a real controller session against the TLS test
// controller: the replies and error texts on an ordinary worker, on a replacement and on the
// old generation; and the replacement's metric task, which reports each new MainPID-transfer
// failure the old generation records and the completion once the handover committed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <string>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/proc.hpp"
#include "core/build_info.hpp"
#include "core/frame_fixture.hpp"
#include "core/node_lock.hpp"
#include "link/session.hpp"
#include "support/controller_options.hpp"
#include "support/eventually.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/scoped_env.hpp"
#include "support/session_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"
#include "update/handover_record.hpp"
#include "update/module.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using quorvel::testing::RecordedMessage;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TestController;

constexpr auto kSessionWait = 30s;
constexpr const char* kWorkerId = "worker-u";

using quorvel::testing::eventually;

// A well-formed release key (nothing is verified with it here): the module is available.
std::string any_update_key() { return base::crypto::base64_encode("Ed" + std::string(40, '\x07')); }

class Factory : public link::ModuleFactory {
 public:
  explicit Factory(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  core::ModuleList build_modules(const link::SessionModuleInputs&) override {
    return {make_self_update_module(ex_, std::make_shared<link::GatewayBoundPort>())};
  }

 private:
  boost::asio::any_io_executor ex_;
};

class SelfUpdateSession : public quorvel::testing::FrameTest {
 protected:
  SelfUpdateSession()
      : server_(ca_.server_leaf()),
        client_(ca_.client_leaf(kWorkerId)),
        controller_(quorvel::testing::controller_options(ca_, server_)) {
    identity_.meta.worker_id = kWorkerId;
    identity_.meta.controller_url = controller_.ws_url();
    identity_.key_pem = client_.key_pem;
    identity_.cert_pem = client_.chain(quorvel::testing::Chain::LeafIntermediate);
    identity_.ca_pem = ca_.root_pem();
    services_->modules = std::make_shared<Factory>(runtime_.executor());
    services_->identity_dir = dir_.path() / "identity";
    fs::create_directories(run_dir());
    reset_finalized_abort_cache();
  }

  fs::path run_dir() const { return dir_.path() / "run"; }
  fs::path record_path() const { return run_dir() / std::string(kRecordName); }

  void start_session() {
    controller_.reply_register_ack();
    auto task = [](std::shared_ptr<std::promise<void>> done, std::string url, identity::WorkerIdentity identity,
                   std::shared_ptr<const link::SessionServices> services) -> boost::asio::awaitable<void> {
      core::WorkerConfig config;
      auto gpu = std::make_shared<quorvel::testing::FakeGpuProvider>();
      auto result = co_await link::controller_session(std::move(url), std::move(identity), std::move(config),
                                                      std::move(gpu), 10s, 1s, std::move(services));
      (void)result;
      done->set_value();
    };
    base::spawn(runtime_.executor(), task(session_done_, controller_.ws_url(), identity_, services_));
    ASSERT_TRUE(controller_.wait_for_message("worker:register", kSessionWait));
  }

  void TearDown() override {
    controller_.send_close(1000);
    EXPECT_EQ(session_done_->get_future().wait_for(kSessionWait), std::future_status::ready);
  }

  // The command's response payload.
  Json command(const std::string& type, const Json& payload) {
    const std::string id = "su-" + std::to_string(++requests_);
    controller_.send_text(TestController::envelope(type, payload, id));
    auto response = controller_.wait_for_message(
        [id](const RecordedMessage& m) {
          return m.type == "worker:command_response" && m.json["payload"]["requestId"] == id;
        },
        kSessionWait);
    if (!response) {
      ADD_FAILURE() << "no response to " << type;
      return Json::object();
    }
    return response->json["payload"];
  }

  // The error text of a failed command; "<succeeded>" when it did not fail.
  std::string error_of(const std::string& type, const Json& payload) {
    const Json reply = command(type, payload);
    if (reply.value("success", true)) return "<succeeded>";
    return reply.value("error", std::string("<no error text>"));
  }

  // A record of `generation` as the old generation (`old_pid`) wrote it.
  HandoverRecord record(const std::string& generation, std::uint32_t old_pid, HandoverState state) const {
    HandoverRecord r;
    r.generation = generation;
    r.token = "token-" + generation;
    r.expected_artifact_sha256 = std::string(64, 'a');
    r.old_pid = old_pid;
    r.old_start_ticks = 1;
    r.gateway_port = 8302;
    r.old_gateway_port = 8300;
    r.created_at_ms = 1;
    r.expires_at_ms = std::numeric_limits<std::int64_t>::max() / 2;
    r.state = state;
    return r;
  }
  void write(const HandoverRecord& r) { ASSERT_TRUE(write_handover_record(record_path(), r)); }

  quorvel::testing::TestCa ca_;
  quorvel::testing::Issued server_;
  quorvel::testing::Issued client_;
  TestController controller_;
  quorvel::testing::TempDir dir_;
  quorvel::testing::SessionEnv env_{dir_.path()};
  ScopedEnv runtime_dir_env_{"VREL_RUNTIME_DIR", run_dir().string()};
  ScopedEnv runtime_kind_{"VREL_ENGINE_RUNTIME", "docker"};
  ScopedEnv key_{"VREL_UPDATE_PUBKEY", any_update_key()};
  identity::WorkerIdentity identity_;
  std::shared_ptr<link::SessionServices> services_ = std::make_shared<link::SessionServices>();
  std::shared_ptr<std::promise<void>> session_done_ = std::make_shared<std::promise<void>>();
  int requests_ = 0;
};

TEST_F(SelfUpdateSession, AnOrdinaryWorkerAnswersStatusAndRefusesReplacementCommands) {
  start_session();

  const Json status = command("cmd:handover_status", Json::object());
  ASSERT_EQ(status["success"], true) << status.dump();
  const Json& data = status["data"];
  EXPECT_TRUE(data["handover"].is_null());
  ASSERT_TRUE(data["systemdHandover"].is_object()) << data.dump();
  EXPECT_TRUE(data["systemdHandover"]["required"].is_boolean());
  EXPECT_TRUE(data["systemdHandover"]["ready"].is_boolean());
  EXPECT_TRUE(data["systemdHandover"]["detail"].is_string());
  EXPECT_EQ(data["localActiveStreams"], 0);
  EXPECT_EQ(data["ownsKernelLock"], false);

  // The running build is already current: nothing is fetched.
  const Json current = command("cmd:worker_self_update", Json{{"version", core::build_id()}});
  ASSERT_EQ(current["success"], true) << current.dump();
  EXPECT_EQ(current["data"], (Json{{"ok", true}, {"alreadyCurrent", true}, {"version", core::build_id()}}));

  struct Case {
    std::string type;
    Json payload;
    std::string error;
  };
  const Case cases[] = {
      {"cmd:worker_self_update", Json::object(), "bad payload: cmd:worker_self_update requires version"},
      {"cmd:worker_self_update", Json{{"version", 7}}, "bad payload: cmd:worker_self_update requires version"},
      {"cmd:worker_self_update", Json{{"version", ""}}, "bad payload: cmd:worker_self_update requires version"},
      {"cmd:handover_drain", Json::object(), "bad payload: handover command requires generation"},
      {"cmd:handover_abort", Json{{"generation", 5}}, "bad payload: handover command requires generation"},
      {"cmd:handover_abort_finalize", Json::object(), "bad payload: handover command requires generation"},
      {"cmd:handover_drain", Json{{"generation", "g1"}}, "this worker is not a handover replacement"},
      {"cmd:handover_abort", Json{{"generation", "g1"}}, "this worker is not a handover replacement"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.type, c.payload), c.error) << c.type << " " << c.payload.dump();

  // The old generation finalises only an abort of its own handover.
  write(record("g-other", static_cast<std::uint32_t>(::getpid()) + 1, HandoverState::old_resumed));
  EXPECT_EQ(error_of("cmd:handover_abort_finalize", Json{{"generation", "g-other"}}),
            "handover abort does not belong to this old generation");
  const Json shown = command("cmd:handover_status", Json::object());
  ASSERT_EQ(shown["success"], true);
  const Json& handover = shown["data"]["handover"];
  EXPECT_EQ(handover["generation"], "g-other");
  EXPECT_EQ(handover["state"], "old_resumed");
  EXPECT_FALSE(handover.contains("token"));
  EXPECT_FALSE(handover.contains("expiresAtMs"));
}

TEST_F(SelfUpdateSession, WithoutAKeyEveryCommandIsUnavailableWithTheStatusDetail) {
  // The key is read once per process (each test runs in its own): this one sees a blank one.
  ScopedEnv blank("VREL_UPDATE_PUBKEY", " ");
  start_session();
  for (const std::string type : {"cmd:handover_status", "cmd:worker_self_update", "cmd:handover_drain"}) {
    const std::string error = error_of(type, Json{{"version", "x"}, {"generation", "g"}});
    EXPECT_NE(error.find("not configured (no VREL_UPDATE_PUBKEY embedded)"), std::string::npos) << type << ": " << error;
  }
}

TEST_F(SelfUpdateSession, AReplacementDrainsAbortsAndReportsItsMetricsUntilCommitted) {
  const std::string generation = "gen-r";
  const auto old_pid = static_cast<std::uint32_t>(::getppid());
  ScopedEnv g("VREL_HANDOVER_GENERATION", generation.c_str());
  ScopedEnv t("VREL_HANDOVER_TOKEN", "token-" + generation);
  ScopedEnv p("VREL_HANDOVER_GATEWAY_PORT", "8302");
  ScopedEnv o("VREL_HANDOVER_OLD_PID", std::to_string(old_pid));
  HandoverRecord r = record(generation, old_pid, HandoverState::replacement_ready);
  write(r);
  start_session();

  EXPECT_EQ(error_of("cmd:handover_drain", Json{{"generation", "gen-x"}}), "handover generation mismatch");
  const Json drained = command("cmd:handover_drain", Json{{"generation", generation}});
  ASSERT_EQ(drained["success"], true) << drained.dump();
  EXPECT_EQ(drained["data"], (Json{{"ok", true}, {"generation", generation}}));
  auto now = read_handover_record(record_path());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, HandoverState::drain_authorized);
  EXPECT_EQ(now->replacement_pid, static_cast<std::uint32_t>(::getpid()));

  // The old generation counts failed MainPID transfers into the record; each new count is
  // reported once through this session.
  auto metric_with = [&](std::uint64_t failures) {
    return controller_.wait_for_message(
        [failures](const RecordedMessage& m) {
          return m.type == "worker:handover_metric" && m.json["payload"]["systemdBarrierFailures"] == failures;
        },
        kSessionWait);
  };
  for (const std::uint64_t failures : {1u, 3u}) {
    r = *read_handover_record(record_path());
    r.state = HandoverState::draining;
    r.systemd_barrier_failures = failures;
    write(r);
    auto metric = metric_with(failures);
    ASSERT_TRUE(metric) << failures;
    EXPECT_EQ(metric->json["payload"], (Json{{"nodeId", kWorkerId}, {"generation", generation},
                                             {"systemdBarrierFailures", failures}}));
  }
  std::size_t metrics = 0;
  for (const auto& m : controller_.messages()) metrics += m.type == "worker:handover_metric";
  EXPECT_EQ(metrics, 2u);  // nothing repeated, and 2 was never in the record

  // Once this process committed, the task reports the completion and ends; an abort is
  // refused whatever the generation.
  core::set_handover_finished();
  auto complete = controller_.wait_for_message("worker:handover_complete", kSessionWait);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->json["payload"],
            (Json{{"nodeId", kWorkerId}, {"generation", generation}, {"systemdBarrierFailures", 3}}));
  EXPECT_EQ(error_of("cmd:handover_abort", Json{{"generation", "anything"}}),
            "handover already committed and cannot be aborted");
}

TEST_F(SelfUpdateSession, AnAbortedReplacementMovesTheRecordAndTheOldGenerationFinalisesIt) {
  // This process plays both sides: the replacement asks for the abort, then (as the record's
  // old pid) finalises it; the clean-up reports the aborted handover.
  const std::string generation = "gen-a";
  const auto self = static_cast<std::uint32_t>(::getpid());
  ScopedEnv g("VREL_HANDOVER_GENERATION", generation.c_str());
  ScopedEnv t("VREL_HANDOVER_TOKEN", "token-" + generation);
  ScopedEnv p("VREL_HANDOVER_GATEWAY_PORT", "8302");
  ScopedEnv o("VREL_HANDOVER_OLD_PID", std::to_string(self));
  HandoverRecord r = record(generation, self, HandoverState::replacement_ready);
  r.old_start_ticks = base::proc::process_start_ticks(::getpid()).value_or(0);
  write(r);
  start_session();

  EXPECT_EQ(error_of("cmd:handover_abort", Json{{"generation", "gen-x"}}), "handover generation mismatch");
  const Json aborted = command("cmd:handover_abort", Json{{"generation", generation}});
  ASSERT_EQ(aborted["success"], true) << aborted.dump();
  EXPECT_EQ(aborted["data"], (Json{{"ok", true}, {"generation", generation}, {"oldResuming", true}}));
  EXPECT_EQ(read_handover_record(record_path())->state, HandoverState::abort_requested);

  // The old generation resumed (what its drain does on an abort), then the controller
  // finalises; the replacement is this live process, so the clean-up waits for it: finalise
  // an abort whose record names no replacement instead.
  r = *read_handover_record(record_path());
  r.state = HandoverState::old_resumed;
  r.replacement_pid.reset();
  r.replacement_start_ticks.reset();
  r.systemd_barrier_failures = 2;
  write(r);
  const Json finalized = command("cmd:handover_abort_finalize", Json{{"generation", generation}});
  ASSERT_EQ(finalized["success"], true) << finalized.dump();
  EXPECT_EQ(finalized["data"], (Json{{"ok", true}, {"generation", generation}}));
  auto complete = controller_.wait_for_message("worker:handover_complete", kSessionWait);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->json["payload"], (Json{{"nodeId", kWorkerId},
                                             {"generation", generation},
                                             {"aborted", true},
                                             {"systemdBarrierFailures", 2}}));
  EXPECT_TRUE(eventually([&] { return !fs::exists(record_path()); }));
  // Again for the same generation: answered from the finalised-abort slot though the record
  // is gone.
  const Json again = command("cmd:handover_abort_finalize", Json{{"generation", generation}});
  EXPECT_EQ(again["success"], true) << again.dump();
}

TEST_F(SelfUpdateSession, ACommitWithNoSessionUpIsReportedByTheNextSession) {
  // The replacement took the node lock and completed the record while it had no controller
  // session (the old generation's exit can take the link down): the next session says so.
  const std::string generation = "gen-c";
  ScopedEnv g("VREL_HANDOVER_GENERATION", generation.c_str());
  ScopedEnv t("VREL_HANDOVER_TOKEN", "token-" + generation);
  ScopedEnv p("VREL_HANDOVER_GATEWAY_PORT", "8302");
  ScopedEnv o("VREL_HANDOVER_OLD_PID", std::to_string(::getppid()));
  HandoverRecord r = record(generation, static_cast<std::uint32_t>(::getppid()), HandoverState::complete);
  r.systemd_barrier_failures = 4;
  write(r);
  core::set_handover_finished();
  start_session();
  auto complete = controller_.wait_for_message("worker:handover_complete", kSessionWait);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->json["payload"],
            (Json{{"nodeId", kWorkerId}, {"generation", generation}, {"systemdBarrierFailures", 4}}));
}

}  // namespace
}  // namespace quorvel::update
