// Cache status records, readiness, the snapshot fingerprint and "cmd:refresh_cache_status",
// against real folders and fixed-size tmpfs mounts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cache/disk_space.hpp"
#include "cache/origin.hpp"
#include "cache/status.hpp"
#include "cache_fixture.hpp"
#include "support/units.hpp"
#include "core/outbound.hpp"
#include "support/scoped_env.hpp"
#include "support/unprivileged.hpp"

namespace quorvel::cache {
namespace {

namespace stdfs = std::filesystem;
using base::json::Json;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using testing::TmpfsMount;
using quorvel::testing::kMiB;

// Checks what a worker reports about its caches: a JSON record for each disk and for the shared
// origin, a readiness object, and a stored snapshot whose fingerprint changes with its content.
// Roots are built in memory and passed with an origin service to the report and readiness
// coroutines, which run to their end on the test runtime. Two things outlive a single call, the
// cached NFS probe and the stored snapshot, so tests clear the one or store a known value in the
// other before they look for a change. The roots built here carry a budget of three decimals so
// that rounding shows.
CacheRoot root_at(const stdfs::path& path, bool primary = true) {
  CacheRoot r;
  r.host_path = path.string();
  r.label = "fast";
  r.budget_gb = 12.345;
  r.is_default_download = primary;
  return r;
}

// Status and readiness with the shared origin read through `origin`.
std::vector<Json> report(const CacheRoots& roots, OriginServices& origin) {
  return testing::test_runtime().block_on(cache_status_report(roots, origin));
}
Json readiness(const CacheRoots& roots, OriginServices& origin) {
  return testing::test_runtime().block_on(cache_readiness(roots, origin));
}
// The same on a worker without NFS.
std::vector<Json> report(const CacheRoots& roots) {
  // The coroutine gets this local object by reference; that holds because the call below returns
  // only once the coroutine has finished.
  OriginServices no_nfs;
  return report(roots, no_nfs);
}
Json readiness(const CacheRoots& roots) {
  OriginServices no_nfs;
  return readiness(roots, no_nfs);
}

class CountingOrigin final : public OriginServices {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> probe(const core::SharedOrigin&) override {
    ++probes;
    co_return std::unexpected(std::string("nfs origin unreachable"));
  }
  boost::asio::awaitable<NfsStatusProbe> probe_nfs_status(const core::SharedOriginNfs&) override {
    // Comes out in the NFS record as existing, readable, not writable, 10.0 GB in total and 4.0
    // free; 1073741824 bytes count as one GB.
    co_return NfsStatusProbe{true, true, false, 10 * 1073741824ull, 4 * 1073741824ull};
  }
  int probes = 0;
};

TEST(CacheStatus, RecordsForDisksAndAnNfsOrigin) {
  TempDir tmp;
  auto origin = std::make_shared<CountingOrigin>();
  CacheRoots roots;
  roots.primary = root_at(tmp / "a");
  stdfs::create_directories(tmp / "a" / "hub");
  testing::write_text(tmp / "a" / "hub" / "models--x" / "f", std::string(3 * kMiB, 'x'));
  CacheRoot missing = root_at(tmp / "missing", false);
  // With label and budget cleared, this root shows that unset options are written as null and not
  // left out.
  missing.label.reset();
  missing.budget_gb.reset();
  missing.read_only = true;
  // Ids follow this order: the disks get 0 and 1, and the shared origin comes after them with 2.
  roots.disks = {roots.primary, missing};
  roots.shared = core::SharedOriginNfs{"10.1.2.3", "/export/", std::string("/models/"), {}, {}, {}, {}};
  const auto records = report(roots, *origin);
  ASSERT_EQ(records.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : records[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "label", "shared", "read_only", "is_default_download", "enabled",
                                            "budget_gb", "exists", "readable", "writable", "total_gb", "free_gb",
                                            "available_gb", "used_by_models_gb", "critical"}));
  EXPECT_EQ(records[0]["id"], 0);
  // The 12.345 of the root is reported with two decimals.
  EXPECT_EQ(records[0]["budget_gb"], 12.35);
  EXPECT_EQ(records[0]["exists"], true);
  EXPECT_EQ(records[0]["writable"], true);
  // The 3 MiB file is about 0.003 GB and vanishes in the rounding; it is not missing from the
  // scan.
  EXPECT_EQ(records[0]["used_by_models_gb"], 0.0);
  EXPECT_TRUE(records[0]["total_gb"].is_number());
  // Comparing the whole text pins the field order too. Sizes of a folder that does not exist are
  // null, so they cannot be mistaken for a full disk with 0 free.
  EXPECT_EQ(records[1].dump(), R"({"id":1,"path":")" + (tmp / "missing").string() +
                                   R"(","label":null,"shared":false,"read_only":true,"is_default_download":false,"enabled":true,"budget_gb":null,"exists":false,"readable":false,"writable":false,"total_gb":null,"free_gb":null,"available_gb":null,"used_by_models_gb":null,"critical":false})");
  EXPECT_EQ(records[2].dump(),
            R"({"id":2,"path":"nfs://10.1.2.3/export/models","label":"models-shared","shared":true,"read_only":true,"is_default_download":false,"enabled":true,"budget_gb":null,"exists":true,"readable":true,"writable":false,"total_gb":10.0,"free_gb":4.0,"available_gb":null,"used_by_models_gb":null,"critical":false})");
  // No probe file is left behind.
  for (const auto& e : stdfs::directory_iterator(tmp / "a")) EXPECT_EQ(e.path().filename(), "hub");

  // Readiness: an NFS probe is reused for 10 seconds unless the caches are invalidated.
  auto ready = readiness(roots, *origin);
  EXPECT_EQ(ready.dump(), R"({"local_ok":true,"local_reason":null,"shared_required":true,"shared_ok":false,"shared_reason":"nfs origin unreachable"})");
  readiness(roots, *origin);
  // The first call probed and failed, the second did not ask again, so failures are cached as
  // well.
  EXPECT_EQ(origin->probes, 1);
  invalidate_inventory_caches();
  readiness(roots, *origin);
  EXPECT_EQ(origin->probes, 2);
  // Drops the cached failure, which could otherwise answer for a later test in this process.
  invalidate_inventory_caches();
}

