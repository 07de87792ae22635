// The built worker daemon as `run` of an enrolled node, with both listeners configured: its
// own test controller, the data-gateway leaf and tokens, the model-transfer token, a manifest
// serving peers from `cache`, and optionally a fake Docker API listing one engine container
// whose port is published on loopback (the gateway's engine route). The daemon runs in a mount
// namespace of its own with a private /run/lock for the node lock (root needed).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "identity/identity.hpp"
#include "support/controller_options.hpp"
#include "support/fake_engine_api.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace quorvel::gateway::testing_support {

struct GatewayWorkerOptions {
  std::filesystem::path dir;    // the worker's own folder
  std::filesystem::path cache;  // the cache disk it serves peers from
  std::string worker_id;
  std::uint16_t files_port = 0;
  std::uint16_t gateway_port = 0;
  std::uint16_t engine_port = 0;  // 0: no engine container
  int threads = 0;                // 0: the worker's default
  std::string data_token = "data-token";
  std::string transfer_token = "transfer-token";
  std::string program;                       // empty: the built worker
  std::map<std::string, std::string> env;    // further variables, set last
  std::string namespace_setup;               // shell commands run in its mount namespace before it starts
};

// True when this process may run the worker in a mount namespace of its own.
inline bool can_run_worker_namespaced() {
  quorvel::testing::ProcessOptions o;
  o.args = {"--mount", "--propagation", "private", "--", "/bin/true"};
  return quorvel::testing::run_process("/usr/bin/unshare", o).exit_code == 0;
}

