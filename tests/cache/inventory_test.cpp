// The cache inventory, GGUF groups, repository trees and models events on temp hubs in the
// hub layout, with a path origin and a recording origin for the listing limits.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "cache/inventory.hpp"
#include "cache/models_event.hpp"
#include "cache/private_model.hpp"
#include "cache_fixture.hpp"
#include "core/outbound.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::cache {
namespace {

namespace stdfs = std::filesystem;
using base::json::Json;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using testing::make_repo;
using testing::revision_of;
using testing::write_text;

// The primary is stored twice, as `primary` and as the sole entry of `disks`. Read-only roots and
// the shared origin keep their defaults, so a test that needs them sets them on the returned
// value.
CacheRoots roots_at(const stdfs::path& primary) {
  CacheRoots roots;
  roots.primary.host_path = primary.string();
  roots.disks = {roots.primary};
  return roots;
}

// The inventory of `roots`, the shared origin listed through `origin`.
StoredModelInventory build(const CacheRoots& roots, OriginServices& origin) {
  // The refresh stores its result in process-wide state and returns nothing used here, so the
  // snapshot must be read after `block_on` has run it to its end. That state outlives a test.
  testing::test_runtime().block_on(refresh_model_inventory(roots, origin));
  return shared_inventory_snapshot();
}
// The same on a worker without NFS.
StoredModelInventory build(const CacheRoots& roots) {
  // The origin is passed by reference and is a local. That works because the other `build` blocks
  // until the refresh is done, before this object goes out of scope.
  OriginServices no_nfs;
  return build(roots, no_nfs);
}

// Renders each entry as "repo@disk" in inventory order, so comparing the result checks the order
// of the disks as well as their content. Each entry must hold both keys as strings.
std::vector<std::string> repos_of(const StoredModelInventory& inventory) {
  std::vector<std::string> out;
  for (const auto& e : inventory.models) out.push_back(e["hfRepo"].get<std::string>() + "@" + e["disk"].get<std::string>());
  return out;
}

TEST(CacheRepoTree, MainRefRules) {
  TempDir tmp;
  struct Case {
    std::map<std::string, std::string> refs;
    std::optional<std::string> revision;
  };
  // A revision must be 40 or 64 hex digits, so 39 digits fail and so do 39 digits plus "g".
  // Surrounding whitespace is trimmed and upper case is kept. Without `main` another ref stands
  // in, but `main` wins even over "aaa", which sorts before it.
  const std::vector<Case> cases = {
      {{{"main", std::string(39, 'a')}}, std::nullopt},
      {{{"main", " " + std::string(64, 'B') + "\n"}}, std::string(64, 'B')},
      {{{"release", revision_of('c')}}, revision_of('c')},
      {{{"main", revision_of('d')}, {"aaa", revision_of('e')}}, revision_of('d')},
      {{{"main", std::string(39, 'a') + "g"}}, std::nullopt},
      {{}, std::nullopt},
      // The next ref of a publication not yet switched names no published revision.
      {{{".main.vrel-publish", revision_of('f')}}, std::nullopt},
      {{{".main.vrel-publish", revision_of('f')}, {"release", revision_of('c')}}, revision_of('c')},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered folder, so refs written for one case can't satisfy the next.
    const stdfs::path repo = tmp / std::to_string(i++);
    stdfs::create_directories(repo / "refs");
    for (const auto& [name, text] : c.refs) write_text(repo / "refs" / name, text);
    EXPECT_EQ(read_main_ref(repo), c.revision) << repo;
  }
  EXPECT_FALSE(read_main_ref(tmp / "missing"));
  const stdfs::path repo = make_repo(tmp.path(), "org/m", revision_of('a'), {{"f", "x"}});
  EXPECT_TRUE(repo_has_main_snapshot(repo));
  // The ref file stays in place here. Only the snapshot it names is gone, which is enough for the
  // repository to count as having no main snapshot.
  stdfs::remove_all(repo / "snapshots");
  EXPECT_FALSE(repo_has_main_snapshot(repo));
}

// The top folder holds 10 bytes and a link to them, and seven nested folders hold one byte each.
// The total of 16 shows two rules at once: following the link would give 26, and walking without a
// depth limit would give 17.
TEST(CacheRepoTree, DepthLimitedSizeCountsOnlyRegularFiles) {
  TempDir tmp;
  write_text(tmp / "a", std::string(10, 'x'));
  stdfs::create_symlink(tmp / "a", tmp / "link");
  stdfs::path deep = tmp.path();
  for (int i = 0; i < 7; ++i) {
    deep /= "d";
    write_text(deep / "f", std::string(1, 'x'));
  }
  // Files in the first six folder levels count; the seventh level is cut off.
  EXPECT_EQ(dir_size_depth_limited(tmp.path()), 10u + 6u);
  EXPECT_EQ(dir_size_depth_limited(tmp / "missing"), 0u);
}

// Shards collapse into one group with a lower-cased key and summed weight, here 10 + 20 = 30.
// Files such as `readme.md` and the `mmproj` one form no group. Groups that exist in the main
// snapshot are taken from there, and an older snapshot adds only what main lacks.
TEST(CacheGguf, GroupsLabelsAndSnapshotOrder) {
  TempDir tmp;
  const std::string main = revision_of('b');
  make_repo(tmp.path(), "org/g", main,
            {{"model-q4_k_m-00001-of-00002.gguf", std::string(10, 'a')},
             {"model-q4_k_m-00002-of-00002.gguf", std::string(20, 'b')},
             {"mmproj-model-f16.gguf", "p"},
             {"MODEL.GGUF", "xyz"},
             {"Model.Gguf", "xy"},
             {"sub/weights.gguf", "12345678901"},
             {"readme.md", "r"}});
  // An older snapshot holding another copy of one group and a group of its own.
  const stdfs::path old = hub_repo_dir(tmp.path(), "org/g") / "snapshots" / revision_of('a');
  // This copy has 16 bytes against 3 in the main snapshot. The expected row still shows 3 and
  // "main", so the older copy neither replaces the group nor adds to its weight.
  write_text(old / "MODEL.GGUF", "older-and-larger");
  write_text(old / "x-IQ2_XS.gguf", std::string(100, 'i'));
  const auto groups = scan_gguf_quants(hub_repo_dir(tmp.path(), "org/g"));
  std::vector<std::string> summary;
  for (const auto& g : groups) {
    // Flattening a group into one string lets a single comparison cover key, label, file order,
    // weight and source snapshot. The revision is shortened to "main" or "old" to keep the
    // expected rows readable.
    summary.push_back(fmt::format("{}|{}|{}|{}|{}", g.group_key, g.label, fmt::join(g.files, ","), g.weight_bytes,
                                  g.revision == main ? "main" : "old"));
  }
  // Rows come in rising weight: 2, 3, 11, 30, then the older snapshot's 100. "MODEL.GGUF" loses
  // its extension in the label while the mixed-case "Model.Gguf" keeps it, and the label of a file
  // in a subfolder drops the folder.
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "Model.Gguf|Model.Gguf|Model.Gguf|2|main",
                         "MODEL.GGUF|MODEL|MODEL.GGUF|3|main",
                         "sub/weights.gguf|weights|sub/weights.gguf|11|main",
                         "model-q4_k_m.gguf|q4_k_m|model-q4_k_m-00001-of-00002.gguf,model-q4_k_m-00002-of-00002.gguf|30|main",
                         "x-IQ2_XS.gguf|IQ2_XS|x-IQ2_XS.gguf|100|old",
                     }));
  // The quant token may stand at the start or end of the stem, after "-", "." or "_", and keeps
  // its case. When nothing matches, as with "plain" or "q4x", the whole stem is the label.
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"Llama-3-8B-Instruct-Q8_0", "Q8_0"}, {"model.BF16", "BF16"}, {"m_mxfp4", "mxfp4"},
      {"tq1_0-model", "tq1_0"},             {"plain", "plain"},     {"q4x", "q4x"},
  };
  for (const auto& [stem, label] : labels) EXPECT_EQ(gguf_quant_label(stem), label) << stem;
}

