// The incoming handler: registration answers (outcomes, credentials stored 0600 and the
// listeners woken, health and systemd status), answers to waiting requests by request id,
// command tasks, and the frames it must ignore.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/fs.hpp"
#include "core/build_info.hpp"
#include "core/dispatch.hpp"
#include "core/frame_fixture.hpp"
#include "core/health.hpp"
#include "link/incoming.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_controller.hpp"

namespace quorvel::link {
namespace {

using core::Json;
using testing::TestController;

using testing::ScopedEnv;

// Both ids are optional, so a frame built without them also shows how the handler treats a missing
// id.
std::string frame(std::string_view type, const Json& payload, std::optional<std::string> request_id = {},
                  std::optional<std::string> correlation_id = {}) {
  return TestController::envelope(type, payload, std::move(request_id), std::move(correlation_id));
}

// Feeds text frames straight to the handler, with a context from FrameTest, a module list that
// starts empty and a task set on the fixture's runtime. Credentials go to a temporary identity
// folder, and NOTIFY_SOCKET is overridden so that acknowledgements in these tests do not reach a
// service manager around the test run.
class IncomingTest : public testing::FrameTest {
 protected:
  IncomingTest() : identity_env_("VREL_IDENTITY_DIR", identity_dir_.path().string()), notify_env_("NOTIFY_SOCKET", {}) {
    open_session();
    modules_ = std::make_shared<const core::ModuleList>();
    tasks_ = std::make_shared<CommandTasks>(runtime_.executor());
  }

  // An empty result means that the frame did not end the session; an outcome is the reason to
  // leave it. modules_ is read at each call, so a test may replace the list before it sends a
  // frame.
  std::optional<SessionOutcome> handle(const std::string& text) {
    return handle_incoming_frame(text, ctx_, modules_, {}, *tasks_);
  }

  // Whether `notify` holds a permit (taken if so).
  bool woken(base::Notify& notify) {
    // The short deadline turns a missing permit into false instead of a wait without end. Because
    // a permit is consumed, calling this twice tells one wake-up from two.
    return run(base::with_deadline(std::chrono::milliseconds(20), notify.notified()));
  }

