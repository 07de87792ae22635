// The process-wide registries of container engine control: the engine-container name rule,
// the inventory and its fingerprint, the workload GPU registry's release
// grace, and the image-use markers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "docker/engine_containers.hpp"
#include "base/hash64.hpp"
#include "docker/image_use.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::docker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Must run before any publication in this process; ctest runs every test on its own, and
// gtest runs this file's tests in the order written.
TEST(EngineInventory, SnapshotBeforeFirstPublicationHasEmptyFingerprint) {
  // The empty fingerprint tells "never published" apart from "published with no containers", which
  // has a fingerprint of its own.
  const auto snapshot = snapshot_engine_inventory();
  EXPECT_TRUE(snapshot.containers.empty());
  EXPECT_EQ(snapshot.fingerprint, "");
}

// One leading slash is ignored, then the name must start with an accepted prefix, case included.
// "//recipe-a" fails because a slash is left over, while "/infer-" passes with nothing after the
// prefix.
TEST(EngineContainerName, PrefixRule) {
  const std::pair<std::string_view, bool> cases[] = {
      {"recipe-a", true},       {"/recipe-a", true},     {"//recipe-a", false}, {"bench-infer-1", true},
      {"engine-test-x", true},  {"infer-y", true},       {"/infer-", true},     {"inference-x", false},
      {"recipe", false},        {"vrel-app-web", false}, {"", false},           {"/", false},
      {"Recipe-a", false},      {"xrecipe-a", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_engine_container_name(name), expected) << name;
}

TEST(EngineInventory, PublishSortsByIdAndFingerprintsTheLines) {
  publish_engine_inventory({{"b1", "recipe-z"}, {"a9", "infer-y"}});
  const auto snapshot = snapshot_engine_inventory();
  const std::vector<EngineContainer> sorted = {{"a9", "infer-y"}, {"b1", "recipe-z"}};
  EXPECT_EQ(snapshot.containers, sorted);
  // Each container gives "id/name", joined by newlines in sorted order with none at the end.
  EXPECT_EQ(snapshot.fingerprint, base::hash64_hex("a9/infer-y\nb1/recipe-z"));
  // The literal pins the hash function itself; the line above would still pass if hash64_hex
  // changed, since both sides would change together.
  EXPECT_EQ(snapshot.fingerprint, "96f1d9c2e2aeba93");

  publish_engine_inventory({});
  const auto empty = snapshot_engine_inventory();
  EXPECT_TRUE(empty.containers.empty());
  EXPECT_EQ(empty.fingerprint, "cbf29ce484222325");
}

// Sorting looks at the id alone and is stable: "recipe-2" stays before "recipe-1" for id "c",
// though ordering by name would swap them. The fingerprint therefore depends on the published
// order of equal ids.
TEST(EngineInventory, EqualIdsKeepTheirOrder) {
  publish_engine_inventory({{"c", "recipe-2"}, {"b", "infer-1"}, {"c", "recipe-1"}});
  const std::vector<EngineContainer> expected = {{"b", "infer-1"}, {"c", "recipe-2"}, {"c", "recipe-1"}};
  EXPECT_EQ(snapshot_engine_inventory().containers, expected);
  EXPECT_EQ(snapshot_engine_inventory().fingerprint, base::hash64_hex("b/infer-1\nc/recipe-2\nc/recipe-1"));
}

TEST(EngineInventory, ConcurrentPublicationsNeverMixListAndFingerprint) {
  const std::vector<EngineContainer> one = {{"a", "recipe-a"}};
  const std::vector<EngineContainer> two = {{"b", "infer-b"}, {"c", "infer-c"}};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Alternates lists of different length and content, starting with `two` at i = 0, so a list
    // paired with the other's fingerprint shows up as a mismatch.
    for (int i = 0; i < 2000; ++i) publish_engine_inventory(i % 2 ? one : two);
    stop = true;
  });
  while (!stop) {
    const auto s = snapshot_engine_inventory();
    // The reader may get here before the first publication, when the fingerprint is empty and not
    // the hash of an empty list.
    if (s.containers.empty()) continue;
    EXPECT_EQ(s.fingerprint, engine_inventory_fingerprint(s.containers));
  }
  writer.join();
}

// ---- WorkloadGpuRegistry ----

