// Imports through the model_import module on real trees: copy, link and move of Hugging Face
// repositories, private models, re-runs that converge, a consumed move, moves that would take
// the primary hub as their source, joins, refusals, cancellation while the target lock is held
// and the lock shared with a running staging; the imported cache is read back by the inventory
// and by an independent reader of the hub layout.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_sync.hpp"
#include "cache/inventory.hpp"
#include "cache/models_event.hpp"
#include "cache/ownership.hpp"
#include "cache/target_lock.hpp"
#include "cache/weights.hpp"
#include "import/module.hpp"
#include "import_fixture.hpp"
#include "staging/resource_stagers.hpp"
#include "staging/stage_commands.hpp"
#include "staging/staging_module.hpp"
#include "support/eventually.hpp"
#include "support/tmpfs_mount.hpp"

namespace quorvel::import {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::all_unit_ids;
using testing::ImportNode;
using testing::import_payload;
using testing::make_repo;
using testing::probe_payload;
using testing::read_text;
using testing::revision_of;
using testing::run_async;
using testing::write_text;

// Runs the Python reader on the given root and returns everything it printed. It yields an empty
// string when the pipe cannot be opened, and it does not look at the exit status, so a failed run
// shows only through its output.
std::string run_reader(const stdfs::path& root) {
  const std::string command = std::string("python3 ") + QUORVEL_HF_READER + " " + root.string();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  // The output is taken in pieces of at most 4096 bytes, each appended by the count actually read.
  // The loop stops when fread returns 0, as it does at the end of the output.
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Takes a model's target lock for the test itself, so that an import of that model has to wait.
// The coroutine ends once the guard is acquired, and the optional lets the test give the lock back
// early with reset(); otherwise it is freed at the end of the scope.
boost::asio::awaitable<std::optional<cache::ModelTargetGuard>> hold_lock(cache::ModelTargetLock lock) {
  auto holding = cache::hold_model_target(std::move(lock));
  auto guard = co_await std::move(holding);
  std::optional<cache::ModelTargetGuard> out;
  out.emplace(std::move(guard));
  co_return out;
}

// Gives the inode behind a path, or 0 if stat fails. stat follows symbolic links, so a snapshot
// entry that links to a blob yields the blob's inode. Two missing paths both give 0 and compare
// equal, so pair a comparison with a check that the file exists.
std::uint64_t inode_of(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A staging of a model held until the test releases it, as a slow transfer would hold it.
class SlowStaging : public staging::ResourceStagers {
 public:
  // Reports that it has started and then suspends until the test signals the gate, so the caller
  // keeps whatever it holds around the staging. It transfers no files and simply answers that the
  // model is staged.
  boost::asio::awaitable<staging::StageModelOutcome> stage_model(const core::ModuleContext&,
                                                                 staging::StageModelRequest) override {
    // The flag is set before the wait, since the test polls it to learn that the staging is under
    // way.
    started.store(true);
    // The local copy of the pointer lives in the coroutine frame, which keeps the Notify alive for
    // as long as the coroutine is suspended on it.
    const std::shared_ptr<base::Notify> gate = release;
    co_await gate->notified();
    co_return staging::StageModelOutcome::staged();
  }
  // Hands the image name back unchanged. The staging request in these tests names just a model, so
  // this override is there to satisfy the interface.
  boost::asio::awaitable<std::expected<std::string, std::string>> stage_image(const core::ModuleContext&, std::string image,
                                                                              std::optional<staging::LanRegistrySource>,
                                                                              std::optional<std::string>) override {
    co_return image;
  }
  // Atomic because the coroutine sets it on a runtime thread while the test thread polls it.
  std::atomic<bool> started{false};
  std::shared_ptr<base::Notify> release = std::make_shared<base::Notify>();
};

// Gives each test a fresh node and a fresh import module. A typical test builds a tree under
// source(), probes it, and sends the probe's answer back as the expected plan of an import. Member
// order matters: the module is built from no_nfs, so no_nfs has to be declared before it.
class ImportEngine : public ::testing::Test {
 protected:
  ImportNode node;
  std::shared_ptr<cache::OriginServices> no_nfs = std::make_shared<cache::OriginServices>();  // a worker without NFS
  std::shared_ptr<core::WorkerModule> module = make_model_import_module(testing::test_runtime().executor(), no_nfs);
  stdfs::path source() const { return node.root() / "src"; }

  // Probes a folder and returns the plan that the import requests are built from. A failed probe
  // is recorded as a non-fatal failure and yields a null Json, so the test body goes on.
  Json probe_of(const stdfs::path& path) {
    auto r = node.send(*module, "cmd:probe_model_folder", probe_payload(path));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Json();
  }

  // Sends an import and returns its final reply. Use start_import instead when the test has to act
  // while the import is still running.
  core::CommandResult import(const Json& payload) { return node.send(*module, "cmd:import_model_folder", payload); }

  // Starts an import without waiting for it.
  // Returns once the request has started its operation or joined the running one: the
  // handler runs on a strand up to its first wait without a break, so a no-op queued behind it
  // on the same strand ends after that. (On the runtime's two threads a request sent later,
  // such as a cancel, could otherwise overtake it.)
  std::future<core::CommandResult> start_import(const Json& payload) {
    auto strand = boost::asio::make_strand(testing::test_runtime().executor());
    auto reply = boost::asio::co_spawn(strand, module->handle("cmd:import_model_folder", payload, node.context()),
                                       boost::asio::use_future);
    // Blocks until the queued no-op has run, which is the point where the import handler has
    // reached its first wait.
    boost::asio::co_spawn(strand, []() -> boost::asio::awaitable<void> { co_return; }, boost::asio::use_future).get();
    return reply;
  }

  // Looks once through the messages that a single drain hands over and does not wait for later
  // ones. For an activity that is still to come, use wait_for_activity.
  bool saw(std::string_view type, const std::function<bool(const Json&)>& pred) {
    for (const auto& m : node.drain()) {
      if (m.type == type && pred(m.payload)) return true;
    }
    return false;
  }

  // A repository copied into the primary hub, owned by this worker.
  stdfs::path publish_by_copy(const std::string& repo_id) {
    // The revision and the content of w.bin are fixed here because expect_published_intact checks
    // for exactly these values. A change to one needs the same change in the other.
    make_repo(source(), repo_id, revision_of('a'), {{"config.json", "{}"}, {"w.bin", "weights"}});
    const Json expected = probe_of(source());
    auto reply = import(import_payload("op-publish", expected, "copy", all_unit_ids(expected)));
    EXPECT_TRUE(reply && (*reply)["status"] == "completed") << (reply ? reply->dump() : reply.error().message());
    // With the source gone, the published copy has to stand on its own, and source() is free for
    // the test to fill again.
    stdfs::remove_all(source());
    return node.hub() / cache::hf_repo_dir_name(repo_id);
  }

  // Checks the three things a damaged publication would lose: the ref, the file content and the
  // ownership. It fits repositories made with revision 'a' and a w.bin holding "weights".
  static void expect_published_intact(const stdfs::path& dest) {
    EXPECT_EQ(read_text(dest / "refs" / "main"), revision_of('a'));
    EXPECT_EQ(read_text(dest / "snapshots" / revision_of('a') / "w.bin"), "weights");
    EXPECT_TRUE(cache::is_owned_repo(dest));
  }

  // Waits until the operation reported `detail` on its activity.
  void wait_for_activity(std::string_view detail) {
    // Polls every 10 ms for at most 30 seconds. FAIL() leaves only this helper, so after a timeout
    // the test records a fatal failure but its body still runs on.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (saw("worker:activity", [&](const Json& p) {
            // The activity is null in the message that closes an operation, so its type is checked
            // before the detail is read from it.
            return p["activity"].is_object() && p["activity"].value("detail", "") == detail;
          })) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no activity " << detail;
  }
};

