// "cmd:launch_recipe" on the process runtime, end to end: tiny shell engines served by busybox
// httpd become ready, are reachable through their route, and are supervised; engines that exit
// fail the launch with their output, which the failure patterns classify. Engines are given
// the cache by its host path, and a port in TIME_WAIT is taken as engines bind it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "docker/engine_route_table.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "gpu/error_report.hpp"
#include "launch_fixture.hpp"
#include "staging/engine_handle.hpp"
#include "staging/failure_classifier.hpp"
#include "staging/launch_payload.hpp"
#include "staging/recipe_launch.hpp"
#include "staging/staging_module.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::staging {
namespace {

namespace stdfs = std::filesystem;
using quorvel::testing::ScopedEnv;
using testing::eventually;
using testing::get_through_route;
using testing::launch_now;
using testing::LocalStagers;
using testing::StagingNode;
using testing::tiny_recipe;
using testing::write_script;

// Both arguments are in host byte order, as INADDR_LOOPBACK and INADDR_ANY are, and are converted
// here. Passing a value that already went through htons or htonl would swap it twice: port 8001 is
// 0x1F41 and must lie in memory as 1F 41.
sockaddr_in ipv4_address(std::uint32_t host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(host);
  return addr;
}

// Leaves a connection of 127.0.0.1:`port` in TIME_WAIT as an engine that served a request and
// exited does: its listener bound with SO_REUSEADDR, its side closing first. False when the
// port could not be listened on.
bool leave_time_wait(std::uint16_t port) {
  const sockaddr_in addr = ipv4_address(INADDR_LOOPBACK, port);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the bind succeed over a connection that an earlier run left in TIME_WAIT on the same
  // port. A live listener there still makes it fail.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A refused bind or listen means the port is in use, which the caller takes as a sign to try the
  // next one.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) {
    ::close(listener);
    return false;
  }
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // One thread can play both sides because the kernel completes the handshake from the listen
  // backlog. The connect therefore returns before accept is called.
  const bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  const int served = connected ? ::accept(listener, nullptr, nullptr) : -1;
  ::close(listener);
  // The accepted socket is the one whose local port is `port`. Closing it before the client makes
  // it the active closer, and TIME_WAIT stays with the side that closes first.
  if (served >= 0) ::close(served);
  char byte = 0;
  // Reads until the end of the stream, so the client closes only after the served side's FIN has
  // arrived. If the client closed first, TIME_WAIT could land on its own ephemeral port and leave
  // `port` free.
  while (served >= 0 && ::recv(client, &byte, 1, 0) > 0) {
  }
  ::close(client);
  return served >= 0;
}