  // The marker text keeps a file that was never written apart from one that is empty.
  std::string read(std::string_view name) { return base::fs::read_file(identity_dir_ / std::string(name)).value_or("<missing>"); }
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky. A failed stat gives 0, which cannot pass for 0600.
  unsigned mode(std::string_view name) {
    struct stat st{};
    if (::stat((identity_dir_ / std::string(name)).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // The folder is declared before identity_env_ because members are built in declaration order and
  // the override needs its path. Destruction runs in reverse, so the override ends before the
  // folder goes.
  testing::TempDir identity_dir_;
  ScopedEnv identity_env_;
  ScopedEnv notify_env_;
  core::SharedModuleList modules_;
  std::shared_ptr<CommandTasks> tasks_;
};

TEST_F(IncomingTest, RejectionsBecomeOutcomes) {
  // This node's own revision is what the outcome reports as received when the payload does not
  // name one; a missing expected revision becomes "unknown".
  const std::string own(core::kProtocolRevision);
  struct Case {
    Json payload;
    SessionOutcome expected;
  };
  // The mismatch type wins over a leader address, as the first case has both. An offer needs a
  // release base and a build id that are both non-blank after trimming. A leader address without a
  // port gets 8443, and an empty one still redirects, to controller.invalid:0, instead of counting
  // as a rejection.
  const std::vector<Case> cases = {
      {Json::parse(R"({"type":"protocol_mismatch","leader_addr":"h:1","expectedRevision":"e","receivedRevision":"r"})"),
       {SessionOutcome::ProtocolMismatch{"e", "r", std::nullopt}}},
      {Json::parse(R"({"type":"protocol_mismatch","releaseBase":"  ","buildId":"b"})"),
       {SessionOutcome::ProtocolMismatch{"unknown", own, std::nullopt}}},
      {Json::parse(R"({"type":"protocol_mismatch","releaseBase":"https://rel"})"),
       {SessionOutcome::ProtocolMismatch{"unknown", own, std::nullopt}}},
      {Json::parse(R"({"type":"protocol_mismatch","releaseBase":" https://rel ","buildId":" 20260101000000-abc "})"),
       {SessionOutcome::ProtocolMismatch{"unknown", own, SessionOutcome::Offer{"https://rel", "20260101000000-abc"}}}},
      {Json::parse(R"({"leader_addr":"leader.local:9443","reason":"not leader"})"),
       {SessionOutcome::Redirect{"wss://leader.local:9443/ws/worker"}}},
      {Json::parse(R"({"leader_addr":"leader.local"})"), {SessionOutcome::Redirect{"wss://leader.local:8443/ws/worker"}}},
      {Json::parse(R"({"leader_addr":""})"), {SessionOutcome::Redirect{"wss://controller.invalid:0/ws/worker"}}},
      {Json::parse(R"({"reason":"node disabled"})"), {SessionOutcome::Rejected{}}},
      {Json("a string"), {SessionOutcome::Rejected{}}},
      {Json::object(), {SessionOutcome::Rejected{}}},
      {Json::parse(R"({"type":5,"leader_addr":"h:1"})"), {SessionOutcome::Rejected{}}},  // wrong types: all absent
  };
  for (const auto& c : cases) {
    const auto outcome = handle(frame("controller:register_rejected", c.payload));
    ASSERT_TRUE(outcome) << c.payload.dump();
    EXPECT_EQ(*outcome, c.expected) << c.payload.dump() << " gave " << outcome->name();
  }
  const auto lines = log_lines_with("controller rejected registration");
  // The four plain rejections log this line; mismatches and redirects do not. Lines follow the
  // order of the cases, so the first holds the stated reason and the second shows the "unknown"
  // used when there is none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["fields"]["reason"], "node disabled");
  EXPECT_EQ(lines[1]["fields"]["reason"], "unknown");
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["target"], "gpu_quorvel_worker::connection");
}

TEST_F(IncomingTest, AckStoresEveryCredentialPrivatelyAndWakesBothListeners) {
  (void)woken(gateway_credentials_changed());
  (void)woken(model_transfer_credentials_changed());
  // Both health flags are set to the opposite of what an accepted node reports, so the checks
  // below pass only if the acknowledgement clears them.
  core::set_health_awaiting_enrollment(true);
  core::set_protocol_mismatch("e", "r");

  const Json payload = {{"dataGatewayCert", "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n"},
                        {"dataToken", "data-secret"},
                        {"modelTransferToken", "transfer-secret"},
                        {"metricsScrapeToken", "scrape-secret"},
                        {"releaseBase", "https://releases.local/worker///"}};
  EXPECT_FALSE(handle(frame("controller:register_ack", payload)));

  // The certificate is compared with its line breaks, so it must be stored as it was received,
  // without trimming.
  EXPECT_EQ(read("data_gateway_cert.pem"), payload["dataGatewayCert"]);
  EXPECT_EQ(read("data_token"), "data-secret");
  EXPECT_EQ(read("model_transfer_token"), "transfer-secret");
  EXPECT_EQ(read("metrics_scrape_token"), "scrape-secret");
  for (const auto* name : {"data_gateway_cert.pem", "data_token", "model_transfer_token", "metrics_scrape_token"}) {
    EXPECT_EQ(mode(name), 0600u) << name;
  }
  EXPECT_EQ(log_lines_with("data-gateway credentials updated").size(), 1u);
  EXPECT_EQ(log_lines_with("model-transfer credentials updated").size(), 1u);
  // Each listener is woken once: one permit, not two.
  EXPECT_TRUE(woken(gateway_credentials_changed()));
  // The gateway certificate and token are two files but one change, so their listener must not be
  // woken for each file.
  EXPECT_FALSE(woken(gateway_credentials_changed()));
  EXPECT_TRUE(woken(model_transfer_credentials_changed()));
  EXPECT_FALSE(woken(model_transfer_credentials_changed()));
  // The run of trailing slashes is removed, however many there are, so a path can be appended with
  // a single one.
  EXPECT_EQ(release_base(), "https://releases.local/worker");
  // Accepted: the node serves again and no mismatch is reported.
  EXPECT_EQ(core::health_state().mode(), core::HealthMode::Worker);
  EXPECT_FALSE(core::health_state().protocol_mismatch());
  // Each log line is searched as a whole, so a token would be found in a field or a span as well
  // as in the message.
  for (const auto& line : log_json()) {
    for (const char* secret : {"data-secret", "transfer-secret", "scrape-secret"}) {
      EXPECT_EQ(line.dump().find(secret), std::string::npos);
    }
  }

  // An acknowledgement without a release base clears the stored one.
  EXPECT_FALSE(handle(frame("controller:register_ack", Json::object())));
  EXPECT_FALSE(release_base());
}

TEST_F(IncomingTest, AckWithoutTheTokenWritesNoGatewayCredentials) {
  (void)woken(gateway_credentials_changed());
  (void)woken(model_transfer_credentials_changed());
  // The gateway certificate is of use only together with its token, so half a pair stores neither
  // file. The model transfer token does not depend on the pair and is still written.
  EXPECT_FALSE(handle(frame("controller:register_ack", {{"dataGatewayCert", "C"}, {"modelTransferToken", "M"}})));
  EXPECT_EQ(read("data_gateway_cert.pem"), "<missing>");
  EXPECT_EQ(read("data_token"), "<missing>");
  EXPECT_EQ(read("model_transfer_token"), "M");
  EXPECT_TRUE(log_lines_with("data-gateway credentials updated").empty());
  // An incomplete pair is not a storage failure, so it must not raise the error that a failed
  // write does.
  EXPECT_TRUE(log_lines_with("failed to persist data-gateway credentials").empty());
  EXPECT_FALSE(woken(gateway_credentials_changed()));
  EXPECT_TRUE(woken(model_transfer_credentials_changed()));
}

TEST_F(IncomingTest, AckThatCannotBeStoredLogsEachCredentialAndWakesNobody) {
  (void)woken(gateway_credentials_changed());
  (void)woken(model_transfer_credentials_changed());
  // A path that runs through a regular file cannot be created by any user. Removing permissions
  // instead would not stop a test that runs as root.
  std::ofstream(identity_dir_ / "blocker") << "a file where a folder should be";
  // This override hides the fixture's own until the end of the test.
  ScopedEnv dir("VREL_IDENTITY_DIR", (identity_dir_ / "blocker" / "identity").string());
  EXPECT_FALSE(handle(frame("controller:register_ack",
                            {{"dataGatewayCert", "C"}, {"dataToken", "T"}, {"metricsScrapeToken", "S"}, {"modelTransferToken", "M"}})));
  // One line for each credential shows that the first failure does not keep the others from being
  // tried.
  EXPECT_EQ(log_lines_with("failed to persist data-gateway credentials").size(), 1u);
  EXPECT_EQ(log_lines_with("failed to persist metrics-scrape token").size(), 1u);
  EXPECT_EQ(log_lines_with("failed to persist model-transfer credentials").size(), 1u);
  EXPECT_EQ(log_lines_with("failed to persist model-transfer credentials")[0]["level"], "ERROR");
  // A wake-up tells listeners to use new credentials, so it must not come when nothing new was
  // stored.
  EXPECT_FALSE(woken(gateway_credentials_changed()));
  EXPECT_FALSE(woken(model_transfer_credentials_changed()));
}

TEST_F(IncomingTest, AckSendsTheSystemdStatusEvenWithABadPayload) {
  testing::TempDir dir;
  const std::string path = (dir / "notify").string();
  // A bound datagram socket stands in for the service manager and keeps the message queued until
  // the test reads it.
  base::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy leaves out the terminator; the zeroed structure supplies it.
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The variable is set after the bind, so the socket already exists when the handler sends to it.
  ScopedEnv env("NOTIFY_SOCKET", path);
  set_release_base("https://kept");
  EXPECT_FALSE(handle(frame("controller:register_ack", Json("not an object"))));
  char buffer[256];
  // The read does not wait, so the status must have been sent by the time the handler returns. A
  // missing message then fails the test instead of blocking it.
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "STATUS=Protocol compatible; worker connected");
  // Compare an empty object, which does decode and clears the stored base.
  EXPECT_EQ(release_base(), "https://kept");  // the payload did not decode: nothing else happens
}

TEST_F(IncomingTest, EvictionAdviceCompletesTheWaitingRequestOnce) {
  auto [tx, rx] = base::Oneshot<EvictionAdvice>::channel();
  // The registry takes over the sending end under the request id, while the test keeps the
  // receiving end as the requester would.
  ASSERT_TRUE(eviction_advice_registry().insert("evict-1", std::move(tx)));
  // The one allowed entry has a revision but no hfRepo, which makes the whole answer malformed
  // even though its request id is known.
  const Json malformed = Json::parse(R"({"requestId":"evict-1","allowed":[{"revision":"main"}]})");
  EXPECT_FALSE(handle(frame("cmd:eviction_advice_response", malformed)));
  EXPECT_FALSE(rx.try_recv());  // not completed, still waiting
  EXPECT_EQ(log_lines_with("ignored malformed, unknown or late eviction advice response").size(), 1u);

  const Json good = Json::parse(R"({"requestId":"evict-1","allowed":[{"hfRepo":"org/a"},{"hfRepo":"org/b","revision":"r"}]})");
  EXPECT_FALSE(handle(frame("cmd:eviction_advice_response", good)));
  const auto advice = rx.try_recv();
  ASSERT_TRUE(advice);
  // An entry without a revision is accepted and carries nullopt, so it stays distinct from one
  // that names a revision.
  EXPECT_EQ(*advice, (EvictionAdvice{{"org/a", std::nullopt}, {"org/b", "r"}}));
  // Log counts add up over the test: still 1 after the good answer, then 3 after the two late or
  // unknown ones.
  EXPECT_EQ(log_lines_with("ignored malformed, unknown or late eviction advice response").size(), 1u);

  // The same id again, and an id nobody waits for: warnings.
  EXPECT_FALSE(handle(frame("cmd:eviction_advice_response", good)));
  EXPECT_FALSE(handle(frame("cmd:eviction_advice_response", Json::parse(R"({"requestId":"nobody","allowed":[]})"))));
  EXPECT_EQ(log_lines_with("ignored malformed, unknown or late eviction advice response").size(), 3u);
  // Completing a request removes its entry, which is why the repeated answer finds nobody waiting.
  EXPECT_EQ(eviction_advice_registry().size(), 0u);
}

TEST_F(IncomingTest, EvictionAdviceForARequesterThatLeftWarns) {
  {
    auto [tx, rx] = base::Oneshot<EvictionAdvice>::channel();
    ASSERT_TRUE(eviction_advice_registry().insert("evict-gone", std::move(tx)));
  }  // the receiver is dropped: the requester stopped waiting
  // The answer is well formed and nothing has removed the entry, so the warning here comes from
  // the lost receiver.
  EXPECT_FALSE(handle(frame("cmd:eviction_advice_response", Json::parse(R"({"requestId":"evict-gone","allowed":[]})"))));
  EXPECT_EQ(log_lines_with("ignored malformed, unknown or late eviction advice response").size(), 1u);
}

TEST_F(IncomingTest, GrantRefreshDeliversGrantOrError) {
  auto [grant_tx, grant_rx] = base::Oneshot<GrantRefreshAnswer>::channel();
  auto [error_tx, error_rx] = base::Oneshot<GrantRefreshAnswer>::channel();
  auto [both_tx, both_rx] = base::Oneshot<GrantRefreshAnswer>::channel();
  ASSERT_TRUE(grant_refresh_registry().insert("g-1", std::move(grant_tx)));
  ASSERT_TRUE(grant_refresh_registry().insert("g-2", std::move(error_tx)));
  ASSERT_TRUE(grant_refresh_registry().insert("g-3", std::move(both_tx)));

  EXPECT_FALSE(handle(frame("cmd:transfer_grant_refresh_response", {{"requestId", "g-1"}, {"grant", "abc.def"}})));
  EXPECT_FALSE(handle(frame("cmd:transfer_grant_refresh_response", {{"requestId", "g-2"}, {"error", "expired"}})));
  // An answer must hold exactly one of grant and error. Both together, or neither as in the next
  // frame, count as malformed.
  EXPECT_FALSE(handle(frame("cmd:transfer_grant_refresh_response", {{"requestId", "g-3"}, {"grant", "x"}, {"error", "y"}})));
  EXPECT_FALSE(handle(frame("cmd:transfer_grant_refresh_response", {{"requestId", "g-3"}})));

  // The answer is an expected value: a grant arrives as the value, and a refusal arrives as the
  // error text through std::unexpect.
  EXPECT_EQ(grant_rx.try_recv(), GrantRefreshAnswer("abc.def"));
  EXPECT_EQ(error_rx.try_recv(), GrantRefreshAnswer(std::unexpect, "expired"));
  EXPECT_FALSE(both_rx.try_recv());
  EXPECT_EQ(log_lines_with("ignored malformed, unknown or late transfer grant refresh response").size(), 2u);
  // Removing the entry also keeps it from staying in the registry after the test.
  EXPECT_TRUE(grant_refresh_registry().remove("g-3"));  // a malformed answer leaves the entry
}

TEST_F(IncomingTest, CommandsRunInTasksOfTheirOwnInsideTheCommandSpan) {
  auto module = std::make_shared<testing::ScriptedModule>("docker", std::vector<std::string_view>{"cmd:docker_ping"});
  // Guards spans, which the handler fills from command tasks while the test body runs on its own
  // thread. The handler refers to both locals, so the test waits for the responses before it reads
  // the list.
  std::mutex mu;
  std::vector<std::string> spans;
  module->handler = [&](std::string_view, const Json&) -> core::CommandResult {
    std::lock_guard guard(mu);
    // Walks from the innermost span out through its parents, so the command span is found even if
    // others are nested inside it.
    for (auto node = base::log::current_spans(); node; node = node->parent) {
      std::string text = node->span.name();
      // std::get throws unless the field holds a string, so this also requires the ids to be
      // recorded as text.
      for (const auto& field : node->span.fields()) text += " " + field.key + "=" + std::get<std::string>(field.value);
      spans.push_back(text);
    }
    return Json{{"pong", true}};
  };
  // The list is const and shared, so it is replaced as a whole and not changed in place.
  modules_ = std::make_shared<const core::ModuleList>(core::ModuleList{module});

  EXPECT_FALSE(handle(frame("cmd:docker_ping", Json::object())));
  EXPECT_FALSE(handle(frame("cmd:docker_ping", Json::object(), "req-9", "corr-9")));
  // No module claims this type, yet the sender must still get an answer, a failure that names the
  // command.
  EXPECT_FALSE(handle(frame("cmd:no_such_thing", Json::object(), "req-10")));
  EXPECT_FALSE(handle(frame("cmd:host_status", Json::object(), "req-11")));

  std::vector<core::WsMessage> responses;
  // Polls for up to 3000 rounds of 10 ms, about 30 seconds, and stops as soon as four responses
  // are in.
  for (int i = 0; i < 3000 && responses.size() < 4; ++i) {
    for (auto& m : drain()) responses.push_back(std::move(m));
    if (responses.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(responses.size(), 4u);
  // The commands run in separate tasks and may finish in any order, so responses are looked up by
  // request id and not by position.
  std::map<std::string, Json> by_id;
  for (const auto& r : responses) {
    EXPECT_EQ(r.type, "worker:command_response");
    // The request id travels inside the payload; the message's own id fields stay empty.
    EXPECT_FALSE(r.request_id);
    EXPECT_FALSE(r.correlation_id);
    by_id[r.payload["requestId"].get<std::string>()] = r.payload;
  }
  // A command sent without a request id is still answered, with an empty string as its id.
  EXPECT_EQ(by_id[""]["data"], Json({{"pong", true}}));
  EXPECT_EQ(by_id["req-9"]["success"], true);
  EXPECT_EQ(by_id["req-10"]["success"], false);
  EXPECT_EQ(by_id["req-10"]["error"], "not implemented: cmd:no_such_thing");
  EXPECT_EQ(by_id["req-11"]["success"], true);
  // Host status succeeds although the module does not list that command, and its data reports the
  // modules in the current list.
  EXPECT_EQ(by_id["req-11"]["data"]["modules"][0]["name"], "docker");

  std::lock_guard guard(mu);
  // A missing request id is recorded as empty text but a missing correlation id as "-". The count
  // of 1 shows that the handler ran once for each frame.
  EXPECT_EQ(std::count(spans.begin(), spans.end(), "command cmd=cmd:docker_ping request_id= correlation_id=-"), 1);
  EXPECT_EQ(std::count(spans.begin(), spans.end(), "command cmd=cmd:docker_ping request_id=req-9 correlation_id=corr-9"), 1);
  // Four frames start at most four tasks. The exact number is left open because it depends on how
  // many finished tasks the set still holds.
  EXPECT_LE(tasks_->size(), 4u);
  EXPECT_GE(tasks_->size(), 1u);
}

TEST_F(IncomingTest, HostStatusIsAnsweredFromATaskOfItsOwn) {
  (void)run(core::host_status_reply(*ctx_, *modules_, {}));  // build information and manifest known

  // Even with every fact known, the status is gathered in a task (off the session's lane),
  // with the command's log line.
  EXPECT_FALSE(handle(frame("cmd:host_status", Json::object(), "hs-1", "c-1")));
  EXPECT_EQ(tasks_->size(), 1u);
  // Messages are collected across polls because drain() takes them off the queue, so a later poll
  // would not see them again.
  std::vector<core::WsMessage> queued;
  EXPECT_TRUE(testing::eventually([&] {
    for (auto& m : drain()) queued.push_back(std::move(m));
    return !queued.empty();
  }));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type, "worker:command_response");
  EXPECT_FALSE(queued[0].request_id);
  EXPECT_EQ(queued[0].payload["requestId"], "hs-1");
  EXPECT_EQ(queued[0].payload["success"], true);
  EXPECT_EQ(queued[0].payload["data"]["available"], true);
  const auto lines = [&] {
    std::vector<Json> out;
    for (auto& line : log_json()) {
      if (line["fields"]["message"] == "executing controller command") out.push_back(line);
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 1u);
  // The log line must carry the command span with both ids, so that it can be matched to the
  // controller's request.
  EXPECT_EQ(lines[0]["span"], Json({{"name", "command"}, {"cmd", "cmd:host_status"}, {"request_id", "hs-1"},
                                    {"correlation_id", "c-1"}}));

  // With the queue full the response waits for room in a task of its own, and still goes
  // out exactly once.
  open_session(1);
  ASSERT_TRUE(ctx_->outbound.try_send(core::make_ws_message("worker:heartbeat", Json::object())));
  EXPECT_FALSE(handle(frame("cmd:host_status", Json::object(), "hs-2")));
  // The count is 1 and not 2: the finished hs-1 task is no longer in the set.
  EXPECT_EQ(tasks_->size(), 1u);
  // This first drain makes the room that the waiting response needs, so the response may only turn
  // up in a later round of the loop.
  std::vector<core::WsMessage> seen = drain();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& m : drain()) seen.push_back(std::move(m));
  }
  ASSERT_EQ(seen.size(), 2u);
  // The heartbeat was queued first and must come out first; the late response neither overtakes
  // nor replaces it.
  EXPECT_EQ(seen[0].type, "worker:heartbeat");
  EXPECT_EQ(seen[1].payload["requestId"], "hs-2");
  EXPECT_EQ(seen[1].payload["success"], true);
}

TEST_F(IncomingTest, IgnoresFramesItDoesNotHandle) {
  // Covers text that is not JSON, an envelope without a timestamp, a message type that a worker
  // sends itself, and types the handler does not know.
  for (const std::string& text : {
           std::string("not json"),
           std::string(R"({"type":"cmd:x","payload":{}})"),  // no timestamp
           frame("worker:register", Json::object()),
           frame("controller:hello", Json::object()),
           frame("status", Json::object()),
       }) {
    EXPECT_FALSE(handle(text)) << text;
  }
  // Ignoring is silent: no log line, no response and no task. An unknown type that starts with
  // "cmd:" is different, since it gets a failure response.
  EXPECT_TRUE(log_json().empty());
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(tasks_->size(), 0u);
}

}  // namespace
}  // namespace quorvel::link