// Follows one copy from the probe to the published files, confirms it through two separate
// readers, and then repeats the request to show that a finished import is recognised.
TEST_F(ImportEngine, CopyImportIsReadBackAndConvergesWhenRunAgain) {
  const std::map<std::string, std::string> files = {{"config.json", "{\"a\":1}"}, {"weights/model.safetensors", "0123456789"}};
  make_repo(source(), "org/m", revision_of('a'), files);
  run_async(cache::refresh_model_inventory(cache::cache_roots(std::nullopt), *no_nfs));
  const Json expected = probe_of(source());
  auto reply = import(import_payload("op-copy", expected, "copy", all_unit_ids(expected)));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["status"], "completed") << reply->dump();
  EXPECT_EQ((*reply)["published"][0]["outcome"], "published");
  // The size is the sum of both files: {"a":1} has 7 bytes and 0123456789 has 10, which makes 17.
  EXPECT_EQ((*reply)["published"][0]["sizeBytes"], 17u);
  EXPECT_TRUE(saw("worker:models_event", [](const Json& p) { return p["reason"] == "imported"; }));

  const stdfs::path dest = node.hub() / "models--org--m";
  EXPECT_EQ(read_text(dest / "refs" / "main"), revision_of('a'));
  EXPECT_TRUE(cache::is_owned_repo(dest));
  // The hub layout commonly makes snapshot entries links into blobs. This import is expected to
  // place a real file in the snapshot instead.
  EXPECT_FALSE(stdfs::is_symlink(dest / "snapshots" / revision_of('a') / "config.json"));
  for (const auto& entry : stdfs::directory_iterator(node.hub())) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(".")) << entry.path();  // no staging left over
  }

  // The independent reader sees the repository with the revision and the very bytes.
  const Json read_back = Json::parse(run_reader(node.primary()));
  // This has to be fatal, because the lines below index into the entry and a missing repository
  // would leave them nothing valid to read.
  ASSERT_TRUE(read_back.contains("org/m")) << read_back.dump();
  EXPECT_EQ(read_back["org/m"]["revision"], revision_of('a'));
  for (const auto& [rel, content] : files) {
    // Element 1 of a file's entry is compared with the SHA-256 of the content the test wrote, so a
    // file with the right name but other bytes fails.
    EXPECT_EQ(read_back["org/m"]["files"][rel][1], base::crypto::sha256_hex(content)) << rel;
  }
  // And the worker's own inventory lists it.
  run_async(cache::refresh_model_inventory(cache::cache_roots(std::nullopt), *no_nfs));
  bool listed = false;
  // value() with a default tolerates inventory entries that carry no hfRepo.
  for (const auto& entry : cache::shared_inventory_snapshot().models) listed = listed || entry.value("hfRepo", "") == "org/m";
  EXPECT_TRUE(listed);

  // The same request after the operation ended runs again and writes nothing.
  const auto inode = inode_of(dest / "snapshots" / revision_of('a') / "config.json");
  auto again = import(import_payload("op-copy", expected, "copy", all_unit_ids(expected)));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["published"][0]["outcome"], "already_present");
  // Replacing the file through a rename would give the path another inode, so an equal inode shows
  // that the second run kept the file it found.
  EXPECT_EQ(inode_of(dest / "snapshots" / revision_of('a') / "config.json"), inode);
}

