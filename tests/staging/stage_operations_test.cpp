// Stage operations through the staging dispatcher: registration and refusal of a repeated
// id, the target lock between operations, cancellation (with purge), re-pacing, extra
// sources, the listing, the inference pressure and the default stagers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "base/async_sync.hpp"
#include "base/async_task.hpp"
#include <boost/asio/this_coro.hpp>
#include "cache/copy.hpp"
#include "staging/resource_stagers.hpp"
#include "staging/stage_operation.hpp"
#include "staging/staging_module.hpp"
#include "staging/traffic_gate.hpp"
#include "staging_fixture.hpp"

namespace quorvel::staging {
namespace {

using namespace std::chrono_literals;
using testing::StagingNode;
namespace stdfs = std::filesystem;

// Model staging that takes a work guard and holds it until released or cancelled.
class HeldStagers : public ResourceStagers {
 public:
  // The guard sits in this coroutine's frame, so the operation counts as busy from begin_work
  // until the coroutine returns or is torn down by a cancel. Tests use that span to inspect a
  // running operation, then end it through release.
  asio::awaitable<StageModelOutcome> stage_model(const core::ModuleContext&, StageModelRequest request) override {
    auto work = request.operation->begin_work();
    // A refused guard returns before started is raised, so the count covers just the runs that
    // really got hold of the operation.
    if (!work) co_return StageModelOutcome::canceled();
    // Written before the count the test waits on, which publishes it to the test's thread.
    last_operation = request.operation;
    started.fetch_add(1);
    if (linger) {
      // A transfer task of the operation that keeps touching the target after the command's
      // own work was dropped.
      auto held = request.operation->begin_work();
      // The lambda captures nothing and takes the guard and the notifier as parameters, because
      // parameters are moved into the coroutine frame while captures would die with the closure at
      // the end of this block. The guard is therefore held until the notifier fires and the frame
      // goes away.
      auto task = []([[maybe_unused]] WorkGuard guard, std::shared_ptr<base::Notify> until) -> asio::awaitable<void> {
        co_await until->notified();
      };
      const auto executor = co_await asio::this_coro::executor;
      base::spawn(executor, task(std::move(*held), linger_release));
    }
    const std::shared_ptr<base::Notify> gate = release;
    // The start was counted before this wait begins, so a test that has seen the count may notify
    // before the coroutine is waiting. The tests rely on such an early notification still being
    // delivered.
    co_await gate->notified();
    // The text is read after the gate opens, and an empty one means success. The kind goes along
    // with the failure and may be unset, which FailureKindsReachTheErrorReports uses to tell the
    // two outcomes apart.
    if (!fail_text.empty()) co_return StageModelOutcome::failed(fail_text, fail_kind);
    co_return StageModelOutcome::staged();
  }
  asio::awaitable<std::expected<std::string, std::string>> stage_image(const core::ModuleContext&, std::string image,
                                                                       std::optional<LanRegistrySource>,
                                                                       std::optional<std::string>) override {
    images.fetch_add(1);
    co_return image;
  }

  // Atomic because the runtime's thread raises it while the test's thread polls it. It is not
  // reset within a test, so a second staging is awaited as 2 or as the earlier count plus one.
  std::atomic<int> started{0};
  std::atomic<int> images{0};
  std::shared_ptr<base::Notify> release = std::make_shared<base::Notify>();
  std::string fail_text;
  std::optional<gpu::ErrorReportKind> fail_kind;
  // Shared ownership lets a test look at the state, lease and work count after the command has
  // answered and the registry has let go of the operation.
  SharedStageOperation last_operation;
  bool linger = false;
  // Separate from release, so that a test can keep the lingering task's guard alive after the
  // command's own guard is gone. That leaves the operation cancelled but not yet idle.
  std::shared_ptr<base::Notify> linger_release = std::make_shared<base::Notify>();
};

class StageOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { services_.stagers = stagers_; }
  // The pressure is set through free functions and lives outside the fixture, so a value left by
  // one test would still act on the traffic gate in the next one.
  void TearDown() override {
    set_inference_pressure(false, 0);
    forget_inference_pressure();
  }