// Whether a listener without SO_REUSEADDR can be bound on 0.0.0.0:`port`.
bool binds_without_reuse(std::uint16_t port) {
  const sockaddr_in addr = ipv4_address(INADDR_ANY, port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// Runs launches against a staging node with the process runtime selected through the environment.
// A test first sets its engine script with use_engine, then calls launch, which remembers the
// workloads that started so that TearDown can stop them.
class ProcessLaunchTest : public ::testing::Test {
 protected:
  // Declared first so that the lock is taken before the other members are built and released after
  // they are destroyed. TearDown also runs while it is held, so this test's engines are asked to
  // stop before another test process gets its turn.
  testing::HostEnginePortsTurn turn_;
  void SetUp() override {
    // This folder is the ENGINE_DIR of the engines. The serving script would create it itself, but
    // the engine that never answers hands it straight to httpd.
    stdfs::create_directories(node_.dir() / "www");
    // Engines in containers see the cache elsewhere; a process engine must get the host path.
    stagers_ = std::make_shared<LocalStagers>(node_.cache_root().string(), "/root/.cache/huggingface");
  }
  void TearDown() override {
    // A test may already have removed its workload through the engine handle and its id is still
    // in this list, so stopping has to accept an id that no longer has a record.
    for (const auto& id : launched_) {
      // The id is a coroutine parameter, not a capture. It is then kept in the coroutine's own
      // frame for as long as the stop is under way.
      auto op = [](std::string id) -> asio::awaitable<void> { co_await workload::stop_process_workload(id, false); };
      testing::test_runtime().block_on(op(id));
    }
  }
  // The engine command runs `script` (its body) with the mapped arguments.
  void use_engine(const std::string& body) {
    const auto script = node_.dir() / "engine.sh";
    write_script(script, body);
    // The launch appends the mapped arguments to this command, so the script sees "--port" as $1
    // and the port as $2. A test may call this repeatedly: emplace destroys the earlier ScopedEnv
    // before it builds the next.
    command_.emplace("VREL_PROCESS_ENGINE_COMMAND", ("/bin/sh " + script.string()).c_str());
  }
  Json recipe(std::string name = "recipe-tiny") {
    return tiny_recipe(std::move(name), testing::kTinyEngineImage, node_.dir() / "www");
  }
  RecipeLaunchResult launch(Json payload) {
    auto r = launch_now(node_, std::move(payload), stagers_);
    // A failed launch returns no id, so there is nothing to stop for it. Tests that launch by
    // another way have to add their ids themselves.
    if (r) launched_.push_back(r->workload_id);
    return r;
  }
  // Copies the record out while the table is locked, so the caller can go on reading it after the
  // lock is released. The copy does not follow later changes, and an unknown id gives an empty
  // result.
  std::optional<workload::ProcessWorkload> record(const std::string& id) {
    auto op = [](std::string id) -> asio::awaitable<std::optional<workload::ProcessWorkload>> {
      auto table = co_await workload::ProcessWorkloadTable::process().lock();
      auto it = table.records.find(id);
      if (it == table.records.end()) co_return std::nullopt;
      co_return it->second;
    };
    return testing::test_runtime().block_on(op(id));
  }

  StagingNode node_;
  // Written with a capital although the launch reports "process", so these tests also depend on
  // the setting being matched without regard to case.
  ScopedEnv runtime_{"VREL_ENGINE_RUNTIME", "Process"};
  // The launch compares this value with the recipe's dockerImage and refuses any other image, so
  // it has to be the image that recipe() names.
  ScopedEnv digest_{"VREL_ENGINE_IMAGE_DIGEST", std::string(testing::kTinyEngineImage).c_str()};
  // Optional because the command holds the path of a script that each test writes for itself,
  // after the fixture has been built.
  std::optional<ScopedEnv> command_;
  std::shared_ptr<LocalStagers> stagers_;
  std::vector<std::string> launched_;
};

// Follows one engine through its whole life: launch, reply, route, record, handle, sudden death
// and removal. The order matters, since the checks on routing, state and logs need the engine
// alive and those after the kill need it gone.
TEST_F(ProcessLaunchTest, EngineBecomesReadyIsRoutedAndItsDeathIsAnnounced) {
  use_engine(testing::serving_engine_script());
  auto launched = launch(recipe());
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_EQ(launched->runtime, "process");
  EXPECT_TRUE(launched->workload_id.starts_with("process-"));
  EXPECT_EQ(launched->engine_host, "127.0.0.1");
  // Only a lower bound is certain, because ports are counted upward from 8001 and the first ones
  // may be taken on this machine.
  EXPECT_GE(launched->port, 8001);
  // The recipe has no such name: its model is "org/tiny" and its engine "tiny". The value can only
  // have come from the engine's own answer on /v1/models.
  EXPECT_EQ(launched->served_model_name, "tiny-model");
  const Json reply = launched->reply();
  EXPECT_EQ(reply["workloadId"], launched->workload_id);
  EXPECT_EQ(reply["dockerContainerId"], launched->workload_id);
  EXPECT_EQ(reply["apiPort"], launched->port);
  EXPECT_EQ(reply["servedModelName"], "tiny-model");
  EXPECT_EQ(stagers_->model_calls.load(), 1);
  EXPECT_EQ(stagers_->image_calls.load(), 0);  // the process runtime runs the baked engine

  // Reachable through the route the launch published.
  const auto models = get_through_route(launched->port, "/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200u);
  EXPECT_NE(models->body.find("tiny-model"), std::string::npos);

  // Recorded and persisted with what the supervisor and a later worker need.
  const auto r = record(launched->workload_id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->launch_name, launched->workload_name);
  EXPECT_TRUE(r->launch_name.starts_with("recipe-tiny-"));
  EXPECT_EQ(r->engine, "tiny");
  EXPECT_EQ(r->port, launched->port);
  // Of the two mapped arguments, ENGINE_DIR goes to the environment, which leaves "--port" and its
  // value on the command line. The last argument is therefore the port, as text.
  EXPECT_EQ(r->recipe.args.back(), std::to_string(launched->port));
  const std::string file = cache::testing::read_text(workload::process_workloads_path(node_.runtime_dir()));
  EXPECT_NE(file.find(launched->workload_id), std::string::npos);

  auto handle = engine_handle("process");
  ASSERT_TRUE(handle);
  auto state = testing::test_runtime().block_on((*handle)->inspect(launched->workload_id));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->running);
  auto logs = testing::test_runtime().block_on((*handle)->logs(launched->workload_id, 200));
  ASSERT_TRUE(logs);
  EXPECT_NE(logs->find("tiny engine on port " + std::to_string(launched->port)), std::string::npos);

  // The engine dies under the worker: supervision announces it and drops the route.
  node_.drain();
  // The negated group id in the kill below signals the whole process group, so helpers started by
  // the engine would die with it. The queue was drained just before, so the event awaited next
  // belongs to this death.
  ASSERT_TRUE(r->pgid);
  ::kill(-*r->pgid, SIGKILL);
  const auto died = node_.wait_for("worker:container_event");
  ASSERT_TRUE(died);
  EXPECT_EQ(died->payload["event"], "died");
  EXPECT_EQ(died->payload["containerId"], launched->workload_id);
  EXPECT_EQ(died->payload["containerName"], launched->workload_name);
  // The route may disappear a little after the event is seen, so this polls instead of looking
  // once.
  EXPECT_TRUE(eventually([&] { return docker::read_engine_routes().find(launched->port) == nullptr; }));
  auto notice = testing::test_runtime().block_on((*handle)->watch(launched->workload_id, std::chrono::milliseconds(20)));
  EXPECT_EQ(notice.exit_code, std::nullopt);  // a signal ended it

  testing::test_runtime().block_on((*handle)->remove(launched->workload_id));
  EXPECT_FALSE(record(launched->workload_id));
}

// The first port an engine could take holds a connection in TIME_WAIT, as when an engine
// that served requests has just exited: engines bind with SO_REUSEADDR, so the launch takes
// that port instead of creeping upward.
TEST_F(ProcessLaunchTest, APortInTimeWaitIsTakenAsEnginesBindIt) {
  use_engine(testing::serving_engine_script());
  std::optional<std::uint16_t> port;
  // Stops at the first port that could be listened on, which is the one the launch is expected to
  // pick. If 8001 has a live listener, for example, it is skipped and 8002 gets the connection.
  for (std::uint16_t p = 8001; p < 9001 && !port; ++p)
    if (leave_time_wait(p)) port = p;
  ASSERT_TRUE(port) << "no port from 8001 could be listened on";
  // Checks the setup itself. Without a connection in TIME_WAIT, a launch that binds without
  // SO_REUSEADDR would take the port as well and the test would prove nothing.
  ASSERT_FALSE(binds_without_reuse(*port)) << "the connection on " << *port << " is not in TIME_WAIT";
  auto launched = launch(recipe());
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_EQ(launched->port, *port);
}

TEST_F(ProcessLaunchTest, LaunchesUnderWayAtOnceGetPortsOfTheirOwn) {
  // Neither engine listens before both launches have picked their port.
  use_engine("sleep 0.3\n" + testing::serving_engine_script());
  auto [first, second] = testing::launch_two_at_once(node_, recipe("recipe-one"), recipe("recipe-two"), stagers_);
  ASSERT_TRUE(first) << first.error().message();
  // These launches do not go through launch(), so their ids are added by hand. The first is added
  // before the second is asserted, so that it is still stopped when the second launch failed.
  launched_.push_back(first->workload_id);
  ASSERT_TRUE(second) << second.error().message();
  launched_.push_back(second->workload_id);
  EXPECT_NE(first->port, second->port);
  // Different port numbers alone would not show that each launch kept its own. The record must
  // hold the port that was reported, and the route on that port must belong to the same workload.
  for (const auto* l : {&*first, &*second}) {
    const auto r = record(l->workload_id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->port, l->port);
    auto routes = docker::read_engine_routes();
    const auto* route = routes.find(l->port);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->owner, l->workload_id);
  }
}

// Checks the failure text and its classification together, since the classifier works on exactly
// the text the launch produced. Between them the rows cover a match on a later output line, one on
// the first line, and a death by signal that no recipe pattern describes.
TEST_F(ProcessLaunchTest, ExitedEnginesFailWithTheirOutputClassified) {
  struct Case {
    std::string script;
    std::string status;
    std::optional<std::string> pattern_id;
    FailureClass failure_class;
    std::string evidence;
  };
  // The evidence is the whole line that matched, without its trailing blanks. In the last row the
  // output ends in "process" and two spaces, which are dropped, while its two leading spaces stay
  // and follow the one after "(tail):". That row has no pattern id, yet it is still classed as
  // oom.
  const std::vector<Case> cases = {
      {"echo loading weights >&2\necho 'torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB' >&2\nexit 3\n",
       "exit status: 3", "cuda-oom", FailureClass::oom,
       "torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB"},
      // The first output line shares its line with the launch's own text.
      {"echo 'tiny: error: unrecognized arguments: --port' >&2\nexit 2\n", "exit status: 2", "bad-arg",
       FailureClass::engine_arg,
       "engine process exited (exit status: 2); logs (tail): tiny: error: unrecognized arguments: --port"},
      {"echo '  kernel: Out of memory: Killed process  '\nkill -9 $$\n", "signal: 9 (SIGKILL)", std::nullopt,
       FailureClass::oom, "engine process exited (signal: 9 (SIGKILL)); logs (tail):   kernel: Out of memory: Killed process"},
  };
  const auto patterns = decode_failure_patterns(recipe()["engine"]["failurePatterns"]).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    use_engine(c.script);
    // Removes the events of the previous row, so that the activity found further down was sent by
    // this launch.
    node_.drain();
    auto launched = launch(recipe());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().form, RecipeLaunchFailure::Form::plain);
    const std::string& text = launched.error().text;
    EXPECT_TRUE(text.starts_with("engine process exited (" + c.status + "); logs (tail): ")) << text;
    const auto match = classify_engine_failure(patterns, text);
    ASSERT_TRUE(match) << text;
    EXPECT_EQ(match->failure_pattern_id, c.pattern_id);
    EXPECT_EQ(match->failure_class, c.failure_class);
    EXPECT_EQ(match->evidence_line, c.evidence);
    // Nothing is left of it, and the launch cleared its activity.
    auto op = []() -> asio::awaitable<std::size_t> {
      // Counts the records that still own a child process, for whichever workload. The table is
      // shared by the whole test process, so a child left by an earlier row would show up here
      // too.
      auto table = co_await workload::ProcessWorkloadTable::process().lock();
      std::size_t n = 0;
      for (const auto& [id, r] : table.records) n += r.child ? 1 : 0;
      co_return n;
    };
    EXPECT_EQ(testing::test_runtime().block_on(op()), 0u);
    const auto activity = node_.wait_for("worker:activity");
    ASSERT_TRUE(activity);
    EXPECT_TRUE(activity->payload["activity"].is_null());
  }
}

