// Command dispatch against real queues and scripted modules: which module answers, the
// unavailable and not-implemented texts, handler outcomes, exactly one response (also when a
// handler throws, none when the task is aborted), the host-status reply, and a response that
// cannot be queued.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "base/log_task.hpp"
#include "core/build_info.hpp"
#include "core/dispatch.hpp"
#include "core/logging.hpp"
#include "core/manifest_file.hpp"
#include "core/manifest_patch.hpp"
#include "frame_fixture.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace base = quorvel::base;
namespace core = quorvel::core;
using core::CommandError;
using core::Json;
using quorvel::testing::ScriptedModule;
using namespace std::chrono_literals;

// Runs dispatch_command against three scripted modules: alpha gives one outcome for each command
// type, beta shares "cmd:shared" with alpha, and model_import is unavailable. Tests change the
// modules or gate_ first, then dispatch and look at what was queued.
class DispatchTest : public quorvel::testing::FrameTest {
 protected:
  DispatchTest() {
    open_session();
    // These are the command types alpha claims. Dispatch picks the module by this list, so a type
    // handled below but not listed here would be answered as not implemented.
    alpha_ = std::make_shared<ScriptedModule>(
        "alpha", std::vector<std::string_view>{"cmd:shared", "cmd:alpha_ok", "cmd:alpha_null", "cmd:alpha_bad",
                                               "cmd:alpha_fail", "cmd:alpha_missing", "cmd:alpha_throw",
                                               "cmd:alpha_infra"});
    // Each type maps to one way a handler can end: data, null data, one of the CommandError kinds,
    // or an exception. Anything else returns "alpha", which is how "cmd:shared" reveals who
    // answered.
    alpha_->handler = [](std::string_view type, const Json& payload) -> core::CommandResult {
      if (type == "cmd:alpha_ok") return Json{{"type", type}, {"echo", payload}};
      if (type == "cmd:alpha_null") return Json(nullptr);
      if (type == "cmd:alpha_bad") return std::unexpected(CommandError::bad_payload("missing field `containerId`"));
      if (type == "cmd:alpha_fail") return std::unexpected(CommandError::failed("container not found"));
      if (type == "cmd:alpha_missing") return std::unexpected(CommandError::unavailable("no GPUs"));
      if (type == "cmd:alpha_throw") throw std::runtime_error("boom");
      if (type == "cmd:alpha_infra")
        return std::unexpected(CommandError::infrastructure("docker socket unavailable: refused", core::ErrorReportKind::docker));
      return Json("alpha");
    };
    beta_ = std::make_shared<ScriptedModule>("beta", std::vector<std::string_view>{"cmd:shared", "cmd:beta"});
    beta_->handler = [](std::string_view, const Json&) -> core::CommandResult { return Json("beta"); };
    import_ = std::make_shared<ScriptedModule>("model_import", std::vector<std::string_view>{"cmd:probe_model_folder"});
    // The text given here is the reason that appears both in the refusal of a command and in the
    // module's host-status entry.
    import_->set_status(false, "local model import unavailable in process runtime");
    // The order matters: alpha must stand before beta for the "cmd:shared" case, and the
    // host-status reply lists the modules in this order.
    modules_ = std::make_shared<core::ModuleList>(core::ModuleList{alpha_, beta_, import_});
  }

  // Runs one command to its end and returns what it queued.
  std::vector<core::WsMessage> dispatch(std::string type, std::string request_id, Json payload,
                                        std::chrono::steady_clock::duration wait = core::kTerminalEventWait) {
    // run returns when the command has finished, so the drain that follows sees its response. wait
    // limits how long the response may wait for room in the outbound queue.
    run(core::dispatch_command(std::move(type), std::move(request_id), std::move(payload), ctx_, modules_, gate_, wait));
    return drain();
  }

