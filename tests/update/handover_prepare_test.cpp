// Preparing a handover as the node-lock owner, the replacement's claim of it, its locked
// updates, and the removal of an aborted record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/build_info.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"
#include "update/adapters.hpp"
#include "update/completion.hpp"
#include "update/handover.hpp"
#include "update/marker.hpp"
#include "update/minisign_fixture.hpp"

namespace quorvel::update {
namespace {

// Each test starts as the node-lock owner with its own runtime directory and with neither
// data-port variable set, so port settings inherited from the shell cannot change which
// replacement port is chosen. The members are built in declaration order: `dir_` has to stay first
// because the lock path and the runtime directory are both derived from it.
class HandoverPrepare : public ::testing::Test {
 protected:
  // Failing to take the lock leaves an error in `lock_` instead of aborting here, which is why
  // every test asserts `lock_` before anything else.
  HandoverPrepare() : lock_(core::acquire_node_lock(dir_ / "node.lock")) {}
  // HandoverSignals is process-wide, so a test that ends with its handover still prepared would
  // otherwise leave `in_progress()` set for the next one.
  ~HandoverPrepare() override { HandoverSignals::process().clear(); }

  testing::TempDir dir_;
  std::expected<core::NodeLockHandle, core::WorkerError> lock_;
  testing::ScopedEnv runtime_{"VREL_RUNTIME_DIR", (dir_ / "run").string()};
  testing::ScopedEnv data_{"VREL_DATA_PORT", std::nullopt};
  testing::ScopedEnv handover_{"VREL_HANDOVER_DATA_PORT", std::nullopt};
  std::filesystem::path lock_path() const { return dir_ / "node.lock"; }
};

TEST_F(HandoverPrepare, PortsAlternateAndRecordIsPrivate) {
  ASSERT_TRUE(lock_) << lock_.error().message();
  ASSERT_TRUE(is_node_lock_owner(lock_path()));
  testing::ScopedEnv data("VREL_DATA_PORT", "8400");
  struct Case {
    std::uint16_t current, replacement;
  };
  // The data port is 8400 and no handover port is set. A worker on 8400 therefore gets 8302 for
  // its replacement, and a worker on 8302 hands back to 8400, so successive updates alternate
  // between the two.
  for (const Case c : {Case{8400, 8302}, Case{8302, 8400}}) {
    auto prepared = prepare_handover(std::string(64, 'd'), c.current, lock_path());
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->record.gateway_port, c.replacement);
    EXPECT_EQ(prepared->record.old_gateway_port, c.current);
    EXPECT_EQ(prepared->record.generation.size(), 32u);
    EXPECT_EQ(prepared->record.token.size(), 64u);
    // An unclaimed preparation lasts 600,000 ms, which is ten minutes.
    EXPECT_EQ(prepared->record.expires_at_ms, prepared->record.created_at_ms + 600'000);
    EXPECT_TRUE(HandoverSignals::process().in_progress());
    auto on_disk = read_private_record(prepared->record_path);
    ASSERT_TRUE(on_disk) << on_disk.error().message();
    EXPECT_EQ(*on_disk, prepared->record);
    // Our own live record blocks the next preparation and names it.
    auto again = prepare_handover(std::string(64, 'd'), c.current, lock_path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "worker handover generation " + prepared->record.generation + " is still prepared");
    // Removal has to undo both the record on disk and the in-progress signal. The second case
    // relies on it, since a record left from the first would block its preparation.
    remove_aborted_record(*prepared);
    EXPECT_FALSE(std::filesystem::exists(prepared->record_path));
    EXPECT_FALSE(HandoverSignals::process().in_progress());
  }
  // With the data port itself at 8302, the fallback handover port is the same number, so there is
  // no second port to move to and preparation is refused.
  testing::ScopedEnv clash("VREL_DATA_PORT", "8302");
  EXPECT_EQ(prepare_handover("d", 8302, lock_path()).error().message(),
            "VREL_HANDOVER_DATA_PORT must differ from VREL_DATA_PORT");
}

TEST_F(HandoverPrepare, RecordThatCannotBeWrittenIsNotLeftBehind) {
  ASSERT_TRUE(lock_) << lock_.error().message();
  testing::TmpfsMount full(1);
  if (!full.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  // This overrides the fixture's runtime directory, so the record goes to the full mount while the
  // node lock stays in `dir_`.
  testing::ScopedEnv runtime("VREL_RUNTIME_DIR", full.path().string());
  testing::ScopedEnv data("VREL_DATA_PORT", "8400");
  // Take every block the mount has: the record's file can be created, its bytes cannot.
  const auto filler = full.path() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    // The loop writes at most 64 blocks of 64 KiB, 4 MiB in all, and stops early once a write
    // fails. The enclosing scope closes the stream, so its buffered bytes are flushed before the
    // handover is prepared.
    for (int i = 0; i < 64 && out; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto failed = prepare_handover(std::string(64, 'd'), 8400, lock_path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("persist handover record")) << failed.error().message();
  // The failure must also take back the in-progress signal, or the process would go on reporting a
  // handover that has no record.
  EXPECT_FALSE(HandoverSignals::process().in_progress());
  EXPECT_FALSE(std::filesystem::exists(full.path() / kRecordName));
  // Once there is room again the next self-update is not refused by a half-written record.
  std::filesystem::remove(filler);
  auto prepared = prepare_handover(std::string(64, 'd'), 8400, lock_path());
  ASSERT_TRUE(prepared) << prepared.error().message();
  remove_aborted_record(*prepared);
}

TEST_F(HandoverPrepare, StaleRecordIsReplacedAndNonOwnerRefused) {
  ASSERT_TRUE(lock_);
  HandoverRecord stale;
  stale.generation = "old";
  stale.token = "t";
  // Pid 1 is a running process, so a check by pid alone would take this record for live. The start
  // ticks do not match, and the expiry of 1 ms after the epoch is long past.
  stale.old_pid = 1;
  stale.old_start_ticks = 1;  // not init's start time
  stale.expires_at_ms = 1;
  ASSERT_TRUE(write_handover_record(dir_ / "run" / "worker-handover.json", stale));
  // The stale generation's claim file has to go with its record: left in place, it would make the
  // new replacement's claim fail as already claimed.
  test::spit(dir_ / "run" / "worker-handover.claim", "1\n");
  auto prepared = prepare_handover("d", 8300, lock_path());
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "worker-handover.claim"));
  EXPECT_NE(read_handover_record(prepared->record_path)->generation, "old");

  testing::TempDir elsewhere;
  test::spit(elsewhere / "node.lock", std::to_string(::getpid()) + "\n");  // our pid, but nobody holds it
  // Ownership is decided by who holds the lock, not by the pid written in the file.
  EXPECT_FALSE(is_node_lock_owner(elsewhere / "node.lock"));
  // The record prepared above is still live in the same runtime directory, yet the error is about
  // the lock, so ownership is checked before any existing record.
  EXPECT_EQ(prepare_handover("d", 8300, elsewhere / "node.lock").error().message(),
            "self-update handover must be prepared by the kernel lock owner");
}

TEST_F(HandoverPrepare, ReplacementClaimsOnceAndAdvances) {
  ASSERT_TRUE(lock_);
  auto info = core::build_info();
  ASSERT_TRUE(info);
  // The test process plays both the old worker and the replacement. The expected hash must
  // therefore be that of the running binary, and the old pid passed in the environment is our own.
  auto prepared = prepare_handover(info->artifact_sha256, 8300, lock_path());
  ASSERT_TRUE(prepared) << prepared.error().message();
  core::HandoverEnv env{prepared->record.generation, prepared->record.token, prepared->record.gateway_port,
                        static_cast<std::uint32_t>(::getpid())};
  auto records = make_handover_records();

  // A leftover claim file while still prepared.
  test::spit(prepared->claim_path, "1\n");
  ::chmod(prepared->claim_path.c_str(), 0600);
  auto leftover = core::claim_handover(lock_path(), env, *records);
  ASSERT_FALSE(leftover);
  EXPECT_NE(leftover.error().message().find("handover authorization was already claimed"), std::string::npos)
      << leftover.error().message();
  std::filesystem::remove(prepared->claim_path);

  // Only the token differs. The failed attempt must not use up the authorization, because the
  // right credentials still have to succeed just below.
  core::HandoverEnv wrong = env;
  wrong.token = "x";
  auto mismatch = core::claim_handover(lock_path(), wrong, *records);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("handover authorization does not match the live lock holder and replacement"),
            std::string::npos);

