// The install-manifest mode against real files: option parsing, the merge with the node's own
// values, the reset with its archive and loss report, and failures that leave the installed
// manifest as it was.
#include "core/install_manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/manifest_file.hpp"
#include "core/manifest_patch.hpp"
#include "support/process.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;

using quorvel::testing::read_text;
using quorvel::testing::write_text;

// The baseline that tests copy and then alter. The value "fresh" lets a test tell a rendered entry
// from one the node had before.
Manifest rendered_worker() {
  Manifest m;
  m.image = "registry.local/app:2";
  m.data_root = "/data";
  m.env = {{"VREL_A", "fresh"}, {"VREL_B", "fresh"}};
  m.cache_disks = {CacheDisk{"/mnt/cache", std::nullopt, std::nullopt, 100.0, false}};
  return m;
}

Manifest controller(std::string image) {
  Manifest m;
  m.image = std::move(image);
  m.mode = "controller";
  m.data_root = "/data";
  // The proxy name matters to the clash test, which gives the node's app container the same one.
  m.proxy = ProxyContainer{"gpu-quorvel-proxy", 9443, 900, {}};
  return m;
}

class InstallManifest : public ::testing::Test {
 protected:
  fs::path manifest() const { return dir_ / "manifest.json"; }
  fs::path rendered() const { return dir_ / "rendered.json"; }

  // A failed ASSERT leaves this helper only, not the test that called it; the test goes on with
  // the failure recorded.
  void render(const Manifest& m) { ASSERT_TRUE(write_manifest(rendered(), m).has_value()); }
  void install_previous(const Manifest& m) { ASSERT_TRUE(write_manifest(manifest(), m).has_value()); }

  // Goes through the real argument parser, so option handling is tested along with the install.
  // The `now` value becomes the suffix of a reset archive, which lets tests name that file in
  // advance.
  std::expected<InstallManifestOutcome, std::string> run(std::vector<std::string> extra = {},
                                                         std::int64_t now = 1700000000) {
    std::vector<std::string> args{"--from", rendered().string()};
    // Extra arguments follow --from, so a test can add --reset or --own-env without repeating the
    // path.
    args.insert(args.end(), extra.begin(), extra.end());
    auto options = parse_install_manifest_args(args);
    EXPECT_TRUE(options.has_value());
    return install_manifest(manifest(), *options, now);
  }

  Manifest installed() const {
    auto m = read_manifest(manifest());
    EXPECT_TRUE(m.has_value());
    // An unreadable manifest has already been reported above. The default value lets the test
    // finish instead of dereferencing an empty result.
    return m ? *m : Manifest{};
  }

  // Counts everything in the directory, so leftovers such as a temporary or archive file show up
  // as a wrong total.
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++n;
    return n;
  }

  TempDir dir_;
};

TEST(InstallManifestOptions, ParsesExactArgumentsInOrder) {
  // Empty pieces of the list are dropped: "A,,B," gives A and B, with nothing for the double or
  // the trailing comma.
  auto o = parse_install_manifest_args({"--from", "a.json", "--own-env", "A,,B,", "--reset"});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->from, "a.json");
  EXPECT_EQ(o->own_env, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(o->reset);

  // A repeated --own-env replaces the earlier list, so A is gone. Spaces are kept, which makes " C
  // " a different name from C.
  o = parse_install_manifest_args({"--own-env", "A", "--from", "x", "--own-env", " C ,D", "--from"});
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->from.has_value());  // a trailing --from clears the path
  EXPECT_EQ(o->own_env, (std::vector<std::string>{" C ", "D"}));
  EXPECT_FALSE(o->reset);

  // A trailing --own-env has no value and clears the list set before it, just as a trailing --from
  // clears the path.
  o = parse_install_manifest_args({"--own-env", "A", "--own-env"});
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->own_env.empty());

  // The argument after an option is its value, whatever it looks like.
  o = parse_install_manifest_args({"--from", "--reset"});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->from, "--reset");
  EXPECT_FALSE(o->reset);

  for (const char* bad : {"--from=a.json", "-r", "reset", ""}) {
    // Each bad word stands after a complete --from pair, so it is read as an option and not as a
    // value. The empty string is refused as well.
    auto r = parse_install_manifest_args({"--from", "a.json", bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), fmt::format("unknown install-manifest option '{}' (expected: --from <file> [--own-env "
                                     "K1,K2] [--reset])",
                                     bad));
  }
}