  // The typed pointers refer to the same objects as the list in modules_, so a test can still
  // change a module after the list has been built.
  std::shared_ptr<ScriptedModule> alpha_, beta_, import_;
  std::shared_ptr<const core::ModuleList> modules_;
  // The NVML write gate the session hands the dispatcher (empty: none).
  core::GpuWriteGate gate_;
};

TEST_F(DispatchTest, ResponseTable) {
  struct Case {
    std::string type;
    std::string request_id;
    Json payload;
    std::string response;
  };
  // The error text depends on the kind of failure: bad_payload and unavailable put a prefix before
  // the handler's words, while failed passes them on as they are. For example "no GPUs" becomes
  // "capability unavailable: no GPUs". An empty request id is echoed like any other.
  const std::vector<Case> cases = {
      {"cmd:alpha_ok", "r1", Json{{"k", 1}},
       R"({"requestId":"r1","success":true,"data":{"type":"cmd:alpha_ok","echo":{"k":1}}})"},
      {"cmd:alpha_null", "r2", Json(nullptr), R"({"requestId":"r2","success":true,"data":null})"},
      {"cmd:alpha_bad", "r3", Json::array(), R"({"requestId":"r3","success":false,"error":"bad payload: missing field `containerId`"})"},
      {"cmd:alpha_fail", "r4", Json(nullptr), R"({"requestId":"r4","success":false,"error":"container not found"})"},
      {"cmd:alpha_missing", "r5", Json(nullptr), R"({"requestId":"r5","success":false,"error":"capability unavailable: no GPUs"})"},
      // Listed by alpha and beta: the first module in list order answers.
      {"cmd:shared", "r6", Json(nullptr), R"({"requestId":"r6","success":true,"data":"alpha"})"},
      {"cmd:beta", "", Json(nullptr), R"({"requestId":"","success":true,"data":"beta"})"},
      {"cmd:nope", "r7", Json{{"ignored", true}}, R"({"requestId":"r7","success":false,"error":"not implemented: cmd:nope"})"},
      // Exact, case-sensitive match.
      {"cmd:ALPHA_OK", "r8", Json(nullptr), R"({"requestId":"r8","success":false,"error":"not implemented: cmd:ALPHA_OK"})"},
      {"cmd:probe_model_folder", "r9", Json{{"path", "/models"}},
       "{\"requestId\":\"r9\",\"success\":false,\"error\":\"capability unavailable: model_import \xE2\x80\x94 local model "
       "import unavailable in process runtime\"}"},
  };
  for (const auto& c : cases) {
    const auto queued = dispatch(c.type, c.request_id, c.payload);
    // The count is asserted first because front() on an empty vector is undefined.
    ASSERT_EQ(queued.size(), 1u) << c.type;
    const core::WsMessage& message = queued.front();
    EXPECT_EQ(message.type, "worker:command_response");
    // The request id travels inside the payload. The message's own request and correlation ids
    // stay empty.
    EXPECT_FALSE(message.request_id.has_value()) << c.type;
    EXPECT_FALSE(message.correlation_id.has_value()) << c.type;
    EXPECT_GT(message.timestamp, 0);
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(message.payload.dump(), c.response) << c.type;
  }
  EXPECT_EQ(import_->handled.load(), 0);  // an unavailable module's handler is never entered
  // Only "cmd:probe_model_folder" concerns this module, so its status is asked once over the whole
  // table and not for other modules' commands.
  EXPECT_EQ(import_->status_calls.load(), 1);
  EXPECT_EQ(beta_->handled.load(), 1);    // only "cmd:beta"; "cmd:shared" went to alpha
  EXPECT_TRUE(log_lines_with("terminal worker event could not be queued — reconnecting").empty());
  // A failed command is still a delivered response, so none of these outcomes asks for a
  // reconnect.
  EXPECT_FALSE(reconnect_requested());
}