TEST(CacheStatus, CriticalAndAvailableSpaceOnTmpfs) {
  TmpfsMount small(150);
  if (!small.ok()) GTEST_SKIP() << "cannot mount tmpfs here";
  testing::fill_file(small.path() / "fill", 100 * kMiB);  // 50 MiB stay free
  // 50 MiB free is less than the 100 MiB floor. The usable amount stops at 0, where an unsigned 50
  // - 100 would wrap to a huge number.
  EXPECT_TRUE(is_disk_critical(small.path()));
  EXPECT_EQ(usable_free_bytes(small.path()), 0u);
  CacheRoots roots;
  roots.primary = root_at(small.path());
  roots.disks = {roots.primary};
  auto records = report(roots);
  EXPECT_EQ(records[0]["critical"], true);
  EXPECT_EQ(records[0]["available_gb"], 0.0);

  TmpfsMount big(10240);  // 10 GiB; tmpfs takes no memory until written
  ASSERT_TRUE(big.ok());
  // Has to stay alive until the report has run. Without these 2 GiB the available figure would be
  // 10140 / 1024, about 9.9.
  auto reservation = reserve_disk_space(big.path(), 2048 * kMiB);
  ASSERT_TRUE(reservation);
  roots.primary = root_at(big.path());
  // The list holds a copy of the primary root, so it must be refilled after the primary changes.
  roots.disks = {roots.primary};
  records = report(roots);
  EXPECT_EQ(records[0]["available_gb"], 7.9);  // 10 GiB - 100 MiB - 2 GiB = 7.902 GiB
  EXPECT_EQ(records[0]["critical"], false);
  EXPECT_EQ(records[0]["total_gb"], 10.0);
}

TEST(CacheStatus, ReadinessOfThePrimaryFolder) {
  TempDir tmp;
  CacheRoots roots;
  roots.primary = root_at(tmp / "p");
  auto ready = readiness(roots);
  EXPECT_EQ(ready["local_ok"], false);
  EXPECT_EQ(ready["local_reason"], "local cache dir missing: " + (tmp / "p").string());
  // With no shared origin configured nothing is required of it, and shared_ok is true.
  EXPECT_EQ(ready["shared_required"], false);
  EXPECT_EQ(ready["shared_ok"], true);
  EXPECT_EQ(primary_cache_status_detail(roots), "primary cache dir missing: " + (tmp / "p").string());
  stdfs::create_directories(tmp / "p");
  EXPECT_EQ(primary_cache_status_detail(roots), "cache ready: " + (tmp / "p").string());
  EXPECT_TRUE(readiness(roots)["local_reason"].is_null());
  // Writable, not listable, as a user other than root sees it (root passes every mode check).
  ::chmod(tmp.path().c_str(), 0755);
  if (::geteuid() == 0) {
    // The folder goes to the user taken on below, so the owner bits of mode 0300 apply: write and
    // enter, but not list.
    ASSERT_EQ(::chown((tmp / "p").c_str(), quorvel::testing::kNobody, quorvel::testing::kNobody), 0);
  }
  ::chmod((tmp / "p").c_str(), 0300);
  {
    // The other identity lasts for this block only, so the mode can be restored afterwards under
    // the original user.
    quorvel::testing::Unprivileged other;
    ASSERT_TRUE(other.ok());
    ready = readiness(roots);
  }
  // An unreadable folder still counts as usable. The reason then acts as a warning, so a reason
  // being set does not mean that local_ok is false.
  EXPECT_EQ(ready["local_ok"], true);
  EXPECT_EQ(ready["local_reason"], "local cache dir not readable: " + (tmp / "p").string());
  ::chmod((tmp / "p").c_str(), 0755);
}