TEST(CacheGguf, LinkCyclesInsideASnapshotEnd) {
  TempDir tmp;
  const stdfs::path snap = tmp / "s";
  write_text(snap / "a" / "m-q4_0.gguf", "x");
  // The link leads from `a` back to the snapshot folder, so a walk that followed it blindly would
  // find a/up/a/up and so on without end. The file must be listed once, under its direct path.
  stdfs::create_directory_symlink("..", snap / "a" / "up");
  std::vector<std::string> files;
  classify_gguf_files(snap, std::nullopt, files);
  EXPECT_EQ(files, std::vector<std::string>{"a/m-q4_0.gguf"});
}

TEST(CacheInventory, EntriesFromPrimaryExtraAndPathOrigin) {
  TempDir tmp;
  const stdfs::path primary = tmp / "primary";
  make_repo(primary, "org/complete", revision_of('a'), {{"m-Q4_0.gguf", "gguf"}});
  make_repo(primary, "org/incomplete", revision_of('b'), {{"f", "x"}});
  // The ref remains but its snapshot is gone, so this repository must be missing from the expected
  // list.
  stdfs::remove_all(hub_repo_dir(primary, "org/incomplete") / "snapshots");
  // A `vrel/` repository with a valid ref and snapshot but no `.vrel-private.json` is left out of
  // the inventory, unlike `vrel/mine` below.
  make_repo(primary, "vrel/nometa", std::string(64, 'c'), {{"w", "x"}});
  // The staging folder gets a ref and a matching snapshot on purpose. It looks complete, so only
  // its name can keep it from being listed as a second repository.
  stdfs::create_directories(hub_dir(primary) / "models--org--complete.staging-tmp-abc" / "refs");
  write_text(hub_dir(primary) / "models--org--complete.staging-tmp-abc" / "refs" / "main", revision_of('a'));
  stdfs::create_directories(hub_dir(primary) / "models--org--complete.staging-tmp-abc" / "snapshots" / revision_of('a'));
  const std::map<std::string, std::string> private_files = {{"w.bin", "private"}};
  const WeightsManifest manifest = testing::manifest_of(private_files);
  // The revision of a private repository is the root hash of its manifest, not a commit id. The
  // manifest must therefore be computed from the same files before the repository is made.
  const stdfs::path private_repo = make_repo(primary, "vrel/mine", manifest.root_sha256, private_files);
  PrivateModelMetadata metadata;
  metadata.handle = "vrel/mine";
  metadata.manifest = manifest;
  write_text(private_repo / ".vrel-private.json", serialize_private_metadata(metadata).dump());
  make_repo(tmp / "extra", "org/readonly", revision_of('d'), {{"f", "x"}});
  make_repo(tmp / "origin", "org/shared", revision_of('e'), {{"f", "shared"}});

  CacheRoots roots = roots_at(primary);
  roots.read_only_roots = {(tmp / "extra").string()};
  roots.shared = core::SharedOriginPath{(tmp / "origin").string()};
  const auto inventory = build(roots);
  // The order is fixed: the primary disk first, then read-only roots, then the shared origin. The
  // read-only entry carries the folder name "extra" as its disk.
  EXPECT_EQ(repos_of(inventory), (std::vector<std::string>{"org/complete@primary", "vrel/mine@primary",
                                                            "org/readonly@extra", "org/shared@shared"}));
  EXPECT_FALSE(inventory.truncated);
  EXPECT_EQ(inventory.digest, inventory_digest(inventory.models));
  EXPECT_EQ(inventory.digest.size(), 16u);
  const Json& complete = inventory.models[0];
  // The JSON object keeps insertion order, so this comparison pins the order of the keys as well
  // as their names. A new or moved field in an entry fails here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : complete.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "sizeGb", "sizeBytes", "disk", "quants",
                                            "quantSelections"}));
  EXPECT_EQ(complete["revision"], revision_of('a'));
  EXPECT_EQ(complete["quants"], Json::array({"m-Q4_0.gguf"}));
  EXPECT_EQ(complete["quantSelections"][0]["label"], "Q4_0");
  EXPECT_EQ(complete["sizeBytes"], 40u + 4u);  // refs/main and the blob; the snapshot link is not counted
  EXPECT_EQ(inventory.models[1]["privateMetadata"]["handle"], "vrel/mine");
  // The shared repository holds no GGUF file, and its entry then lacks the key altogether instead
  // of carrying an empty list.
  EXPECT_FALSE(inventory.models[3].contains("quants"));

  // With the flag off the shared origin stays configured but adds nothing, which leaves three of
  // the four entries.
  roots.shared_origin_inventory = false;
  EXPECT_EQ(build(roots).models.size(), 3u);
}

