// The built worker as a daemon and in its enroll mode, against the TLS test controller: an
// enrolled node connects and registers, and SIGTERM ends it with status 0; "enroll" with a
// token persists the identity the controller issues and a second run keeps it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/proc.hpp"
#include "core/manifest.hpp"
#include "identity/identity.hpp"
#include "workload/process_workloads.hpp"
#include "fakes/nvml/fake_nvml_env.hpp"
#include "support/controller_options.hpp"
#include "support/file_text.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::ProcessOptions;

using testing::free_port;

// Runs the real worker binary as a child process against a controller inside the test, and judges
// it by its exit status, its output, the files it leaves and the messages or requests the
// controller recorded. Daemon tests store an identity first, skip when mount namespaces are not
// available, and set the controller's register reply before they start the child. Enroll and apply
// tests run the binary to its end. The worker's folders come from one temporary directory per
// test, so a second run within a test sees what the first one left.
class WorkerBinary : public ::testing::Test {
 protected:
  WorkerBinary()
      : server_(ca_.server_leaf()),
        controller_(testing::controller_options(ca_, server_)) {}

  // The environment of a worker confined to this test's folders and the loopback controller.
  ProcessOptions options(std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    // Each call picks a new health port, while the folders stay the same for the whole test.
    o.env = {{"VREL_IDENTITY_DIR", (dir_ / "identity").string()},
             {"VREL_MACHINE_ID_FILE", (dir_ / "machine-id").string()},
             {"VREL_MANIFEST_PATH", (dir_ / "etc" / "node.json").string()},
             {"VREL_CACHE_HOST_PATH", (dir_ / "model-cache").string()},
             {"VREL_WORKER_HEALTH_PORT", std::to_string(free_port())},
             {"VREL_HEALTH_BIND", "127.0.0.1"},
             {"VREL_LOG_FORMAT", "json"},
             {"VREL_DATA_GATEWAY", "off"},
             {"DOCKER_HOST", "unix:///nonexistent/quorvel-test/docker.sock"},
             {"DISCOVERY_ENABLED", "false"},
             {"NODE_ID", "node-under-test"},
             {"HOME", dir_.path().string()}};
    // Removed so that settings in the environment of the test run cannot reach the worker.
    o.unset_env = {"VREL_CONTROLLER_URLS", "VREL_LOG", "NOTIFY_SOCKET", "VREL_SELF_ENROLL_FILE"};
    return o;
  }

  // Stores a "worker-7" identity that names this controller's port, in the folder
  // VREL_IDENTITY_DIR points to. A failed ASSERT in here leaves only this helper; the calling test
  // goes on.
  void persist_identity() {
    auto client = ca_.client_leaf("worker-7");
    identity::EnrollResponse reply{"worker-7", "org-1", "worker", client.chain(testing::Chain::LeafIntermediate),
                                   ca_.root_pem(), ca_.root_pin(), "2099-01-01T00:00:00Z"};
    auto stored = identity::persist_identity_in(dir_ / "identity", "127.0.0.1", controller_.port(), client.key_pem, reply);
    ASSERT_TRUE(stored) << stored.error().message();
  }

  // Why the daemon cannot get a mount namespace of its own here; nothing when it can.
  static std::optional<std::string> no_mount_namespaces() {
    // Uses the same unshare flags as daemon_options, with /bin/true in place of the shell, so a
    // refusal shows up here as a skip and not later as a daemon that never registers.
    ProcessOptions probe_options;
    probe_options.args = {"--mount", "--propagation", "private", "--", "/bin/true"};
    auto probe = testing::run_process("/usr/bin/unshare", probe_options);
    if (probe.exit_code == 0) return std::nullopt;
    return "needs mount namespaces: " + probe.err;
  }

  // The daemon ("run") in a private mount namespace whose /run/lock is `lock_dir`.
  ProcessOptions daemon_options(const testing::TempDir& lock_dir) {
    // The shell gets the lock folder as $0 and the worker's command line as "$@", so neither path
    // needs quoting inside the script. unshare and sh each replace themselves by exec, which
    // leaves the worker under the pid the test started, and SIGTERM reaches it directly. If the
    // bind mount fails, the && keeps the worker from starting.
    return options({"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    "mount --bind \"$0\" /run/lock && exec \"$@\"", lock_dir.path().string(),
                    testing::worker_binary(), "run"});
  }

