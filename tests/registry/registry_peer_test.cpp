// The mirror served by a real data gateway out of the real containerd, pulled by independent
// clients (ctr, skopeo, dockerd) and by this worker's own image staging from a second worker.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "../gateway/gateway_fixture.hpp"
#include "base/async_task.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "core/outbound.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/engine_relay.hpp"
#include "link/registration.hpp"
#include "registry/image_reference.hpp"
#include "registry/mirror.hpp"
#include "registry/registry_switch.hpp"
#include "support/docker_peer.hpp"
#include "support/process.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "transfer/image_stage.hpp"

namespace quorvel::registry {
namespace {

namespace ts = gateway::testing_support;
using asio::ip::tcp;
using quorvel::testing::ScopedEnv;

constexpr const char* kDataToken = "registry-data-token";
constexpr const char* kMirrorNode = "node-mirror";
constexpr const char* kPullerNode = "node-puller";

std::string registry_grant(const std::string& dest, const std::string& source = kMirrorNode,
                           const std::string& kind = "registry") {
  nlohmann::ordered_json grant = {{"sourceNodeId", source},
                                  {"destNodeId", dest},
                                  {"kind", kind},
                                  {"expiresAt", static_cast<std::int64_t>(ts::now_ms()) + 600'000}};
  return ts::sign_grant(grant.dump(), kDataToken);
}

// An identity folder whose client certificate carries the worker URI, as enrolled workers' do.
void write_worker_identity(const std::filesystem::path& dir, const quorvel::testing::TestCa& ca, const std::string& id) {
  quorvel::testing::LeafOptions options;
  options.worker_uri = true;
  const auto client = ca.client_leaf(id, options);
  identity::EnrollResponse reply;
  reply.worker_id = id;
  reply.org_id = "org";
  reply.role = "worker";
  reply.certificate = client.cert_pem;
  reply.ca = ca.bundle_pem();
  reply.spki_pin = ca.root_pin();
  reply.not_after = quorvel::testing::not_after_text(client.cert_pem);
  ASSERT_TRUE(identity::persist_identity_in(dir, "127.0.0.1", 8443, client.key_pem, reply).has_value());
}

// The name under which the second worker's engine reaches the mirror: it resolves to ::1 only
// inside that engine's mount namespace, so the engine treats the registry as secure (it treats
// every 127.0.0.0/8 name as insecure and then reads no client certificate) while the traffic
// stays on loopback. Its reference grammar has no IPv6 literals.
constexpr const char* kMirrorHost = "quorvel-mirror";

// A dockerd of the second worker, in a mount namespace whose /etc/hosts names the mirror and
// whose /etc/docker/certs.d is a folder of the test, behind the API-version proxy.
class PrivateEngine {
 public:
  explicit PrivateEngine(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir / "certs");
    std::filesystem::create_directories("/etc/docker/certs.d");
    ts::write_file(dir / "hosts", std::string("127.0.0.1 localhost\n::1 ") + kMirrorHost + "\n");
    const std::string d = dir.string();
    quorvel::testing::ProcessOptions options;
    options.args = {"-m", "sh", "-c",
                    "mount --bind " + d + "/hosts /etc/hosts && mount --bind " + d + "/certs /etc/docker/certs.d && "
                    "exec dockerd --storage-driver=overlay2 --bridge=none --iptables=false --ip-masq=false "
                    "--ip-forward=false --data-root " + d + "/data --exec-root " + d + "/exec --pidfile " + d +
                    "/dockerd.pid -H unix://" + d + "/docker.sock"};
    options.timeout = std::chrono::hours(1);
    engine_.emplace(quorvel::testing::ChildProcess::start("/usr/bin/unshare", options));
    ready_ = ts::wait_until([&] { return ping(d + "/docker.sock", "/_ping"); }, std::chrono::seconds(60));
    if (!ready_) return;
    quorvel::testing::ProcessOptions proxy;
    proxy.args = {std::string(QUORVEL_SOURCE_DIR) + "/scripts/docker_proxy.py", d + "/proxy.sock", d + "/docker.sock",
                  "1.45", "1.41"};
    proxy.timeout = std::chrono::hours(1);
    proxy_.emplace(quorvel::testing::ChildProcess::start("/usr/bin/python3", proxy));
    ready_ = ts::wait_until([&] { return ping(d + "/proxy.sock", "/v1.45/_ping"); }, std::chrono::seconds(60));
  }
  ~PrivateEngine() {
    if (proxy_) proxy_->send_signal(SIGTERM);
    if (engine_) {
      engine_->send_signal(SIGTERM);
      (void)engine_->wait(std::chrono::seconds(30));
    }
    // dockerd leaves its default network namespace mounted.
    quorvel::testing::ProcessOptions umount;
    umount.args = {(dir_ / "exec/netns/default").string()};
    (void)quorvel::testing::run_process("/usr/bin/umount", umount);
  }
  bool ready() const { return ready_; }
  std::string host() const { return "unix://" + (dir_ / "proxy.sock").string(); }
  std::string raw() const { return "unix://" + (dir_ / "docker.sock").string(); }
  std::filesystem::path certs() const { return dir_ / "certs"; }
  std::string log() const { return engine_ ? engine_->err() : std::string(); }

 private:
  static bool ping(const std::string& socket, const std::string& path) {
    quorvel::testing::ProcessOptions options;
    options.args = {"-sf", "--unix-socket", socket, "http://docker" + path};
    options.timeout = std::chrono::seconds(5);
    return quorvel::testing::run_process("/usr/bin/curl", options).out == "OK";
  }

  std::filesystem::path dir_;
  std::optional<quorvel::testing::ChildProcess> engine_;
  std::optional<quorvel::testing::ChildProcess> proxy_;
  bool ready_ = false;
};

// Bytes between an IPv6 loopback port and the gateway's IPv4 one: the engine reads certs.d only
// for registries it treats as secure, and it treats all of 127.0.0.0/8 as insecure.
class Ipv6Forwarder {
 public:
  explicit Ipv6Forwarder(std::uint16_t target) : target_(target), acceptor_(io_, tcp::endpoint(asio::ip::address_v6::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Ipv6Forwarder() {
    stop_ = true;
    // Closing alone does not wake a blocked accept; the acceptor is closed once its thread
    // has left it.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& t : pipes_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      boost::system::error_code ec;
      auto client = std::make_shared<tcp::socket>(io_);
      acceptor_.accept(*client, ec);
      if (ec) return;
      if (stop_) return;
      auto upstream = std::make_shared<tcp::socket>(io_);
      upstream->connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_), ec);
      if (ec) continue;
      pipes_.emplace_back([client, upstream] { pipe(*client, *upstream); });
      pipes_.emplace_back([client, upstream] { pipe(*upstream, *client); });
    }
  }
  static void pipe(tcp::socket& from, tcp::socket& to) {
    char buf[65536];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      asio::write(to, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::uint16_t target_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> pipes_;
};

class RegistryMirrorPeer : public ::testing::Test {
 protected:
  RegistryMirrorPeer()
      : port_(quorvel::testing::free_port()),
        identity_env_("VREL_IDENTITY_DIR", (dir_ / "mirror-identity").string()),
        port_env_("VREL_DATA_PORT", std::to_string(port_)),
        gateway_env_("VREL_DATA_GATEWAY", nullptr),
        containerd_env_("VREL_CONTAINERD_SOCKET", std::getenv("QUORVEL_CONTAINERD_SOCKET")),
        docker_env_("DOCKER_HOST", std::getenv("QUORVEL_DOCKER_HOST")),
        runtime_(2) {}

  void SetUp() override {
    if (!std::getenv("QUORVEL_CONTAINERD_SOCKET") || !quorvel::testing::docker_peer_raw_host()) {
      GTEST_SKIP() << "needs the dockerd and containerd of scripts/peers";
    }
    const auto identity = dir_ / "mirror-identity";
    write_worker_identity(identity, ca_, kMirrorNode);
    quorvel::testing::LeafOptions server;
    server.extra_dns = kMirrorHost;
    const auto leaf = ca_.server_leaf(server);
    ts::write_file(identity / "data_gateway_cert.pem", leaf.chain(quorvel::testing::Chain::LeafIntermediate));
    ts::write_file(identity / "data_gateway_key.pem", leaf.key_pem);
    ts::write_file(identity / "data_token", std::string(kDataToken) + "\n");
    ts::write_file(dir_ / "ca.crt", ca_.root_pem());
    quorvel::testing::LeafOptions client;
    client.worker_uri = true;
    const auto peer = ca_.client_leaf(kPullerNode, client);
    ts::write_file(dir_ / "client.cert", peer.chain(quorvel::testing::Chain::LeafIntermediate));
    ts::write_file(dir_ / "client.key", peer.key_pem);

    // One image that only containerd holds, under a name no other test uses.
    image_ = quorvel::testing::unique_docker_name("quorvel-reg/mirror") + ":1";
    const std::string tar = (dir_ / "image.tar").string();
    quorvel::testing::docker_cli_ok({"tag", std::string(quorvel::testing::kDockerPeerImage), image_});
    quorvel::testing::docker_cli_ok({"save", "-o", tar, image_});
    quorvel::testing::docker_cli_ok({"rmi", image_});
    ctr({"-n", "moby", "images", "import", "--no-unpack", tar}, true);
    repository_ = parse_image_reference(image_).repository;

    set_registry_enabled(true);
    runtime_.start();
    gateway::DataGatewaySettings settings;
    settings.bound_port = bound_port_;
    settings.registry_routes = registry_v2_handler;
    task_ = base::spawn(runtime_.executor(), gateway::serve_data_gateway(std::move(settings)));
    started_ = true;
    ASSERT_TRUE(ts::wait_until([&] { return bound_port_->get() == port_; }));
  }

  void TearDown() override {
    if (!started_) return;
    task_.abort();
    runtime_.stop();
    runtime_.join();
    set_registry_enabled(false);
    ctr({"-n", "moby", "images", "rm", image_ref()}, false);
    (void)quorvel::testing::docker_cli({"rmi", "-f", image_});
  }

  std::string image_ref() const { return repository_ + ":1"; }
  std::string lan_path() const { return lan_repository_name(repository_); }
  std::string authority() const { return "localhost:" + std::to_string(port_); }

  static quorvel::testing::ProcessResult ctr(std::vector<std::string> args, bool must_succeed) {
    quorvel::testing::ProcessOptions options;
    options.args = {"--address", std::getenv("QUORVEL_CONTAINERD_SOCKET")};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.timeout = std::chrono::seconds(120);
    auto result = quorvel::testing::run_process("/usr/bin/ctr", options);
    if (must_succeed) {
      EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    }
    return result;
  }

  ts::CurlResult get(const std::string& path, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--cacert", (dir_ / "ca.crt").string(), "--cert", (dir_ / "client.cert").string(),
                                     "--key", (dir_ / "client.key").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://" + authority() + path);
    return ts::curl(args);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future);
    return future.get();
  }

  quorvel::testing::TempDir dir_;
  quorvel::testing::TestCa ca_;
  std::uint16_t port_;
  ScopedEnv identity_env_;
  ScopedEnv port_env_;
  ScopedEnv gateway_env_;
  ScopedEnv containerd_env_;
  ScopedEnv docker_env_;
  base::Runtime runtime_;
  base::TaskHandle task_;
  std::shared_ptr<link::GatewayBoundPort> bound_port_ = std::make_shared<link::GatewayBoundPort>();
  bool started_ = false;
  std::string image_;
  std::string repository_;
};

TEST_F(RegistryMirrorPeer, SkopeoAndCtrPullThroughTheMirror) {
  const std::string grant = registry_grant(kPullerNode);
  const std::string source = authority() + "/" + lan_path() + ":1";

  // skopeo: client certificate from its cert dir, the grant as Basic credentials.
  const std::string layout = (dir_ / "oci").string();
  quorvel::testing::ProcessOptions skopeo;
  skopeo.args = {"--insecure-policy", "copy", "--src-cert-dir", dir_.path().string(), "--src-creds", "registry:" + grant,
                 "docker://" + source, "oci:" + layout + ":1"};
  skopeo.timeout = std::chrono::seconds(120);
  const auto copied = quorvel::testing::run_process("/usr/bin/skopeo", skopeo);
  ASSERT_EQ(copied.exit_code, 0) << copied.out << copied.err;
  EXPECT_TRUE(std::filesystem::exists(layout + "/index.json"));

  // ctr fetches every blob and checks each digest on the way.
  const std::string ns = "quorvel-reg-" + std::to_string(::getpid());
  // ctr speaks plain HTTP to localhost unless a hosts file says otherwise.
  const auto hosts = dir_ / "ctr-hosts";
  ts::write_file(hosts / authority() / "hosts.toml",
                 "server = \"https://" + authority() + "\"\n[host.\"https://" + authority() + "\"]\n" +
                     "  capabilities = [\"pull\", \"resolve\"]\n  ca = \"" + (dir_ / "ca.crt").string() + "\"\n" +
                     "  client = [[\"" + (dir_ / "client.cert").string() + "\", \"" + (dir_ / "client.key").string() +
                     "\"]]\n");
  auto fetched = ctr({"-n", ns, "content", "fetch", "--hosts-dir", hosts.string(), "--user", "registry:" + grant, source},
                     true);
  EXPECT_NE(fetched.out.find("elapsed"), std::string::npos) << fetched.out << fetched.err;
  // What ctr fetched is what the mirror's containerd holds.
  EXPECT_NE(ctr({"-n", ns, "images", "ls", "-q"}, true).out.find(source), std::string::npos);
  ctr({"-n", ns, "images", "rm", source}, false);
}

TEST_F(RegistryMirrorPeer, ManifestAndBlobRoutesAndRefusals) {
  const std::string basic = "Authorization: Basic " + base::crypto::base64_encode("registry:" + registry_grant(kPullerNode));
  auto base_probe = get("/v2/", {"-H", basic});
  EXPECT_EQ(base_probe.status, 200) << base_probe.headers;
  EXPECT_EQ(ts::header_value(base_probe, "docker-distribution-api-version"), "registry/2.0");

  auto manifest = get("/v2/" + lan_path() + "/manifests/1", {"-H", basic});
  ASSERT_EQ(manifest.status, 200) << manifest.headers << manifest.body;
  EXPECT_EQ(ts::header_value(manifest, "content-type"), "application/vnd.docker.distribution.manifest.v2+json");
  const std::string digest = ts::header_value(manifest, "docker-content-digest");
  EXPECT_EQ(digest, "sha256:" + base::crypto::sha256_hex(manifest.body));

  // By digest, upper-cased: read directly, answered in canonical form.
  std::string upper = digest;
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  auto by_digest = get("/v2/" + lan_path() + "/manifests/" + upper, {"-H", basic});
  EXPECT_EQ(by_digest.status, 200);
  EXPECT_EQ(by_digest.body, manifest.body);
  EXPECT_EQ(ts::header_value(by_digest, "docker-content-digest"), digest);

  const auto parsed = nlohmann::json::parse(manifest.body);
  const std::string layer = parsed["layers"][0]["digest"];
  const auto layer_size = parsed["layers"][0]["size"].get<std::uint64_t>();
  auto head = get("/v2/" + lan_path() + "/blobs/" + layer, {"-I", "-H", basic});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(ts::header_value(head, "content-length"), std::to_string(layer_size));
  // curl -I writes the head as its output: no blob bytes follow it.
  EXPECT_GT(layer_size, 4096u);
  EXPECT_LT(head.body.size(), 1024u);
  // A blob is found by its digest whichever repository names it.
  auto blob = get("/v2/" + lan_repository_name("other/repo") + "/blobs/" + layer, {"-H", basic});
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(blob.body.size(), layer_size);
  EXPECT_EQ("sha256:" + base::crypto::sha256_hex(blob.body), layer);

  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> extra;
    int status;
  };
  const std::string unknown = "sha256:" + std::string(64, 'e');
  const std::vector<Case> cases = {
      {"no credentials", "/v2/", {}, 401},
      {"grant for another peer", "/v2/", {"-H", "Authorization: Basic " + base::crypto::base64_encode("registry:" + registry_grant("node-other"))}, 401},
      {"models grant", "/v2/", {"-H", "Authorization: Basic " + base::crypto::base64_encode("registry:" + registry_grant(kPullerNode, kMirrorNode, "models"))}, 401},
      {"POST before credentials", "/v2/", {"-X", "POST"}, 405},
      {"unknown tag", "/v2/" + lan_path() + "/manifests/nope", {"-H", basic}, 404},
      {"unknown blob", "/v2/" + lan_path() + "/blobs/" + unknown, {"-H", basic}, 404},
      {"name without prefix", "/v2/6162/manifests/1", {"-H", basic}, 404},
      {"short digest", "/v2/" + lan_path() + "/manifests/sha256:" + std::string(63, 'a'), {"-H", basic}, 404},
      {"tag list", "/v2/" + lan_path() + "/tags/list", {"-H", basic}, 404},
  };
  for (const auto& c : cases) {
    auto answer = get(c.path, c.extra);
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.headers;
    if (c.status == 401) {
      EXPECT_NE(ts::header_value(answer, "www-authenticate").find("Basic"), std::string::npos) << c.what;
    }
  }

  // Without a worker identity in the client certificate no grant matches.
  auto anonymous = ts::curl({"--cacert", (dir_ / "ca.crt").string(), "-H", basic, "https://" + authority() + "/v2/"});
  EXPECT_EQ(anonymous.status, 401);

  set_registry_enabled(false);
  EXPECT_EQ(get("/v2/", {"-H", basic}).status, 404);
  set_registry_enabled(true);
}

// A second worker stages the image from this node's mirror: its engine (a real dockerd) pulls
// over TLS with the client certificate that image staging wrote into its certs.d for the
// mirror's address. The mirror answers only a peer whose certificate names the grant's
// destination, and there is no upstream here, so a staged image proves the certificate was
// presented.
TEST_F(RegistryMirrorPeer, SecondWorkerStagesTheImageFromTheMirror) {
  Ipv6Forwarder forwarder(port_);
  PrivateEngine engine(dir_ / "engine");
  ASSERT_TRUE(engine.ready()) << engine.log();
  const auto puller_identity = dir_ / "puller-identity";
  write_worker_identity(puller_identity, ca_, kPullerNode);
  const std::string address = std::string(kMirrorHost) + ":" + std::to_string(forwarder.port());
  // The gateway read its own identity folder at start; image staging reads the puller's.
  ScopedEnv puller_env("VREL_IDENTITY_DIR", puller_identity.string());
  ScopedEnv certs_env("VREL_DOCKER_CERTS_DIR", engine.certs().string());
  ScopedEnv docker_env("DOCKER_HOST", engine.host());

  auto [outbound, inbound] = core::make_outbound_queue(runtime_.executor());
  core::ModuleContext ctx{.node_id = kPullerNode, .config = {}, .manifest_path = {}, .runtime_dir = dir_ / "runtime",
                          .started_at = {}, .gpu = {}, .outbound = outbound, .reconnect = {}};
  staging::LanRegistrySource source{kMirrorHost, forwarder.port(), registry_grant(kPullerNode), kMirrorNode};
  auto staged = run(transfer::stage_image(ctx, image_, source, std::string("op-image")));
  ASSERT_TRUE(staged.has_value()) << staged.error() << "\n" << engine.log();
  EXPECT_TRUE(staged->starts_with("sha256:")) << *staged;
  const auto key = engine.certs() / address / "client.key";
  EXPECT_EQ(std::filesystem::status(key).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto engine_cli = [&](std::vector<std::string> args) {
    quorvel::testing::ProcessOptions options;
    options.args = {"-H", engine.raw()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return quorvel::testing::run_process("/usr/local/bin/docker", options);
  };
  const auto inspected = engine_cli({"image", "inspect", "--format", "{{.Id}}", image_});
  EXPECT_NE(inspected.out.find(*staged), std::string::npos) << inspected.out << inspected.err;

  // Held under its requested name now: returned unchanged.
  auto again = run(transfer::stage_image(ctx, image_, source, std::nullopt));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, image_);
  // Without that name the alias file still finds the pulled image by its id, without a pull
  // (the certificates are gone, so a LAN pull could not work).
  EXPECT_EQ(engine_cli({"rmi", image_}).exit_code, 0);
  std::filesystem::remove_all(engine.certs() / address);
  auto aliased = run(transfer::stage_image(ctx, image_, source, std::nullopt));
  ASSERT_TRUE(aliased.has_value());
  EXPECT_EQ(*aliased, *staged);
  bool inventory = false;
  std::optional<base::json::Json> phase;
  while (auto message = inbound.try_recv()) {
    inventory = inventory || message->type == "worker:images_event";
    const base::json::Json& activity = message->payload["activity"];
    if (!phase && message->type == "worker:activity" && activity.is_object() &&
        activity.value("detail", "") == "pulling from LAN image registry")
      phase = message->payload;
  }
  EXPECT_TRUE(inventory);
  // The operation's phase is a detail of its progress, without byte counters.
  ASSERT_TRUE(phase) << "the LAN pull reported no phase";
  EXPECT_EQ((*phase)["operationId"], "op-image");
  EXPECT_EQ((*phase)["activity"]["kind"], "image");
  EXPECT_FALSE((*phase)["activity"].contains("totalBytes")) << phase->dump();
  EXPECT_FALSE((*phase)["activity"].contains("transferredBytes")) << phase->dump();
}

}  // namespace
}  // namespace quorvel::registry