// The defaulted comparison lets a test match the whole list of reports with one EXPECT_EQ.
struct FiledReport {
  core::ErrorReportKind kind;
  std::string name;
  std::string message;
  bool operator==(const FiledReport&) const = default;
};
// Guards g_filed. The recorder is a free function with no state of its own, so the reports it
// collects are kept in these globals.
std::mutex g_filed_mutex;
std::vector<FiledReport> g_filed;
// Copies the views into strings, since the text they point to may not outlive the call. The last
// argument is dropped and so is not checked.
void file_for_test(core::ErrorReportKind kind, std::string_view name, std::string_view message, std::vector<std::string>) {
  std::lock_guard lock(g_filed_mutex);
  g_filed.push_back({kind, std::string(name), std::string(message)});
}

// An infrastructure failure answers with its text alone and files one report of its kind,
// named by the command; no other outcome files anything.
TEST_F(DispatchTest, InfrastructureFailuresReachTheErrorReports) {
  // The recorder is installed globally, so it has to be taken out again before this test ends.
  core::set_error_report_recorder(&file_for_test);
  {
    // The lock is held for this block alone. The recorder takes the same mutex, so holding it
    // during the dispatch below would block the handler's report.
    std::lock_guard lock(g_filed_mutex);
    g_filed.clear();
  }
  const auto infra = dispatch("cmd:alpha_infra", "r1", Json(nullptr));
  // These are the outcomes that must file nothing: success, the other error kinds, an unknown
  // command and an unavailable module.
  for (const char* type : {"cmd:alpha_ok", "cmd:alpha_bad", "cmd:alpha_fail", "cmd:alpha_missing", "cmd:nope",
                           "cmd:probe_model_folder"}) {
    EXPECT_EQ(dispatch(type, "r2", Json(nullptr)).size(), 1u) << type;
  }
  // Removed before the first ASSERT, which could leave the test early and keep the recorder
  // installed for later tests.
  core::set_error_report_recorder(nullptr);
  ASSERT_EQ(infra.size(), 1u);
  EXPECT_EQ(infra.front().payload.dump(),
            R"({"requestId":"r1","success":false,"error":"docker socket unavailable: refused"})");
  std::lock_guard lock(g_filed_mutex);
  // Matching the complete list proves two things: the infrastructure failure was filed once, and
  // the six commands after it added nothing.
  EXPECT_EQ(g_filed, (std::vector<FiledReport>{
                         {core::ErrorReportKind::docker, "cmd:alpha_infra", "docker socket unavailable: refused"}}));
}

TEST_F(DispatchTest, ExecutingLineCarriesTheCommandSpan) {
  auto span = core::command_span("cmd:alpha_ok", "r1", "c1");
  // Calls dispatch_command directly because the dispatch helper has no way to wrap the command in
  // a span.
  run(base::log::in_span(std::move(span), core::dispatch_command("cmd:alpha_ok", "r1", Json(nullptr), ctx_, modules_, gate_)));
  const auto lines = log_lines_with("executing controller command");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["target"], "gpu_quorvel_worker::connection");
  // The span's three values reach the log line as fields, although the message text itself does
  // not mention them.
  EXPECT_EQ(lines[0]["span"].dump(), R"({"name":"command","cmd":"cmd:alpha_ok","request_id":"r1","correlation_id":"c1"})");
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(DispatchTest, ThrowingHandlerStillGetsExactlyOneResponse) {
  std::vector<std::string> panics;
  // The hook holds a reference to the local vector, so it must be cleared before the vector goes
  // out of scope.
  base::set_task_panic_hook([&panics](std::string_view what) { panics.emplace_back(what); });
  const auto queued = dispatch("cmd:alpha_throw", "r1", Json(nullptr));
  // Cleared before the ASSERT below, which could otherwise return with the hook still pointing at
  // a dead local.
  base::set_task_panic_hook({});
  ASSERT_EQ(queued.size(), 1u);
  // The response puts a prefix before the exception's text, while the hook receives the bare
  // "boom".
  EXPECT_EQ(queued[0].payload.dump(), R"({"requestId":"r1","success":false,"error":"command handler failed: boom"})");
  EXPECT_EQ(panics, std::vector<std::string>{"boom"});  // recorded like any escaped exception
}

