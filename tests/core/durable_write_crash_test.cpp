// The core's durable files under a writer killed at random moments: the local state file
// and the node manifest written by install-manifest. Whatever the moment, the product's own
// reader finds the old content or the new one, never a part of either.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/local_state.hpp"
#include "core/manifest_file.hpp"
#include "support/crash_loop.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::CrashLoopOptions;
using quorvel::testing::read_text;
using quorvel::testing::TempDir;
using quorvel::testing::write_text;

constexpr const char* kCrashStateVar = "QUORVEL_CRASH_TEST_STATE";

// Two states large enough that one write takes a while; they differ in every byte range.
WorkerLocalState crash_state(char fill) {
  WorkerLocalState state;
  state.local_models_path = std::string(256 << 10, fill);
  for (int i = 0; i < 500; ++i) {
    state.led_effects.push_back(Json{{"pciBdf", "0000:" + std::to_string(i) + ":00.0"},
                                     {"gpuName", std::string(64, fill)},
                                     {"vendor", "v"},
                                     {"effect", "static"}});
  }
  return state;
}

// ---- helper run in a child process ----

// Rewrites the state file over and over, alternating two states, until killed.
TEST(LocalStateCrashHelper, DISABLED_RewriteForever) {
  const char* path = std::getenv(kCrashStateVar);
  ASSERT_NE(path, nullptr);
  const WorkerLocalState a = crash_state('a');
  const WorkerLocalState b = crash_state('b');
  ASSERT_TRUE(update_worker_state(path, [&](WorkerLocalState& s) { s = b; }));
  (void)::write(STDOUT_FILENO, "writing\n", 8);
  for (bool next_a = true;; next_a = !next_a) {
    ASSERT_TRUE(update_worker_state(path, [&](WorkerLocalState& s) { s = next_a ? a : b; }));
  }
}

TEST(LocalStateCrash, AKilledWriterLeavesTheOldOrTheNewStateAndTheNextWriteSucceeds) {
  TempDir dir;
  const auto path = dir / "worker-state.json";
  const WorkerLocalState a = crash_state('a');
  const WorkerLocalState b = crash_state('b');
  CrashLoopOptions options;
  options.helper_test = "LocalStateCrashHelper.DISABLED_RewriteForever";
  options.env[kCrashStateVar] = path.string();
  options.ready = "writing\n";
  options.max_delay = std::chrono::milliseconds(40);
  const auto seed = quorvel::testing::crash_seed();
  SCOPED_TRACE("QUORVEL_CRASH_SEED=" + std::to_string(seed));
  const auto summary = quorvel::testing::run_crash_loop(options, seed, nullptr, [&](int round) {
    auto state = read_worker_state(path);
    ASSERT_TRUE(state.has_value()) << "round " << round << ": " << state.error().message();
    EXPECT_TRUE(*state == a || *state == b) << "round " << round;
    EXPECT_TRUE(has_private_mode(path)) << "round " << round;
    // The writer that comes after the crash is not stopped by what was left.
    ASSERT_TRUE(update_worker_state(path, [](WorkerLocalState& s) { s.local_models_path = "/models"; }));
    auto after = read_worker_state(path);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->local_models_path, "/models");
  });
  EXPECT_EQ(summary.killed, 30);
}

// ---- the node manifest through the built worker's install-manifest ----

// A manifest whose file is a few megabytes, so that the mode spends its time on it.
Manifest crash_manifest(const std::string& image, char fill) {
  Manifest m;
  m.image = image;
  m.data_root = "/data";
  for (int i = 0; i < 5000; ++i) m.env["VREL_K" + std::to_string(i)] = std::string(100, fill);
  return m;
}

struct ManifestCrashCase {
  const char* name;
  bool reset;
};

class ManifestCrash : public ::testing::TestWithParam<ManifestCrashCase> {};

TEST_P(ManifestCrash, AKilledInstallLeavesAManifestThatIsTheOldOrTheNewOne) {
  TempDir dir;
  const auto manifest = dir / "node.json";
  const auto rendered = dir / "rendered.json";
  const Manifest old_manifest = crash_manifest("registry.local/app:1", 'o');
  const Manifest fresh = crash_manifest("registry.local/app:2", 'n');
  // What the mode writes: the merge takes the fresh manifest's fields here; a reset the
  // fresh manifest itself.
  auto fresh_text = manifest_file_text(fresh);
  ASSERT_TRUE(fresh_text.has_value());
  write_text(rendered, *fresh_text);
  auto old_text = manifest_file_text(old_manifest);
  ASSERT_TRUE(old_text.has_value());

  CrashLoopOptions options;
  options.program = quorvel::testing::worker_binary();
  options.args = {"install-manifest", "--from", rendered.string()};
  if (GetParam().reset) options.args.push_back("--reset");
  options.env["VREL_MANIFEST_PATH"] = manifest.string();

  const auto seed = quorvel::testing::crash_seed();
  SCOPED_TRACE("QUORVEL_CRASH_SEED=" + std::to_string(seed));
  auto prepare = [&](int) {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path() != rendered) fs::remove_all(entry.path());
    }
    write_text(manifest, *old_text);
  };
  const auto summary = quorvel::testing::run_crash_loop(options, seed, prepare, [&](int round) {
    auto read = read_manifest(manifest);
    ASSERT_TRUE(read.has_value()) << "round " << round << ": no readable manifest: " << read.error().message();
    EXPECT_TRUE(read->image == old_manifest.image || read->image == fresh.image) << "round " << round;
    EXPECT_EQ(read->env, read->image == fresh.image ? fresh.env : old_manifest.env) << "round " << round;
    // An archive a reset left beside it holds the old file whole.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("node.json.before-reset.")) {
        EXPECT_EQ(read_text(entry.path()), *old_text) << "round " << round;
      }
    }
  });
  EXPECT_EQ(summary.killed + summary.exited, 30);
  EXPECT_GE(summary.killed, 5) << "too few kills landed before the mode ended";
}

INSTANTIATE_TEST_SUITE_P(Modes, ManifestCrash,
                         ::testing::Values(ManifestCrashCase{"Merge", false}, ManifestCrashCase{"Reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::core
