// The local state file "worker-state.json": its place beside the manifest, the strict reader,
// the private atomic write, the update rule (no rewrite when nothing changed, never over a
// file that does not load) and concurrent updates under the one process-wide lock.
#include "core/local_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;

using quorvel::testing::read_text;
using quorvel::testing::write_text;

// EXPECT is used because gtest's fatal assertions need a void function; if the call fails, the
// caller gets a zeroed struct.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The manifest's file name is swapped and its folder kept, so a bare name stays relative. An empty
// path and "/" name no file, and both must give the default folder.
TEST(LocalState, LivesBesideTheManifest) {
  EXPECT_EQ(worker_state_path("/etc/gpu-quorvel/manifest.json"), "/etc/gpu-quorvel/worker-state.json");
  EXPECT_EQ(worker_state_path("/tmp/m/node.json"), "/tmp/m/worker-state.json");
  EXPECT_EQ(worker_state_path("node.json"), "worker-state.json");
  EXPECT_EQ(worker_state_path(""), "/etc/gpu-quorvel/worker-state.json");
  EXPECT_EQ(worker_state_path("/"), "/etc/gpu-quorvel/worker-state.json");
}

TEST(LocalState, FirstRecordingWritesAPrivateFileWithOnlyWhatIsSet) {
  TempDir dir;
  const auto manifest = dir / "manifest.json";
  const auto state = dir / "worker-state.json";
  // The mask takes away owner write as well as all group and other bits: 0600 & ~0277 is 0400. A
  // writer relying on the creation mode alone would fail the 0600 check below. The old mask, which
  // is process-wide, is put back before an assertion can return early.
  const mode_t old_umask = ::umask(0277);
  auto r = set_local_models_path(manifest, "  /srv/models \n");
  ::umask(old_umask);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Pins the exact bytes: the path trimmed, `version` first, a two-space indent, a final newline
  // and no `ledEffects` key.
  EXPECT_EQ(read_text(state), "{\n  \"version\": 1,\n  \"localModelsPath\": \"/srv/models\"\n}\n");
  EXPECT_EQ(stat_of(state).st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "worker-state.json.tmp"));
  auto loaded = read_worker_state(state);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->local_models_path, "/srv/models");

  auto empty = set_local_models_path(manifest, " \t ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "local models path is empty");
  EXPECT_EQ(empty.error().code, std::errc::invalid_argument);
}

TEST(LocalState, UnchangedPrivateStateIsNotRewritten) {
  TempDir dir;
  const auto manifest = dir / "manifest.json";
  const auto state = dir / "worker-state.json";
  ASSERT_TRUE(set_local_models_path(manifest, "/srv/models").has_value());
  // The inode number tells a rewrite from a no-op. A save renames a new file into place, and that
  // file exists beside the old one until then, so a real write must change the number.
  const ino_t first = stat_of(state).st_ino;
  ASSERT_TRUE(set_local_models_path(manifest, "/srv/models").has_value());
  EXPECT_EQ(stat_of(state).st_ino, first);  // no rename happened

  // A wider mode is fixed by rewriting the same content.
  ::chmod(state.c_str(), 0644);
  ASSERT_TRUE(set_local_models_path(manifest, "/srv/models").has_value());
  EXPECT_NE(stat_of(state).st_ino, first);
  EXPECT_EQ(stat_of(state).st_mode & 07777, 0600u);

  ASSERT_TRUE(set_local_models_path(manifest, "/srv/other").has_value());
  EXPECT_EQ(read_worker_state(state)->local_models_path, "/srv/other");
}

TEST(LocalState, FilesThatDoNotLoadAreNeverReplaced) {
  struct Case {
    const char* content;
    std::string message;
  };
  // Null is refused for `ledEffects` but accepted for `localModelsPath` in a later test. -1
  // already fails as a u32, so its message differs from that of the unsupported version 2.
  const Case cases[] = {
      {R"({"version": 1, "extra": true})",
       "unknown field `extra`, expected one of `version`, `localModelsPath`, `ledEffects`"},
      {R"({"version": 2})", "unsupported worker state version 2"},
      {R"({"localModelsPath": "/m"})", "missing field `version`"},
      {R"({"version": 1, "version": 1})", "duplicate field `version`"},
      {R"({"version": 1, "localModelsPath": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"version": 1, "ledEffects": null})", "invalid type: null, expected a sequence"},
      {R"({"version": -1})", "invalid value: integer `-1`, expected u32"},
  };
  TempDir dir;
  const auto manifest = dir / "manifest.json";
  const auto state = dir / "worker-state.json";
  for (const auto& c : cases) {
    // Each bad file is read directly and then through an update. Equal messages show that the
    // update passes the load error on; the byte comparison shows that it stopped before saving.
    write_text(state, c.content);
    auto loaded = read_worker_state(state);
    ASSERT_FALSE(loaded.has_value()) << c.content;
    EXPECT_EQ(loaded.error().message(), c.message);
    EXPECT_EQ(loaded.error().code, std::errc::bad_message);
    auto r = set_local_models_path(manifest, "/srv/models");
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(read_text(state), c.content);
  }
  write_text(state, "{\"version\": 1} trailing");
  EXPECT_FALSE(read_worker_state(state).has_value());
}

