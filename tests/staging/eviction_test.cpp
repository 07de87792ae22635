// Eviction with the controller's advice over a real controller session: the test controller
// answers "worker:eviction_advice_request", the link completes the waiting request, and only
// what it allowed goes. The process runtime's (empty) workload table is the census here.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <fmt/format.h>

#include "base/async.hpp"
#include "cache/layout.hpp"
#include "cache/ownership.hpp"
#include "cache/target_lock.hpp"
#include "cache/weights.hpp"
#include "core/frame_fixture.hpp"
#include "link/session.hpp"
#include "staging/eviction.hpp"
#include "staging/staging_module.hpp"
#include "staging_fixture.hpp"
#include "support/captured_log.hpp"
#include "support/controller_options.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/scoped_env.hpp"
#include "support/session_env.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace quorvel::staging {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Json;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TestController;

// The revision given to each model here. It differs from the all-'f' revision that one test uses
// to make an allowance miss.
const std::string kEvictionRev = std::string(40, 'e');
// Bytes in one GiB, as a double so that tiny budgets can be written as fractions: 3000 / kGiB is a
// budget of 3000 bytes.
constexpr double kGiB = 1073741824.0;

// The staging module plus a module that hands the test the session's context.
class ContextProbe : public quorvel::testing::ScriptedModule {
 public:
  ContextProbe() : ScriptedModule("host", {}) {}
  // Called by the session while the test thread polls get(), hence the lock. It returns no tasks,
  // as the probe has no work of its own.
  std::vector<base::TaskHandle> start(core::SharedModuleContext ctx) override {
    std::lock_guard g(lock);
    context = std::move(ctx);
    return {};
  }
  core::SharedModuleContext get() {
    std::lock_guard g(lock);
    return context;
  }
  std::mutex lock;
  // Null until start() has run; start_session() uses that as its sign that the modules are up.
  core::SharedModuleContext context;
};

// Gives the session its modules: a staging module made anew for each call, and the one probe the
// test also holds, so the context stored there can be read from outside the session.
class Factory : public link::ModuleFactory {
 public:
  Factory(boost::asio::any_io_executor ex, std::shared_ptr<ContextProbe> probe) : ex_(std::move(ex)), probe_(std::move(probe)) {}
  core::ModuleList build_modules(const link::SessionModuleInputs&) override {
    return {make_staging_module(ex_, StagingServices{}), probe_};
  }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<ContextProbe> probe_;
};

// Runs a worker session against a test controller, with a manifest, cache and identity in a
// temporary folder. A test writes the manifest and models, sets the controller's replies, then
// calls start_session(). From there it either sends a command and waits for the response, or calls
// the eviction code directly with the probe's context. In both cases the advice request goes out
// over the session and the answer comes back through it.
class EvictionSessionTest : public quorvel::testing::FrameTest {
 protected:
  // The initialisers depend on member order: ca_ must exist before it issues the two leaves, and
  // controller_ needs both ca_ and server_. The identity is filled in the body because it needs
  // the controller's URL.
  EvictionSessionTest()
      : server_(ca_.server_leaf()),
        client_(ca_.client_leaf("worker-e")),
        controller_(quorvel::testing::controller_options(ca_, server_)) {
    identity_.meta.worker_id = "worker-e";
    identity_.meta.controller_url = controller_.ws_url();
    identity_.key_pem = client_.key_pem;
    identity_.cert_pem = client_.chain(quorvel::testing::Chain::LeafIntermediate);
    identity_.ca_pem = ca_.root_pem();
    services_->modules = std::make_shared<Factory>(runtime_.executor(), probe_);
    services_->identity_dir = dir_.path() / "identity";
  }

  void write_manifest(Json extra) {
    Json manifest = {{"image", "worker:test"},
                     {"dataRoot", (dir_.path() / "data").string()},
                     {"cacheDisks", Json::array({Json{{"hostPath", cache_root().string()}}})}};
    // Replaces whole top-level keys, without merging: a test that passes cacheDisks for a budget
    // has to repeat hostPath too.
    for (auto& [k, v] : extra.items()) manifest[k] = v;
    testing::write_text(dir_.path() / "manifest.json", manifest.dump());
  }
  stdfs::path cache_root() const { return dir_.path() / "cache"; }