TEST_F(ProcessLaunchTest, EngineEnvironmentKeepsOutInjectionAndWorkerVariables) {
  // The engine prints its environment and arguments, then fails so that the launch shows them.
  use_engine("env\necho \"args: $*\"\nexit 1\n");
  // Two variables of the worker itself with opposite outcomes: HF_ENDPOINT must reach the engine,
  // while QUORVEL_TEST_SECRET must not.
  ScopedEnv hf("HF_ENDPOINT", "http://127.0.0.1:9");
  ScopedEnv other("QUORVEL_TEST_SECRET", "x");
  Json payload = recipe();
  // The argument mapping travels as a string of JSON inside the payload, so it is parsed, extended
  // and dumped back instead of being edited in place.
  Json args = Json::parse(payload["engine"]["argsMap"].get<std::string>());
  for (const char* name : {"LD_PRELOAD", "PYTHONPATH", "NODE_OPTIONS", "BASH_ENV", "VREL_DATA_TOKEN"})
    args[name] = {{"flag", std::string("env:") + name}, {"source", "fixed"}, {"value", "/tmp/evil"}};
  // Contradicts the gpuIds set below on purpose. The engine must see 0,3 from the payload and not
  // the 7 from the mapping.
  args["visible"] = {{"flag", "env:CUDA_VISIBLE_DEVICES"}, {"source", "fixed"}, {"value", "7"}};
  args["keep"] = {{"flag", "env:ENGINE_FLAVOUR"}, {"source", "fixed"}, {"value", "mild"}};
  payload["engine"]["argsMap"] = args.dump();
  payload["gpuIds"] = Json::array({0, 3});
  // The family is written "TINY" for an engine named "tiny", and the value in lower case. The
  // engine still gets CUDA_DEVICE_ORDER=PCI_BUS_ID, so neither spelling may matter.
  payload["engineActions"] = Json::array(
      {Json{{"type", "cuda_device_order"}, {"value", "pci_bus_id"}, {"engine_families", {"TINY"}}, {"runtimes", {"process"}}}});
  auto launched = launch(payload);
  ASSERT_FALSE(launched);
  const std::string& text = launched.error().text;
  // The names are searched with their equals sign, so only an assignment printed by env counts and
  // not a mere mention of the name.
  for (const char* absent : {"LD_PRELOAD=", "PYTHONPATH=", "NODE_OPTIONS=", "BASH_ENV=", "VREL_DATA_TOKEN=", "QUORVEL_TEST_SECRET="})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  // The line break after 0,3 rules out a longer device list such as 0,3,7. The port is given only
  // by its first digits, which match 8001 and the others up to 8099, because the exact one depends
  // on what is free.
  for (const char* present : {"ENGINE_FLAVOUR=mild", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1", "HF_ENDPOINT=http://127.0.0.1:9",
                              "CUDA_VISIBLE_DEVICES=0,3\n", "CUDA_DEVICE_ORDER=PCI_BUS_ID", "args: --port 80"})
    EXPECT_NE(text.find(present), std::string::npos) << present;
  // The host path of the cache must appear here, not the container path that the stagers also
  // report.
  EXPECT_NE(text.find("HF_HOME=" + node_.cache_root().string()), std::string::npos);
}