// A publication stopped after the next ref was written and flushed but before it was renamed
// onto refs/main leaves every file in the snapshot and "refs/.main.vrel-publish" alone: the
// revision is not published, so a run again must publish it rather than find it present.
TEST_F(ImportEngine, ARunAgainFinishesAPublicationStoppedBeforeItsRefWasSwitched) {
  make_repo(source(), "org/m", revision_of('a'), {{"config.json", "{}"}, {"w.bin", "weights"}});
  const Json expected = probe_of(source());
  auto reply = import(import_payload("op-ref", expected, "copy", all_unit_ids(expected)));
  ASSERT_TRUE(reply && (*reply)["status"] == "completed") << (reply ? reply->dump() : reply.error().message());
  const stdfs::path dest = node.hub() / "models--org--m";
  // Starting from a complete publication and renaming the ref back recreates the interrupted
  // state: all the content is there, but nothing names the revision as current.
  stdfs::rename(dest / "refs" / "main", dest / "refs" / ".main.vrel-publish");
  ASSERT_FALSE(stdfs::exists(dest / "refs" / "main"));

  auto again = import(import_payload("op-ref", expected, "copy", all_unit_ids(expected)));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["status"], "completed") << again->dump();
  // The outcome must be "published" and not "already_present", although no file content was
  // missing, because it was the ref that made the revision visible.
  EXPECT_EQ((*again)["published"][0]["outcome"], "published") << again->dump();
  expect_published_intact(dest);
  // The temporary ref must not outlive the run that finishes the publication.
  EXPECT_FALSE(stdfs::exists(dest / "refs" / ".main.vrel-publish"));
}

// Selects one of two quantisations in link mode and checks both what is taken and what is left
// out.
TEST_F(ImportEngine, LinkImportOfOneQuantisationSharesItsFilesOnce) {
  make_repo(source(), "org/g", revision_of('b'),
            {{"config.json", "{}"}, {"m-Q4_0.gguf", std::string(8, 'q')}, {"m-Q8_0.gguf", std::string(16, 'e')}});
  const Json expected = probe_of(source());
  // Three files give two units: each GGUF file is one, and config.json is not a unit of its own.
  ASSERT_EQ(expected["units"].size(), 2u);
  // The test relies on the Q4_0 file being the first unit; the existence checks further down would
  // fail if the order were different.
  const std::string q4 = expected["units"][0]["id"];
  auto reply = import(import_payload("op-link", expected, "link", {q4}));
  ASSERT_TRUE(reply) << reply.error().message();
  // The selected unit brings the shared config.json with it: 2 bytes for {} and 8 for the Q4_0
  // file make 10. The 16 bytes of the Q8_0 file are not counted.
  EXPECT_EQ((*reply)["published"][0]["sizeBytes"], 10u);
  const stdfs::path snapshot = node.hub() / "models--org--g" / "snapshots" / revision_of('b');
  EXPECT_TRUE(stdfs::exists(snapshot / "m-Q4_0.gguf"));
  EXPECT_FALSE(stdfs::exists(snapshot / "m-Q8_0.gguf"));
  // A hard link to the source's blob, not a copy.
  EXPECT_EQ(inode_of(snapshot / "m-Q4_0.gguf"), inode_of(source() / "hub" / "models--org--g" / "snapshots" / revision_of('b') / "m-Q4_0.gguf"));
}