  // An owned model of `bytes` bytes, modified `days_ago` days ago.
  stdfs::path model(const std::string& id, std::size_t bytes, int days_ago, bool owned = true) {
    const stdfs::path repo = testing::make_repo(cache_root(), id, kEvictionRev, {{"w.bin", std::string(bytes, 'w')}}, false);
    // The lock marker is what makes a model owned. With owned false it is left out, while the
    // verification marker is written either way.
    if (owned) { EXPECT_TRUE(cache::write_lock_marker(repo, "{}")); }
    testing::write_text(cache::verification_marker_path(repo), "{}");
    // Comes last, because creating entries in the folder would set its modification time back to
    // now and the model would look fresh.
    stdfs::last_write_time(repo, stdfs::file_time_type::clock::now() - std::chrono::hours(24 * days_ago));
    return repo;
  }

  // The controller allows `allowed` for every advice request and keeps what was asked.
  void answer_advice(Json allowed) {
    // Install before the command or reclaim that asks for advice; otherwise the request gets no
    // answer and runs into its timeout.
    controller_.reply_to("worker:eviction_advice_request",
                         [this, allowed](const quorvel::testing::RecordedMessage& m) -> std::optional<std::string> {
                           {
                             // The reply handler and asked() share the list, so both take the
                             // lock. The inner block releases it before the answer is built.
                             std::lock_guard g(asked_lock_);
                             asked_.push_back(m.json["payload"]);
                           }
                           // The request id is echoed so that the link can find the request that
                           // is waiting for this answer.
                           const Json payload = {{"requestId", m.json["payload"]["requestId"]}, {"allowed", allowed}};
                           return TestController::envelope("cmd:eviction_advice_response", payload);
                         });
  }
  std::vector<Json> asked() {
    // Returns a copy, so a test can inspect the requests without holding the lock.
    std::lock_guard g(asked_lock_);
    return asked_;
  }

  void start_session() {
    // The lambda captures nothing and takes its inputs by value. A coroutine copies its parameters
    // into its frame but not the lambda's captures, and the lambda object is gone once
    // start_session() returns while the session runs on.
    auto task = [](std::shared_ptr<std::promise<void>> done, std::string url, identity::WorkerIdentity identity,
                   core::SharedGpuProvider gpu, std::shared_ptr<const link::SessionServices> services)
        -> boost::asio::awaitable<void> {
      core::WorkerConfig config;
      auto result = co_await link::controller_session(std::move(url), std::move(identity), std::move(config),
                                                      std::move(gpu), 10s, 1s, std::move(services));
      (void)result;
      // Set however the session ended, since its result is not examined; TearDown waits for this
      // signal.
      done->set_value();
    };
    base::spawn(runtime_.executor(),
                task(session_done_, controller_.ws_url(), identity_, std::make_shared<quorvel::testing::FakeGpuProvider>(),
                     services_));
    // Waits until the probe has been started. Before that get() returns null, and the tests
    // dereference it.
    ASSERT_TRUE(testing::eventually([this] { return probe_->get() != nullptr; }));
  }
  void TearDown() override {
    // Closes the connection, then waits up to 30 seconds for the session to finish, so that it
    // does not outlive the controller, folder and environment it uses. get_future() may be called
    // once per promise, and this is the place.
    controller_.send_close(1000);
    EXPECT_EQ(session_done_->get_future().wait_for(30s), std::future_status::ready);
  }

  std::optional<Json> command(std::string type, Json payload, std::string id) {
    // The id ties the response to this command, so other messages, or responses to earlier
    // commands, are passed over. Each call in a test therefore needs its own id.
    controller_.send_text(TestController::envelope(type, payload, id));
    auto response = controller_.wait_for_message(
        [id](const quorvel::testing::RecordedMessage& m) {
          return m.type == "worker:command_response" && m.json["payload"]["requestId"] == id;
        },
        30s);
    if (!response) return std::nullopt;
    return response->json["payload"];
  }