// Stands in for the origin and notes the limit of each listing call, so a test can tell both how
// often it was asked and for how many entries. It offers at most 20 entries, or an error when
// `fail` is set.
class RecordingOrigin final : public OriginServices {
 public:
  boost::asio::awaitable<std::expected<std::vector<OriginEntry>, std::string>> list_inventory(
      const core::SharedOrigin&, std::size_t limit) override {
    // The limit is recorded before the failure check, so a failing call is counted too.
    limits.push_back(limit);
    if (fail) co_return std::unexpected(std::string("origin offline"));
    std::vector<OriginEntry> out;
    for (std::size_t i = 0; i < std::min<std::size_t>(limit, 20); ++i) {
      out.push_back(OriginEntry{fmt::format("origin/m{:02}", i), std::nullopt, 1, std::nullopt});
    }
    co_return out;
  }
  std::vector<std::size_t> limits;
  bool fail = false;
};

TEST(CacheInventory, LimitsTruncationAndOriginListingCache) {
  TempDir tmp;
  auto origin = std::make_shared<RecordingOrigin>();
  CacheRoots roots = roots_at(tmp.path());
  // This folder need not exist, because the overridden `list_inventory` answers for it.
  roots.shared = core::SharedOriginPath{"/srv/never-listed-directly"};
  // The inventory holds at most 512 entries. With 500 local ones, 12 places are left and the
  // origin is asked for 13: the one extra entry is what reveals that the list was cut.
  for (int i = 0; i < 500; ++i) make_repo(tmp.path(), fmt::format("org/m{:03}", i), revision_of('a'), {}, false);
  // The origin listing is cached for the whole process, so a listing left by another test could
  // otherwise answer this call and leave `limits` empty.
  clear_inventory_cache();
  auto inventory = build(roots, *origin);
  EXPECT_EQ(origin->limits, std::vector<std::size_t>{13});
  EXPECT_EQ(inventory.models.size(), 512u);
  EXPECT_TRUE(inventory.truncated);
  EXPECT_EQ(inventory.models.back()["disk"], "shared");
  // Within 60 seconds the listing is reused.
  build(roots, *origin);
  EXPECT_EQ(origin->limits.size(), 1u);

  // Now 513 local repositories exceed the limit by themselves. The inventory is truncated without
  // any shared entry, so the last one sits on the primary disk.
  for (int i = 500; i < 513; ++i) make_repo(tmp.path(), fmt::format("org/m{:03}", i), revision_of('a'), {}, false);
  inventory = build(roots, *origin);
  EXPECT_EQ(inventory.models.size(), 512u);
  EXPECT_TRUE(inventory.truncated);
  EXPECT_EQ(inventory.models.back()["disk"], "primary");
  EXPECT_EQ(origin->limits.size(), 1u);  // not asked

  std::vector<std::string> lines;
  base::log::install_for_tests(base::log::Config{});
  // The sink captures `lines` by reference, so it has to be replaced before that vector goes out
  // of scope, which happens right after the build below.
  base::log::set_sink_for_tests([&](std::string_view line) { lines.emplace_back(line); });
  // Removes the first 500 and leaves m500 to m512, the 13 entries expected below. Clearing the
  // cache next forces a fresh listing, which then fails.
  for (int i = 0; i < 500; ++i) stdfs::remove_all(hub_repo_dir(tmp.path(), fmt::format("org/m{:03}", i)));
  clear_inventory_cache();
  origin->fail = true;
  inventory = build(roots, *origin);
  base::log::set_sink_for_tests({});
  base::log::uninstall_for_tests();
  // A failing origin doesn't fail the refresh. The local entries stand, the list isn't marked as
  // truncated, and the cause goes to the log.
  EXPECT_EQ(inventory.models.size(), 13u);
  EXPECT_FALSE(inventory.truncated);
  // Must be an ASSERT, because calling `back()` on an empty vector is undefined behaviour.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("shared origin inventory unavailable"), std::string::npos);
  EXPECT_NE(lines.back().find("origin offline"), std::string::npos);
  // Leaves no cached outcome of this origin behind for tests that run later in the same process.
  clear_inventory_cache();
}