TEST_F(DispatchTest, AbortedCommandSendsNoResponse) {
  alpha_->gate = std::make_shared<base::Notify>();  // the handler waits until notified
  base::TaskHandle task =
      base::spawn(runtime_.executor(), core::dispatch_command("cmd:alpha_ok", "r1", Json(nullptr), ctx_, modules_, gate_));
  auto entered = alpha_->entered;
  // The abort must hit a command that is already inside its handler. Without this wait it could
  // come before the handler starts, and the test would prove less. The deadline turns a hang into
  // a failure.
  ASSERT_TRUE(run(base::with_deadline(30s, entered->notified())));
  task.abort();
  // Joining first makes sure the task is over. Draining earlier could miss a response that was
  // still on its way.
  EXPECT_EQ(run(task.join()), base::TaskExit::aborted);
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(reconnect_requested());
}

TEST_F(DispatchTest, ResponsesOfConcurrentCommandsComeOutOnePerCommand) {
  // The gate belongs to alpha alone, so beta's command passes while alpha's handler waits.
  alpha_->gate = std::make_shared<base::Notify>();
  // The first command waits inside its handler while a second one completes.
  base::TaskHandle slow =
      base::spawn(runtime_.executor(), core::dispatch_command("cmd:alpha_ok", "slow", Json(nullptr), ctx_, modules_, gate_));
  auto entered = alpha_->entered;
  // From here on the slow command is known to be held in its handler, so the next one really does
  // overlap with it.
  ASSERT_TRUE(run(base::with_deadline(30s, entered->notified())));
  // The helper drains the whole queue. Finding one message shows that the slow command has not
  // answered yet.
  const auto fast = dispatch("cmd:beta", "fast", Json(nullptr));
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(fast[0].payload["requestId"], "fast");
  alpha_->gate->notify_one();
  // Waits for the slow command to end, so that its response is in the queue before the second
  // drain.
  EXPECT_EQ(run(slow.join()), base::TaskExit::completed);
  const auto rest = drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].payload["requestId"], "slow");
}

TEST_F(DispatchTest, AStatusThatHangsHoldsNoRuntimeThread) {
  // alpha's status hangs until released, as a hung NVML call or a dead mount would.
  std::mutex mu;
  std::condition_variable wake;
  bool released = false;
  // Atomic because several statuses raise it at the same time while the test thread reads it.
  std::atomic<std::size_t> hung{0};
  // Counts itself before it blocks, so hung tells how many statuses have been entered.
  alpha_->on_status = [&] {
    ++hung;
    std::unique_lock lock(mu);
    // The predicate covers spurious wake-ups, and also a status that gets here after the release,
    // which then does not wait at all.
    wake.wait(lock, [&] { return released; });
  };
  // Must be declared before release: locals are destroyed in reverse order, and the release joins
  // these tasks.
  std::vector<base::TaskHandle> held;
  // Whatever the outcome, the statuses are released and their commands end before the fixture.
  struct Release {
    std::function<void()> now;
    // Runs also when an ASSERT returns early. Otherwise blocked statuses would go on using mu,
    // wake and released after they are gone.
    ~Release() { now(); }
  } release{[&] {
    {
      // The flag changes under the mutex, so a waiter cannot check it, miss the notification and
      // then sleep for good.
      std::lock_guard lock(mu);
      released = true;
    }
    wake.notify_all();
    for (base::TaskHandle& task : held) EXPECT_EQ(run(task.join()), base::TaskExit::completed);
  }};
  // As many hanging commands as the runtime has threads.
  const std::size_t threads = runtime_.thread_count();
  // If a status ran on a runtime thread, this many would occupy all of them, and the command for
  // beta below could not even start.
  for (std::size_t i = 0; i < threads; ++i) {
    held.push_back(base::spawn(runtime_.executor(), core::dispatch_command("cmd:alpha_ok", "held-" + std::to_string(i),
                                                                           Json(nullptr), ctx_, modules_, gate_)));
  }
  // Waits until every status is blocked at the same moment. Before that a free thread could answer
  // the fast command and hide the problem.
  ASSERT_TRUE(quorvel::testing::eventually([&] { return hung == threads; }, 120s));
  // use_future lets the test thread wait with a time limit, so a stuck command makes the test fail
  // instead of hanging it.
  auto fast = asio::co_spawn(runtime_.executor(), core::dispatch_command("cmd:beta", "fast", Json(nullptr), ctx_, modules_, gate_),
                             asio::use_future);
  ASSERT_EQ(fast.wait_for(120s), std::future_status::ready) << "a command waited for a runtime thread held by a status";
  // The held commands have not answered yet, so the one response here must come from beta.
  const auto answered = drain();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].payload.dump(), R"({"requestId":"fast","success":true,"data":"beta"})");
}