  quorvel::testing::TestCa ca_;
  quorvel::testing::Issued server_;
  quorvel::testing::Issued client_;
  TestController controller_;
  quorvel::testing::TempDir dir_;
  // dir_ is declared above because this line and the next build their paths from it during
  // construction.
  quorvel::testing::SessionEnv env_{dir_.path()};
  ScopedEnv manifest_env_{"VREL_MANIFEST_PATH", (dir_.path() / "manifest.json").string()};
  ScopedEnv runtime_kind_{"VREL_ENGINE_RUNTIME", "process"};
  identity::WorkerIdentity identity_;
  std::shared_ptr<ContextProbe> probe_ = std::make_shared<ContextProbe>();
  cache::OriginServices no_nfs_;  // a worker without NFS
  std::shared_ptr<link::SessionServices> services_ = std::make_shared<link::SessionServices>();
  // Shared with the session coroutine, which holds its own reference until it has signalled.
  std::shared_ptr<std::promise<void>> session_done_ = std::make_shared<std::promise<void>>();
  std::mutex asked_lock_;
  std::vector<Json> asked_;
};

// With a limit of 30 days, the models aged 40 and 50 days are candidates. The one aged 1 day is
// too fresh, and the one aged 60 days has no owner marker.
TEST_F(EvictionSessionTest, StaleModelsGoOnlyWhenTheControllerAllowsThem) {
  write_manifest(Json::object());
  const stdfs::path old_a = model("org/old-a", 2000, 40);
  const stdfs::path old_b = model("org/old-b", 1000, 50);
  const stdfs::path fresh = model("org/fresh", 1000, 1);
  const stdfs::path unowned = model("org/unowned", 1000, 60, false);
  // Measured before the command, as old_a is gone afterwards. The real folder size is used because
  // it need not equal the 2000 bytes of payload.
  const std::uint64_t size_a = cache::dir_size_bytes(old_a);
  const std::uint64_t size_b = cache::dir_size_bytes(old_b);
  controller_.reply_register_ack();
  // Allowed twice, and one with a revision the folder does not hold.
  answer_advice(Json::array({{{"hfRepo", "org/old-a"}},
                             {{"hfRepo", "org/old-a"}},
                             {{"hfRepo", "org/old-b"}, {"revision", std::string(40, 'f')}}}));
  start_session();

  const auto reply = command("cmd:evict_stale", Json{{"modelsOlderThanDays", 30}, {"imagesOlderThanDays", 30}}, "ev-1");
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["success"], true) << reply->dump();
  // freedBytes is the size of old_a once: the second allowance for it adds neither to the count
  // nor to the bytes.
  EXPECT_EQ((*reply)["data"], (Json{{"evicted", 1}, {"freedBytes", size_a}}));
  EXPECT_FALSE(stdfs::exists(old_a));
  // The markers have to go with the model, or a later download of the same repository could find
  // stale ones.
  EXPECT_FALSE(stdfs::exists(cache::lock_marker_path(old_a)));
  EXPECT_FALSE(stdfs::exists(cache::verification_marker_path(old_a)));
  EXPECT_TRUE(stdfs::exists(old_b));
  EXPECT_TRUE(stdfs::exists(fresh));
  EXPECT_TRUE(stdfs::exists(unowned));

  const auto requests = asked();
  // Both candidates of the disk travel in a single request.
  ASSERT_EQ(requests.size(), 1u);
  const Json& request = requests[0];
  EXPECT_EQ(request["diskId"], cache_root().string());
  EXPECT_TRUE(request["requestId"].get<std::string>().starts_with("worker-e-"));
  ASSERT_EQ(request["candidates"].size(), 2u);  // oldest first; fresh and unowned never offered
  EXPECT_EQ(request["candidates"][0]["hfRepo"], "org/old-b");
  EXPECT_EQ(request["candidates"][1]["hfRepo"], "org/old-a");
  EXPECT_EQ(request["candidates"][1]["revision"], kEvictionRev);
  EXPECT_EQ(request["candidates"][1]["owned"], true);
  EXPECT_DOUBLE_EQ(request["candidates"][1]["sizeGb"].get<double>(), size_a / kGiB);
  // For stale models the need is the sum of all candidates, old_a and old_b, whatever the
  // controller then allows.
  EXPECT_DOUBLE_EQ(request["neededGb"].get<double>(), (size_a + size_b) / kGiB);

  // Nothing to do: no advice is asked.
  for (const Json& payload : {Json::object(), Json{{"modelsOlderThanDays", 0}}, Json{{"modelsOlderThanDays", "30"}}}) {
    const auto none = command("cmd:evict_stale", payload, "ev-" + payload.dump());
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)["data"], (Json{{"evicted", 0}, {"freedBytes", 0}}));
  }
  // Still the one request from the first command, so the three empty ones did not bother the
  // controller.
  EXPECT_EQ(asked().size(), 1u);
}

