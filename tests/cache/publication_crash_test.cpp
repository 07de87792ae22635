// A staged copy and the verification that follows it, killed at random moments: a published
// repository holds every file of its revision whole, a verification marker that the reader
// takes as current stands only over files that hash to the manifest, and the next stage
// finishes what the killed one left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "cache/copy.hpp"
#include "cache/weights.hpp"
#include "cache_fixture.hpp"
#include "support/crash_loop.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::cache {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kCrashSourceVar = "QUORVEL_CRASH_TEST_SOURCE";
constexpr const char* kCrashDestinationVar = "QUORVEL_CRASH_TEST_DESTINATION";

const std::string kCrashRevision = testing::revision_of('c');

// A few files of some megabytes each, each byte depending on its place, so a part of one
// never hashes like the whole.
std::map<std::string, std::string> crash_files() {
  std::map<std::string, std::string> files;
  for (int f = 0; f < 3; ++f) {
    std::string content(3 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + f * 7) >> 3);
    files["part-" + std::to_string(f) + ".bin"] = std::move(content);
  }
  return files;
}

WeightsManifest manifest_of(const stdfs::path& snapshot, const std::map<std::string, std::string>& files) {
  WeightsManifest manifest;
  for (const auto& [rel, content] : files) {
    auto digest = sha256_file(snapshot / rel);
    EXPECT_TRUE(digest.has_value());
    manifest.files.push_back(ManifestFile{rel, digest ? *digest : std::string(), content.size()});
    manifest.total_size += content.size();
  }
  manifest.root_sha256 = manifest_root_hash(manifest.files);
  return manifest;
}

// What the stage does: copy the repository, then verify the published snapshot and mark it.
WeightsResult<void> stage_and_verify(const stdfs::path& source, const stdfs::path& destination,
                                     const WeightsManifest& manifest) {
  auto copied = testing::test_runtime().block_on(staged_copy_repo(source, destination));
  if (!copied) return std::unexpected(WeightsError::message("copy failed"));
  return verify_model_weights(destination, destination / "snapshots" / kCrashRevision, manifest, "node-t");
}

TEST(PublicationCrashHelper, DISABLED_StageOnce) {
  const char* source = std::getenv(kCrashSourceVar);
  const char* destination = std::getenv(kCrashDestinationVar);
  ASSERT_NE(source, nullptr);
  ASSERT_NE(destination, nullptr);
  const auto files = crash_files();
  const auto manifest = manifest_of(stdfs::path(source) / "snapshots" / kCrashRevision, files);
  (void)::write(STDOUT_FILENO, "writing\n", 8);
  auto staged = stage_and_verify(source, destination, manifest);
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
}

TEST(PublicationCrash, AKilledStageNeverLeavesAPartialPublicationOrAFalseMarker) {
  quorvel::testing::TempDir dir;
  const auto files = crash_files();
  const auto source = testing::make_repo(dir / "origin", "org/model", kCrashRevision, files, false);
  const auto destination = dir / "cache" / "models--org--model";
  const auto manifest = manifest_of(source / "snapshots" / kCrashRevision, files);
  const auto snapshot = destination / "snapshots" / kCrashRevision;

  auto clear = [&](int) {
    stdfs::remove_all(dir / "cache");
    stdfs::create_directories(dir / "cache");
  };
  quorvel::testing::CrashLoopOptions options;
  options.helper_test = "PublicationCrashHelper.DISABLED_StageOnce";
  options.env[kCrashSourceVar] = source.string();
  options.env[kCrashDestinationVar] = destination.string();
  options.ready = "writing\n";
  const auto seed = quorvel::testing::crash_seed();
  SCOPED_TRACE("QUORVEL_CRASH_SEED=" + std::to_string(seed));
  int published = 0;
  int marked = 0;
  const auto summary = quorvel::testing::run_crash_loop(options, seed, clear, [&](int round) {
    if (stdfs::exists(destination)) {
      ++published;
      EXPECT_EQ(testing::read_text(destination / "refs" / "main"), kCrashRevision) << "round " << round;
      for (const auto& [rel, content] : files) {
        EXPECT_TRUE(testing::read_text(snapshot / rel) == content) << "round " << round << ": " << rel;
      }
    }
    if (read_verification_marker(destination) && marker_is_current(destination, snapshot, manifest)) {
      ++marked;
      VerifyOptions full;
      full.force = true;
      auto verified = verify_model_weights(destination, snapshot, manifest, "node-t", full);
      EXPECT_TRUE(verified.has_value()) << "round " << round << ": " << verified.error().text();
    }
    // The next stage resumes or redoes what was left and ends verified.
    auto again = stage_and_verify(source, destination, manifest);
    ASSERT_TRUE(again.has_value()) << "round " << round << ": " << again.error().text();
    EXPECT_TRUE(marker_is_current(destination, snapshot, manifest)) << "round " << round;
  });
  EXPECT_EQ(summary.killed + summary.exited, 30);
  EXPECT_GE(summary.killed, 5) << "too few kills landed before the stage ended";
  std::cout << "stage crash rounds: " << summary.killed << " killed, " << published << " published, " << marked
            << " marked\n";
}

}  // namespace
}  // namespace quorvel::cache
