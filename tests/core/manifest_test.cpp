// The node manifest's JSON form: defaults, required and optional keys, the parts' own rules
// for unknown keys, the GPU and origin forms, and the written form with every key.
#include "core/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace quorvel::core {
namespace {

// A failed parse is recorded with its text and error, and an empty Manifest is returned, so the
// calling test carries on without dereferencing an error.
Manifest read(std::string_view text) {
  auto m = parse_manifest(text);
  EXPECT_TRUE(m.has_value()) << text << " -> " << (m ? "" : m.error());
  return m ? *m : Manifest{};
}

// Image and dataRoot are the two required keys. An empty image satisfies the requirement: presence
// is demanded, not content.
TEST(Manifest, MinimalDocumentTakesEveryDefault) {
  const Manifest m = read(R"({"image": "", "dataRoot": "/srv/data"})");
  EXPECT_EQ(m.schema_version, 2u);
  EXPECT_EQ(m.image, "");
  EXPECT_EQ(m.container_name, "gpu-quorvel");
  EXPECT_EQ(m.mode, "worker");
  EXPECT_EQ(m.cluster, "default");
  EXPECT_EQ(m.network_mode, "host");
  // Gpus holds either a text or a list of indexes, so the default has to be built as a std::string
  // to select the text form.
  EXPECT_EQ(m.gpus, Gpus{std::string("all")});
  EXPECT_EQ(m.restart_policy, "unless-stopped");
  EXPECT_EQ(m.data_root, "/srv/data");
  EXPECT_TRUE(m.cache_disks.empty());
  EXPECT_FALSE(m.shared_origin.has_value());
  EXPECT_TRUE(m.shared_origin_inventory);
  EXPECT_TRUE(m.ports.empty() && m.env.empty() && m.secrets_ref.empty());
  EXPECT_FALSE(m.led_binary.has_value());
  // The values are enabled, aggregateMiBps and maxSessions, in that order.
  EXPECT_EQ(m.peer_serve, (PeerServe{true, 0, 4}));
  EXPECT_EQ(m.eviction, (EvictionPolicy{false, std::nullopt}));
  EXPECT_FALSE(m.external_rental);
  EXPECT_FALSE(m.proxy.has_value());
  // Two reasons apply here, since the image is blank and the mode is "worker"; either one alone
  // would be enough.
  EXPECT_FALSE(is_controller_manifest(m));

  // The written form spells out every key, with null for absent optional values and empty
  // containers where nothing is set.
  const Json expected = Json::parse(R"({
    "schemaVersion": 2, "image": "", "containerName": "gpu-quorvel", "mode": "worker",
    "cluster": "default", "networkMode": "host", "gpus": "all", "restartPolicy": "unless-stopped",
    "dataRoot": "/srv/data", "cacheDisks": [], "sharedOrigin": null, "sharedOriginInventory": true,
    "ports": {}, "env": {}, "secretsRef": {}, "ledBinary": null,
    "peerServe": {"enabled": true, "aggregateMiBps": 0, "maxSessions": 4},
    "eviction": {"allowUnmanaged": false, "freeSpaceFloorGb": null},
    "externalRental": false, "proxy": null})");
  // Key order matters: compare the serialised text, not just the value.
  EXPECT_EQ(manifest_to_json(m).dump(), expected.dump());
}

