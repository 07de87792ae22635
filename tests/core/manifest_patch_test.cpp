// The controller's manifest patch (one-level merge, read back, validated, all or nothing) and
// the summary view that never shows secret values.
#include "core/manifest_patch.hpp"

#include <gtest/gtest.h>

#include "core/manifest_file.hpp"

namespace quorvel::core {
namespace {

// A valid controller manifest whose values differ from the defaults, for instance a drain timeout
// of 120 and not 900, so a merge that reset a neighbouring field would show up. The two env
// entries allow one to be deleted while the other must survive.
Manifest full_controller_manifest() {
  Manifest m;
  m.image = "registry.local/app:1";
  m.mode = "controller";
  m.data_root = "/data";
  m.env = {{"KEEP", "1"}, {"DROP", "2"}};
  m.secrets_ref = {{"b", "vault:b"}, {"a", "vault:a"}};
  m.led_binary = "/usr/bin/led";
  m.shared_origin = SharedOriginPath{"/origin"};
  m.proxy = ProxyContainer{"edge", 9443, 120, {{"LOG", "debug"}}};
  return m;
}

// Dereferences the parse result unchecked, so the text passed in must be valid JSON; patches of
// the wrong shape are fine.
Json patch_of(std::string_view text) { return *base::json::parse(text); }

// The patches are applied in turn to the same manifest, so later expectations build on the earlier
// changes.
TEST(ManifestPatch, MergesObjectsOneLevelDeep) {
  Manifest m = full_controller_manifest();
  ASSERT_TRUE(patch_manifest(m, patch_of(R"({"proxy": {"listenPort": 9555}})")).has_value());
  // Just the port moves from 9443 to 9555; name, timeout and env come from the old proxy object.
  EXPECT_EQ(*m.proxy, (ProxyContainer{"edge", 9555, 120, {{"LOG", "debug"}}}));

  ASSERT_TRUE(patch_manifest(m, patch_of(R"({"env": {"DROP": null, "NEW": "3"}})")).has_value());
  // Inside a merged object null deletes the key: DROP goes, NEW is added, and KEEP stays because
  // the patch does not mention it.
  EXPECT_EQ(m.env, (std::map<std::string, std::string>{{"KEEP", "1"}, {"NEW", "3"}}));

  // Objects inside the merged object are replaced whole.
  ASSERT_TRUE(patch_manifest(m, patch_of(R"({"proxy": {"env": {"OTHER": "x"}}})")).has_value());
  EXPECT_EQ(m.proxy->env, (std::map<std::string, std::string>{{"OTHER", "x"}}));

  // Values that are not both objects replace the field, null clearing an optional one.
  ASSERT_TRUE(patch_manifest(m, patch_of(R"({"ledBinary": null, "gpus": [1], "cluster": "west"})")).has_value());
  EXPECT_FALSE(m.led_binary.has_value());
  // The list replaces the previous text form outright, as the two are not both objects.
  EXPECT_EQ(m.gpus, (Gpus{std::vector<std::uint32_t>{1}}));
  EXPECT_EQ(m.cluster, "west");
  EXPECT_EQ(m.secrets_ref.size(), 2u);
}

// A patch passes through several stages: shape check, refusal of secretsRef, merge, decoding,
// validation. The table has failures from these stages, and whichever one refuses, the caller's
// manifest must be untouched.
TEST(ManifestPatch, FailuresLeaveTheManifestUnchanged) {
  const std::string unknown =
      "unknown field `colour`, expected one of `schemaVersion`, `image`, `containerName`, `mode`, `cluster`, "
      "`networkMode`, `gpus`, `restartPolicy`, `dataRoot`, `cacheDisks`, `sharedOrigin`, "
      "`sharedOriginInventory`, `ports`, `env`, `secretsRef`, `ledBinary`, `peerServe`, `eviction`, "
      "`externalRental`, `proxy`";
  struct Case {
    const char* patch;
    std::string message;
  };
  // The two null cases fail at different stages. A null containerName is refused in decoding,
  // since that field is not optional. A null proxy decodes as absent and is then refused by
  // validation, because this is a controller manifest. The nfs cases show that a merged origin
  // still needs both host and export.
  const Case cases[] = {
      {R"([1, 2])", "patch must be a JSON object"},
      {R"("x")", "patch must be a JSON object"},
      {R"({"secretsRef": {"c": "vault:c"}})", "secretsRef cannot be modified via patch"},
      {R"({"secretsRef": null})", "secretsRef cannot be modified via patch"},
      // Refused before the other keys are looked at.
      {R"({"colour": "red", "secretsRef": {}})", "secretsRef cannot be modified via patch"},
      {R"({"peerServe": {"maxSessions": 0}})", "manifest.peerServe.maxSessions must be positive"},
      {R"({"colour": "red"})", unknown},
      {R"({"containerName": null})", "invalid type: null, expected a string"},
      {R"({"proxy": null})", "a controller manifest declares its proxy container (manifest.proxy)"},
      {R"({"sharedOrigin": {"kind": "nfs"}})", "missing field `host`"},
      {R"({"sharedOrigin": {"kind": "nfs", "host": "h"}})", "missing field `export`"},
  };
  for (const auto& c : cases) {
    Manifest m = full_controller_manifest();
    auto r = patch_manifest(m, patch_of(c.patch));
    ASSERT_FALSE(r.has_value()) << c.patch;
    EXPECT_EQ(r.error(), c.message) << c.patch;
    // Compared with a freshly built manifest, so a partial change to any field is caught.
    EXPECT_EQ(m, full_controller_manifest()) << c.patch;
  }
}

// The one-level merge leaves hostPath "/origin" beside the new nfs keys. Decoding ignores that
// leftover, which is why switching the kind works without first clearing the origin.
TEST(ManifestPatch, OriginKindChangeKeepsTheOldKeyButNeedsTheNewFields) {
  Manifest m = full_controller_manifest();
  const Json merged_origin = manifest_to_value(m)["sharedOrigin"];
  EXPECT_EQ(merged_origin.dump(), R"({"kind":"path","hostPath":"/origin"})");
  ASSERT_TRUE(
      patch_manifest(m, patch_of(R"({"sharedOrigin": {"kind": "nfs", "host": "nas", "export": "/m"}})")).has_value());
  // std::get throws unless the variant now holds the nfs form, so this line also checks the switch
  // itself.
  const auto& nfs = std::get<SharedOriginNfs>(*m.shared_origin);
  EXPECT_EQ(nfs.host, "nas");
  EXPECT_EQ(nfs.export_path, "/m");
}

TEST(ManifestPatch, SummaryShowsSecretKeysOnly) {
  Manifest m = full_controller_manifest();
  m.cache_disks.push_back(CacheDisk{"/mnt/a", "a", std::nullopt, std::nullopt, true});
  m.ports = {{"9000", 9000}};
  const Json summary = manifest_summary_json(m);
  std::vector<std::string> keys;
  // The keys are gathered in document order, so the comparison fixes the order as well as the set.
  // The node's env, secretsRef, restart policy, eviction and shared-origin fields are left out.
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "image", "containerName", "mode", "cluster",
                                            "networkMode", "gpus", "dataRoot", "cacheDisks", "ports", "secretKeys",
                                            "ledBinary", "peerServe", "externalRental", "proxy"}));
  EXPECT_EQ(summary["secretKeys"].dump(), R"(["a","b"])");
  // Both references in the fixture start with "vault:", so searching the whole text shows that
  // neither leaks through another field.
  EXPECT_EQ(summary.dump().find("vault:"), std::string::npos);
  EXPECT_EQ(summary["cacheDisks"].dump(),
            R"([{"hostPath":"/mnt/a","label":"a","containerPath":null,"budgetGb":null,"readOnly":true}])");
  // The proxy is shown whole, with the values of its env, unlike the node's own env.
  EXPECT_EQ(summary["proxy"].dump(),
            R"({"containerName":"edge","listenPort":9443,"drainTimeoutSecs":120,"env":{"LOG":"debug"}})");
  EXPECT_EQ(summary["ports"].dump(), R"({"9000":9000})");

  // Absent optional parts appear as null and an empty secret map as [], so a reader finds the same
  // keys for a worker.
  Manifest worker;
  worker.data_root = "/d";
  const Json plain = manifest_summary_json(worker);
  EXPECT_TRUE(plain["proxy"].is_null());
  EXPECT_TRUE(plain["ledBinary"].is_null());
  EXPECT_EQ(plain["secretKeys"].dump(), "[]");
}

}  // namespace
}  // namespace quorvel::core