TEST(LocalState, ReadsEveryAcceptedForm) {
  TempDir dir;
  const auto state = dir / "worker-state.json";
  // A missing file gives the default state, not an error; the first update depends on this.
  auto missing = read_worker_state(state);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, WorkerLocalState{});

  // Keys may come in any order, and a null path reads as unset. Saving leaves the key out instead
  // of writing null back.
  write_text(state, R"({"localModelsPath": null, "version": 1})");
  auto null_path = read_worker_state(state);
  ASSERT_TRUE(null_path.has_value());
  EXPECT_FALSE(null_path->local_models_path.has_value());
  ASSERT_TRUE(save_worker_state(state, *null_path).has_value());
  EXPECT_EQ(read_text(state), "{\n  \"version\": 1\n}\n");

  // The state may also be an array, with its values in the order version, path, effects.
  write_text(state, R"([1, "/m", [{"effect": "static"}]])");
  auto positional = read_worker_state(state);
  ASSERT_TRUE(positional.has_value()) << positional.error().message();
  EXPECT_EQ(positional->local_models_path, "/m");
  ASSERT_EQ(positional->led_effects.size(), 1u);
  EXPECT_EQ(positional->led_effects[0].dump(), R"({"effect":"static"})");
}

TEST(LocalState, LedEffectsAreKeptAsWrittenAndLeftOutWhenEmpty) {
  TempDir dir;
  const auto state = dir / "worker-state.json";
  // Entries stay raw JSON: the unknown `future` key survives, `b` stays ahead of `a`, and even the
  // bare 7, which is no effect record, is written back. Decoding or sorting here would change the
  // file on its next update.
  write_text(state, R"({"version": 1, "ledEffects": [
      {"pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v", "effect": "static", "colors": ["ff0000"],
       "future": {"b": 1, "a": [true, null]}}, 7]})");
  auto loaded = read_worker_state(state);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(save_worker_state(state, *loaded).has_value());
  EXPECT_EQ(read_text(state),
            "{\n  \"version\": 1,\n  \"ledEffects\": [\n    {\n      \"pciBdf\": \"0000:01:00.0\",\n"
            "      \"gpuName\": \"g\",\n      \"vendor\": \"v\",\n      \"effect\": \"static\",\n"
            "      \"colors\": [\n        \"ff0000\"\n      ],\n      \"future\": {\n        \"b\": 1,\n"
            "        \"a\": [\n          true,\n          null\n        ]\n      }\n    },\n    7\n  ]\n}\n");

  WorkerLocalState empty_list;
  empty_list.local_models_path = "/m";
  ASSERT_TRUE(save_worker_state(state, empty_list).has_value());
  EXPECT_EQ(read_text(state).find("ledEffects"), std::string::npos);
}

TEST(LocalState, SaveNeverWritesThroughALinkAtTheTemporaryName) {
  TempDir dir;
  const auto state = dir / "worker-state.json";
  const auto victim = dir / "victim";
  write_text(victim, "precious");
  // The link sits at the name a save uses for its temporary file. Following it would overwrite
  // `victim`, and renaming it would leave the state file as a link; the checks below cover both.
  fs::create_symlink(victim, dir / "worker-state.json.tmp");
  WorkerLocalState s;
  s.local_models_path = "/m";
  ASSERT_TRUE(save_worker_state(state, s).has_value());
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(state));
  EXPECT_EQ(read_worker_state(state)->local_models_path, "/m");

  // Missing folders are created; a path without a parent cannot be saved.
  ASSERT_TRUE(save_worker_state(dir / "a/b/worker-state.json", s).has_value());
  EXPECT_TRUE(fs::exists(dir / "a/b/worker-state.json"));
  // std::filesystem gives "/" as the parent of "/", so a test for an empty parent_path() would not
  // catch this case.
  auto rootless = save_worker_state("/", s);
  ASSERT_FALSE(rootless.has_value());
  EXPECT_EQ(rootless.error().message(), "worker state path has no parent");
}

