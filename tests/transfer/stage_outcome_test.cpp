// How a model staging ends for the stage operation: a failure hands over its report kind,
// and cancelling the operation while its blocking work runs stops the copy from a
// referenced cache inside its block loop (the repository folder untouched) and the weights
// verification inside its hashing. Also what the staging asks of eviction first.
#include <unistd.h>

#include <future>

#include "base/json.hpp"
#include "cache/disk_space.hpp"
#include "cache/ownership.hpp"
#include "cache/weights.hpp"
#include "link/incoming.hpp"
#include "staging/eviction.hpp"
#include "staging/staging_fixture.hpp"
#include "transfer/model_stage.hpp"
#include "transfer_fixture.hpp"

namespace quorvel::transfer {
namespace {

using staging::testing::StagingNode;
namespace stdfs = std::filesystem;

const std::string kRepo = "org/model";
const std::string kRevision(40, 'a');
// 4 << 30 is 4294967296 bytes, enough that neither a block-wise copy nor a digest is done by the
// time a test has noticed the work and cancelled it.
constexpr std::uint64_t kLarge = std::uint64_t{4} << 30;  // sparse: costs no space where it lies

// The file is created empty and then extended by truncate, so its length is a hole that reads back
// as zeros. gtest's ASSERT macros return from the function they stand in, which is why this helper
// returns void; a failure here does not by itself end the calling test.
void sparse_file(const stdfs::path& path, std::uint64_t size) {
  stdfs::create_directories(path.parent_path());
  testing::write_bytes(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

staging::StageModelRequest request_with_operation() {
  staging::StageModelRequest request;
  request.model.hf_repo = kRepo;
  request.model.source = "hub";
  request.model.revision = kRevision;
  request.operation_id = "op-cancel";
  request.operation = staging::StageOperation::create({kRepo, cache::TargetStorage::primary}, std::nullopt, std::nullopt);
  return request;
}

// Runs the staging on a thread of its own, so the test thread stays free to watch and cancel it.
// The lambda holds node and request by reference: both must be declared before the returned
// future, whose destructor waits for the thread, or the staging would use them after their end.
std::future<std::expected<StagedModelLocation, CodedFailure>> start_stage(const StagingNode& node,
                                                                          const staging::StageModelRequest& request) {
  return std::async(std::launch::async, [&node, &request] {
    return staging::testing::test_runtime().block_on(transfer::stage_model(node.ctx(), std::make_shared<cache::OriginServices>(), request));
  });
}

// A missing file counts as 0, so a path can be polled before the copy has created it and read
// again after the copy may have removed it.
std::uint64_t size_or_zero(const stdfs::path& path) {
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(StageCancel, CancelDuringAReferencedCopyStopsItAndLeavesNoTarget) {
  // The referenced cache on a file system of its own, so that the copy cannot hard-link.
  cache::testing::TmpfsMount referenced(64);
  if (!referenced.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  quorvel::testing::TempDir primary;
  cache::testing::make_repo(referenced.path(), kRepo, kRevision, {{"config.json", "{}"}}, false);
  const stdfs::path source_snapshot = cache::hub_repo_dir(referenced.path(), kRepo) / "snapshots" / kRevision;
  // The file reports 4 GiB although the mount holds 64 MiB, which works because the length is a
  // hole.
  sparse_file(source_snapshot / "weights.bin", kLarge);
  Json disks = Json::array({Json{{"hostPath", primary.path().string()}}, Json{{"hostPath", referenced.path().string()}}});
  StagingNode node(Json{{"cacheDisks", disks}});
  quorvel::testing::ScopedEnv manifest_env{"VREL_MANIFEST_PATH", node.manifest_path().c_str()};
  quorvel::testing::ScopedEnv cache_env{"VREL_CACHE_HOST_PATH", nullptr};

  const staging::StageModelRequest request = request_with_operation();
  const stdfs::path repo_dir = cache::hub_repo_dir(primary.path(), kRepo);
  stdfs::path staged_copy = repo_dir;
  // operator+= appends to the last path component where / would add a new one, so this names a
  // sibling of the repository folder, the place where the copy is built before it takes the final
  // name.
  staged_copy += ".staging-tmp";
  const stdfs::path partial = staged_copy / "snapshots" / kRevision / "weights.bin";
  auto staged = start_stage(node, request);
  // Bytes in the partial file prove that the copy is inside its block loop. Cancelling earlier
  // could end the staging before the copy began and would leave the loop untested.
  ASSERT_TRUE(staging::testing::eventually([&] { return size_or_zero(partial) > 0; }))
      << "the copy never started writing";
  request.operation->cancel();
  ASSERT_EQ(staged.wait_for(staging::testing::kWait), std::future_status::ready);
  const auto result = staged.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "copy failed: Model transfer canceled by the operator");
  EXPECT_EQ(result.error().kind, std::nullopt);
  EXPECT_LT(size_or_zero(partial), kLarge);  // stopped inside the file, not after it
  EXPECT_FALSE(stdfs::exists(repo_dir));     // the half-made copy never took the repository's place
  EXPECT_EQ(request.operation->work_count(), 0u);
}

TEST(StageCancel, CancelDuringVerificationStopsTheHashing) {
  StagingNode node;
  quorvel::testing::ScopedEnv manifest_env{"VREL_MANIFEST_PATH", node.manifest_path().c_str()};
  quorvel::testing::ScopedEnv cache_env{"VREL_CACHE_HOST_PATH", nullptr};
  cache::testing::make_repo(node.cache_root(), kRepo, kRevision, {}, false);
  const stdfs::path snapshot = cache::hub_repo_dir(node.cache_root(), kRepo) / "snapshots" / kRevision;
  sparse_file(snapshot / "weights.bin", kLarge);
  // A digest the file does not have: hashing to the end would report a mismatch instead.
  cache::WeightsManifest manifest;
  manifest.files.push_back(cache::ManifestFile{"weights.bin", std::string(64, '0'), kLarge});
  manifest.total_size = kLarge;
  // The root hash is computed from the file list, so it has to follow the last push_back; a list
  // changed later would no longer match it.
  manifest.root_sha256 = cache::manifest_root_hash(manifest.files);
  staging::StageModelRequest request = request_with_operation();
  request.model.manifest = manifest;

  auto staged = start_stage(node, request);
  bool verifying = false;
  // Other activity may be reported first, and each wait_for hands over one event, so the loop
  // reads on until the verification phase shows. The is_object test comes first because value()
  // throws on JSON that is not an object, such as null.
  while (!verifying) {
    const auto event = node.wait_for("worker:activity");
    ASSERT_TRUE(event) << "no verification began";
    const Json& activity = event->payload["activity"];
    verifying = activity.is_object() && activity.value("detail", "") == "verifying weights";
  }
  request.operation->cancel();
  ASSERT_EQ(staged.wait_for(staging::testing::kWait), std::future_status::ready);
  const auto result = staged.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Model \"org/model\" failed manifest verification: Model transfer canceled by the operator");
  EXPECT_EQ(result.error().kind, std::nullopt);
  EXPECT_TRUE(stdfs::exists(snapshot / "weights.bin"));  // an existing copy is left as it was
  // The marker records a finished verification, and this one was cut short.
  EXPECT_FALSE(stdfs::exists(cache::verification_marker_path(cache::hub_repo_dir(node.cache_root(), kRepo))));
  EXPECT_EQ(request.operation->work_count(), 0u);
}

// One request is staged twice through TransferStagers, which turns the staging's result into an
// outcome: first with a live operation, then with a cancelled one. The model folder is not touched
// in between, so the operation alone decides between failed and canceled.
TEST(StageOutcome, AFailureHandsItsReportKindToTheOperation) {
  StagingNode node;
  quorvel::testing::ScopedEnv manifest_env{"VREL_MANIFEST_PATH", node.manifest_path().c_str()};
  quorvel::testing::ScopedEnv cache_env{"VREL_CACHE_HOST_PATH", nullptr};
  // A complete copy that is not the worker's own and does not match its manifest.
  cache::testing::make_repo(node.cache_root(), kRepo, kRevision, {{"a.bin", "local"}}, false);
  staging::StageModelRequest request = request_with_operation();
  // "local" and "other" both have five bytes, so the sizes agree and the mismatch has to be found
  // by digest.
  request.model.manifest = cache::testing::manifest_of({{"a.bin", "other"}});
  TransferStagers stagers(std::make_shared<cache::OriginServices>());
  const staging::StageModelOutcome failed =
      staging::testing::test_runtime().block_on(stagers.stage_model(node.ctx(), request));
  EXPECT_EQ(failed.kind, staging::StageModelOutcome::Kind::failed);
  EXPECT_TRUE(failed.error.starts_with("Model \"org/model\" failed manifest verification: ")) << failed.error;
  EXPECT_EQ(failed.report_kind, gpu::ErrorReportKind::model_transfer);

  // The same failure once the operation was cancelled ends as a cancellation.
  request.operation->cancel();
  const staging::StageModelOutcome canceled =
      staging::testing::test_runtime().block_on(stagers.stage_model(node.ctx(), request));
  EXPECT_EQ(canceled.kind, staging::StageModelOutcome::Kind::canceled);
  EXPECT_EQ(canceled.report_kind, std::nullopt);
}

TEST(StageProgress, TheVerificationPhaseIsADetailWithoutByteCounters) {
  StagingNode node;
  quorvel::testing::ScopedEnv manifest_env{"VREL_MANIFEST_PATH", node.manifest_path().c_str()};
  quorvel::testing::ScopedEnv cache_env{"VREL_CACHE_HOST_PATH", nullptr};
  cache::testing::make_repo(node.cache_root(), kRepo, kRevision, {{"a.bin", "weights"}}, false);
  staging::StageModelRequest request = request_with_operation();
  request.model.manifest = cache::testing::manifest_of({{"a.bin", "weights"}});
  const auto staged = staging::testing::test_runtime().block_on(transfer::stage_model(node.ctx(), std::make_shared<cache::OriginServices>(), request));
  ASSERT_TRUE(staged) << staged.error().text;
  std::optional<Json> phase;
  // The staging has ended by now, so drain() yields what it sent on the way. The first event in
  // the verification phase is kept; the !phase test stops later ones from replacing it.
  for (const core::WsMessage& m : node.drain()) {
    const Json& activity = m.payload["activity"];
    if (!phase && m.type == "worker:activity" && activity.is_object() && activity.value("detail", "") == "verifying weights")
      phase = m.payload;
  }
  ASSERT_TRUE(phase) << "no verification phase was reported";
  EXPECT_EQ((*phase)["operationId"], "op-cancel");
  EXPECT_EQ((*phase)["activity"]["kind"], "model");
  EXPECT_EQ((*phase)["activity"]["name"], kRepo);
  EXPECT_FALSE((*phase)["activity"].contains("totalBytes")) << phase->dump();
  EXPECT_FALSE((*phase)["activity"].contains("transferredBytes")) << phase->dump();
}

TEST(StageEviction, TheModelBeingStagedCountsAgainstTheFreeSpaceFloor) {
  // No budget, a floor of 200 MiB and about 208 MiB free: the floor alone holds, but the
  // 40 MiB model about to be staged leaves about 32 MiB to free.
  constexpr std::uint64_t kMiB = 1048576;
  constexpr double kGiB = 1073741824.0;
  cache::testing::TmpfsMount disk(256);
  if (!disk.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  const std::string old_rev(40, 'b');
  const stdfs::path old_repo =
      cache::testing::make_repo(disk.path(), "org/old", old_rev, {{"w.bin", std::string(48 * kMiB, 'o')}}, false);
  // The marker names node-s, this node's id, so the old repository counts as the worker's own and
  // may be evicted.
  ASSERT_TRUE(cache::write_lock_marker(old_repo, cache::lock_marker_json("org/old", old_rev, "node-s", "peer")));
  StagingNode node(Json{{"cacheDisks", Json::array({Json{{"hostPath", disk.path().string()}}})},
                        {"eviction", {{"freeSpaceFloorGb", 200 * kMiB / kGiB}}}});
  quorvel::testing::ScopedEnv manifest_env{"VREL_MANIFEST_PATH", node.manifest_path().c_str()};
  quorvel::testing::ScopedEnv cache_env{"VREL_CACHE_HOST_PATH", nullptr};
  quorvel::testing::ScopedEnv runtime_env{"VREL_ENGINE_RUNTIME", "process"};  // its census: no engines
  staging::StageModelRequest request = request_with_operation();
  request.model.downloadable = true;
  cache::WeightsManifest manifest;
  manifest.files.push_back(cache::ManifestFile{"weights.bin", std::string(64, '0'), 40 * kMiB});
  manifest.total_size = 40 * kMiB;
  manifest.root_sha256 = cache::manifest_root_hash(manifest.files);
  request.model.manifest = manifest;

  std::optional<Json> asked;
  // Plays the controller while the test thread is held in block_on: it waits for the advice
  // request, takes the waiting entry out of the registry by its requestId and names org/old as the
  // model to evict. It has to be started before the staging, which blocks the test thread until it
  // ends.
  std::thread controller([&] {
    if (auto message = node.wait_for(staging::kEvictionAdviceRequest)) {
      asked = message->payload;
      if (auto answer = link::eviction_advice_registry().remove(message->payload["requestId"].get<std::string>())) {
        answer->send(link::EvictionAdvice{{"org/old", std::nullopt}});
      }
    }
  });
  // Measured before the staging, because the eviction frees the old repository's 48 MiB and a
  // later reading would no longer match the amount that was asked for.
  const std::optional<std::uint64_t> free = cache::free_space_bytes(disk.path());
  ASSERT_TRUE(free);
  const auto staged = staging::testing::test_runtime().block_on(transfer::stage_model(node.ctx(), std::make_shared<cache::OriginServices>(), request));
  // asked is written by the controller thread without a lock, so the join has to come before it is
  // read.
  controller.join();
  ASSERT_TRUE(asked) << "no eviction advice was asked for";
  // With 208 MiB free this is 40 + 200 - 208 = 32 MiB, or 0.03125 GiB. The unsigned sum is taken
  // first, so the subtraction does not wrap while less than 240 MiB is free. The check below
  // allows 1 MiB of difference, since the free amount may shift a little between the two readings.
  const double expected_gb = static_cast<double>(40 * kMiB + 200 * kMiB - *free) / kGiB;
  EXPECT_NEAR((*asked)["neededGb"].get<double>(), expected_gb, kMiB / kGiB);
  EXPECT_FALSE(stdfs::exists(old_repo));
  // Nothing to stage it from: the staging itself fails after the eviction.
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text, "Model \"org/model\" requires an immutable controller source plan");
}

}  // namespace
}  // namespace quorvel::transfer