TEST_F(DispatchTest, ResponseThatCannotBeQueuedIsLostAndReconnects) {
  // Replaces the fixture's session with one whose outbound queue holds a single message, which the
  // filler then occupies.
  open_session(1);
  ASSERT_TRUE(ctx_->outbound.try_send(core::make_ws_message("worker:heartbeat", Json::object())));
  // Nothing empties the queue while the command runs, so its response waits the full 30 ms and is
  // then given up. The short wait keeps the test quick.
  const auto queued = dispatch("cmd:alpha_ok", "r1", Json(nullptr), 30ms);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type, "worker:heartbeat");  // only the filler; the response was lost
  const auto warnings = log_lines_with("terminal worker event could not be queued — reconnecting");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["fields"]["event"], "worker:command_response");
  EXPECT_EQ(warnings[0]["target"], "gpu_quorvel_worker::module");
  // The controller would otherwise wait for an answer that was dropped, so losing a response asks
  // for a new connection.
  EXPECT_TRUE(reconnect_requested());

  // A closed queue (the writer is gone) gives up at once, the same way.
  receiver_->close();
  EXPECT_TRUE(dispatch("cmd:alpha_ok", "r2", Json(nullptr), 10s).empty());
  // The captured log still holds the first warning, so two lines mean that the closed queue added
  // one.
  EXPECT_EQ(log_lines_with("terminal worker event could not be queued — reconnecting").size(), 2u);
  EXPECT_TRUE(reconnect_requested());
}

class HostStatusTest : public DispatchTest {
 protected:
  // Holds the manifest file of the tests that need one.
  quorvel::testing::TempDir dir_;
};