// The two models to be spared are also the oldest, so sparing them cannot be an effect of age
// order.
TEST_F(EvictionSessionTest, ReclaimFreesTheDeficitAndSparesTheStagedAndLockedModels) {
  // A budget of 3000 bytes with about 5000 used: about 2000 must go.
  write_manifest(Json{{"cacheDisks", Json::array({Json{{"hostPath", cache_root().string()}, {"budgetGb", 3000 / kGiB}}})}});
  const stdfs::path staged = model("org/staged", 1000, 90);
  const stdfs::path locked = model("org/locked", 1000, 80);
  const stdfs::path a = model("org/a", 1500, 70);
  const stdfs::path b = model("org/b", 1500, 60);
  std::uint64_t used = 0;
  // Adds up the real folder sizes, so that the expected deficit below is exact.
  for (const auto& repo : {staged, locked, a, b}) used += cache::dir_size_bytes(repo);
  controller_.reply_register_ack();
  // org/staged is allowed although it is never offered: the worker has to keep it even against the
  // advice.
  answer_advice(Json::array({{{"hfRepo", "org/a"}}, {{"hfRepo", "org/b"}}, {{"hfRepo", "org/staged"}}}));
  start_session();

  auto target = cache::model_target_for_repo(cache_root().string(), "org/locked", cache::TargetStorage::primary);
  ASSERT_TRUE(target);
  auto lock = cache::model_target_lock(*target);
  ASSERT_TRUE(lock);
  // The test plays another user of the model. held has to stay in scope through the reclaim, since
  // letting it go would release the lock.
  auto held = (*lock)->try_lock();
  ASSERT_TRUE(held);

  const core::SharedModuleContext ctx = probe_->get();
  cache::OriginServices no_nfs;
  // With 0 extra bytes asked for, the deficit is just the use above the budget. org/staged is
  // named as the model to keep.
  run(reclaim_cache_space(*ctx, no_nfs, 0, std::string("org/staged")));
  EXPECT_FALSE(stdfs::exists(a));
  // Removing a frees about 1500 of the roughly 2000 bytes needed, so b has to go as well.
  EXPECT_FALSE(stdfs::exists(b));  // what a freed is not yet the deficit
  EXPECT_TRUE(stdfs::exists(staged));
  EXPECT_TRUE(stdfs::exists(locked));
  const auto requests = asked();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> offered;
  for (const Json& c : requests[0]["candidates"]) offered.push_back(c["hfRepo"]);
  // Oldest first, a at 70 days before b at 60. The staged and locked models are filtered out
  // before the controller is asked.
  EXPECT_EQ(offered, (std::vector<std::string>{"org/a", "org/b"}));
  // Though left out of the candidates, the spared models still count as used space in the deficit.
  EXPECT_DOUBLE_EQ(requests[0]["neededGb"].get<double>(), (used - 3000) / kGiB);
}