// Sends one move request three times: with the source present, after the source was consumed, and
// after the destination was removed too. The expected results are published, already present and
// failed.
TEST_F(ImportEngine, MoveOfARepositoryFolderAndTheConsumedReRun) {
  const stdfs::path repo = make_repo(source(), "org/mv", revision_of('c'), {{"w.bin", "moved"}});
  const Json expected = probe_of(repo);
  ASSERT_EQ(expected["kind"], "hub_repository");
  ASSERT_TRUE(expected["modes"]["move"]["available"].get<bool>()) << expected.dump();
  // The payload is built once and kept, since the folder cannot be probed again after the move has
  // taken it away.
  const Json payload = import_payload("op-move", expected, "move", all_unit_ids(expected));
  auto reply = import(payload);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["published"][0]["outcome"], "published") << reply->dump();
  EXPECT_FALSE(stdfs::exists(repo));
  const stdfs::path dest = node.hub() / "models--org--mv";
  EXPECT_EQ(read_text(dest / "snapshots" / revision_of('c') / "w.bin"), "moved");
  // The lock marker beside the published repository records that it came from an import.
  EXPECT_TRUE(read_text(cache::lock_marker_path(dest)).find("\"source\":\"import\"") != std::string::npos);

  // The reply was lost; the controller sends the request again: the destination is confirmed.
  auto again = import(payload);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["published"][0]["outcome"], "already_present") << again->dump();
  // The source no longer exists here, yet the confirmed size must still agree with the size in the
  // original plan.
  EXPECT_EQ((*again)["published"][0]["sizeBytes"], expected["repositories"][0]["sizeBytes"]);

  // With neither source nor destination left, there is nothing that the next run could confirm or
  // move.
  stdfs::remove_all(dest);
  auto gone = import(payload);
  // The command itself succeeds here. The loss is reported per repository, through the status and
  // the failed list, and not as a command error.
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["status"], "failed");
  EXPECT_EQ((*gone)["failed"][0]["reason"], "destination is absent after the source was consumed");
}

// Moves both repositories out of a cache folder that itself stays in place, so a re-run meets a
// source that exists but no longer holds what the plan lists.
TEST_F(ImportEngine, ResidualMoveOfAHubCache) {
  make_repo(source(), "org/a", revision_of('a'), {{"a.bin", "aa"}});
  make_repo(source(), "org/b", revision_of('b'), {{"b.bin", "bbb"}});
  const Json expected = probe_of(source());
  const Json payload = import_payload("op-res", expected, "move", all_unit_ids(expected));
  auto reply = import(payload);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["published"].size(), 2u) << reply->dump();
  // Run again: both repositories were consumed from the still existing cache folder.
  auto again = import(payload);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["published"][0]["outcome"], "already_present") << again->dump();
  EXPECT_EQ((*again)["published"][1]["outcome"], "already_present");
  // A new repository beside the consumed ones is refused.
  make_repo(source(), "org/new", revision_of('d'), {{"n.bin", "n"}});
  auto changed = import(payload);
  // An unexpected repository refuses the whole command, unlike a consumed one, which is accepted
  // when its destination is there.
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "move source contains unexpected repository models--org--new");
}

// Moves one of two repositories and then disturbs the other. The plan also covers the content that
// is meant to stay, so a re-run has to find that content unchanged.
TEST_F(ImportEngine, ResidualMoveGuardsTheRepositoriesThatMustStay) {
  make_repo(source(), "org/a", revision_of('a'), {{"a.bin", "aa"}});
  make_repo(source(), "org/b", revision_of('b'), {{"b.bin", "bbb"}});
  const Json expected = probe_of(source());
  // Takes the first unit of the first repository in the plan, which the test expects to be org/a.
  const std::vector<std::string> only_a{expected["repositories"][0]["unitIds"][0].get<std::string>()};
  const Json payload = import_payload("op-part", expected, "move", only_a);
  auto reply = import(payload);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["published"].size(), 1u) << reply->dump();
  EXPECT_TRUE(stdfs::exists(source() / "hub" / "models--org--b"));
  // Unselected content that changed, or vanished, stops the re-run before anything moves.
  write_text(source() / "hub" / "models--org--b" / "blobs" / "extra", "e");
  // The added blob is not referenced by any snapshot, yet it already counts as a change to org/b.
  EXPECT_EQ(import(payload).error().message(), "repository org/b changed since the move preflight");
  stdfs::remove_all(source() / "hub" / "models--org--b");
  // Absence gets its own message, distinct from the one for changed content.
  EXPECT_EQ(import(payload).error().message(), "unselected repository org/b is absent from the residual move source");
}