TEST(WorkloadGpuRegistry, RegisterReplaceAndEmptyList) {
  WorkloadGpuRegistry reg;
  const auto t0 = Clock::now();
  reg.register_gpus("c1", WorkloadOwner::Container, {0, 1});
  reg.mark_released("c1", t0);

  // An empty list under an existing key changes nothing, release mark included.
  reg.register_gpus("c1", WorkloadOwner::HostProcess, {});
  // The owner stays Container too, although the ignored call named HostProcess.
  EXPECT_EQ(reg.entry("c1"), (WorkloadGpuEntry{{0, 1}, t0, WorkloadOwner::Container}));
  reg.register_gpus("nothing", WorkloadOwner::Container, {});
  EXPECT_FALSE(reg.entry("nothing"));

  // Registering again replaces the list and owner and clears the release mark.
  reg.register_gpus("c1", WorkloadOwner::HostProcess, {3});
  EXPECT_EQ(reg.entry("c1"), (WorkloadGpuEntry{{3}, std::nullopt, WorkloadOwner::HostProcess}));
}

// Were the second release to move the instant, repeated release reports could extend the grace
// again and again.
TEST(WorkloadGpuRegistry, SecondReleaseKeepsTheFirstInstant) {
  WorkloadGpuRegistry reg;
  const auto t0 = Clock::now();
  reg.register_gpus("c1", WorkloadOwner::Container, {2});
  reg.mark_released("c1", t0);
  reg.mark_released("c1", t0 + 30s);
  EXPECT_EQ(reg.entry("c1")->released_at, t0);
  reg.mark_released("missing", t0);  // no error, no entry
  EXPECT_EQ(reg.size(), 1u);
}

// Times are passed in, so the limit is tested to the nanosecond without waiting. At t0 + 60s
// "edge" is exactly 60 s old and counts, "stale" is 60 s and 1 ns old and does not, and "held" has
// no release mark and counts at whatever time.
TEST(WorkloadGpuRegistry, ReleaseGraceIsSixtySecondsInclusive) {
  WorkloadGpuRegistry reg;
  const auto t0 = Clock::now();
  reg.register_gpus("held", WorkloadOwner::Container, {0});
  reg.register_gpus("edge", WorkloadOwner::Container, {1});
  reg.register_gpus("stale", WorkloadOwner::HostProcess, {2, 3});
  reg.mark_released("edge", t0);
  reg.mark_released("stale", t0 - 1ns);

  EXPECT_EQ(reg.collect_ours(t0 + 60s), (std::set<std::uint32_t>{0, 1}));
  EXPECT_FALSE(reg.entry("stale")) << "a stale entry is removed by the collection";
  EXPECT_TRUE(reg.entry("edge")) << "released exactly 60 s ago still counts";

  // One nanosecond later "edge" is over the limit as well, and this collection removes it.
  EXPECT_EQ(reg.collect_ours(t0 + 60s + 1ns), (std::set<std::uint32_t>{0}));
  EXPECT_FALSE(reg.entry("edge"));
}

TEST(WorkloadGpuRegistry, ReintegrationRunsAreOursButNeverBusyForReintegration) {
  WorkloadGpuRegistry reg;
  const auto t0 = Clock::now();
  reg.register_gpus("vrel-reintegration-gpu2", WorkloadOwner::HostProcess, {2});
  // The entry under the reintegration key does not make GPU 2 busy, yet the collection below still
  // counts it as ours.
  EXPECT_FALSE(reg.gpu_held_by_workload(2, t0));
  EXPECT_EQ(reg.collect_ours(t0), (std::set<std::uint32_t>{2}));

  reg.register_gpus("c-released", WorkloadOwner::Container, {2, 5});
  reg.mark_released("c-released", t0);
  // GPU 2 is busy now through "c-released" alone, whose grace includes the 60th second.
  EXPECT_TRUE(reg.gpu_held_by_workload(2, t0 + 60s));
  EXPECT_TRUE(reg.gpu_held_by_workload(5, t0 + 60s));
  EXPECT_FALSE(reg.gpu_held_by_workload(5, t0 + 60s + 1ns));
  EXPECT_FALSE(reg.gpu_held_by_workload(7, t0));
  EXPECT_TRUE(reg.entry("c-released")) << "the busy check removes nothing";
}