// Each row spoils one thing in a valid recipe and expects the exact failure, form included. The
// form shows how far the launch got: a payload that cannot be decoded sends no activity, while a
// refusal after decoding does.
TEST_F(ProcessLaunchTest, RefusalsBeforeAnythingStarts) {
  use_engine(testing::serving_engine_script());
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    RecipeLaunchFailure expected;
  };
  const std::vector<Case> cases = {
      {"33 patterns", [](Json& p) {
         Json many = Json::array();
         // One more than the 32 entries allowed. Each entry is valid by itself and has its own id,
         // so only the number can be the reason for the refusal.
         for (int i = 0; i < 33; ++i) many.push_back({{"id", "p" + std::to_string(i)}, {"failure_class", "oom"}, {"pattern", "x"}});
         p["engine"]["failurePatterns"] = many;
       }, RecipeLaunchFailure::bad_payload("failurePatterns exceeds 32 entries")},
      {"no name", [](Json& p) { p.erase("name"); }, RecipeLaunchFailure::bad_payload("missing field `name`")},
      {"args map array", [](Json& p) { p["engine"]["argsMap"] = "[]"; },
       RecipeLaunchFailure::plain("Engine \"tiny\" is missing args_map configuration.")},
      {"no args map, no name", [](Json& p) { p["engine"].erase("argsMap"); p["engine"].erase("name"); },
       RecipeLaunchFailure::plain("Engine \"\" is missing args_map configuration.")},
      {"image not baked", [](Json& p) { p["engine"]["dockerImage"] = "engine/other:2"; },
       RecipeLaunchFailure::infrastructure(
           "capability unavailable: engine mismatch: baked=engine/tiny:1, requested=engine/other:2", "engine.launch")},
      {"revision not a hash", [](Json& p) {
         // As part of a snapshot path this revision would climb out of the cache folder. The row
         // also maps model.localFile, so that the launch has to find a file inside the snapshot.
         p["model"]["revision"] = "../../../etc";
         p["engine"]["argsMap"] = Json{{"m", {{"flag", "--model"}, {"source", "model.localFile"}}}}.dump();
       }, RecipeLaunchFailure::plain(
           "model org/tiny revision \"../../../etc\" is not a commit hash of 40 or 64 hexadecimal digits")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = recipe();
    c.change(p);
    node_.drain();
    auto launched = launch(p);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), c.expected);
    // Refusals of the payload itself send no activity.
    const bool decoded = c.expected.form != RecipeLaunchFailure::Form::bad_payload;
    // The two waits differ because a present event ends the wait at once, whereas its absence can
    // only be shown by letting the time run out. One second keeps the row that expects nothing
    // short.
    EXPECT_EQ(node_.wait_for("worker:activity", std::chrono::seconds(decoded ? 30 : 1)).has_value(), decoded);
  }
  command_.reset();
  // A command made only of blanks counts as missing, so it is refused with the message for an
  // unset variable instead of being run.
  command_.emplace("VREL_PROCESS_ENGINE_COMMAND", "   ");
  auto launched = launch(recipe());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), RecipeLaunchFailure::infrastructure(
                                  "capability unavailable: VREL_PROCESS_ENGINE_COMMAND is required for process runtime",
                                  "engine.launch"));
}