  // Puts the command on the runtime and returns at once, which a staging needs because it does not
  // answer until the test releases or cancels it. After the return only the coroutine holds the
  // promise, so if it is destroyed without an answer the future becomes ready with a broken
  // promise error and does not hang.
  std::future<core::CommandResult> start(std::string type, Json payload) {
    auto promise = std::make_shared<std::promise<core::CommandResult>>();
    auto future = promise->get_future();
    auto run = [](std::shared_ptr<std::promise<core::CommandResult>> promise, std::string type, Json payload,
                  core::SharedModuleContext ctx, StagingServices services) -> asio::awaitable<void> {
      // The coroutine outlives start(), so the type string, the context pointer and the services
      // were all taken by value. The type and the context are not moved on: they stay in this
      // frame and remain valid until the dispatcher has answered.
      core::CommandResult result = co_await stage_dispatch(type, std::move(payload), *ctx, std::move(services));
      promise->set_value(std::move(result));
    };
    base::spawn(testing::test_runtime().executor(),
                run(promise, std::move(type), std::move(payload), node_.shared_ctx(), services_));
    return future;
  }
  // Blocks the test's thread for at most kWait. On a timeout it records a failure and hands back
  // an error result, as ADD_FAILURE does not stop the test. It suits commands that finish by
  // themselves; a staging held by the stagers must go through start().
  core::CommandResult run(std::string type, Json payload) {
    auto future = start(std::move(type), std::move(payload));
    if (future.wait_for(testing::kWait) != std::future_status::ready) {
      ADD_FAILURE() << "command did not answer";
      return std::unexpected(core::CommandError::failed("no answer"));
    }
    return future.get();
  }
  static Json stage_payload(std::string id, std::string repo = "org/m", Json extra = Json::object()) {
    Json p = {{"model", {{"hfRepo", repo}, {"source", "hub"}, {"downloadable", true}}},
              {"targetStorage", "primary"},
              {"operationId", id}};
    // Extra keys are written last and so replace the defaults: passing targetStorage "shared"
    // overrides "primary", while maxConnections is simply added.
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // A success gives an empty string, so comparing with an expected error text also fails when the
  // command unexpectedly succeeded.
  static std::string error_of(const core::CommandResult& r) { return r ? std::string() : r.error().message(); }

  // GoogleTest builds a new fixture for each test, so the counters start at 0 every time. The
  // operation registry is shared by the whole process, and checks on its size or listing need the
  // operations of earlier tests to be gone.
  std::shared_ptr<HeldStagers> stagers_ = std::make_shared<HeldStagers>();
  StagingServices services_;  // with stagers_ as its transfers
  StagingNode node_;
};

TEST_F(StageOperationsTest, AnOperationIsListedRepacedExtendedAndFinishedOnce) {
  EXPECT_EQ(*run("cmd:list_stage_operations", Json()), Json::parse(R"({"operations": []})"));
  // A requested maxConnections of 0 is not refused here: the listing below shows 8 in its place.
  // The update command treats the same 0 as a bad payload.
  auto staging = start("cmd:stage_resources", stage_payload("op-1", "org/m", {{"maxConnections", 0}}));
  ASSERT_TRUE(testing::eventually([&] { return stagers_->started.load() == 1; }));

  EXPECT_EQ(*run("cmd:list_stage_operations", Json::object()),
            Json::parse(R"({"operations": [{"operationId": "op-1", "maxBytesPerSecond": null, "maxConnections": 8,
                                            "state": "running"}]})"));
  // The second request names another repo and is still refused, so the operation id alone decides
  // whether it is a repeat.
  EXPECT_EQ(error_of(run("cmd:stage_resources", stage_payload("op-1", "org/other"))),
            "stage operation op-1 is already running");