TEST_F(InstallManifest, FirstInstallWritesTheRenderedManifest) {
  render(rendered_worker());
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // Both files come from the same writer, so a first install must give identical bytes.
  EXPECT_EQ(read_text(manifest()), read_text(rendered()));
  EXPECT_EQ(outcome->result.dump(),
            Json({{"ok", true}, {"merged", false}, {"manifest", manifest_summary_json(rendered_worker())}}).dump());
  EXPECT_TRUE(outcome->stderr_lines.empty());
  // Fixes the order of the keys as literal text: these 29 characters run through "ok" and "merged"
  // and stop inside "manifest".
  EXPECT_EQ(outcome->result.dump().substr(0, 29), R"({"ok":true,"merged":false,"ma)");
}

TEST_F(InstallManifest, MergeKeepsTheNodesOwnValues) {
  Manifest previous = rendered_worker();
  previous.image = "registry.local/app:1";
  previous.restart_policy = "always";
  previous.peer_serve = PeerServe{false, 300, 2};
  previous.container_name = "renamed-by-operator";
  previous.led_binary = "/opt/led";
  previous.external_rental = true;
  // Three fates in one map: VREL_A exists on both sides and takes the rendered value, OPERATOR
  // exists only here and stays, and VREL_OWNED is named in --own-env but not rendered, so it is
  // removed.
  previous.env = {{"VREL_A", "old"}, {"OPERATOR", "kept"}, {"VREL_OWNED", "gone"}};
  previous.secrets_ref = {{"old", "vault:old"}};
  install_previous(previous);

  Manifest fresh = rendered_worker();
  // Secrets are replaced as a whole and not merged by key as the environment is, so the node's
  // "old" entry disappears.
  fresh.secrets_ref = {{"new", "vault:new"}};
  fresh.ports = {{"8080", 8080}};
  render(fresh);
  // VREL_NOT_THERE is in neither manifest. Naming such a variable must be harmless and must not
  // create an entry.
  auto outcome = run({"--own-env", "VREL_OWNED,VREL_NOT_THERE"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->result["merged"].get<bool>());

  const Manifest m = installed();
  EXPECT_EQ(m.image, "registry.local/app:2");
  EXPECT_EQ(m.restart_policy, "always");
  EXPECT_EQ(m.peer_serve, (PeerServe{false, 300, 2}));
  EXPECT_EQ(m.container_name, "renamed-by-operator");
  EXPECT_EQ(m.led_binary, "/opt/led");
  EXPECT_TRUE(m.external_rental);
  EXPECT_EQ(m.env, (std::map<std::string, std::string>{{"OPERATOR", "kept"}, {"VREL_A", "fresh"}, {"VREL_B", "fresh"}}));
  EXPECT_EQ(m.secrets_ref, fresh.secrets_ref);
  EXPECT_EQ(m.ports, fresh.ports);
  EXPECT_EQ(outcome->result["manifest"], manifest_summary_json(m));
}

TEST_F(InstallManifest, MergeTakesTheProxyNameAndPortOnly) {
  Manifest previous = controller("app:1");
  previous.proxy = ProxyContainer{"old-proxy", 9000, 60, {{"LOG", "debug"}}};
  install_previous(previous);
  Manifest fresh = controller("app:2");
  fresh.proxy = ProxyContainer{"new-proxy", 9100, 900, {{"IGNORED", "x"}}};
  render(fresh);
  ASSERT_TRUE(run().has_value());
  // The name and port come from the rendered proxy, while 60 and the LOG entry stay from the node.
  // The rendered 900 and IGNORED have no effect.
  EXPECT_EQ(*installed().proxy, (ProxyContainer{"new-proxy", 9100, 60, {{"LOG", "debug"}}}));

  // A rendered manifest without a proxy removes the node's.
  Manifest worker = rendered_worker();
  // This run merges into the result of the first one, so the proxy it removes is the merged one
  // just checked.
  render(worker);
  ASSERT_TRUE(run().has_value());
  EXPECT_FALSE(installed().proxy.has_value());
}

TEST(InstallManifestMerge, OnlyTheFirstRenderedCacheDiskCounts) {
  // Shares its host path with a_fresh but differs in the other values, so the result shows which
  // of the two entries was kept.
  const CacheDisk a{"/a", "node-label", std::nullopt, 5.0, true};
  const CacheDisk a_fresh{"/a", std::nullopt, std::nullopt, 100.0, false};
  const CacheDisk b{"/b", std::nullopt, std::nullopt, std::nullopt, false};
  const CacheDisk c{"/c", std::nullopt, std::nullopt, std::nullopt, false};
  struct Case {
    const char* name;
    // In the second case the host path /a matches, so {a, c} stays as it is and the rendered b is
    // not added. In the third, /c and /a differ, so the first entry becomes a_fresh and b keeps
    // its place.
    std::vector<CacheDisk> previous, fresh, merged;
  };
  const Case cases[] = {
      {"empty previous takes the first", {}, {a_fresh, b}, {a_fresh}},
      {"same host path keeps the node's entry", {a, c}, {a_fresh, b}, {a, c}},
      {"other host path replaces the first", {c, b}, {a_fresh}, {a_fresh, b}},
      {"no rendered disk keeps everything", {a, b}, {}, {a, b}},
  };
  for (const auto& c_ : cases) {
    Manifest previous, fresh;
    previous.cache_disks = c_.previous;
    fresh.cache_disks = c_.fresh;
    EXPECT_EQ(merge_installed_manifest(previous, fresh, {}).cache_disks, c_.merged) << c_.name;
  }
}

TEST_F(InstallManifest, InvalidInputChangesNothing) {
  install_previous(rendered_worker());
  const std::string before = read_text(manifest());

  // The parser accepts arguments without a path, so the missing --from is reported here, by the
  // install step.
  auto missing = install_manifest(manifest(), InstallManifestOptions{}, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "install-manifest needs --from <rendered manifest>");

  // Nothing has been rendered yet in this test, so the file does not exist.
  auto absent = run();
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(),
            fmt::format("cannot read the rendered manifest {}: No such file or directory", rendered().string()));

  write_text(rendered(), R"({"image": "", "dataRoot": "/d", "bogus": 1})");
  auto unknown = run();
  ASSERT_FALSE(unknown.has_value());
  // Only the start is compared, because the message goes on with the list of known fields.
  EXPECT_TRUE(unknown.error().starts_with(
      fmt::format("cannot read the rendered manifest {}: unknown field `bogus`, expected one of", rendered().string())))
      << unknown.error();

  Manifest no_root = rendered_worker();
  // A data root made only of blanks counts as empty.
  no_root.data_root = " ";
  render(no_root);
  // Uses --reset to show that the rendered manifest is checked on that path as well.
  auto invalid = run({"--reset"});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "manifest.dataRoot is empty");

  // A merge that breaks a rule: the node's own proxy on a manifest that becomes a worker's.
  Manifest previous = controller("app:1");
  previous.mode = "worker";
  previous.image = "";
  previous.proxy.reset();
  // The merge keeps this container name from the node and takes the proxy from the rendered
  // manifest, whose name is the same. Each input alone avoids the clash, so it appears only when
  // the merged result is checked.
  previous.container_name = "gpu-quorvel-proxy";
  install_previous(previous);
  const std::string before_merge = read_text(manifest());
  render(controller("app:2"));
  auto clash = run();
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error(), "manifest.proxy.containerName must be set and differ from the app container's");
  EXPECT_EQ(read_text(manifest()), before_merge);
  EXPECT_NE(before, before_merge);
}