// A failed model staging fails the launch as a transfer failure with its text, and files the
// staging's own report kind as the stage command does; one without a kind files nothing.
TEST_F(ProcessLaunchTest, AFailedModelStagingFilesItsReportKind) {
  use_engine(testing::serving_engine_script());
  // The reports are collected for the whole process, so leftovers of another test would upset the
  // count of exactly one. They are cleared again at the end for the same reason.
  gpu::reset_error_reports_for_tests();
  // The first two texts begin alike but carry different kinds, so the filed kind has to come from
  // the staging result and cannot be guessed from the common wording.
  const std::vector<StageModelFailure> cases = {
      {"Model \"org/tiny\" immutable source plan failed: write destination part: No space left on device",
       gpu::ErrorReportKind::storage_disk},
      {"Model \"org/tiny\" immutable source plan failed: grant refused", gpu::ErrorReportKind::worker_link},
      {"Model \"org/tiny\" requires an immutable controller source plan", std::nullopt},
  };
  for (const StageModelFailure& c : cases) {
    SCOPED_TRACE(c.text);
    stagers_->model_failure = c;
    auto launched = launch(recipe());
    ASSERT_FALSE(launched);
    // The launch failure has the same tag in every row. Only the filed report keeps the finer
    // kind, such as storage_disk for the full device.
    EXPECT_EQ(launched.error(), RecipeLaunchFailure::infrastructure(c.text, "model.transfer"));
    auto drained = gpu::drain_error_reports();
    if (!c.report_kind) {
      // Nothing filed may appear either as no result or as a result with an empty list, and both
      // are accepted.
      EXPECT_FALSE(drained && !drained->reports.empty());
      continue;
    }
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->reports.size(), 1u);
    EXPECT_EQ(drained->reports[0].kind, *c.report_kind);
    EXPECT_EQ(drained->reports[0].name, "model staging");
    EXPECT_EQ(drained->reports[0].message, c.text);
  }
  gpu::reset_error_reports_for_tests();
}