  EXPECT_EQ(*run("cmd:update_stage_limits", Json::parse(R"({"operationId": "op-1", "maxBytesPerSecond": 4096,
                                                           "maxConnections": 3})")),
            Json::parse(R"({"operationId": "op-1", "maxBytesPerSecond": 4096, "maxConnections": 3, "updated": true})"));
  EXPECT_EQ((*run("cmd:list_stage_operations", Json()))["operations"][0]["maxBytesPerSecond"], 4096);
  // The reply and the listing could merely echo the request, so the live budget of the running
  // operation is checked as well.
  EXPECT_EQ(stagers_->last_operation->connection_budget()->max(), 3u);
  // A null rate lifts the cap of 4096 set just before. The limiter expresses that as a rate of 0,
  // while replies and the listing show null.
  EXPECT_EQ(*run("cmd:update_stage_limits", Json::parse(R"({"operationId": "op-1", "maxBytesPerSecond": null,
                                                           "maxConnections": 1})")),
            Json::parse(R"({"operationId": "op-1", "maxBytesPerSecond": null, "maxConnections": 1, "updated": true})"));
  EXPECT_EQ(stagers_->last_operation->limiter()->rate(), 0u);

  // Three entries go in and two are counted as added; the two peers share a base URL and differ
  // only in their grant. Sending the same list again adds 0 and leaves the snapshot at 2, so a
  // repeated command does no harm.
  const Json peers = Json::parse(R"({"operationId": "op-1", "sources": [
      {"kind": "peer", "baseUrl": "http://10.0.0.2:7000", "grant": "g1"},
      {"kind": "peer", "baseUrl": "http://10.0.0.2:7000", "grant": "g2"}, {"kind": "origin"}]})");
  EXPECT_EQ(*run("cmd:extend_stage_sources", peers), Json::parse(R"({"operationId": "op-1", "added": 2})"));
  EXPECT_EQ(*run("cmd:extend_stage_sources", peers), Json::parse(R"({"operationId": "op-1", "added": 0})"));
  EXPECT_EQ(stagers_->last_operation->extra_sources()->snapshot().size(), 2u);

  // wait_for returns the first queued message of the type, so the queue is emptied first.
  // Otherwise a worker:activity message sent while the operation was running could be taken for
  // the one that clears it.
  node_.drain();
  stagers_->release->notify_one();
  // The future is checked for readiness before get(), which would otherwise block without a limit
  // if the command never answered.
  ASSERT_EQ(staging.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_EQ(*staging.get(), Json::parse(R"({"staged": true})"));
  const auto cleared = node_.wait_for("worker:activity");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->payload, Json::parse(R"({"nodeId": "node-s", "operationId": "op-1", "activity": null})"));
  // This runs straight after the answer with no polling, so the operation has to leave the
  // registry before its command replies.
  EXPECT_EQ(*run("cmd:list_stage_operations", Json()), Json::parse(R"({"operations": []})"));
  EXPECT_EQ(stagers_->last_operation->state(), StageOperation::State::finished);

  // The id is free again at once, and a failure of model staging is the command's error.
  stagers_->fail_text = "Model \"org/m\" immutable source plan failed: boom";
  auto again = start("cmd:stage_resources", stage_payload("op-1"));
  ASSERT_TRUE(testing::eventually([&] { return stagers_->started.load() == 2; }));
  stagers_->release->notify_one();
  ASSERT_EQ(again.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_EQ(error_of(again.get()), "Model \"org/m\" immutable source plan failed: boom");
}

// A failure with a report kind answers with its text and files an error report of that
// kind; one without a kind files nothing.
TEST_F(StageOperationsTest, FailureKindsReachTheErrorReports) {
  // Error reports are collected outside the fixture, so they are cleared at both ends of the test
  // to keep them from mixing with those of other tests.
  gpu::reset_error_reports_for_tests();
  struct Case {
    std::string text;
    std::optional<gpu::ErrorReportKind> kind;
  };
  const std::vector<Case> cases = {
      {"Model \"org/m\" failed manifest verification after staging: missing file \"a.bin\"",
       gpu::ErrorReportKind::storage_disk},
      {"Model \"org/m\" requires an immutable controller source plan", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    stagers_->fail_text = c.text;
    stagers_->fail_kind = c.kind;
    // The count goes up by one per case, so the target is relative: 1 for the first case and 2 for
    // the second. Both cases use the id op-kind, which works because the first answer has already
    // freed it.
    const int before = stagers_->started.load();
    auto staging = start("cmd:stage_resources", stage_payload("op-kind"));
    ASSERT_TRUE(testing::eventually([&] { return stagers_->started.load() == before + 1; }));
    stagers_->release->notify_one();
    ASSERT_EQ(staging.wait_for(testing::kWait), std::future_status::ready);
    EXPECT_EQ(error_of(staging.get()), c.text);
    auto drained = gpu::drain_error_reports();
    // Either no batch at all or an empty batch counts as nothing filed. The report of the first
    // case was taken out by its own drain, so it cannot show up here.
    if (!c.kind) {
      EXPECT_FALSE(drained && !drained->reports.empty());
      continue;
    }
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->reports.size(), 1u);
    EXPECT_EQ(drained->reports[0].kind, *c.kind);
    EXPECT_EQ(drained->reports[0].name, "model staging");
    EXPECT_EQ(drained->reports[0].message, c.text);
  }
  gpu::reset_error_reports_for_tests();
}