TEST_F(InstallManifest, UnreadableExistingManifestIsNotOverwritten) {
  // Without --reset the existing file has to be parsed for the merge, so broken JSON stops the
  // install. The loss report used by a reset accepts such a file and says it must be read by hand.
  write_text(manifest(), "{ not json");
  render(rendered_worker());
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with(fmt::format("existing manifest is unreadable at {} (", manifest().string())))
      << r.error();
  EXPECT_TRUE(r.error().ends_with("); fix or remove it before reinstalling")) << r.error();
  EXPECT_EQ(read_text(manifest()), "{ not json");
}

TEST_F(InstallManifest, ResetArchivesAndReportsWhatIsLost) {
  Manifest previous = rendered_worker();
  // Becomes index 1 in the list. The rendered manifest has one disk, so this entry is reported
  // with its position and host path.
  previous.cache_disks.push_back(CacheDisk{"/mnt/second", std::nullopt, std::nullopt, std::nullopt, false});
  previous.env["EXTRA"] = "1";
  // Only one value inside peerServe changes, yet the report names the whole object and not the
  // single field.
  previous.peer_serve.max_sessions = 8;
  install_previous(previous);
  const std::string previous_text = read_text(manifest());
  render(rendered_worker());

  auto outcome = run({"--reset"}, 1700000123);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const fs::path archive = dir_ / "manifest.json.before-reset.1700000123";
  // The archive must hold the old file's exact bytes, since it is the only place to recover lost
  // values from.
  EXPECT_EQ(read_text(archive), previous_text);
  EXPECT_EQ(read_text(manifest()), read_text(rendered()));

  // Nulls of a manifest this worker wrote count as lost: only the fresh value is looked at.
  const std::vector<std::string> lost{"cacheDisks[1] (/mnt/second)", "env.EXTRA", "ledBinary", "peerServe",
                                      "proxy", "sharedOrigin"};
  // Filled key by key because the dump is compared as text. The result has "reset", "archive" and
  // "lost" where a merge has "merged".
  Json expected = Json::object();
  expected["ok"] = true;
  expected["reset"] = true;
  expected["archive"] = archive.string();
  expected["lost"] = lost;
  expected["manifest"] = manifest_summary_json(rendered_worker());
  EXPECT_EQ(outcome->result.dump(), expected.dump());
  EXPECT_EQ(outcome->stderr_lines,
            (std::vector<std::string>{
                "[worker] previous manifest archived at " + archive.string(),
                "[worker] NOT carried over (recover them from the archive, then set them again from the UI): "
                "cacheDisks[1] (/mnt/second), env.EXTRA, ledBinary, peerServe, proxy, sharedOrigin"}));

  // A second reset within the same second fails and changes nothing.
  const std::string installed_text = read_text(manifest());
  // The same `now` gives the same archive name. The run must stop there, because overwriting the
  // archive would destroy the only copy of the first manifest.
  auto again = run({"--reset"}, 1700000123);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "archive already exists: " + archive.string());
  EXPECT_EQ(read_text(manifest()), installed_text);
  EXPECT_EQ(read_text(archive), previous_text);
}