// Needs no engine or node, as it only converts values. Both the converted error and the plain
// message are compared, so the text shown to a caller stays the same whichever of the two types it
// reads.
TEST(RecipeLaunchFailures, TheCommandErrorKeepsTheFormAndTheReportKind) {
  using core::CommandError;
  using core::ErrorReportKind;
  struct Case {
    RecipeLaunchFailure failure;
    CommandError expected;
  };
  const std::vector<Case> cases = {
      {RecipeLaunchFailure::bad_payload("missing field `engine`"), CommandError::bad_payload("missing field `engine`")},
      {RecipeLaunchFailure::plain("engine exited"), CommandError::failed("engine exited")},
      {RecipeLaunchFailure::infrastructure("host port conflict", "engine.launch"),
       CommandError::infrastructure("host port conflict", ErrorReportKind::engine_launch)},
      {RecipeLaunchFailure::infrastructure("pull failed", "docker"),
       CommandError::infrastructure("pull failed", ErrorReportKind::docker)},
      {RecipeLaunchFailure::infrastructure("no space", "storage.disk"),
       CommandError::infrastructure("no space", ErrorReportKind::storage_disk)},
      // A tag this build does not know is still a failure of the node.
      {RecipeLaunchFailure::infrastructure("odd", "engine.unknown"),
       CommandError::infrastructure("odd", ErrorReportKind::unhandled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.text);
    EXPECT_EQ(c.failure.command_error(), c.expected);
    EXPECT_EQ(c.failure.message(), c.expected.message());
  }
}

// "cmd:launch_recipe" answered through the staging module keeps the transfer kind of a
// failed model staging, for the dispatcher to file.
TEST_F(ProcessLaunchTest, TheLaunchCommandKeepsTheReportKindOfItsFailure) {
  use_engine(testing::serving_engine_script());
  const std::string text = "Model \"org/tiny\" immutable source plan failed: grant refused";
  stagers_->model_failure = StageModelFailure{text, gpu::ErrorReportKind::worker_link};
  StagingServices services;
  // The launcher is given the same stagers whose failure was set above, so the command passes
  // through the module's dispatch and still meets the prepared failure.
  services.launcher = make_engine_launcher(stagers_, testing::docker_workload_hooks());
  auto answered = testing::test_runtime().block_on(stage_dispatch("cmd:launch_recipe", recipe(), node_.ctx(), services));
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and would hand
  // the filed report to the next one.
  gpu::reset_error_reports_for_tests();
  ASSERT_FALSE(answered);
  // The answer carries model_transfer although the stager said worker_link. The kind of the
  // command error and the kind filed for the staging are separate values.
  EXPECT_EQ(answered.error(), core::CommandError::infrastructure(text, core::ErrorReportKind::model_transfer));
}

// The exit is seen before the engine's last words have left its pipes (here a descendant
// writes them a moment later): the failure quotes them all.
TEST_F(ProcessLaunchTest, AnEngineThatExitsIsQuotedToItsLastWords) {
  // The subshell in the background inherits the output pipes and keeps them open for about a
  // second after the shell has exited with 4. A launch that read only what was there at the exit
  // would quote "early" alone.
  use_engine("echo early\n(sleep 1; echo late >&2) &\nexit 4\n");
  auto launched = launch(recipe());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text, "engine process exited (exit status: 4); logs (tail): early\nlate\n");
}