// Apart from schemaVersion, each top-level field is given a value other than its default. A field
// forgotten by the reader or the writer would therefore fall back to its default and break the
// final comparison.
TEST(Manifest, EveryFieldRoundTripsThroughTheWrittenForm) {
  const Manifest m = read(R"({
    "schemaVersion": 2, "image": "registry.local/app:1", "containerName": "app", "mode": "controller",
    "cluster": "east", "networkMode": "bridge", "gpus": [0, 2], "restartPolicy": "always",
    "dataRoot": "/data",
    "cacheDisks": [{"hostPath": "/mnt/a", "label": "fast", "containerPath": "/cache", "budgetGb": 512.5,
                    "readOnly": true}, {"hostPath": "/mnt/b"}],
    "sharedOrigin": {"kind": "nfs", "host": "10.0.0.5", "export": "/models", "subpath": "hf",
                     "nfsPort": 2049, "mountPort": 20048, "uid": 1000, "gid": 1001},
    "sharedOriginInventory": false, "ports": {"8200/tcp": 8300, "9000": 9000},
    "env": {"B": "2", "A": "1"}, "secretsRef": {"token": "vault:x"}, "ledBinary": "/usr/bin/led",
    "peerServe": {"enabled": false, "aggregateMiBps": 800, "maxSessions": 9},
    "eviction": {"allowUnmanaged": true, "freeSpaceFloorGb": 50.25}, "externalRental": true,
    "proxy": {"containerName": "p", "listenPort": 9443, "drainTimeoutSecs": 60, "env": {"X": "y"}}})");
  EXPECT_TRUE(is_controller_manifest(m));
  ASSERT_TRUE(m.shared_origin.has_value());
  const auto& nfs = std::get<SharedOriginNfs>(*m.shared_origin);
  EXPECT_EQ(nfs.export_path, "/models");
  EXPECT_EQ(nfs.mount_port, 20048);
  // 512.5 can be represented exactly in binary, as can 50.25 further up, so comparing with == is
  // sound.
  EXPECT_EQ(m.cache_disks.at(0).budget_gb, 512.5);
  // The second disk gives just its hostPath, so readOnly takes its default of false.
  EXPECT_FALSE(m.cache_disks.at(1).read_only);

  const Json written = manifest_to_json(m);
  // Maps come out in key order; the origin starts with its kind.
  EXPECT_EQ(written["env"].dump(), R"({"A":"1","B":"2"})");
  EXPECT_EQ(written["sharedOrigin"].dump(),
            R"({"kind":"nfs","host":"10.0.0.5","export":"/models","subpath":"hf","nfsPort":2049,)"
            R"("mountPort":20048,"uid":1000,"gid":1001})");
  EXPECT_EQ(written["gpus"].dump(), "[0,2]");
  // A disk's unset options are written as null and are not dropped, as at the top level.
  EXPECT_EQ(written["cacheDisks"][1].dump(),
            R"({"hostPath":"/mnt/b","label":null,"containerPath":null,"budgetGb":null,"readOnly":false})");
  // Decodes the JSON value directly, without passing through text, and must arrive at an equal
  // manifest.
  auto again = decode_manifest(written);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, m);

  // The kind may come after the other keys when reading, so the reader cannot rely on seeing it
  // first; the writer puts it in front.
  const Manifest path_origin = read(R"({"image": "", "dataRoot": "/d",
      "sharedOrigin": {"hostPath": "/origin", "kind": "path"}})");
  EXPECT_EQ(manifest_to_json(path_origin)["sharedOrigin"].dump(), R"({"kind":"path","hostPath":"/origin"})");
}