class GatewayWorker {
 public:
  // Empty `error()` when the daemon was started (not yet when it is ready).
  GatewayWorker(GatewayWorkerOptions options, const quorvel::testing::TestCa& ca)
      : options_(std::move(options)), server_(ca.server_leaf()), controller_(quorvel::testing::controller_options(ca, server_)) {
    namespace fs = std::filesystem;
    controller_.set_recording(true);
    const fs::path identity = options_.dir / "identity";
    auto client = ca.client_leaf(options_.worker_id);
    identity::EnrollResponse reply{options_.worker_id, "org-1", "worker", client.chain(quorvel::testing::Chain::LeafIntermediate),
                                   ca.bundle_pem(),    ca.root_pin(), "2099-01-01T00:00:00Z"};
    if (!identity::persist_identity_in(identity, "127.0.0.1", controller_.port(), client.key_pem, reply)) {
      error_ = "cannot persist the identity";
      return;
    }
    const auto leaf = ca.server_leaf();
    write(identity / "data_gateway_cert.pem", leaf.chain(quorvel::testing::Chain::LeafIntermediate));
    write(identity / "data_gateway_key.pem", leaf.key_pem);
    write(identity / "data_token", options_.data_token + "\n");
    write(identity / "model_transfer_token", options_.transfer_token + "\n");
    nlohmann::ordered_json manifest = {
        {"image", "example/worker:1"},
        {"dataRoot", (options_.dir / "data").string()},
        {"cacheDisks", {{{"hostPath", options_.cache.string()}}}},
        {"peerServe", {{"enabled", true}, {"aggregateMiBps", 0}, {"maxSessions", 8}}},
        {"externalRental", false}};
    write(options_.dir / "etc" / "node.json", manifest.dump());
    fs::create_directories(options_.dir / "lock");

    std::string docker_host = "unix:///nonexistent/quorvel-gateway-worker/docker.sock";
    if (options_.engine_port != 0) {
      docker_.emplace(options_.dir / "docker.sock");
      const std::uint16_t engine_port = options_.engine_port;
      docker_->on("GET", "/containers/json", [engine_port](const quorvel::testing::EngineApiRequest&) {
        nlohmann::ordered_json ports = nlohmann::ordered_json::array();
        ports.push_back({{"IP", "127.0.0.1"}, {"PrivatePort", 8000}, {"PublicPort", engine_port}, {"Type", "tcp"}});
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        list.push_back({{"Id", std::string(64, 'a')},
                        {"Names", {"/infer-gateway"}},
                        {"Image", "example/engine:1"},
                        {"State", "running"},
                        {"Ports", ports}});
        return quorvel::testing::EngineApiReply::json(200, list);
      });
      docker_host = docker_->docker_host();
    }
    controller_.reply_register_ack();

    const char* other = std::getenv("QUORVEL_BENCH_WORKER");
    std::string program = other != nullptr && *other != '\0' ? other : quorvel::testing::worker_binary();
    if (!options_.program.empty()) program = options_.program;
    std::string script = "mount --bind \"$0\" /run/lock && ";
    if (!options_.namespace_setup.empty()) script += options_.namespace_setup + " && ";
    script += "exec \"$@\"";
    quorvel::testing::ProcessOptions o;
    o.args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script,
              (options_.dir / "lock").string(), program, "run"};
    o.env = {{"VREL_IDENTITY_DIR", identity.string()},
             {"VREL_MACHINE_ID_FILE", (options_.dir / "machine-id").string()},
             {"VREL_MANIFEST_PATH", (options_.dir / "etc" / "node.json").string()},
             {"VREL_WORKER_HEALTH_PORT", std::to_string(quorvel::testing::free_port())},
             {"VREL_HEALTH_BIND", "127.0.0.1"},
             {"VREL_DATA_PORT", std::to_string(options_.gateway_port)},
             {"VREL_MODEL_TRANSFER_PORT", std::to_string(options_.files_port)},
             {"DOCKER_HOST", docker_host},
             {"DISCOVERY_ENABLED", "false"},
             {"NODE_ID", options_.worker_id},
             {"HOME", options_.dir.string()}};
    if (options_.threads > 0) o.env["VREL_WORKER_THREADS"] = std::to_string(options_.threads);
    for (const auto& [name, value] : options_.env) o.env[name] = value;
    o.unset_env = {"VREL_CONTROLLER_URLS", "NOTIFY_SOCKET", "VREL_SELF_ENROLL_FILE", "VREL_DATA_GATEWAY",
                   "VREL_CACHE_HOST_PATH"};
    process_.emplace(quorvel::testing::ChildProcess::start("/usr/bin/unshare", o));
  }
  ~GatewayWorker() {
    if (process_) {
      process_->send_signal(SIGTERM);
      (void)process_->wait(std::chrono::seconds(30));
    }
  }
  GatewayWorker(const GatewayWorker&) = delete;
  GatewayWorker& operator=(const GatewayWorker&) = delete;

  const std::string& error() const { return error_; }
  const GatewayWorkerOptions& options() const { return options_; }
  quorvel::testing::TestController& controller() { return controller_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::string log() const { return process_ ? process_->out() + process_->err() : std::string(); }
  // Waits for the daemon to end (killing it at `limit`); its output comes once every process
  // holding its pipes ended too.
  quorvel::testing::ProcessResult wait(std::chrono::milliseconds limit) { return process_->wait(limit); }

  // The response payload of command `type`, sent with `request_id`; nothing when none came.
  std::optional<nlohmann::ordered_json> command(const std::string& type, const nlohmann::ordered_json& payload,
                                                const std::string& request_id,
                                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (!controller_.wait_for_message("worker:register", limit)) return std::nullopt;
    if (!controller_.send_text(quorvel::testing::TestController::envelope(type, payload, request_id))) return std::nullopt;
    auto answer = controller_.wait_for_message(
        [request_id](const quorvel::testing::RecordedMessage& m) {
          return m.type == "worker:command_response" && m.json["payload"].value("requestId", "") == request_id;
        },
        limit);
    if (!answer) return std::nullopt;
    return answer->json["payload"];
  }

 private:
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  GatewayWorkerOptions options_;
  quorvel::testing::Issued server_;
  quorvel::testing::TestController controller_;
  std::optional<quorvel::testing::FakeEngineApi> docker_;
  std::optional<quorvel::testing::ChildProcess> process_;
  std::string error_;
};

}  // namespace quorvel::gateway::testing_support