// Offers the published repository, the hub and the whole primary cache as move sources. Each must
// be refused before anything is touched, since a move removes its source and here the source holds
// the published model.
TEST_F(ImportEngine, AMoveNeverTakesThePrimaryHubAsItsSource) {
  const stdfs::path dest = publish_by_copy("org/m");
  struct Case {
    stdfs::path path;
    std::string refusal;
  };
  // The first two paths lie in the hub, while the third contains it, hence the two different
  // refusals.
  const std::vector<Case> cases = {
      {dest, "source folder is already inside the managed primary hub"},
      {node.hub(), "source folder is already inside the managed primary hub"},
      {node.primary(), "source folder cannot be the primary cache or contain it"},
  };
  for (const auto& c : cases) {
    // The plan a preflight made while the primary cache was elsewhere (the cache disks changed
    // since), or one forged to match the hub.
    Json expected;
    {
      // The override lasts for this block only, so the probe sees another primary cache while the
      // import below runs against the real one.
      const stdfs::path elsewhere = node.root() / "elsewhere";
      stdfs::create_directories(elsewhere);
      quorvel::testing::ScopedEnv primary("VREL_CACHE_HOST_PATH", elsewhere.string());
      expected = probe_of(c.path);
    }
    // A failed probe returns a null Json, so the plan is checked before any request is built from
    // it.
    ASSERT_TRUE(expected.is_object()) << c.path;
    auto reply = import(import_payload("op-stale-move", expected, "move", all_unit_ids(expected)));
    // The streamed text is evaluated only if the assertion fails, which is when the reply holds a
    // value that can be dumped.
    ASSERT_FALSE(reply) << c.path << ": " << reply->dump();
    EXPECT_EQ(reply.error().message(), c.refusal) << c.path;
    // Checked after every case, so a refusal that did damage is tied to the path that caused it.
    expect_published_intact(dest);
  }
}

TEST_F(ImportEngine, AMoveWhoseSourceChangedOwnershipIsRefused) {
  make_repo(source(), "org/m", revision_of('a'), {{"w.bin", "weights"}});
  // The probe has to come before the environment changes, because the test needs a plan that still
  // records the source as external.
  const Json expected = probe_of(source());
  ASSERT_EQ(expected["sourceOwnership"], "external");
  // The cache disks changed: the source now lies inside the primary cache root.
  quorvel::testing::ScopedEnv primary("VREL_CACHE_HOST_PATH", node.root().string());
  auto reply = import(import_payload("op-owner", expected, "move", all_unit_ids(expected)));
  ASSERT_FALSE(reply) << reply->dump();
  EXPECT_EQ(reply.error().message(), "move source ownership changed since the preflight");
  // A refused move must leave the source readable and, as the next check shows, create nothing in
  // the hub of the new primary root.
  EXPECT_EQ(read_text(source() / "hub" / "models--org--m" / "snapshots" / revision_of('a') / "w.bin"), "weights");
  EXPECT_FALSE(stdfs::exists(node.root() / "hub" / "models--org--m"));
}

// Reaches the published repository through a bind mount, so source and destination have different
// paths but are the same directory. Comparing the path strings would not reveal this.
TEST_F(ImportEngine, AMoveOfThePublishedRepositoryThroughASecondPathKeepsIt) {
  const stdfs::path dest = publish_by_copy("org/m");
  quorvel::testing::BindMount second(node.hub());
  if (!second.ok()) GTEST_SKIP() << "cannot bind-mount here";
  const Json expected = probe_of(second.path() / "models--org--m");
  ASSERT_EQ(expected["kind"], "hub_repository") << expected.dump();
  auto reply = import(import_payload("op-self", expected, "move", all_unit_ids(expected)));
  ASSERT_TRUE(reply) << reply.error().message();
  // The refusal arrives as one failed repository inside a successful reply, where the earlier
  // refusals of the primary hub fail the command as a whole.
  EXPECT_EQ((*reply)["status"], "failed") << reply->dump();
  ASSERT_EQ((*reply)["failed"].size(), 1u) << reply->dump();
  EXPECT_EQ((*reply)["failed"][0]["reason"], "move source is its own destination in the primary hub");
  expect_published_intact(dest);
}

// Holds the model's lock so that an import stays open, then sends a joining request, two
// conflicting ones and a cancel. At the end it imports from a source that changed after its probe.
TEST_F(ImportEngine, ChangedSourceJoinsAndRefusals) {
  make_repo(source(), "org/m", revision_of('a'), {{"w.bin", "x"}});
  const Json expected = probe_of(source());
  const auto ids = all_unit_ids(expected);
  // The path is made canonical so that the lock taken here is the same one the import will ask
  // for.
  const stdfs::path root = stdfs::canonical(node.primary());
  auto target = cache::model_target_for_repo(root, "org/m", cache::TargetStorage::primary);
  ASSERT_TRUE(target);
  auto lock = cache::model_target_lock(*target);
  ASSERT_TRUE(lock);
  // The guard is held until it is reset further down, which keeps op-j from finishing while the
  // other requests arrive.
  auto held = run_async(hold_lock(*lock));

  auto first = start_import(import_payload("op-j", expected, "copy", ids));
  wait_for_activity("analysing import source");
  auto second = start_import(import_payload("op-j", expected, "copy", ids));
  // Same operation id but link in place of copy: a request may join a running operation only with
  // an identical plan.
  Json different = import_payload("op-j", expected, "link", ids);
  EXPECT_EQ(import(different).error().message(), "model import operation op-j is already running with a different plan");
  // A different operation id is refused as well, even with the same plan, and the message names
  // the operation that is active.
  EXPECT_EQ(import(import_payload("op-other", expected, "copy", ids)).error().message(),
            "model import operation op-j is already active on this node");

  // Cancel while the import waits for the lock the test holds.
  auto cancelled = node.send(*module, "cmd:cancel_model_import", Json{{"operationId", "op-j"}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->dump(), R"({"operationId":"op-j","stopped":true})");
  // The first caller and the one that joined wait for the same operation, so one cancel must end
  // both with the same error.
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Model folder import canceled by the operator");
  }
  // A message with a null activity tells the receiver that the operation is over.
  EXPECT_TRUE(saw("worker:activity", [](const Json& p) { return p["operationId"] == "op-j" && p["activity"].is_null(); }));
  EXPECT_FALSE(stdfs::exists(node.hub() / "models--org--m"));
  // Cancelling an unknown operation is not an error; the reply just says that nothing was stopped.
  EXPECT_EQ(node.send(*module, "cmd:cancel_model_import", Json{{"operationId", "nope"}})->dump(),
            R"({"operationId":"nope","stopped":false})");
  // Frees the lock of org/m before the test imports that model again.
  held.reset();

  // The folder changed after the probe.
  write_text(source() / "hub" / "models--org--m" / "snapshots" / revision_of('a') / "extra.txt", "e");
  auto stale = import(import_payload("op-stale", expected, "copy", ids));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "model import source changed since the preflight; probe the folder again");
}