TEST(WorkloadGpuRegistry, PollReleasesOnlyAbsentUnreleasedContainers) {
  WorkloadGpuRegistry reg;
  const auto t0 = Clock::now();
  reg.register_gpus("running", WorkloadOwner::Container, {0});
  reg.register_gpus("gone", WorkloadOwner::Container, {1});
  reg.register_gpus("gone-earlier", WorkloadOwner::Container, {2});
  reg.register_gpus("proc-1", WorkloadOwner::HostProcess, {3});
  reg.mark_released("gone-earlier", t0 - 10s);

  // "unrelated" is running but was never registered; the release pass just finds no entry for it.
  const std::vector<std::string> running = {"running", "unrelated"};
  reg.release_containers_not_in(running, t0);
  EXPECT_EQ(reg.entry("running")->released_at, std::nullopt);
  EXPECT_EQ(reg.entry("gone")->released_at, t0);
  // Keeping the earlier instant matters because the poll repeats: a fresh mark on each pass would
  // keep the grace from running out.
  EXPECT_EQ(reg.entry("gone-earlier")->released_at, t0 - 10s);
  // A host process is never in the container list, so its absence there says nothing about whether
  // it has ended.
  EXPECT_EQ(reg.entry("proc-1")->released_at, std::nullopt);
}

TEST(WorkloadGpuRegistry, ProcessWideFunctionsShareOneRegistry) {
  const std::string key = "vrel-test-process-wide";
  register_workload_gpus(key, WorkloadOwner::HostProcess, {41});
  // The registry is shared by the whole process, so the test asks for its own GPU number and does
  // not compare the full set.
  EXPECT_TRUE(collect_ours_gpus().contains(41));
  EXPECT_TRUE(gpu_held_by_workload(41));
  mark_workload_released(key);
  EXPECT_TRUE(collect_ours_gpus().contains(41)) << "within the grace";
  EXPECT_TRUE(WorkloadGpuRegistry::process().entry(key)->released_at.has_value());
}

// ---- image-use markers ----

std::int64_t mtime_ns(const std::filesystem::path& p) {
  // Zero-initialised, so a failed stat reports a test failure and returns 0 rather than garbage.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Widened to 64 bits before multiplying: 1000 s becomes 1'000'000'000'000 ns, too large for 32
  // bits.
  return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TEST(ImageUse, MarkerPathHashesTheReferenceVerbatim) {
  // The file name is a hash of the reference, so its "/" and ":" cannot create subfolders.
  EXPECT_EQ(image_use_marker_path("/run/x", "local/busybox:test"),
            std::filesystem::path("/run/x/image-use/3ca586ab38df1b21"));
  // The short and full spellings are not normalised, so they get separate markers.
  EXPECT_NE(image_use_marker_path("/b", "busybox"), image_use_marker_path("/b", "docker.io/library/busybox"));
}

TEST(ImageUse, RecordWritesTheReferenceAndMovesTheModificationTime) {
  testing::TempDir dir;
  const auto base = dir.path() / "runtime";  // created by the first record
  const std::string image = "registry.local/engine@sha256:0123";
  record_image_use(base, image);
  const auto marker = image_use_marker_path(base, image);
  EXPECT_EQ(base::fs::read_file(marker).value_or("<missing>"), image);

  // Setting the time back to 1000 s after the epoch lets the next record show a clear increase
  // without a sleep. The array holds access time first, then modification time.
  const struct timeval old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(marker.c_str(), old_times), 0);
  const auto before = mtime_ns(marker);
  record_image_use(base, image);
  EXPECT_GT(mtime_ns(marker), before);
  EXPECT_EQ(base::fs::read_file(marker).value_or("<missing>"), image);
}

TEST(ImageUse, FailuresAreIgnoredAndLinksNotFollowed) {
  testing::TempDir dir;
  // A file where the folder should be: nothing can be written, and nothing throws.
  { std::ofstream(dir.path() / "image-use") << "x"; }
  // The call returns nothing to check; the test is that it does not throw and leaves the blocking
  // file as it was.
  record_image_use(dir.path(), "a");
  EXPECT_EQ(base::fs::read_file(dir.path() / "image-use").value_or(""), "x");

  // A marker that is a link to elsewhere is not written through.
  testing::TempDir other;
  const auto base = other.path() / "rt";
  std::filesystem::create_directories(base / "image-use");
  const auto outside = other.path() / "outside";
  { std::ofstream(outside) << "keep"; }
  // The link sits at exactly the path the record would use, so writing through it would overwrite
  // "keep".
  std::filesystem::create_symlink(outside, image_use_marker_path(base, "img"));
  record_image_use(base, "img");
  EXPECT_EQ(base::fs::read_file(outside).value_or(""), "keep");
}

}  // namespace
}  // namespace quorvel::docker