  // The controller enrolls a request carrying token() as "worker-9".
  void answer_enrollment() {
    // Any other token gets a 401, so a successful enrollment also shows that the worker sent
    // exactly token(). The certificate is signed from the request's own CSR, which ties it to the
    // key the worker generated.
    controller_.on_post("/enroll", [this](const HttpRequest& request) {
      auto body = nlohmann::json::parse(request.body);
      if (body.value("token", "") != token()) return HttpResponse::text(401, "bad token");
      auto cert = ca_.sign_csr(body["csr"].get<std::string>(), {.common_name = "worker-9"});
      if (!cert) return HttpResponse::text(500, cert.error());
      return HttpResponse::json(200, {{"worker_id", "worker-9"},
                                      {"org_id", "org-1"},
                                      {"role", "worker"},
                                      {"certificate", *cert},
                                      {"ca", ca_.root_pem()},
                                      {"spki_pin", ca_.root_pin()},
                                      {"not_after", "2099-01-01T00:00:00Z"}});
    });
  }

  // A token for this controller: any secret half, the CA pin as the other half.
  std::string token() const { return "gq_enroll_" + std::string(43, 'A') + "_" + ca_.root_pin(); }

  // Declaration order matters: the server leaf is issued by ca_, and the controller is built from
  // both, so they must be constructed in this order.
  testing::TestCa ca_;
  testing::Issued server_;
  testing::TestController controller_;
  testing::TempDir dir_;
};

TEST_F(WorkerBinary, EnrolledDaemonRegistersAndStopsOnSigterm) {
  persist_identity();
  if (auto why = no_mount_namespaces()) GTEST_SKIP() << *why;
  // Declared before the daemon, so that the folder bound over /run/lock outlives the process
  // object using it.
  testing::TempDir lock_dir;
  controller_.reply_register_ack();
  ProcessOptions o = daemon_options(lock_dir);
  auto daemon = testing::ChildProcess::start("/usr/bin/unshare", o);
  auto registered = controller_.wait_for_message("worker:register", 60s);
  ASSERT_TRUE(registered) << daemon.out() << daemon.err();
  // The name comes from the stored identity: NODE_ID is set to "node-under-test" in the
  // environment and must not win.
  EXPECT_EQ(registered->json["payload"]["nodeId"], "worker-7");

  // The session carries this build's modules in their order, and their commands reach them.
  auto response_to = [this](std::string request_id) {
    // Matches on the request id as well as the type, because the controller records the answers to
    // all commands of the session in one list.
    return controller_.wait_for_message(
        [request_id](const testing::RecordedMessage& m) {
          return m.type == "worker:command_response" && m.json["payload"].value("requestId", "") == request_id;
        },
        60s);
  };
  ASSERT_TRUE(controller_.send_text(testing::TestController::envelope("cmd:host_status", nlohmann::json::object(), "hs")));
  auto status = response_to("hs");
  ASSERT_TRUE(status) << daemon.out();
  ASSERT_EQ(status->json["payload"]["success"], true) << status->json.dump();
  std::vector<std::string> names;
  for (const auto& module : status->json["payload"]["data"]["modules"]) names.push_back(module.value("name", ""));
  // Compared as a whole list, so a module that is added, dropped or moved fails here until the
  // expected names are changed too.
  EXPECT_EQ(names, (std::vector<std::string>{"discovery_relay", "monitor", "gpu_reintegration", "model_transfer",
                                             "docker", "hwctl", "pcie", "led", "host", "model_import",
                                             "registry", "appcontainer", "apps", "selfupdate", "staging", "bench"}))
      << status->json.dump();
  // Without NVML the write gate names why writes cannot work.
  EXPECT_EQ(status->json["payload"]["data"]["nvmlWriteSupported"], false);
  EXPECT_TRUE(status->json["payload"]["data"]["nvmlWriteBlocker"].is_string());
  // The command type doubles as the request id. The payloads are empty, so an error about missing
  // arguments is fine; only "not implemented" would mean that no module took the command.
  for (const char* type : {"cmd:pcie_aer", "cmd:docker_inspect"}) {
    ASSERT_TRUE(controller_.send_text(testing::TestController::envelope(type, nlohmann::json::object(), type)));
    auto answer = response_to(type);
    ASSERT_TRUE(answer) << type;
    EXPECT_EQ(answer->json["payload"].value("error", "").find("not implemented"), std::string::npos)
        << answer->json.dump();
  }

  daemon.send_signal(SIGTERM);
  auto end = daemon.wait(60s);
  // Separates a normal exit from death by the signal itself: a worker without a SIGTERM handler
  // would fail here.
  ASSERT_TRUE(end.exited) << end.out;
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.out.find("\"shutting down\""), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("\"gpu probe\""), std::string::npos);
  EXPECT_NE(end.out.find("\"connecting\""), std::string::npos);
}