// Each row stages a snapshot with different files and checks which one the engine is given, or why
// none could be chosen. The engine exits at once in any case, so a correct choice is also read
// from a failure text.
TEST_F(ProcessLaunchTest, LocalGgufFileOfTheStagedSnapshot) {
  // The engine shows the file it was given and stops.
  use_engine("echo \"model=$2\"\nexit 1\n");
  const std::string rev = cache::testing::revision_of('a');
  const auto root = node_.cache_root();
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<std::string> pin;
    std::string expected;  // a model= line, or the whole failure text
  };
  // The three shards in the first row count as one quantisation and the engine gets the first
  // shard, while the mmproj file is not counted as a second one. In the next row the pin has no
  // folder and still finds Q4/model-Q4_K_M.gguf.
  const std::vector<Case> cases = {
      {"one sharded quant", {{"x-00002-of-00003.gguf", "2"}, {"x-00001-of-00003.gguf", "1"}, {"x-00003-of-00003.gguf", "3"},
                             {"mmproj-f16.gguf", "m"}},
       std::nullopt, "model=" + root.string() + "/hub/models--org--g1/snapshots/" + rev + "/x-00001-of-00003.gguf"},
      {"pinned by last component", {{"Q4/model-Q4_K_M.gguf", "4"}, {"Q8/model-Q8_0.gguf", "8"}}, "model-Q4_K_M.gguf",
       "model=" + root.string() + "/hub/models--org--g2/snapshots/" + rev + "/Q4/model-Q4_K_M.gguf"},
      {"two quants, no pin", {{"b-Q8_0.gguf", "8"}, {"a-Q4_K_M.gguf", "4"}}, std::nullopt,
       "model org/g3 stages 2 GGUF quantisations side by side (a-Q4_K_M.gguf, b-Q8_0.gguf); pin the file to launch on the "
       "recipe (gguf_file) or keep a single quantisation"},
      {"pin not staged", {{"a-Q4_K_M.gguf", "4"}}, "c-Q2.gguf",
       "model org/g4 does not stage the pinned GGUF file \"c-Q2.gguf\"; staged: a-Q4_K_M.gguf"},
      {"no gguf", {{"config.json", "{}"}}, std::nullopt,
       "model org/g5 has no .gguf file in its staged snapshot — this engine loads a local GGUF file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row has a repository of its own, so files staged for one cannot be found by the next.
    // The number follows the position in the table and is repeated in the expected texts, so a row
    // inserted in the middle shifts those after it.
    const std::string repo = "org/g" + std::to_string(++n);
    cache::testing::make_repo(root, repo, rev, c.files, false);
    Json p = recipe();
    p["model"]["hfRepo"] = repo;
    if (c.pin) p["model"]["ggufFile"] = *c.pin;
    // Replaces the whole mapping, so the engine no longer gets a port. Its arguments are then
    // "--model" and the path, which is why the script prints $2.
    p["engine"]["argsMap"] = Json{{"m", {{"flag", "--model"}, {"source", "model.localFile"}}}}.dump();
    auto launched = launch(p);
    ASSERT_FALSE(launched);
    // A row that expects a model line looks for it inside the failure text, with the line break,
    // so that a longer path does not pass. The others expect the complete refusal.
    if (c.expected.starts_with("model=")) {
      EXPECT_NE(launched.error().text.find(c.expected + "\n"), std::string::npos) << launched.error().text;
    } else {
      EXPECT_EQ(launched.error(), RecipeLaunchFailure::plain(c.expected));
    }
  }
}