TEST(CacheStatus, PathOriginProbeAndShared) {
  TempDir tmp;
  CacheRoots roots;
  roots.primary = root_at(tmp / "p");
  stdfs::create_directories(tmp / "p");
  roots.disks = {roots.primary};
  roots.shared = core::SharedOriginPath{(tmp / "origin").string()};
  auto ready = readiness(roots);
  EXPECT_EQ(ready["shared_ok"], false);
  EXPECT_EQ(ready["shared_reason"], "shared origin not mounted at " + (tmp / "origin").string());
  stdfs::create_directories(tmp / "origin");
  // The new folder is seen at once, without clearing any cache, unlike the NFS probe result.
  ready = readiness(roots);
  EXPECT_EQ(ready["shared_ok"], true);
  const auto records = report(roots);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["path"], (tmp / "origin").string());
  EXPECT_EQ(records[1]["read_only"], false);
  EXPECT_EQ(records[1]["writable"], true);
  // Available space stays null even for a writable shared folder, although the disks' records
  // carry a figure.
  EXPECT_TRUE(records[1]["available_gb"].is_null());
}

TEST(CacheStatus, SnapshotFingerprintAndTheRefreshCommand) {
  // Holds only while nothing has been stored in this process, so no test that stores a status may
  // run before this one.
  EXPECT_EQ(cache_status_fingerprint(), "");
  Json ready = Json::object();
  ready["local_ok"] = true;
  Json record = Json::object();
  record["free_gb"] = 1.23;
  store_cache_status({record}, ready);
  const std::string first = cache_status_fingerprint();
  EXPECT_EQ(first.size(), 16u);
  // One step in the second decimal, the smallest change a rounded figure can show, must already
  // give another fingerprint.
  record["free_gb"] = 1.24;
  store_cache_status({record}, ready);
  EXPECT_NE(cache_status_fingerprint(), first);
  EXPECT_EQ(cache_status_snapshot()->status[0]["free_gb"], 1.24);

  TempDir tmp;
  ScopedEnv host("VREL_CACHE_HOST_PATH", (tmp / "cache").c_str());
  // Without a shared path the reply has a single record, which the size check below relies on.
  ScopedEnv shared("VREL_MODELS_SHARED_PATH", nullptr);
  const auto ctx = testing::make_context(tmp / "absent.json");
  OriginServices no_nfs;
  const core::CommandResult reply = testing::test_runtime().block_on(refresh_cache_status(*ctx, no_nfs));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->is_array());
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)[0]["path"], (tmp / "cache").string());
  EXPECT_EQ((*reply)[0]["label"], "models-local");
  // The command stores the very record it answers with; a second reading of the disk could differ
  // in free space.
  EXPECT_EQ(cache_status_snapshot()->status[0], (*reply)[0]);
  // The test never creates the cache folder, yet it is ready, so it was made on the way to this
  // answer.
  EXPECT_EQ(cache_status_snapshot()->ready["local_ok"], true);
}

TEST(CacheStatus, RefreshTaskStoresAtOnce) {
  TempDir tmp;
  ScopedEnv host("VREL_CACHE_HOST_PATH", (tmp / "c").c_str());
  auto ctx = testing::make_context(tmp / "absent.json");
  // Sets a known starting point, so that the task's first store is certain to show as a changed
  // fingerprint.
  store_cache_status({}, Json::object());
  const std::string before = cache_status_fingerprint();
  auto task = base::spawn(testing::test_runtime().executor(), cache_status_refresh_task(ctx, std::make_shared<OriginServices>()));
  // The deadline only keeps a broken task from hanging the test; the loop normally ends at the
  // first store.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cache_status_fingerprint() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  task.abort();
  // The task does not end by itself, so the expected exit is aborted. Joining here also keeps it
  // from running on after the environment variable is restored.
  EXPECT_EQ(testing::test_runtime().block_on(task.join()), base::TaskExit::aborted);
  ASSERT_TRUE(cache_status_snapshot());
  EXPECT_EQ(cache_status_snapshot()->status.at(0)["path"], (tmp / "c").string());
}

}  // namespace
}  // namespace quorvel::cache