TEST(LocalState, HasPrivateModeOnlyForExisting0600Files) {
  TempDir dir;
  const auto path = dir / "f";
  EXPECT_FALSE(has_private_mode(path));
  write_text(path, "x");
  ::chmod(path.c_str(), 0600);
  EXPECT_TRUE(has_private_mode(path));
  ::chmod(path.c_str(), 0400);
  // 0400 is tighter than 0600 but still gives false: the mode must match exactly, not merely stay
  // within a limit.
  EXPECT_FALSE(has_private_mode(path));
}

TEST(LocalState, ConcurrentUpdatesNeverLoseOneAnother) {
  TempDir dir;
  const auto state = dir / "worker-state.json";
  constexpr int kThreads = 8;
  constexpr int kUpdatesEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while threads run; `state` can be a reference
    // because the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUpdatesEach; ++i) {
        // Load, change and save must share one lock. Otherwise two threads could both load 5
        // entries and append one each, and the later save would leave 6 instead of 7.
        auto r = update_worker_state(state, [&](WorkerLocalState& s) {
          s.led_effects.push_back(Json{{"thread", t}, {"update", i}});
        });
        EXPECT_TRUE(r.has_value()) << r.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto loaded = read_worker_state(state);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->led_effects.size(), static_cast<std::size_t>(kThreads * kUpdatesEach));
  // A count of 80 could hide a lost update balanced by a doubled one; 80 distinct pairs rule that
  // out.
  std::set<std::pair<int, int>> seen;
  for (const auto& e : loaded->led_effects) seen.emplace(e["thread"].get<int>(), e["update"].get<int>());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kUpdatesEach));
}

TEST(PersistedLedEffectRecord, ReadsAndWritesItsStoredShape) {
  auto full = decode_persisted_led_effect(*base::json::parse(
      R"({"gpuUuid": "GPU-1", "pciBdf": "0000:01:00.0", "gpuName": "card", "vendor": "acme",
          "effect": "breathing", "colors": ["ff0000", "00ff00"], "speed": 50, "brightness": 255,
          "direction": "left"})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->brightness, 255);  // range checks belong to LED lighting
  EXPECT_EQ(full->direction, LedDirection::left);
  EXPECT_EQ(persisted_led_effect_to_json(*full).dump(),
            R"({"gpuUuid":"GPU-1","pciBdf":"0000:01:00.0","gpuName":"card","vendor":"acme","effect":"breathing",)"
            R"("colors":["ff0000","00ff00"],"speed":50,"brightness":255,"direction":"left"})");

  auto minimal = decode_persisted_led_effect(*base::json::parse(
      R"({"pciBdf": "p", "gpuName": "n", "vendor": "v", "effect": "off", "gpuUuid": null, "speed": null})"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  // Null and absent optional fields both end up unset and are not written: `gpuUuid` and `speed`
  // were null, the other three were not given.
  EXPECT_EQ(persisted_led_effect_to_json(*minimal).dump(),
            R"({"pciBdf":"p","gpuName":"n","vendor":"v","effect":"off"})");

  struct Case {
    const char* doc;
    const char* message;
  };
  // 256 is the first value past the u8 maximum; 255 passes in the full record above. Errors here
  // are plain strings, not objects with message() and code.
  const Case cases[] = {
      {R"({"pciBdf": "p", "gpuName": "n", "vendor": "v", "effect": "e", "extra": 1})",
       "unknown field `extra`, expected one of `gpuUuid`, `pciBdf`, `gpuName`, `vendor`, `effect`, `colors`, "
       "`speed`, `brightness`, `direction`"},
      {R"({"pciBdf": "p", "gpuName": "n", "vendor": "v"})", "missing field `effect`"},
      {R"({"pciBdf": "p", "gpuName": "n", "vendor": "v", "effect": "e", "speed": 256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"pciBdf": "p", "gpuName": "n", "vendor": "v", "effect": "e", "direction": "up"})",
       "unknown variant `up`, expected `left` or `right`"},
      {R"({"pciBdf": "p", "pciBdf": "p", "gpuName": "n", "vendor": "v", "effect": "e"})",
       "duplicate field `pciBdf`"},
  };
  for (const auto& c : cases) {
    auto r = decode_persisted_led_effect(*base::json::parse(c.doc));
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
}  // namespace quorvel::core