TEST_F(HostStatusTest, ReplyFromEveryModuleAndTheProcess) {
  // Records which provider the gate was given, so that the test can compare it with the fixture's
  // gpu_ by address.
  const core::GpuProvider* gate_saw = nullptr;
  gate_ = [&gate_saw](const core::GpuProvider& gpu) -> std::expected<void, std::string> {
    gate_saw = &gpu;
    return std::unexpected(std::string("the worker is not running as root"));
  };
  // alpha's snapshot replaces "detail" in place and adds its own keys after it; beta's is not
  // an object and adds nothing.
  alpha_->snapshot_value = Json{{"effects", 2}, {"detail", "lit"}, {"preset", "calm"}};
  beta_->snapshot_value = Json::array({1, 2});

  const auto queued = dispatch("cmd:host_status", "hs", Json(nullptr));
  ASSERT_EQ(queued.size(), 1u);
  const Json& payload = queued[0].payload;
  EXPECT_EQ(payload["requestId"], "hs");
  ASSERT_EQ(payload["success"], true);
  const Json& data = payload["data"];
  std::vector<std::string> keys;
  // Collected in iteration order, so the check below also fixes the order of the reply's keys.
  for (const auto& item : data.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "buildInfo", "nvmlWriteSupported",
                                            "nvmlWriteBlocker", "manifest", "modules"}));
  EXPECT_EQ(data["available"], true);
  EXPECT_EQ(data["version"], std::string(core::build_id()));
  auto info = core::build_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(data["buildInfo"], core::build_info_to_value(*info));
  // A refusing gate gives false here, and its error text becomes the blocker shown to the
  // controller.
  EXPECT_EQ(data["nvmlWriteSupported"], false);
  EXPECT_EQ(data["nvmlWriteBlocker"], "the worker is not running as root");
  EXPECT_EQ(gate_saw, gpu_.get());
  EXPECT_TRUE(data["manifest"].is_null());  // no manifest at the context's path
  // beta's "ready" is its status text, which stays in place because its snapshot is not an object.
  EXPECT_EQ(data["modules"].dump(),
            R"([{"name":"alpha","available":true,"detail":"lit","effects":2,"preset":"calm"},)"
            R"({"name":"beta","available":true,"detail":"ready"},)"
            R"({"name":"model_import","available":false,"detail":"local model import unavailable in process runtime"}])");
  // The reply never reaches a module's handler.
  EXPECT_EQ(alpha_->handled.load() + beta_->handled.load() + import_->handled.load(), 0);
}

TEST_F(HostStatusTest, PassingGateAndAReadableManifest) {
  // An empty result means success: writes are supported and the blocker is null.
  gate_ = [](const core::GpuProvider&) -> std::expected<void, std::string> { return {}; };
  core::Manifest manifest;
  manifest.image = "registry.local/worker:1";
  manifest.data_root = "/srv/data";
  const auto path = dir_.path() / "node-manifest.json";
  ASSERT_TRUE(core::write_manifest(path, manifest).has_value());
  // The context is copied, changed and swapped in. The original is left untouched for anything
  // that still holds it.
  auto ctx = std::make_shared<core::ModuleContext>(*ctx_);
  ctx->manifest_path = path;
  ctx_ = ctx;

  // Called directly, without dispatch, so the result is the bare data object and not the response
  // around it.
  const Json data = run(core::host_status_reply(*ctx_, *modules_, gate_));
  EXPECT_EQ(data["nvmlWriteSupported"], true);
  EXPECT_TRUE(data["nvmlWriteBlocker"].is_null());
  auto loaded = core::load_manifest(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(data["manifest"], core::manifest_summary_json(*loaded));
  // Guards the comparison above, which would also hold if both sides were null.
  EXPECT_FALSE(data["manifest"].is_null());
}

TEST_F(HostStatusTest, AnsweredWithAnyPayloadEvenWithNoModuleAvailable) {
  // model_import is unavailable from the start, so after this loop none of the three modules is
  // available.
  for (auto* module : {alpha_.get(), beta_.get()}) module->set_status(false, "down");
  // Without an installed gate the writes count as blocked.
  for (const Json& payload : {Json(nullptr), Json::array({1}), Json{{"x", "y"}}}) {
    const auto queued = dispatch("cmd:host_status", "", payload);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].payload["success"], true);
    EXPECT_FALSE(queued[0].payload.contains("error"));
    // The top-level flag does not follow the modules: it stays true although each entry in the
    // list says false.
    EXPECT_EQ(queued[0].payload["data"]["available"], true);
    EXPECT_EQ(queued[0].payload["data"]["nvmlWriteBlocker"], "NVML write check unavailable");
    EXPECT_EQ(queued[0].payload["data"]["modules"].size(), 3u);
    EXPECT_EQ(queued[0].payload["data"]["modules"][0]["available"], false);
  }
}