TEST_F(ImportEngine, AnImportWaitsForAStagingOfTheModelThroughALinkedCacheRoot) {
  // The configured cache root is a link to the real folder: staging names it as configured,
  // the import by its canonical path.
  const stdfs::path linked = node.root() / "linked-primary";
  // Both paths lead to the same folder. If the lock were keyed on the path as written, staging and
  // import would take two different locks and could run side by side.
  stdfs::create_directory_symlink(node.primary(), linked);
  quorvel::testing::ScopedEnv primary("VREL_CACHE_HOST_PATH", linked.string());
  auto stagers = std::make_shared<SlowStaging>();
  staging::StagingServices services;
  services.stagers = stagers;
  make_repo(source(), "org/m", revision_of('a'), {{"w.bin", "import"}});
  const Json expected = probe_of(source());

  const Json stage = {{"model", {{"hfRepo", "org/m"}, {"source", "hub"}, {"downloadable", true}}},
                      {"targetStorage", "primary"},
                      {"operationId", "op-slow-stage"}};
  auto staged = boost::asio::co_spawn(testing::test_runtime().executor(),
                                      staging::stage_dispatch("cmd:stage_resources", stage, node.context(), services),
                                      boost::asio::use_future);
  // Continues only when the stager is running, so that the staging already holds the model's lock
  // by the time the import begins.
  ASSERT_TRUE(quorvel::testing::eventually([&] { return stagers->started.load(); }));
  // The lock the running staging holds, named as the staging module names it.
  auto target = staging::stage_model_target(cache::cache_roots(std::nullopt), "org/m", cache::TargetStorage::primary);
  ASSERT_TRUE(target) << target.error();
  auto lock = cache::model_target_lock(*target);
  ASSERT_TRUE(lock);
  // Taken after the test has its own handle, so any later rise in the count comes from a new
  // party.
  const auto handles = lock->use_count();

  auto importing = start_import(import_payload("op-linked", expected, "copy", all_unit_ids(expected)));
  // A waiter keeps a handle to the lock it waits for: the import waits for the staging's lock.
  EXPECT_TRUE(quorvel::testing::eventually([&] { return lock->use_count() > handles; }));
  // The zero timeout only asks for the current state: the import must still be pending, and the
  // next check shows that it has published nothing.
  EXPECT_EQ(importing.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(stdfs::exists(node.hub() / "models--org--m"));

  // Lets the staging finish, which releases the lock and allows the import to go on.
  stagers->release->notify_one();
  ASSERT_EQ(staged.wait_for(30s), std::future_status::ready);
  auto stage_reply = staged.get();
  EXPECT_TRUE(stage_reply) << stage_reply.error().message();
  ASSERT_EQ(importing.wait_for(30s), std::future_status::ready);
  auto reply = importing.get();
  ASSERT_TRUE(reply) << reply.error().message();
  // The fake staging wrote no files, so the import finds no earlier publication and must report
  // one of its own.
  EXPECT_EQ((*reply)["published"][0]["outcome"], "published") << reply->dump();
  EXPECT_EQ(read_text(node.hub() / "models--org--m" / "snapshots" / revision_of('a') / "w.bin"), "import");
}

// A lost session must stop a running import. The test holds the model's lock so that the import
// cannot finish before the disconnect arrives.
TEST_F(ImportEngine, SessionEndStopsTheRunningImport) {
  make_repo(source(), "org/m", revision_of('a'), {{"w.bin", "x"}});
  const Json expected = probe_of(source());
  auto target = cache::model_target_for_repo(stdfs::canonical(node.primary()), "org/m", cache::TargetStorage::primary);
  auto lock = cache::model_target_lock(*target);
  auto held = run_async(hold_lock(*lock));
  auto running = start_import(import_payload("op-d", expected, "copy", all_unit_ids(expected)));
  wait_for_activity("analysing import source");
  run_async(module->on_disconnect());
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  // The caller gets the same error as after an explicit cancel.
  EXPECT_EQ(running.get().error().message(), "Model folder import canceled by the operator");
}

// Cancels between two repositories: org/a is published and org/b is blocked by the test's lock.
// The caller receives an error, yet the new model must still be announced.
TEST_F(ImportEngine, ACancelAfterAPublicationStillReportsTheModels) {
  make_repo(source(), "org/a", revision_of('a'), {{"a.bin", "aa"}});
  make_repo(source(), "org/b", revision_of('b'), {{"b.bin", "bb"}});
  run_async(cache::refresh_model_inventory(cache::cache_roots(std::nullopt), *no_nfs));
  const Json expected = probe_of(source());
  // The test holds the second repository's lock, so the import stops there.
  auto target = cache::model_target_for_repo(stdfs::canonical(node.primary()), "org/b", cache::TargetStorage::primary);
  auto lock = cache::model_target_lock(*target);
  auto held = run_async(hold_lock(*lock));
  auto running = start_import(import_payload("op-c", expected, "copy", all_unit_ids(expected)));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The ref is written last, so its presence means that org/a is fully published. The deadline
  // keeps the loop from running forever if that never happens.
  while (!stdfs::exists(node.hub() / "models--org--a" / "refs" / "main") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto cancelled = node.send(*module, "cmd:cancel_model_import", Json{{"operationId", "op-c"}});
  ASSERT_TRUE(cancelled);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get().error().message(), "Model folder import canceled by the operator");
  EXPECT_TRUE(stdfs::exists(node.hub() / "models--org--a" / "refs" / "main"));  // published work stays
  EXPECT_TRUE(saw("worker:models_event", [](const Json& p) { return p["reason"] == "imported"; }));
}

// An engine that ignores cancellation until the test lets it go.
boost::asio::awaitable<ImportResult<ImportOutcome>> stuck_engine(std::shared_ptr<base::Notify> release,
                                                                 SharedOperation operation) {
  // Waits for the test's signal alone and never looks at the operation's state, so a cancel has no
  // effect on it.
  co_await release->notified();
  // Both lists are empty, and the test below expects such an outcome to have the status
  // "completed".
  co_return build_import_outcome(operation->request().operation_id, {}, {});
}

TEST_F(ImportEngine, SessionEndWaitsForAStuckImportOnlyForABoundedTime) {
  auto release = std::make_shared<base::Notify>();
  ModelImportOptions options;
  // A short bound keeps the test quick while still making the disconnect wait and give up.
  options.disconnect_wait = 200ms;
  // The lambda holds its own reference to the gate and passes it on by value, so the coroutine
  // keeps the gate alive in its own frame.
  options.engine = [release](core::SharedModuleContext, SharedOperation operation) {
    return stuck_engine(release, std::move(operation));
  };
  auto stuck = make_model_import_module(testing::test_runtime().executor(), no_nfs, std::move(options));
  make_repo(source(), "org/m", revision_of('a'), {{"w.bin", "x"}});
  // The plan comes from the fixture's regular module; only the import goes to the module with the
  // stuck engine.
  const Json expected = probe_of(source());
  auto running = boost::asio::co_spawn(
      testing::test_runtime().executor(),
      stuck->handle("cmd:import_model_folder", import_payload("op-s", expected, "copy", all_unit_ids(expected)), node.context()),
      boost::asio::use_future);
  run_async(stuck->on_disconnect());  // returns although the engine has not stopped
  // The import must still be pending here, which shows that the disconnect returned because its
  // time ran out.
  EXPECT_NE(running.wait_for(0s), std::future_status::ready);
  release->notify_one();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  // The engine ignored the cancel, so once released it delivers an ordinary outcome instead of the
  // cancellation error.
  auto reply = running.get();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["status"], "completed");
}