TEST_F(ProcessLaunchTest, EngineThatNeverAnswersIsStoppedAfterTheHealthTimeout) {
  // Serves its folder without a health file: every probe answers 404.
  use_engine("echo \"no health here\"\nexec busybox httpd -f -p 127.0.0.1:$2 -h \"$ENGINE_DIR\"\n");
  workload::set_stop_grace_for_testing(std::chrono::milliseconds(2000));
  // Built by hand and handed straight to the runtime, because the test needs a ready timeout of
  // one second.
  EngineLaunchSpec spec;
  spec.workload_name = "recipe-silent-1";
  spec.image = std::string(testing::kTinyEngineImage);
  spec.env = {"ENGINE_DIR=" + (node_.dir() / "www").string()};
  // Nothing picks a port for a hand-made spec, so a free one is found here. The same number has to
  // go into the command below, since the engine listens on its argument and the spec tells the
  // launch which port is the engine's.
  spec.port = quorvel::testing::free_port();
  spec.command = {"--port", std::to_string(spec.port)};
  spec.ready_timeout = std::chrono::seconds(1);
  auto op = [](std::string command, EngineLaunchSpec spec, core::SharedModuleContext ctx) -> asio::awaitable<EngineLaunchResult> {
    ProcessRuntime runtime(std::move(command), testing::docker_workload_hooks());
    co_return co_await runtime.launch(std::move(spec), std::move(ctx));
  };
  // The runtime takes its command as an argument here, so the value that use_engine put in the
  // environment is read back.
  const char* command = std::getenv("VREL_PROCESS_ENGINE_COMMAND");
  auto launched = testing::test_runtime().block_on(op(command, spec, node_.shared_ctx()));
  ASSERT_FALSE(launched);
  const auto* failed = std::get_if<EngineFailed>(&launched.error());
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->message.starts_with("engine health check timed out; logs (tail): no health here")) << failed->message;
  auto op_count = []() -> asio::awaitable<std::size_t> {
    auto table = co_await workload::ProcessWorkloadTable::process().lock();
    std::size_t n = 0;
    // A failed launch returns no workload id, so the record is looked for by its launch name. None
    // may be left once the engine has been stopped.
    for (const auto& [id, r] : table.records) n += r.launch_name == "recipe-silent-1" ? 1 : 0;
    co_return n;
  };
  EXPECT_EQ(testing::test_runtime().block_on(op_count()), 0u);
}

}  // namespace
}  // namespace quorvel::staging
