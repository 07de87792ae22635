// The registry's text rules, credentials, containerd connection errors, the module's payload
// rules and image staging's file and naming rules.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "core/outbound.hpp"
#include "registry/containerd_client.hpp"
#include "registry/image_reference.hpp"
#include "registry/mirror.hpp"
#include "registry/registry_module.hpp"
#include "registry/registry_switch.hpp"
#include "support/temp_dir.hpp"
#include "transfer/image_stage.hpp"

namespace quorvel::registry {
namespace {

// Spawns the coroutine on the runtime's executor and blocks the calling thread on the future until
// it finishes; an exception thrown inside comes out of get(). The runtime has to be started first,
// or the wait never ends, and the call belongs on the test's thread, since blocking a thread that
// runs the executor can hold up the very work being waited for.
template <class T>
T run_on(base::Runtime& runtime, asio::awaitable<T> work) {
  return asio::co_spawn(runtime.executor(), std::move(work), asio::use_future).get();
}

// The first path segment counts as a host when it holds a dot or a colon or is localhost;
// otherwise docker.io goes in front, and a lone name also gets library/. A missing tag becomes
// latest. In host:5000/app the colon stands before the slash, so 5000 is a port and the tag is
// still latest.
TEST(RegistryImageReference, ParsesAndNormalises) {
  struct Case {
    const char* text;
    const char* repository;
    const char* tag_or_digest;
    bool digest;
  };
  // A full-length digest for the key checks after the table; the table's own rows are all tags.
  const std::string d = "sha256:" + std::string(64, 'a');
  const std::vector<Case> cases = {
      {"ubuntu", "docker.io/library/ubuntu", "latest", false},
      {"ubuntu:22.04", "docker.io/library/ubuntu", "22.04", false},
      {"myorg/app", "docker.io/myorg/app", "latest", false},
      {"a.b/app:1", "a.b/app", "1", false},
      {"localhost/app:1", "localhost/app", "1", false},
      {"host:5000/app", "host:5000/app", "latest", false},
      {"host:5000/app:1", "host:5000/app", "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_image_reference(c.text), (ImageReference{c.repository, c.tag_or_digest, c.digest})) << c.text;
  }
  // With a digest present the key is repository@digest and the second half of the pair stays
  // empty. A tag beside the digest is dropped, so app@… and app:1@… give the same key, while a
  // port in the host is kept.
  EXPECT_EQ(canonical_image_key("app@" + d), std::make_pair("docker.io/library/app@" + d, std::string()));
  EXPECT_EQ(canonical_image_key("app:1@" + d), std::make_pair("docker.io/library/app@" + d, std::string()));
  EXPECT_EQ(canonical_image_key("host:5000/app@" + d), std::make_pair("host:5000/app@" + d, std::string()));
}

// A LAN name is the prefix vrel/ followed by the image name's bytes in hex: a is 0x61 and b is
// 0x62, so ab becomes vrel/6162. Validation reverses this and returns nullopt for text that is not
// such a name.
TEST(RegistryRepositoryName, EncodesAndValidates) {
  EXPECT_EQ(lan_repository_name("ab"), "vrel/6162");
  EXPECT_EQ(validate_repository_name("vrel/6162"), "ab");
  EXPECT_EQ(validate_repository_name("vrel/6A6b"), "jk");  // either case
  // The length is 5 for the prefix plus two digits per byte: 125 bytes give 255 characters and 126
  // give 257. The encoder applies no limit at this size, so a caller that has one must compare the
  // length itself.
  EXPECT_EQ(lan_repository_name(std::string(125, 'x')).size(), 255u);
  EXPECT_EQ(lan_repository_name(std::string(126, 'x')).size(), 257u);
  // The decoder's limit is wider than a 255-character name: 510 digits are 255 bytes of 0x66, the
  // letter f, and still pass. The 512 digits in the list below, 256 bytes, do not.
  EXPECT_EQ(validate_repository_name("vrel/" + std::string(510, '6')), std::string(255, 'f'));
  // In order: no prefix, an empty name, an odd number of digits, one byte too many, digits that
  // are not hex, and two byte sequences that are not UTF-8. The last, c0 af, is an overlong form
  // of a slash, so a decoder that let it through could bring a path separator in by another
  // spelling.
  for (const std::string& bad : std::vector<std::string>{"6162", "vrel/", "vrel/616", "vrel/" + std::string(512, '6'), std::string("vrel/zz"),
                                std::string("vrel/ff"), std::string("vrel/c0af")}) {
    EXPECT_EQ(validate_repository_name(bad), std::nullopt) << bad;
  }
}

TEST(RegistryRoutes, ShapesOfThePath) {
  // Upper case on purpose: the routes below must return the digest in lower case, so that one
  // digest has one spelling when it is compared or looked up.
  const std::string hex64(64, 'A');
  EXPECT_TRUE(std::holds_alternative<BaseRoute>(*route_registry_path("/v2/")));
  auto tag = route_registry_path("/v2/vrel/6162/manifests/1.2");
  // Stops here if the path gave no route, because dereferencing an empty optional on the next
  // lines is undefined. The route already carries the decoded name, ab, not the hex from the path.
  ASSERT_TRUE(tag);
  EXPECT_EQ(std::get<ManifestRoute>(*tag).repository, "ab");
  EXPECT_FALSE(std::get<ManifestRoute>(*tag).is_digest);
  auto by_digest = route_registry_path("/v2/vrel/6162/manifests/sha256:" + hex64);
  ASSERT_TRUE(by_digest);
  EXPECT_EQ(std::get<ManifestRoute>(*by_digest).reference, "sha256:" + std::string(64, 'a'));
  auto blob = route_registry_path("/v2/vrel/6162/blobs/sha256:" + hex64);
  ASSERT_TRUE(blob);
  EXPECT_EQ(std::get<BlobRoute>(*blob).digest, "sha256:" + std::string(64, 'a'));
  // A digest one digit short is refused, not passed on as a tag. The others lack a reference, a
  // repository, a full digest or the vrel/ prefix, or name the tag list and catalog endpoints,
  // which get no route.
  for (const std::string& bad : {std::string("/v2/vrel/6162/manifests/sha256:") + std::string(63, 'a'),
                                std::string("/v2/vrel/6162/manifests/"), std::string("/v2//manifests/1"),
                                std::string("/v2/vrel/6162/blobs/sha256:abc"), std::string("/v2/vrel/6162/tags/list"),
                                std::string("/v2/_catalog"), std::string("/v2/6162/manifests/1")}) {
    EXPECT_EQ(route_registry_path(bad), std::nullopt) << bad;
  }
}

// The password is returned only when the header passes each step: the exact scheme word and one
// space, strict base64, valid UTF-8, the user registry and a password that is not empty. A failed
// step gives nullopt, the same as having no header.
TEST(RegistryCredentials, BasicWithTheRegistryUser) {
  auto password = [](std::string value) {
    return registry_grant_password({gateway::HttpHeader{"Authorization", std::move(value)}});
  };
  // Encodes properly, so the refusals built with it come from the scheme, the user or the password
  // and not from bad base64. The two literal strings further down cover the encoding itself.
  const auto b64 = [](std::string_view s) { return base::crypto::base64_encode(s); };
  EXPECT_EQ(password("Basic " + b64("registry:grant.sig")), "grant.sig");
  // The split is at the first colon, so later colons belong to the password: registry:a:b yields
  // a:b.
  EXPECT_EQ(password("Basic " + b64("registry:a:b")), "a:b");
  // The scheme is compared with its case, and the line after shows that a second space is not
  // skipped.
  EXPECT_EQ(password("basic " + b64("registry:g")), std::nullopt);
  EXPECT_EQ(password("Basic  " + b64("registry:g")), std::nullopt);
  EXPECT_EQ(password("Basic " + b64("registry:")), std::nullopt);
  EXPECT_EQ(password("Basic " + b64("other:g")), std::nullopt);
  EXPECT_EQ(password("Basic cmVnaXN0cnk6Zw"), std::nullopt);    // padding missing
  EXPECT_EQ(password("Basic cmVnaXN0cnk6Zx=="), std::nullopt);  // stray bits
  // The byte 0xff cannot occur in UTF-8, so the decoded text is refused although its base64 is
  // correct.
  EXPECT_EQ(password("Basic " + b64("registry:\xff")), std::nullopt);
  EXPECT_EQ(registry_grant_password({}), std::nullopt);
}

// The type is taken from the manifest's own mediaType when that is a string. Text that does not
// parse and a mediaType of another kind both fall back to the default, so a caller gets a usable
// type without handling an error.
TEST(RegistryManifest, MediaType) {
  EXPECT_EQ(manifest_media_type("not json"), kDefaultManifestMediaType);
  EXPECT_EQ(manifest_media_type(R"({"mediaType": 3})"), kDefaultManifestMediaType);
  EXPECT_EQ(manifest_media_type(R"({"mediaType":"application/vnd.oci.image.index.v1+json"})"),
            "application/vnd.oci.image.index.v1+json");
}

TEST(RegistryContainerd, SocketCandidatesAndConnectionErrors) {
  quorvel::testing::TempDir dir;
  {
    // A value of blanks counts as no override, so both default paths come back in their fixed
    // order. The environment is changed before the runtime starts, as setenv must not run while
    // another thread may read it.
    setenv("VREL_CONTAINERD_SOCKET", "   ", 1);
    const auto candidates = containerd_socket_path();
    EXPECT_EQ(candidates, (std::vector<std::string>{"/run/containerd/containerd.sock", "/run/docker/containerd/containerd.sock"}));
    unsetenv("VREL_CONTAINERD_SOCKET");
  }
  base::Runtime runtime(1);
  runtime.start();
  // Neither path exists, which has its own message without a list of paths; the longer message
  // below is for sockets that are there but cannot be used.
  auto none = run_on(runtime, connect_containerd({(dir.path() / "a.sock").string(), (dir.path() / "b.sock").string()}));
  EXPECT_EQ(none.error(), "containerd socket not found");
  // Two sockets that exist but refuse: both are listed, in order.
  std::vector<std::string> refusing;
  for (const char* name : {"r1.sock", "r2.sock"}) {
    const std::string path = (dir.path() / name).string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy is bounded by the size of sun_path and ends in a null byte; a longer path would be
    // cut and the bind would create another file. The temporary directory's path therefore has to
    // be short here.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it. The
    // candidate thus passes for existing while a connection to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);  // bound, never listening: connections are refused
    refusing.push_back(path);
  }
  auto refused = run_on(runtime, connect_containerd(refusing));
  ASSERT_FALSE(refused.has_value());
  // Each failed candidate is written as its path, a colon and a reason, joined by semicolons
  // inside one pair of parentheses. The reason comes from the system, so its wording is left
  // unchecked.
  EXPECT_TRUE(refused.error().starts_with("containerd socket unavailable (" + refusing[0] + ": ")) << refused.error();
  EXPECT_NE(refused.error().find("; " + refusing[1] + ": "), std::string::npos) << refused.error();
  runtime.stop();
  runtime.join();
}

// On Linux sun_path holds 108 bytes, and the folder alone is at least 120 characters long. The
// client must report such a path as a failed candidate, with the full path in the message, and
// neither cut it nor call it not found.
TEST(RegistryContainerd, OverlongSocketPathIsAFailedCandidate) {
  quorvel::testing::TempDir dir;
  // Something exists there, at a path longer than a Unix socket address can hold.
  std::filesystem::path deep = dir.path();
  while (deep.string().size() < 120) deep /= std::string(20, 'd');
  std::filesystem::create_directories(deep);
  const std::string path = (deep / "containerd.sock").string();
  { std::ofstream(path) << "not a socket"; }
  base::Runtime runtime(1);
  runtime.start();
  auto result = run_on(runtime, connect_containerd({path}));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("containerd socket unavailable (" + path + ": ")) << result.error();
  runtime.stop();
  runtime.join();
}

TEST(RegistryModule, PayloadRulesAndSwitchOff) {
  base::Runtime runtime(1);
  runtime.start();
  // Both ends stay in scope for the whole test. Nothing reads inbound, since the checks look at
  // replies and status.
  auto [outbound, inbound] = core::make_outbound_queue(runtime.executor());
  const core::ModuleContext ctx{.node_id = "n", .config = {}, .manifest_path = {}, .runtime_dir = {},
                                .started_at = {}, .gpu = {}, .outbound = outbound, .reconnect = {}};
  auto module = make_registry_module();
  // Waits for each command to finish before returning, so what one command changes is in place
  // when the next check reads it.
  auto handle = [&](std::string type, Json payload) { return run_on(runtime, module->handle(type, payload, ctx)); };
  // The string "true", an absent key and a null payload share one message: enabled must be a real
  // boolean and is not converted.
  for (const Json& bad : {Json{{"enabled", "true"}}, Json::object(), Json(nullptr)}) {
    EXPECT_EQ(handle("cmd:registry_config", bad).error().message(), "bad payload: enabled is required") << bad.dump();
  }
  // Turned on first, so that reading it as off afterwards proves the command changed it. The
  // switch is shared by the process, not held in the module object.
  set_registry_enabled(true);
  auto off = handle("cmd:registry_config", Json{{"enabled", false}});
  ASSERT_TRUE(off.has_value());
  // Compares the text itself, so the order of the keys counts too: enabled, ready, detail is not
  // alphabetical and has to be kept as inserted.
  EXPECT_EQ(off->dump(), R"({"enabled":false,"ready":false,"detail":"LAN image registry disabled"})");
  EXPECT_FALSE(registry_enabled());
  EXPECT_EQ(module->status(ctx).detail, "LAN image registry disabled");
  for (const Json& bad : {Json{{"image", "  "}}, Json{{"image", 3}}, Json::object()}) {
    EXPECT_EQ(handle("cmd:stage_engine_image", bad).error().message(), "bad payload: image is required") << bad.dump();
  }
  // DriverStatus is a list of name and value pairs. The containerd driver-type entry decides the
  // answer; a list without it, as on the next line, means no.
  EXPECT_TRUE(uses_containerd_snapshotter(Json::parse(R"({"DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})")));
  EXPECT_FALSE(uses_containerd_snapshotter(Json::parse(R"({"DriverStatus":[["Backing Filesystem","extfs"]]})")));
  runtime.stop();
  runtime.join();
}

TEST(RegistryImageStaging, NamesAndTexts) {
  // An IPv6 host gets brackets, since its own colons would run into the port. A host that already
  // has them is not wrapped twice, and an IPv4 host stays bare.
  EXPECT_EQ(transfer::lan_registry_address("fd00::5", 8300), "[fd00::5]:8300");
  EXPECT_EQ(transfer::lan_registry_address("[fd00::5]", 8300), "[fd00::5]:8300");
  EXPECT_EQ(transfer::lan_registry_address("10.0.0.2", 8300), "10.0.0.2:8300");
  const std::string d = "@sha256:" + std::string(64, 'a');
  // A reference with a digest alone has no tag to pull under, so a fixed one stands in. A tag
  // written before the digest is used as it is, and the colon of a port is not mistaken for one.
  EXPECT_EQ(transfer::lan_pull_tag("app" + d), "vrel-digest");
  EXPECT_EQ(transfer::lan_pull_tag("app:1" + d), "1");
  EXPECT_EQ(transfer::lan_pull_tag("host:5000/app" + d), "vrel-digest");
  // The two escaped bytes are the UTF-8 middle dot that joins status and progress. An empty status
  // falls back to a general text.
  EXPECT_EQ(transfer::pull_progress_detail(Json{{"status", "Downloading"}, {"progress", "[=>  ]"}}),
            "Downloading \xc2\xb7 [=>  ]");
  EXPECT_EQ(transfer::pull_progress_detail(Json{{"status", ""}}), "pulling image layers");
  // Two signs are enough: the word unauthorized in whatever case, or 401 standing alone.
  EXPECT_TRUE(transfer::engine_refused_grant("unauthorized: registry authentication required"));
  EXPECT_TRUE(transfer::engine_refused_grant("received unexpected HTTP status: 401 Unauthorized"));
  EXPECT_TRUE(transfer::engine_refused_grant("UnAuthorized"));
  EXPECT_FALSE(transfer::engine_refused_grant("manifest unknown"));
  // A 401 of its own, not one inside a port or a count.
  EXPECT_TRUE(transfer::engine_refused_grant("401"));
  EXPECT_TRUE(transfer::engine_refused_grant("status 401: denied"));
  // Here 401 is the tail of 8401, and in the next text it sits inside 14012; a digit directly
  // beside it rules it out. A plain substring search would take both for a refused grant.
  EXPECT_FALSE(transfer::engine_refused_grant("dial tcp 10.1.2.3:8401: connect: connection refused"));
  EXPECT_FALSE(transfer::engine_refused_grant("read 14012 bytes, then EOF"));
  // The file name is the hash of the reference, so slashes and colons in an image name cannot
  // affect the path and the length is the same for each image.
  EXPECT_EQ(transfer::image_alias_path("/run/w", "ubuntu"),
            std::filesystem::path("/run/w/image-aliases") / (base::crypto::sha256_hex("ubuntu") + ".json"));
}

TEST(RegistryImageStaging, CertificateFiles) {
  quorvel::testing::TempDir dir;
  const auto folder = dir.path() / "certs.d" / "[fd00::5]:8300";
  // The folder does not exist yet, so the writer has to create the parents. The last argument,
  // true, is what leads to the owner-only mode 0600 checked below.
  ASSERT_TRUE(transfer::write_registry_cert_file(folder / "client.key", "KEY", true).has_value());
  ASSERT_TRUE(transfer::write_registry_cert_file(folder / "ca.crt", "CA", false).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((folder / "client.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Writing over an existing file must work, because the new content replaces the old one by a
  // rename.
  ASSERT_TRUE(transfer::write_registry_cert_file(folder / "client.key", "KEY2", true).has_value());
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // no temporary file left behind
  // A folder in the way of the file: the rename fails and the temporary file goes.
  std::filesystem::create_directories(folder / "client.cert" / "x");
  // A plain file cannot be renamed over a directory, so the failure comes at the last step, after
  // the temporary file was written.
  auto blocked = transfer::write_registry_cert_file(folder / "client.cert", "C", false);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("publish certs.d: ")) << blocked.error();
  files = 0;
  // Adds one for each name that ends in .tmp, so the total must be zero; the blocking client.cert
  // folder is visited but not counted.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.path().filename().string().ends_with(".tmp");
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace quorvel::registry