TEST_F(StageOperationsTest, ValidationAndUnknownOperations) {
  const std::string invalid = "bad payload: " + std::string(
      "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive");
  // The limits are checked before the operation is looked up: x is unknown, yet a rate of 0 or a
  // connection count of 0 is a bad payload. With valid limits the same id gives a normal reply
  // with updated false.
  EXPECT_EQ(error_of(run("cmd:update_stage_limits", Json::parse(R"({"operationId": "x", "maxBytesPerSecond": 0,
                                                                  "maxConnections": 2})"))), invalid);
  EXPECT_EQ(error_of(run("cmd:update_stage_limits", Json::parse(R"({"operationId": "x", "maxConnections": 0})"))),
            invalid);
  EXPECT_EQ(*run("cmd:update_stage_limits", Json::parse(R"({"operationId": "x", "maxBytesPerSecond": null,
                                                           "maxConnections": 1})")),
            Json::parse(R"({"operationId": "x", "maxBytesPerSecond": null, "maxConnections": 1, "updated": false})"));
  EXPECT_EQ(*run("cmd:extend_stage_sources", Json::parse(R"({"operationId": "x", "sources": [{"kind": "origin"}]})")),
            Json::parse(R"({"operationId": "x", "added": 0})"));
  // Cancelling an unknown id is a success, not an error. Nothing runs under it, so stopped is true
  // and only found tells the caller that there was no such operation.
  EXPECT_EQ(*run("cmd:cancel_stage_resources", Json::parse(R"({"operationId": "x", "targetStorage": "primary"})")),
            Json::parse(R"({"acknowledged": true, "stopped": true, "found": false, "cleanup": "not_requested"})"));
  EXPECT_EQ(error_of(run("cmd:stage_resources", Json::parse(R"({"operationId": "x"})"))),
            "bad payload: missing field `model`");
  EXPECT_EQ(error_of(run("cmd:host_status", Json())), "capability unavailable: staging owns no command cmd:host_status");
}

TEST_F(StageOperationsTest, CancelStopsTheWorkBeforeEitherAnswers) {
  // Set before the command starts, since stage_model reads it on the runtime's thread. The
  // operation then holds two guards: the command's, which the cancel ends, and the lingering
  // task's, which stays until linger_release.
  stagers_->linger = true;
  auto staging = start("cmd:stage_resources", stage_payload("op-c"));
  ASSERT_TRUE(testing::eventually([&] { return stagers_->started.load() == 1; }));
  const SharedStageOperation operation = stagers_->last_operation;
  auto first = start("cmd:cancel_stage_resources", Json::parse(R"({"operationId": "op-c", "targetStorage": "primary"})"));
  auto second = start("cmd:cancel_stage_resources", Json::parse(R"({"operationId": "op-c", "targetStorage": "primary"})"));
  // Both wait while a transfer still touches the target; so does the stage command.
  ASSERT_TRUE(testing::eventually([&] { return operation->is_cancelled(); }));
  // Waiting 200 ms gives a premature answer time to appear. The first cancel has had that same
  // time by then, so it needs just an instant look.
  EXPECT_EQ(staging.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(operation->holds_lease());
  stagers_->linger_release->notify_one();
  const Json found = Json::parse(R"({"acknowledged": true, "stopped": true, "found": true, "cleanup": "not_requested"})");
  ASSERT_EQ(first.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_EQ(*first.get(), found);
  ASSERT_EQ(second.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_EQ(*second.get(), found);
  ASSERT_EQ(staging.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_EQ(error_of(staging.get()), "Model transfer canceled by the operator");
  EXPECT_EQ(operation->work_count(), 0u);
  EXPECT_FALSE(operation->holds_lease());
  // A finished operation hands out no more guards, so a late transfer cannot start on a target
  // whose lease may already belong to another operation.
  EXPECT_FALSE(operation->begin_work());
}

TEST_F(StageOperationsTest, ASecondOperationOnTheTargetWaitsAndCanBeCancelledWhileWaiting) {
  auto first = start("cmd:stage_resources", stage_payload("op-a"));
  ASSERT_TRUE(testing::eventually([&] { return stagers_->started.load() == 1; }));
  auto second = start("cmd:stage_resources", stage_payload("op-b"));
  // The second operation enters the registry before it gets the target lock. That is what lets a
  // cancel find it by id while it is still waiting.
  ASSERT_TRUE(testing::eventually([] { return StageOperationRegistry::process().size() == 2; }));
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);  // waits for the target lock
  EXPECT_EQ(*run("cmd:cancel_stage_resources", Json::parse(R"({"operationId": "op-b", "targetStorage": "primary"})")),
            Json::parse(R"({"acknowledged": true, "stopped": true, "found": true, "cleanup": "not_requested"})"));
  ASSERT_EQ(second.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_EQ(error_of(second.get()), "Model transfer canceled by the operator");
  // Still 1: op-b was cancelled before it reached model staging. The check after this one shows
  // that op-a, which holds the lock, was not disturbed.
  EXPECT_EQ(stagers_->started.load(), 1);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  stagers_->release->notify_one();
  ASSERT_EQ(first.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_TRUE(first.get());
}

TEST_F(StageOperationsTest, PurgeAfterCancelRemovesLeftoversOnce) {
  const stdfs::path leftover = node_.hub() / "models--org--p.staging-tmp-1";
  testing::write_text(leftover / "part", "x");
  auto staging = start("cmd:stage_resources", stage_payload("op-p", "org/p"));
  ASSERT_TRUE(testing::eventually([&] { return stagers_->started.load() == 1; }));
  // The missing repoId is reported as an error, but the cancel part of the command still takes
  // effect, so the staging below ends without release being notified.
  EXPECT_EQ(error_of(run("cmd:cancel_stage_resources",
                         Json::parse(R"({"operationId": "op-p", "targetStorage": "primary", "purge": true})"))),
            "bad payload: repoId is required when purge is true");
  ASSERT_EQ(staging.wait_for(testing::kWait), std::future_status::ready);  // cancelled all the same
  EXPECT_FALSE(staging.get());

  const Json purge =
      Json::parse(R"({"operationId": "op-p", "targetStorage": "primary", "purge": true, "repoId": "org/p"})");
  // The operation has already ended, so the purge works by target and repo without needing a live
  // one. The repeat finds no leftovers and answers absent.
  EXPECT_EQ((*run("cmd:cancel_stage_resources", purge))["cleanup"], "purged");
  EXPECT_FALSE(stdfs::exists(leftover));
  EXPECT_EQ(*run("cmd:cancel_stage_resources", purge),
            Json::parse(R"({"acknowledged": true, "stopped": true, "found": false, "cleanup": "absent"})"));

  // A running operation on the target blocks the purge.
  testing::write_text(leftover / "part", "x");
  auto other = start("cmd:stage_resources", stage_payload("op-q", "org/p"));
  ASSERT_TRUE(testing::eventually([&] { return stagers_->started.load() == 2; }));
  // The id none matches no operation, so this cancel stops nothing and op-q keeps the target. The
  // purge then answers blocked as a normal reply and leaves the folder in place.
  EXPECT_EQ((*run("cmd:cancel_stage_resources",
                  Json::parse(R"({"operationId": "none", "targetStorage": "primary", "purge": true, "repoId": "org/p"})")))
                ["cleanup"],
            "blocked");
  EXPECT_TRUE(stdfs::exists(leftover));
  EXPECT_EQ(error_of(run("cmd:cancel_stage_resources",
                         Json::parse(R"({"operationId": "none", "targetStorage": "shared", "purge": true,
                                         "repoId": "org/p"})"))),
            "shared purge requires a writable mounted-path origin on this node");
  // Lets op-q finish and waits for it, so that no operation or target lock is carried over into
  // the next test.
  stagers_->release->notify_one();
  ASSERT_EQ(other.wait_for(testing::kWait), std::future_status::ready);
}

// The session ends while the command runs: the operation is cancelled and finished once its
// transfers have stopped, releasing the target; no reply is sent.
TEST_F(StageOperationsTest, AnAbandonedCommandIsCleanedUpWhenIdle) {
  stagers_->linger = true;
  // Spawned directly and not through start(), because the test needs the task handle to abort the
  // command midway.
  auto run = [](Json payload, core::SharedModuleContext ctx, StagingServices services) -> asio::awaitable<void> {
    (void)co_await stage_dispatch("cmd:stage_resources", std::move(payload), *ctx, std::move(services));
  };
  base::TaskHandle task =
      base::spawn(testing::test_runtime().executor(), run(stage_payload("op-d"), node_.shared_ctx(), services_));
  ASSERT_TRUE(testing::eventually([&] { return stagers_->started.load() == 1; }));
  const SharedStageOperation operation = stagers_->last_operation;
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return operation->is_cancelled(); }));
  EXPECT_EQ(StageOperationRegistry::process().size(), 1u);  // a transfer still touches the target
  EXPECT_TRUE(operation->holds_lease());
  stagers_->linger_release->notify_one();
  ASSERT_TRUE(testing::eventually([&] { return operation->state() == StageOperation::State::finished; }));
  // These checks do not poll, so the registry entry and the lease must be gone by the time the
  // state reads finished.
  EXPECT_EQ(StageOperationRegistry::process().size(), 0u);
  EXPECT_FALSE(operation->holds_lease());
}

TEST_F(StageOperationsTest, FailuresBeforeTheWorkAndTheDefaultStagers) {
  // A missing primary cache fails a primary staging, not a shared one.
  stdfs::remove_all(node_.cache_root());
  EXPECT_EQ(error_of(run("cmd:stage_resources", stage_payload("op-m"))),
            "Models cache \"" + node_.cache_root().string() +
                "\" does not exist. Configure a cache folder on the controller.");
  EXPECT_EQ(*run("cmd:list_stage_operations", Json()), Json::parse(R"({"operations": []})"));
  services_.stagers = std::make_shared<ResourceStagers>();
  // The cache folder is still missing, but the shared staging gets past that check and fails only
  // in the default stagers, with their own text for the repo.
  Json shared = stage_payload("op-s", "org/s", {{"targetStorage", "shared"}});
  EXPECT_EQ(error_of(run("cmd:stage_resources", shared)), model_not_stageable_text("org/s"));
}

TEST_F(StageOperationsTest, InferencePressureReplies) {
  struct Case {
    const char* payload;
    const char* reply;
    TrafficDecision decision;
  };
  // Throttled mode holds only with a floor above 0: a floor of 1048576 gives cap_at_floor, while a
  // floor of 0 falls back to strict and pause. Without a mode the command is strict and the floor
  // is dropped to null. An inactive pressure also reports strict, yet the gate is free.
  const Case cases[] = {
      {R"({"active": true, "mode": "throttled", "floorBytesPerSecond": 0})",
       R"({"active": true, "mode": "strict", "floorBytesPerSecond": null})", TrafficDecision::pause},
      {R"({"active": true, "mode": "throttled", "floorBytesPerSecond": 1048576})",
       R"({"active": true, "mode": "throttled", "floorBytesPerSecond": 1048576})", TrafficDecision::cap_at_floor},
      {R"({"active": true, "floorBytesPerSecond": 1048576})",
       R"({"active": true, "mode": "strict", "floorBytesPerSecond": null})", TrafficDecision::pause},
      {R"({"active": false})", R"({"active": false, "mode": "strict", "floorBytesPerSecond": null})",
       TrafficDecision::free},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(*run("cmd:update_inference_pressure", Json::parse(c.payload)), Json::parse(c.reply));
    // The gate is read right after the reply, so the new pressure must be in force before the
    // command answers. Each case also overwrites the one before it, without a reset in between.
    EXPECT_EQ(check_traffic_gate().decision, c.decision);
  }
}

}  // namespace
}  // namespace quorvel::staging