// An NVML call that hangs while the status of the host is gathered holds up neither the
// session's reader nor its pings: a command sent after it is answered first, and pings go on.
TEST_F(WorkerBinary, AHangingNvmlCallHoldsUpNeitherCommandsNorPings) {
  persist_identity();
  if (auto why = no_mount_namespaces()) GTEST_SKIP() << *why;
  testing::TempDir lock_dir;
  // Only a path so far. The fake library stalls while a file exists there, so creating and
  // removing the file switches the hang on and off.
  const auto gate = dir_ / "nvml-stalls";
  testing::fake_nvml::FakeNvml nvml({{"driver_version", "550.54.15"},
                                     {"stall_while_exists", gate.string()},
                                     {"gpus", {{{"name", "Fake GPU"},
                                                {"uuid", "GPU-00000000-0000-0000-0000-000000000001"},
                                                {"bus_id", "00000000:3B:00.0"},
                                                {"memory", {{"total", 1024}, {"used", 0}, {"free", 1024}}}}}}});
  controller_.reply_register_ack();
  ProcessOptions o = daemon_options(lock_dir);
  // Puts the fake NVML library's folder on the loader's search path for the worker.
  o.env["LD_LIBRARY_PATH"] = testing::fake_nvml::full_dir();
  auto daemon = testing::ChildProcess::start("/usr/bin/unshare", o);
  ASSERT_TRUE(controller_.wait_for_message("worker:register", 60s)) << daemon.out() << daemon.err();
  // Looks at what has arrived by now and does not wait, unlike response_to; it is needed to show
  // that an answer is still missing.
  auto answered = [this](const std::string& request_id) {
    for (const auto& m : controller_.messages()) {
      if (m.type == "worker:command_response" && m.json["payload"].value("requestId", "") == request_id) return true;
    }
    return false;
  };
  auto response_to = [this](std::string request_id) {
    return controller_.wait_for_message(
        [request_id](const testing::RecordedMessage& m) {
          return m.type == "worker:command_response" && m.json["payload"].value("requestId", "") == request_id;
        },
        60s);
  };
  // One status first, so that whatever it learns once is known before NVML hangs.
  ASSERT_TRUE(controller_.send_text(testing::TestController::envelope("cmd:host_status", nlohmann::json::object(), "hs-1")));
  ASSERT_TRUE(response_to("hs-1")) << daemon.out();

  // From here on NVML calls stall, so "hs-2" cannot finish until the gate is removed.
  testing::write_text(gate, "");
  ASSERT_TRUE(controller_.send_text(testing::TestController::envelope("cmd:host_status", nlohmann::json::object(), "hs-2")));
  // An unknown command needs no NVML and still gets an answer under its request id, which is
  // enough to show that the reader goes on.
  ASSERT_TRUE(controller_.send_text(testing::TestController::envelope("cmd:no_such_thing", nlohmann::json::object(), "after")));
  auto after = response_to("after");
  // Counted after the answer to "after", so waiting for one more asks for a ping sent during the
  // hang and not one from before it.
  const std::size_t pings = controller_.pings().size();
  const bool pinged = controller_.wait_for_pings(pings + 1, 60s);
  // Must be read before the gate goes away, since "hs-2" may be answered at any moment after that.
  const bool status_waited = !answered("hs-2");
  // Removed before the first check, so the results are already fixed and the held-up status can
  // complete.
  std::filesystem::remove(gate);
  EXPECT_TRUE(after) << daemon.out();
  EXPECT_TRUE(pinged) << daemon.out();
  // The status really waited on NVML, so the answers above came while it hung.
  EXPECT_TRUE(status_waited);
  // The delayed status must still succeed once NVML responds; the hang may postpone it but not
  // lose it.
  auto status = response_to("hs-2");
  ASSERT_TRUE(status) << daemon.out();
  EXPECT_EQ(status->json["payload"]["success"], true) << status->json.dump();

  daemon.send_signal(SIGTERM);
  auto end = daemon.wait(60s);
  ASSERT_TRUE(end.exited) << end.out;
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

// Leaves a live process group and a state file describing it, then expects the daemon to have
// killed the group by the time it registers and to have rewritten the file under its own token.
TEST_F(WorkerBinary, TheDaemonReapsEnginesAnEarlierWorkerLeftRunningBeforeItConnects) {
  persist_identity();
  if (auto why = no_mount_namespaces()) GTEST_SKIP() << *why;
  testing::TempDir lock_dir;
  // An engine group of a worker process that is gone, as that worker recorded it.
  const pid_t orphan = ::fork();
  // Child and parent both call setpgid, so the group exists before it is used, whichever of them
  // runs first. Status 127 marks a failed exec.
  if (orphan == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "300", nullptr);
    ::_exit(127);
  }
  ::setpgid(orphan, orphan);
  // The real start time of the process goes into the file, because a pid alone could by then
  // belong to another process. It does not change when the child execs sleep.
  const auto start = base::proc::process_start_ticks(orphan);
  ASSERT_TRUE(start);
  const auto runtime_dir = dir_ / "run";
  std::filesystem::create_directories(runtime_dir);
  const auto state = runtime_dir / "process-workloads.json";
  // Written with the field names state_record reads. Pid 1 with token "1:1" stands for a
  // supervisor other than the daemon under test.
  const std::string text = nlohmann::json({{"supervisor_pid", 1},
                                           {"supervisor_instance_token", "1:1"},
                                           {"workloads", nlohmann::json::array({{{"workload_id", "process-engine-1"},
                                                                                  {"pgid", orphan},
                                                                                  {"host", "127.0.0.1"},
                                                                                  {"port", 8001},
                                                                                  {"engine", "vllm"},
                                                                                  {"engine_image", "img"},
                                                                                  {"gpu_ids", {0}},
                                                                                  {"leader_start_time", *start}}})}})
                               .dump();
  {
    // Mode 0600 is the one persist_process_workloads gives the file, and a later worker trusts it
    // only on that condition.
    const int fd = ::open(state.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  controller_.reply_register_ack();
  ProcessOptions o = daemon_options(lock_dir);
  // Leads the daemon to the folder holding the prepared state file.
  o.env["VREL_RUNTIME_DIR"] = runtime_dir.string();
  o.env["VREL_ENGINE_RUNTIME"] = "process";
  auto daemon = testing::ChildProcess::start("/usr/bin/unshare", o);
  auto registered = controller_.wait_for_message("worker:register", 20s);
  int status = 0;
  // The orphan is this test's own child, so once killed it stays a zombie until collected here.
  // WNOHANG makes this a check of the moment just after registration: a group still running then
  // counts as not reaped.
  const bool reaped = ::waitpid(orphan, &status, WNOHANG) == orphan;
  // Keeps a failed run from leaving the sleep behind. It also means the status alone proves
  // little, since this kill would satisfy WIFSIGNALED as well; `reaped` carries the result.
  if (!reaped) {
    ::kill(orphan, SIGKILL);
    ::waitpid(orphan, &status, 0);
  }
  // Asserted only after the cleanup above, because a fatal failure returns from the test at once.
  ASSERT_TRUE(registered) << daemon.out() << daemon.err();
  EXPECT_TRUE(reaped) << "the engine group was gone before the worker connected";
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  std::ifstream in(state);
  const auto rewritten = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  // The entry is gone and the token replaced, so the next worker would not look for this group
  // again.
  EXPECT_TRUE(rewritten["workloads"].empty()) << rewritten.dump();
  EXPECT_NE(rewritten["supervisor_instance_token"], "1:1");

  daemon.send_signal(SIGTERM);
  auto end = daemon.wait(20s);
  ASSERT_TRUE(end.exited) << end.out;
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

TEST_F(WorkerBinary, EnrollModeWithTokenPersistsTheIdentityOnce) {
  answer_enrollment();
  // Both token forms are given with different values. The controller accepts only token(), so
  // success shows that standard input wins over the command line.
  auto o = options({"enroll", "--controller", controller_.ws_url(), "--token", "ignored", "--token-stdin"});
  // The blanks and the newline around the token must be trimmed, or the controller would answer
  // 401.
  o.stdin_data = "  " + token() + "\n";
  auto enrolled = testing::run_worker(o);
  EXPECT_EQ(enrolled.exit_code, 0) << enrolled.err << enrolled.out;
  // The whole output is compared, so an extra line on standard output, such as a warning, fails
  // the test.
  EXPECT_EQ(enrolled.out, "[worker] enrolling against " + controller_.ws_url() + " ...\n[worker] enrolled. Identity persisted under " +
                              (dir_ / "identity").string() + ". Start the daemon with `gpu-quorvel-worker`.\n");
  auto identity = identity::load_identity(dir_ / "identity");
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->meta.worker_id, "worker-9");

  // Enrolled: exits 0 at once, without reading a token or asking the controller.
  auto again = options({"enroll", "--controller", controller_.ws_url(), "--token-stdin"});
  auto second = testing::run_worker(again);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("already enrolled; keeping the persisted identity"), std::string::npos) << second.out;
  std::size_t enroll_requests = 0;
  // Each comparison adds 0 or 1. The total of one covers both runs, so the second made no enroll
  // request.
  for (const auto& r : controller_.requests()) enroll_requests += r.path == "/enroll";
  EXPECT_EQ(enroll_requests, 1u);
}

TEST_F(WorkerBinary, EnrollModeWarnsOnceAboutATokenOnTheCommandLine) {
  answer_enrollment();
  auto enrolled = testing::run_worker(options({"enroll", "--controller", controller_.ws_url(), "--token", token()}));
  EXPECT_EQ(enrolled.exit_code, 0) << enrolled.err << enrolled.out;
  const std::string warning = "visible to other local users";
  // The two streams are joined, so the test does not depend on which of them carries the warning,
  // and a copy on each would count as two.
  const std::string both = enrolled.out + enrolled.err;
  const auto first = both.find(warning);
  ASSERT_NE(first, std::string::npos) << both;
  EXPECT_EQ(both.find(warning, first + 1), std::string::npos) << "said once: " << both;
  // Cuts out the rest of the warning's line, so the advice to use --token-stdin must stand in the
  // same line and not just somewhere in the output.
  const auto line_end = both.find('\n', first);
  EXPECT_NE(both.substr(first, line_end - first).find("--token-stdin"), std::string::npos) << both;
  EXPECT_TRUE(identity::load_identity(dir_ / "identity"));
}

TEST_F(WorkerBinary, EnrollModeRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    std::string err;
  };
  // The cases cover a missing option, an option without a value, an empty value after "=", no
  // token source, and standard input holding only whitespace, which counts as no token.
  const std::vector<Case> cases = {
      {{"enroll"}, "", "[worker] config: enroll needs --controller wss://host:port\n"},
      {{"enroll", "--controller"}, "", "[worker] config: enroll needs --controller wss://host:port\n"},
      {{"enroll", "--controller=", "--token", "t"}, "", "[worker] config: enroll needs --controller wss://host:port\n"},
      {{"enroll", "--controller", "wss://127.0.0.1:1"}, "",
       "[worker] config: enroll needs --token-stdin (or --token for interactive compatibility)\n"},
      {{"enroll", "--controller", "wss://127.0.0.1:1", "--token-stdin"}, " \n\t",
       "[worker] config: enroll needs --token-stdin (or --token for interactive compatibility)\n"},
  };
  for (const auto& c : cases) {
    auto o = options(c.args);
    o.stdin_data = c.stdin_data;
    auto r = testing::run_worker(o);
    EXPECT_EQ(r.exit_code, 1) << c.args.size();
    EXPECT_EQ(r.err, c.err) << c.args.size();
    // A refusal must come before the worker announces an enrollment, so that line may not appear.
    EXPECT_EQ(r.out.find("enrolling against"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(controller_.requests().empty());
}

TEST_F(WorkerBinary, ApplyOnAWorkerNodeHasNothingToStart) {
  // The folder exists but node.json does not, so the first run fails on reading the file.
  std::filesystem::create_directories(dir_ / "etc");
  auto apply = options({"apply"});
  auto missing = testing::run_worker(apply);
  EXPECT_EQ(missing.exit_code, 1);
  // Only the start is compared, since rfind at position 0 finds a prefix; what follows it is left
  // open.
  EXPECT_EQ(missing.err.rfind("[worker] config: cannot read manifest: ", 0), 0u) << missing.err;

  core::Manifest manifest;
  // An image of three blanks must count as no app container, just like an empty one.
  manifest.image = "   ";
  // The temporary stream is closed at the end of this statement, so the manifest is fully on disk
  // before the worker runs.
  std::ofstream(dir_ / "etc" / "node.json") << core::manifest_to_json(manifest).dump();
  auto blank = testing::run_worker(apply);
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "[worker] config: manifest declares no app container — this is a worker node, nothing to apply\n");
}

}  // namespace
}  // namespace quorvel::app