TEST_F(HostStatusTest, ManifestIsReadAgainOnlyWhenItChanged) {
  const auto path = dir_.path() / "node-manifest.json";
  auto ctx = std::make_shared<core::ModuleContext>(*ctx_);
  ctx->manifest_path = path;
  ctx_ = ctx;
  // Builds the same manifest as write below, so a difference in the compared summaries can come
  // only from the image.
  auto summary_of = [&](const std::string& image) {
    core::Manifest manifest;
    manifest.image = image;
    manifest.data_root = "/srv/data";
    return core::manifest_summary_json(manifest);
  };
  // ASSERT here leaves only the lambda. A failed write then also shows in the checks that follow
  // it.
  auto write = [&](const std::string& image) {
    core::Manifest manifest;
    manifest.image = image;
    manifest.data_root = "/srv/data";
    ASSERT_TRUE(core::write_manifest(path, manifest).has_value());
  };

  // Absent: null, and known from then on without a read.
  EXPECT_TRUE(run(core::host_status_reply(*ctx_, *modules_, gate_))["manifest"].is_null());
  // host_status_reply_now has an answer only if a full reply has already recorded the file's
  // current state, so the run above must come first. An absent file counts as a known state: the
  // optional holds a reply whose manifest is null.
  auto now = core::host_status_reply_now(*ctx_, *modules_, gate_);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE((*now)["manifest"].is_null());

  // Each write is seen by the next reply, also two writes of the same size within one tick
  // of the clock; an unchanged file is answered without the blocking pool.
  for (const std::string image : {"registry.local/worker:1", "registry.local/worker:2", "registry.local/worker:3"}) {
    write(image);
    // Right after a write the immediate reply must decline with an empty optional instead of
    // returning the old image. The full reply that follows reads the file and makes the immediate
    // one available again.
    EXPECT_FALSE(core::host_status_reply_now(*ctx_, *modules_, gate_).has_value()) << image;
    EXPECT_EQ(run(core::host_status_reply(*ctx_, *modules_, gate_))["manifest"], summary_of(image));
    now = core::host_status_reply_now(*ctx_, *modules_, gate_);
    ASSERT_TRUE(now.has_value()) << image;
    EXPECT_EQ((*now)["manifest"], summary_of(image));
  }

  // A file that stops parsing gives null; removing it gives null too.
  { std::ofstream(path) << "{ not a manifest"; }
  EXPECT_TRUE(run(core::host_status_reply(*ctx_, *modules_, gate_))["manifest"].is_null());
  // A valid file after a broken one is picked up again, so a parse failure does not stick.
  write("registry.local/worker:4");
  EXPECT_EQ(run(core::host_status_reply(*ctx_, *modules_, gate_))["manifest"], summary_of("registry.local/worker:4"));
  std::filesystem::remove(path);
  EXPECT_TRUE(run(core::host_status_reply(*ctx_, *modules_, gate_))["manifest"].is_null());
}

TEST_F(HostStatusTest, AStatusThatThrowsStillGetsItsOneResponse) {
  (void)run(core::host_status_reply(*ctx_, *modules_, gate_));  // the facts are known from here on
  // Here the exception comes from the gate, during the status reply, and not from a module's
  // handler. It must still end in a response with the usual "command handler failed: " prefix.
  gate_ = [](const core::GpuProvider&) -> std::expected<void, std::string> {
    throw std::runtime_error("driver gone");
  };
  const auto queued = dispatch("cmd:host_status", "hs-throw", Json(nullptr));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload.dump(),
            R"({"requestId":"hs-throw","success":false,"error":"command handler failed: driver gone"})");
}

TEST(CommandResponse, SuccessCarriesDataOnlyFailureErrorOnly) {
  // Null data still counts as data: the key is present with the value null, so a reader can tell
  // it from a failure.
  EXPECT_EQ(core::command_response_to_value({"a", Json(nullptr)}).dump(), R"({"requestId":"a","success":true,"data":null})");
  // The failure has no "data" key at all, and the empty request id is written out rather than left
  // off.
  EXPECT_EQ(core::command_response_to_value({"", std::unexpected(std::string("x"))}).dump(),
            R"({"requestId":"","success":false,"error":"x"})");
}

}  // namespace