// The messages are compared word for word, so rewording one in the decoder means changing the
// table here, and those the patch and file tests share.
TEST(Manifest, RejectedDocumentsNameTheirFault) {
  const std::string unknown_top =
      "unknown field `extra`, expected one of `schemaVersion`, `image`, `containerName`, `mode`, `cluster`, "
      "`networkMode`, `gpus`, `restartPolicy`, `dataRoot`, `cacheDisks`, `sharedOrigin`, "
      "`sharedOriginInventory`, `ports`, `env`, `secretsRef`, `ledBinary`, `peerServe`, `eviction`, "
      "`externalRental`, `proxy`";
  // One message covers every bad gpus value: neither form matched, and the cause inside the list
  // is not reported.
  const std::string gpus_mismatch = "data did not match any variant of untagged enum Gpus";
  struct Case {
    const char* doc;
    // A std::string because some rows share the long texts built above, while others use literals.
    std::string message;
  };
  // The number rows sit just past or well outside the limits: 4294967296 is one more than the
  // largest 32-bit value, and 70000 exceeds 65535. 1.0 is refused as a GPU index because it is
  // written as a fraction, whole or not. The two spellings aggregateMibps and aggregateMiBps name
  // one field, so giving both is a duplicate, reported under the current spelling.
  const Case cases[] = {
      {R"({"dataRoot": "/d"})", "missing field `image`"},
      {R"({"image": ""})", "missing field `dataRoot`"},
      {R"({"image": "", "dataRoot": "/d", "extra": 1})", unknown_top},
      {R"({"image": "", "image": "x", "dataRoot": "/d"})", "duplicate field `image`"},
      {R"({"image": "", "dataRoot": "/d", "containerName": null})", "invalid type: null, expected a string"},
      {R"({"image": 5, "dataRoot": "/d"})", "invalid type: integer `5`, expected a string"},
      {R"({"image": "", "dataRoot": "/d", "schemaVersion": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"image": "", "dataRoot": "/d", "gpus": 3})", gpus_mismatch},
      {R"({"image": "", "dataRoot": "/d", "gpus": [0, -1]})", gpus_mismatch},
      {R"({"image": "", "dataRoot": "/d", "gpus": [4294967296]})", gpus_mismatch},
      {R"({"image": "", "dataRoot": "/d", "gpus": [1.0]})", gpus_mismatch},
      {R"({"image": "", "dataRoot": "/d", "gpus": null})", gpus_mismatch},
      {R"({"image": "", "dataRoot": "/d", "ports": {"80": 70000}})", "invalid value: integer `70000`, expected u16"},
      {R"({"image": "", "dataRoot": "/d", "peerServe": {"aggregateMibps": 1, "aggregateMiBps": 2}})",
       "duplicate field `aggregateMiBps`"},
      {R"({"image": "", "dataRoot": "/d", "sharedOrigin": {"kind": "nfs", "host": "h"}})",
       "missing field `export`"},
      {R"({"image": "", "dataRoot": "/d", "sharedOrigin": {"hostPath": "/x"}})", "missing field `kind`"},
      {R"({"image": "", "dataRoot": "/d", "sharedOrigin": {"kind": "s3"}})",
       "unknown variant `s3`, expected `path` or `nfs`"},
      {R"({"image": "", "dataRoot": "/d", "cacheDisks": [{"label": "x"}]})", "missing field `hostPath`"},
      {R"({"image": "", "dataRoot": "/d", "proxy": {"containerName": "p"}})", "missing field `listenPort`"},
      {R"({"image": "", "dataRoot": "/d", "proxy": {"listenPort": 1, "extra": true}})",
       "unknown field `extra`, expected one of `containerName`, `listenPort`, `drainTimeoutSecs`, `env`"},
      {R"({"image": "", "dataRoot": "/d", "sharedOriginInventory": null})",
       "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.doc);
    // Stops the test at the first document that is wrongly accepted, because m.error() may not be
    // read when m holds a value.
    ASSERT_FALSE(m.has_value()) << c.doc;
    EXPECT_EQ(m.error(), c.message) << c.doc;
    // A value read from an already parsed document follows the same rules.
    auto from_value = decode_manifest(*base::json::parse(c.doc));
    // The repeated `image` row has to fail here as well, so the parsed JSON value must keep both
    // entries; a parser that merged repeated keys would hide the duplicate.
    ASSERT_FALSE(from_value.has_value()) << c.doc;
    EXPECT_EQ(from_value.error(), c.message) << c.doc;
  }
  // After the closing brace nothing but white space may follow; the next line shows that leading
  // and trailing white space is accepted.
  EXPECT_FALSE(parse_manifest(R"({"image": "", "dataRoot": "/d"} x)").has_value());
  EXPECT_TRUE(parse_manifest(" {\"image\": \"\", \"dataRoot\": \"/d\"} \n\t").has_value());
}

// Unknown keys are refused at the top level and in the proxy, but dropped without an error in
// cache disks, peerServe, eviction and the origin. A misspelt key in one of those parts therefore
// leaves its field at the default.
TEST(Manifest, PartsIgnoreUnknownKeysExceptTheProxy) {
  const Manifest m = read(R"({"image": "", "dataRoot": "/d",
      "cacheDisks": [{"hostPath": "/a", "speed": "fast"}],
      "peerServe": {"maxSessions": 2, "burst": 1},
      "eviction": {"allowUnmanaged": true, "policy": "lru"},
      "sharedOrigin": {"kind": "path", "hostPath": "/o", "host": "ignored"}})");
  EXPECT_EQ(m.cache_disks.at(0).host_path, "/a");
  EXPECT_EQ(m.peer_serve.max_sessions, 2u);
  EXPECT_TRUE(m.eviction.allow_unmanaged);
  // The "host" key belongs to the nfs form and is ignored for a path origin. Patching depends on
  // this tolerance, since a change of kind can leave keys of the old form behind.
  EXPECT_EQ(std::get<SharedOriginPath>(*m.shared_origin).host_path, "/o");

  const Manifest proxied = read(R"({"image": "", "dataRoot": "/d", "proxy": {"listenPort": 9000}})");
  ASSERT_TRUE(proxied.proxy.has_value());
  // Just listenPort was given; the container name and the 900 seconds are defaults. The name is
  // thus optional when reading, though validation still refuses a blank one.
  EXPECT_EQ(*proxied.proxy, (ProxyContainer{"gpu-quorvel-proxy", 9000, 900, {}}));
}