TEST_F(InstallManifest, ResetWithoutPreviousManifest) {
  render(rendered_worker());
  auto outcome = run({"--reset"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // A null here, not an empty string, tells callers that there was nothing to archive.
  EXPECT_TRUE(outcome->result["archive"].is_null());
  EXPECT_EQ(outcome->result["lost"].dump(), "[]");
  EXPECT_EQ(outcome->stderr_lines, (std::vector<std::string>{"[worker] no previous manifest; the fresh one is written",
                                                              "[worker] nothing from the previous manifest is lost"}));
  EXPECT_EQ(read_text(manifest()), read_text(rendered()));
}

TEST(InstallManifestLossReport, FollowsThePreviousFilesKeys) {
  const Manifest fresh = rendered_worker();
  struct Case {
    // Raw text and not a Manifest, because the report must also handle keys the current type does
    // not know, values of the wrong kind and files that are not JSON.
    const char* previous;
    // Variables and secrets are matched by name: VREL_A is present in the fresh manifest, so its
    // different value is no loss, while GONE is. For disks the first entry is passed over even
    // with another path, later ones are listed, and a missing host path shows as "?". A key given
    // twice is reported once.
    std::vector<std::string> lost;
  };
  const Case cases[] = {
      {"{ nope", {"(the previous file is not valid JSON — read the archive by hand)"}},
      {"[1]", {"(the previous file is not valid JSON — read the archive by hand)"}},
      {R"({"image": "other", "cluster": "east", "mode": "worker"})", {}},
      {R"({"legacyKey": 1, "externalRental": true, "peerServe": {"enabled": true, "aggregateMiBps": 0,
          "maxSessions": 4}})",
       {"externalRental", "legacyKey"}},
      {R"({"env": {"VREL_A": "x", "GONE": "y"}, "secretsRef": {"s": "v"}})", {"env.GONE", "secretsRef.s"}},
      {R"({"env": "not an object"})", {}},
      {R"({"cacheDisks": [{"hostPath": "/x"}, {"label": 1}, 7]})", {"cacheDisks[1] (?)", "cacheDisks[2] (?)"}},
      {R"({"extra": 1, "extra": 2})", {"extra"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reset_loss_report(c.previous, fresh), c.lost) << c.previous;
  }
}