// Runs the same raw weights through all three modes. Each round has its own folder, and the checks
// cover the published layout, the stored metadata and what becomes of the source.
TEST_F(ImportEngine, PrivateModelsByCopyLinkAndMove) {
  for (const char* mode : {"copy", "link", "move"}) {
    SCOPED_TRACE(mode);
    const stdfs::path raw = node.root() / (std::string("raw-") + mode);
    // The config is awkward on purpose: the head count is a string, and hidden_size appears twice
    // with different values.
    write_text(raw / "config.json", R"({"n_head":"32","text_config":{"hidden_size":4096},"hidden_size":2048})");
    write_text(raw / "shards" / "w.bin", std::string(3000, 'w'));
    const Json expected = probe_of(raw);
    ASSERT_EQ(expected["kind"], "raw_weights");
    const std::string slug = expected["suggestedSlug"];
    auto reply = import(import_payload(std::string("op-") + mode, expected, mode, all_unit_ids(expected), slug));
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ((*reply)["status"], "completed") << reply->dump();
    // A private model has no upstream revision; the field carries its content root, which also
    // names the ref and the snapshot directory below.
    const std::string root = (*reply)["published"][0]["revision"];
    EXPECT_EQ((*reply)["published"][0]["hfRepo"], "vrel/" + slug);
    const stdfs::path dest = node.hub() / ("models--vrel--" + slug);
    EXPECT_EQ(read_text(dest / "refs" / "main"), root);
    EXPECT_TRUE(stdfs::exists(dest / ".vrel-private.json"));
    // The metadata file must be in place under its final name, with no temporary file left beside
    // it.
    EXPECT_FALSE(stdfs::exists(dest / ".vrel-private.json.tmp"));
    EXPECT_TRUE(stdfs::exists(cache::verification_marker_path(dest)));
    EXPECT_EQ(read_text(dest / "snapshots" / root / "shards" / "w.bin"), std::string(3000, 'w'));
    auto metadata = cache::load_private_model_metadata(dest, "vrel/" + slug, root);
    ASSERT_TRUE(metadata);
    // The string "32" must be read as a number. The config names no key-value head count, so that
    // value falls back to the same 32.
    EXPECT_EQ(metadata->architecture.num_attention_heads, 32u);
    EXPECT_EQ(metadata->architecture.num_key_value_heads, 32u);
    // The value inside text_config, 4096, takes precedence over the 2048 at the top level.
    EXPECT_EQ(metadata->architecture.hidden_size, 4096u);
    // Copy and link leave the raw folder where it was; move consumes it.
    EXPECT_EQ(stdfs::exists(raw), std::string(mode) != "move");
    EXPECT_TRUE(saw("worker:activity", [&](const Json& p) {
      return p["activity"].is_object() && p["activity"].value("rootSha256", "") == root;
    }));
    if (std::string(mode) == "copy") {
      // Converges when run again, and a wrong persisted proof is refused.
      auto again = import(import_payload("op-copy2", expected, mode, all_unit_ids(expected), slug, root));
      // This run has a new operation id and passes the known root as the persisted proof, which
      // matches, so the model is simply confirmed.
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ((*again)["published"][0]["outcome"], "already_present");
      auto wrong = import(import_payload("op-copy3", expected, mode, all_unit_ids(expected), slug, std::string(64, 'f')));
      // A proof of 64 f characters cannot match the computed root, and the whole command is
      // refused although the model is already published.
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().message(),
                "private model content root is " + root + ", expected persisted proof " + std::string(64, 'f'));
    }
  }
}