// Builds an inventory entry by hand. A missing revision becomes an explicit null, while an empty
// quant list leaves the key out, so the tests below cover both forms.
Json entry(std::string repo, std::optional<std::string> revision, std::string disk, std::vector<std::string> quants = {}) {
  Json e = Json::object();
  e["hfRepo"] = std::move(repo);
  e["revision"] = revision ? Json(*revision) : Json(nullptr);
  e["disk"] = std::move(disk);
  if (!quants.empty()) e["quants"] = quants;
  return e;
}

TEST(CacheModelsEvent, PayloadDifferences) {
  const StoredModelInventory empty;
  StoredModelInventory one{{entry("a/b", "r1", "primary", {"q4"})}, "", false};
  EXPECT_FALSE(models_event_payload("n", one, one, "imported"));
  auto added = models_event_payload("n", empty, one, "external");
  ASSERT_TRUE(added);
  // Comparing the dumped text pins the key order and shows that an empty "removed" list is omitted
  // rather than sent as [].
  EXPECT_EQ(added->dump(), R"({"nodeId":"n","added":[{"hfRepo":"a/b","revision":"r1","disk":"primary","quants":["q4"]}],"reason":"external","truncated":false})");
  auto gone = models_event_payload("n", one, empty, "external");
  // With removals alone the caller's "external" turns into "removed", and the removed entry is cut
  // down to what identifies it, without its quants.
  EXPECT_EQ(gone->dump(), R"({"nodeId":"n","removed":[{"hfRepo":"a/b","revision":"r1","disk":"primary"}],"reason":"removed","truncated":false})");
  StoredModelInventory more_quants{{entry("a/b", "r1", "primary", {"q4", "q8"})}, "", false};
  // A repository whose quants changed is reported on both sides, as removed and as added with the
  // new list. Since something was added, the caller's reason stays.
  auto changed = models_event_payload("n", one, more_quants, "external");
  EXPECT_EQ((*changed)["reason"], "external");
  EXPECT_EQ((*changed)["removed"][0]["hfRepo"], "a/b");
  EXPECT_EQ((*changed)["added"][0]["quants"].size(), 2u);
  StoredModelInventory shared{{entry("s/m", std::nullopt, "shared")}, "", false};
  // The null revision is dropped from the payload, and "evicted" survives a pure removal where
  // "external" did not.
  EXPECT_EQ(models_event_payload("n", shared, empty, "evicted")->dump(),
            R"({"nodeId":"n","removed":[{"hfRepo":"s/m","disk":"shared"}],"reason":"evicted","truncated":false})");
  StoredModelInventory truncated = one;
  truncated.truncated = true;
  // A change of the truncated flag alone is worth an event. It carries neither list, and its
  // reason reads "removed" because nothing was added.
  EXPECT_EQ(models_event_payload("n", one, truncated, "external")->dump(),
            R"({"nodeId":"n","reason":"removed","truncated":true})");
  // Without `hfRepo` an entry has no key to compare by, so it is skipped, and an inventory that
  // gains only such an entry produces no event.
  Json keyless = Json::object();
  keyless["disk"] = "primary";
  EXPECT_FALSE(inventory_entry_key(keyless));
  EXPECT_FALSE(models_event_payload("n", empty, StoredModelInventory{{keyless}, "", false}, "external"));
}