// About 4500 bytes against a budget of 1000 leave about 3500 to free. The two allowed folders give
// about 3000, so space is still short when the reclaim ends, and org/other stays because it was
// not allowed.
TEST_F(EvictionSessionTest, ReclaimMatchesIdsWithoutLetterCaseAndTakesEachCandidateOnce) {
  // A budget of 1000 bytes: every model would have to go, so only the advice decides.
  write_manifest(Json{{"cacheDisks", Json::array({Json{{"hostPath", cache_root().string()}, {"budgetGb", 1000 / kGiB}}})}});
  // Two separate folders whose ids differ in letter case alone, so this needs a file system that
  // is case-sensitive.
  const stdfs::path upper = model("Org/Model", 1500, 70);
  const stdfs::path lower = model("org/model", 1500, 60);
  const stdfs::path other = model("org/other", 1500, 50);
  controller_.reply_register_ack();
  // The controller names the repository in its own letter case, twice: the oldest folder
  // matches first, then the other one, as a removed candidate is not matched again.
  answer_advice(Json::array({{{"hfRepo", "ORG/MODEL"}}, {{"hfRepo", "ORG/MODEL"}}}));
  start_session();
  // Has to exist before the reclaim, so that its log lines are captured.
  quorvel::testing::CapturedLog log;
  run(reclaim_cache_space(*probe_->get(), no_nfs_, 0, std::nullopt));
  EXPECT_FALSE(stdfs::exists(upper));
  EXPECT_FALSE(stdfs::exists(lower));
  EXPECT_TRUE(stdfs::exists(other));
  // Had the second allowance matched the already removed folder again, the attempt would fail and
  // could show up here.
  for (const std::string& line : log.lines) EXPECT_EQ(line.find("failed to evict"), std::string::npos) << line;
  ASSERT_EQ(asked().size(), 1u);
}

TEST_F(EvictionSessionTest, ReclaimOffersTheOldestFiveHundredTwelve) {
  // A budget of one byte makes every model worth offering, so the length of the list is set by the
  // cap and not by the deficit.
  write_manifest(Json{{"cacheDisks", Json::array({Json{{"hostPath", cache_root().string()}, {"budgetGb", 1 / kGiB}}})}});
  const auto now = stdfs::file_time_type::clock::now();
  constexpr int kModels = 600;
  for (int i = 0; i < kModels; ++i) {
    // m-000 is the oldest, m-599 the newest; the names' order is not the scan's.
    const stdfs::path repo = model(fmt::format("org/m-{:03}", i), 10, 0);
    // Overrides the age from model() with steps of one hour from a single now: m-000 is 600 hours
    // old and m-599 one hour. Reading the clock anew for each model would blur the steps.
    stdfs::last_write_time(repo, now - std::chrono::hours(kModels - i));
  }
  controller_.reply_register_ack();
  // An empty answer is still an answer, so the reclaim ends without waiting for a timeout and
  // deletes nothing.
  answer_advice(Json::array());
  start_session();
  run(reclaim_cache_space(*probe_->get(), no_nfs_, 0, std::nullopt));
  const auto requests = asked();
  ASSERT_EQ(requests.size(), 1u);
  const Json& offered = requests[0]["candidates"];
  ASSERT_EQ(offered.size(), 512u);
  // The offer is exactly m-000 to m-511 in that order. The list must be sorted by age before it is
  // cut, or newer models could push out older ones.
  for (std::size_t i = 0; i < offered.size(); ++i) EXPECT_EQ(offered[i]["hfRepo"], fmt::format("org/m-{:03}", i));
}

// No advice reply is installed here, so the request can end only through its own timeout.
TEST_F(EvictionSessionTest, AnUnansweredRequestAllowsNothing) {
  write_manifest(Json::object());
  model("org/old", 1000, 40);
  controller_.reply_register_ack();
  start_session();
  const core::SharedModuleContext ctx = probe_->get();
  EvictionCandidate candidate;
  candidate.repo_id = "org/old";
  const auto started = std::chrono::steady_clock::now();
  // Calls the request function directly with a short timeout of 300 ms, instead of going through a
  // command or a reclaim.
  const auto allowed = run(request_eviction_advice("disk", 1.0, {candidate}, 300ms, *ctx));
  EXPECT_TRUE(allowed.empty());
  // Shows that the empty result came after the full wait and not from an early failure.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // A request that timed out must take its entry out of the registry, or unanswered requests would
  // pile up there.
  EXPECT_EQ(link::eviction_advice_registry().size(), 0u);
  // The request did reach the controller, so the empty answer means silence and not a message that
  // was never sent.
  ASSERT_TRUE(controller_.wait_for_message("worker:eviction_advice_request", 30s));
}

}  // namespace
}  // namespace quorvel::staging