// Publishes a private model and then offers its own snapshot, seen through a bind mount, as the
// source of a move to the same slug. Carrying that out would pull the files out of the published
// model.
TEST_F(ImportEngine, AMoveOfFilesInsideAPublishedPrivateModelKeepsThem) {
  const stdfs::path raw = node.root() / "raw";
  write_text(raw / "config.json", R"({"hidden_size":2048})");
  write_text(raw / "w.bin", "private weights");
  const Json first = probe_of(raw);
  const std::string slug = first["suggestedSlug"];
  auto copied = import(import_payload("op-private", first, "copy", all_unit_ids(first), slug));
  ASSERT_TRUE(copied && (*copied)["status"] == "completed") << (copied ? copied->dump() : copied.error().message());
  const std::string root = (*copied)["published"][0]["revision"];
  const stdfs::path snapshot = node.hub() / ("models--vrel--" + slug) / "snapshots" / root;
  // The published snapshot reached through a second path holds exactly the model's files.
  quorvel::testing::BindMount second(snapshot);
  if (!second.ok()) GTEST_SKIP() << "cannot bind-mount here";
  const Json expected = probe_of(second.path());
  // The snapshot directory on its own is just a folder with a config and weights, so the probe
  // classes it as raw weights and the overlap is left for the import to detect.
  ASSERT_EQ(expected["kind"], "raw_weights") << expected.dump();
  auto moved = import(import_payload("op-inside", expected, "move", all_unit_ids(expected), slug));
  // The overlap fails the command as a whole; the checks after it make sure that both files are
  // still in the snapshot.
  ASSERT_FALSE(moved) << moved->dump();
  EXPECT_EQ(moved.error().message(), "move source and its destination in the primary hub overlap");
  EXPECT_EQ(read_text(snapshot / "w.bin"), "private weights");
  EXPECT_EQ(read_text(snapshot / "config.json"), R"({"hidden_size":2048})");
}

TEST_F(ImportEngine, ProcessRuntimeMakesTheModuleUnavailable) {
  // The fixture has already built the module at this point, so the setting must take effect when
  // status is called. The value is written with a capital letter and must still be recognised.
  quorvel::testing::ScopedEnv process("VREL_ENGINE_RUNTIME", "Process");
  const auto status = module->status(node.context());
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.detail, "local model import unavailable in process runtime");
  EXPECT_EQ(status.name, "model_import");
}

}  // namespace
}  // namespace quorvel::import