TEST(CacheModelsEvent, EmitSendsOnlyTheDifferenceToTheStoredInventory) {
  TempDir tmp;
  // `emit_models_event` receives no roots and resolves them itself, so the environment must point
  // it at the same folder that `roots_at` uses for the baseline. The shared path is unset to keep
  // other entries out.
  ScopedEnv host("VREL_CACHE_HOST_PATH", tmp.path().c_str());
  ScopedEnv shared("VREL_MODELS_SHARED_PATH", nullptr);
  auto [tx, rx] = core::make_outbound_queue(testing::test_runtime().executor(), 16);
  const auto context = testing::make_context(tx, tmp / "no-manifest.json", "node-7");
  const core::ModuleContext& ctx = *context;
  OriginServices no_nfs;
  // Stores the still empty inventory as the baseline. The event is the difference to the stored
  // state, so this has to run before the repository is created.
  testing::test_runtime().block_on(refresh_model_inventory(roots_at(tmp.path()), no_nfs));
  make_repo(tmp.path(), "org/new", revision_of('a'), {{"f", "x"}});
  testing::test_runtime().block_on(emit_models_event(ctx, no_nfs, "imported"));
  auto message = rx.try_recv();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, "worker:models_event");
  EXPECT_EQ(message->payload["nodeId"], "node-7");
  EXPECT_EQ(message->payload["reason"], "imported");
  EXPECT_EQ(message->payload["added"][0]["hfRepo"], "org/new");
  // The first emit also stored the inventory it built, so the same call now finds no difference.
  testing::test_runtime().block_on(emit_models_event(ctx, no_nfs, "imported"));
  EXPECT_FALSE(rx.try_recv());  // nothing changed: no event
  stdfs::remove_all(hub_repo_dir(tmp.path(), "org/new"));
  testing::test_runtime().block_on(emit_models_event(ctx, no_nfs, "external"));
  message = rx.try_recv();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload["reason"], "removed");
  EXPECT_FALSE(message->payload.contains("added"));
}

}  // namespace
}  // namespace quorvel::cache