  ASSERT_TRUE(core::claim_handover(lock_path(), env, *records));
  auto claimed = read_handover_record(prepared->record_path);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->state, HandoverState::claimed);
  EXPECT_EQ(claimed->replacement_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(test::slurp(prepared->claim_path), std::to_string(::getpid()) + "\n");
  // Claimed once: the same credentials no longer match.
  EXPECT_FALSE(core::claim_handover(lock_path(), env, *records));

  ASSERT_TRUE(advance_replacement_locked(env, HandoverState::replacement_ready));
  EXPECT_EQ(advance_replacement_locked(env, HandoverState::prepared).error().message(),
            "handover state replacement_ready cannot transition to prepared");
  // The refused step back to prepared left the record at `replacement_ready`, so completing still
  // works. Completion deletes the claim file but keeps the record, which then reads as complete.
  ASSERT_TRUE(advance_replacement_locked(env, HandoverState::complete));
  EXPECT_FALSE(std::filesystem::exists(prepared->claim_path));
  EXPECT_EQ(read_handover_record(prepared->record_path)->state, HandoverState::complete);
}

TEST(HandoverEnvironment, AllFourOrNothing) {
  struct Case {
    const char* generation;
    const char* token;
    const char* port;
    const char* pid;
    bool present;
  };
  // The generation is trimmed, so " g " is read as "g" and blanks alone count as missing. The pid
  // is not trimmed, port 0 and ports above 65535 are rejected, and a null entry leaves its
  // variable unset.
  const std::vector<Case> cases = {
      {" g ", "t", "8302", "42", true}, {"   ", "t", "8302", "42", false}, {"g", "t", "0", "42", false},
      {"g", "t", "8302", " 42", false}, {"g", "t", "70000", "42", false}, {"g", nullptr, "8302", "42", false},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv g("VREL_HANDOVER_GENERATION", c.generation);
    testing::ScopedEnv t("VREL_HANDOVER_TOKEN", c.token);
    testing::ScopedEnv p("VREL_HANDOVER_GATEWAY_PORT", c.port);
    testing::ScopedEnv o("VREL_HANDOVER_OLD_PID", c.pid);
    auto env = read_handover_env();
    // Only the generation and pid are printed, because a row may hold a null token, which must not
    // be streamed.
    EXPECT_EQ(env.has_value(), c.present) << c.generation << "/" << c.pid;
    if (env) { EXPECT_EQ(env->generation, "g"); }
    if (!env) {
      EXPECT_EQ(advance_replacement_handover(HandoverState::complete).error().message(),
                "this worker is not a handover replacement");
    }
  }
}

}  // namespace
}  // namespace quorvel::update