// Repeated keys are treated in two ways: in a map such as env or ports the last value wins, while
// a repeated field of the manifest itself is an error.
TEST(Manifest, OptionalFieldsTakeNullAsAbsentAndMapsKeepTheLastValue) {
  const Manifest m = read(R"({"image": "", "dataRoot": "/d", "sharedOrigin": null, "ledBinary": null,
      "proxy": null, "env": {"A": "1", "A": "2"}, "ports": {"80": 1, "80": 2},
      "cacheDisks": [{"hostPath": "/a", "label": null, "budgetGb": 3}]})");
  // Null and a missing key end up the same for these three fields. Fields that are not optional,
  // such as containerName, refuse null.
  EXPECT_FALSE(m.shared_origin || m.led_binary || m.proxy);
  EXPECT_EQ(m.env.at("A"), "2");
  EXPECT_EQ(m.ports.at("80"), 2);
  EXPECT_FALSE(m.cache_disks.at(0).label.has_value());
  // A whole number is accepted where a fraction is allowed, so 3 is read as 3.0.
  EXPECT_EQ(m.cache_disks.at(0).budget_gb, 3.0);
}

// The JSON type selects the form: a text is kept as it is, and an array becomes a list of unsigned
// 32-bit indexes.
TEST(Manifest, GpusTakeTextOrIndexList) {
  EXPECT_EQ(read(R"({"image": "", "dataRoot": "/d", "gpus": [0, 2]})").gpus,
            (Gpus{std::vector<std::uint32_t>{0, 2}}));
  // The text is not compared with known words at this stage, so "device=1" passes through
  // unchanged.
  EXPECT_EQ(read(R"({"image": "", "dataRoot": "/d", "gpus": "device=1"})").gpus, Gpus{std::string("device=1")});
  // 4294967295 is the largest 32-bit value and still fits; the next number up is among the
  // rejected documents.
  EXPECT_EQ(read(R"({"image": "", "dataRoot": "/d", "gpus": [4294967295]})").gpus,
            (Gpus{std::vector<std::uint32_t>{4294967295u}}));
  // An empty list stays an empty list and is not turned into "all".
  EXPECT_EQ(gpus_to_json(Gpus{std::vector<std::uint32_t>{}}).dump(), "[]");
}

// Reading accepts aggregateMibps as another name for aggregateMiBps. Writing uses the second
// spelling, so a manifest changes over the next time it is saved.
TEST(Manifest, OldPeerServeSpellingIsReadAndWrittenNew) {
  const Manifest m = read(R"({"image": "", "dataRoot": "/d", "peerServe": {"aggregateMibps": 500}})");
  EXPECT_EQ(m.peer_serve, (PeerServe{true, 500, 4}));
  EXPECT_EQ(manifest_to_json(m)["peerServe"].dump(), R"({"enabled":true,"aggregateMiBps":500,"maxSessions":4})");
}

// The mode is compared exactly, without trimming or ignoring case, so "Worker" and " worker" both
// count as something other than a worker. The image is judged after trimming, so one made of white
// space counts as missing.
TEST(Manifest, ControllerManifestNeedsAnImageAndAModeOtherThanExactlyWorker) {
  struct Case {
    const char* image;
    const char* mode;
    bool controller;
  };
  // The last image consists of a no-break space and an ideographic space, which shows that blank
  // follows the Unicode notion of white space and not just the ASCII one.
  const Case cases[] = {
      {"app:1", "worker", false},  {"app:1", "Worker", true},  {"app:1", " worker", true},
      {"app:1", "controller", true}, {"", "controller", false}, {" \t\n", "controller", false},
      {"\u00a0\u3000", "controller", false},
  };
  for (const auto& c : cases) {
    Manifest m;
    // The other fields keep their defaults, and no proxy is set: the decision rests on image and
    // mode, and whether a proxy is present is left to validation.
    m.image = c.image;
    m.mode = c.mode;
    EXPECT_EQ(is_controller_manifest(m), c.controller) << '"' << c.image << "\" / \"" << c.mode << '"';
  }
}

TEST(Manifest, BlankMeansOnlyWhiteSpace) {
  // Mixed Unicode and ASCII white space is removed from both ends in one call.
  EXPECT_EQ(base::trim_unicode_whitespace("\u2003 /data \u00a0\n"), "/data");
  EXPECT_EQ(base::trim_unicode_whitespace("\u200b"), "\u200b");  // a zero-width space is not white space
  EXPECT_FALSE(is_non_blank(""));
  // An ideographic space and a tab together are still blank, so the test has to look past the
  // first character.
  EXPECT_FALSE(is_non_blank("\u3000\t"));
  // White space around real content does not make a text blank.
  EXPECT_TRUE(is_non_blank(" x "));
}

}  // namespace
}  // namespace quorvel::core