TEST_F(InstallManifest, FailedResetWritePutsTheArchiveBack) {
  install_previous(rendered_worker());
  const std::string previous_text = read_text(manifest());
  Manifest fresh = rendered_worker();
  // Makes the new manifest differ from the old one, so the comparison after the failure can tell
  // which of them is in place.
  fresh.cluster = "elsewhere";
  render(fresh);
  // The write's temporary name is taken, so the write fails after the archive step.
  const auto temp = manifest_temp_path(manifest(), next_manifest_write_counter());
  // The name is worked out last, after both manifests are written, so that no other manifest write
  // comes between it and the reset it has to block.
  write_text(temp, "");
  auto r = run({"--reset"}, 42);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("cannot persist manifest at {}: File exists", manifest().string()));
  // By the time the write fails the old manifest has been archived, so finding it here means that
  // the archive was put back.
  EXPECT_EQ(read_text(manifest()), previous_text);
  EXPECT_FALSE(fs::exists(dir_ / "manifest.json.before-reset.42"));
  // The blocking temporary file would be a fourth entry, so the total also shows that the failed
  // write left none behind.
  EXPECT_EQ(entries(), 3u);  // manifest, its lock file, the rendered one
}

// Puts the line together from literal text, so key order and the final newline of the program's
// output are checked without relying on how a Json object orders its keys.
std::string merge_result_text(bool merged, const Manifest& m) {
  return R"({"ok":true,"merged":)" + std::string(merged ? "true" : "false") +
         R"(,"manifest":)" + manifest_summary_json(m).dump() + "}\n";
}

TEST(InstallManifestArchive, NamedAfterTheManifest) {
  EXPECT_EQ(reset_archive_path("/etc/gpu-quorvel/manifest.json", 5), "/etc/gpu-quorvel/manifest.json.before-reset.5");
  // A path that ends in a slash has no file name, so manifest.json is used inside that directory.
  // A bare name, as on the next line, stays relative.
  EXPECT_EQ(reset_archive_path("/srv/", 5), "/srv/manifest.json.before-reset.5");
  EXPECT_EQ(reset_archive_path("node.json", 5), "node.json.before-reset.5");
}

}  // namespace
}  // namespace quorvel::core

namespace quorvel::core {
namespace {

// The mode as operators run it: the built worker binary with the manifest path from the
// environment, the result on standard output and notes and errors on standard error.
TEST(InstallManifestCommand, RunsFromTheCommandLine) {
  TempDir dir;
  const auto manifest = dir / "node.json";
  const auto rendered = dir / "rendered.json";
  // Written by hand with only a few fields, so the installed file can hold defaults that this text
  // does not. The expected output below is therefore built from the manifest read back.
  write_text(rendered, R"({"image": "", "dataRoot": "/data", "env": {"A": "1"}})");
  testing::ProcessOptions options;
  options.env["VREL_MANIFEST_PATH"] = manifest.string();

  // The bad option comes first and a usable --from follows, so the refusal cannot be blamed on a
  // missing path.
  options.args = {"install-manifest", "--bogus", "--from", rendered.string()};
  auto refused = testing::run_worker(options);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "[worker] config: unknown install-manifest option '--bogus' (expected: --from <file> [--own-env K1,K2] "
            "[--reset])\n");
  EXPECT_FALSE(fs::exists(manifest));
  // No lock file either: the arguments are refused before the manifest's location is touched.
  EXPECT_FALSE(fs::exists(dir / "node.json.lock"));

  options.args = {"install-manifest", "--from", rendered.string()};
  auto merged = testing::run_worker(options);
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  auto installed = read_manifest(manifest);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(merged.out, merge_result_text(false, *installed));
  // A merge prints nothing on standard error, so scripts can treat output there as a note or a
  // failure.
  EXPECT_EQ(merged.err, "");

  options.args = {"install-manifest", "--reset", "--from", rendered.string()};
  auto reset = testing::run_worker(options);
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  auto result = base::json::parse(reset.out);
  ASSERT_TRUE(result.has_value()) << reset.out;
  const std::string archive = (*result)["archive"].get<std::string>();
  // The suffix comes from the running program and cannot be known here, so only the part before it
  // is compared.
  EXPECT_TRUE(archive.starts_with((dir / "node.json.before-reset.").string())) << archive;
  // The same rendered file is installed again, so its variable A is not lost. What remains are the
  // keys the first run wrote as null, reported just as in the reset test above.
  EXPECT_EQ(reset.err, "[worker] previous manifest archived at " + archive +
                           "\n[worker] NOT carried over (recover them from the archive, then set them again from the "
                           "UI): ledBinary, proxy, sharedOrigin\n");
  EXPECT_EQ(reset.out.back(), '\n');

  options.args = {"install-manifest"};
  auto no_from = testing::run_worker(options);
  EXPECT_EQ(no_from.exit_code, 1);
  // The message matches the one from the direct call, with the program's prefix added in front.
  EXPECT_EQ(no_from.err, "[worker] config: install-manifest needs --from <rendered manifest>\n");
}

}  // namespace
}  // namespace quorvel::core
