// The database plan, the snapshot with the real cp, and the rollback outcomes (docker stubbed,
// the health wait scripted).
#include "apps/database.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "stub_docker.hpp"
#include "support/file_text.hpp"

namespace quorvel::apps {
namespace {

using stubtest::StubDocker;
using quorvel::testing::TempDir;
namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
using quorvel::testing::read_text;

core::Manifest manifest_at(const stdfs::path& root) {
  core::Manifest m;
  m.image = "local/app:2";
  m.data_root = root.string();
  m.env = {{"VREL_PGDATA", (root / "pgdata").string()}};
  return m;
}

TEST(DatabasePlan, DecisionsFromTheManifest) {
  TempDir tmp;
  const stdfs::path root = tmp / "data";
  core::Manifest m = manifest_at(root);
  m.env["DATABASE_URL"] = "  ";
  EXPECT_EQ(std::get<SkipPlan>(decide_database_plan(m)).reason, "no database yet in " + (root / "pgdata").string());
  m.secrets_ref["DATABASE_URL"] = "/nowhere";
  EXPECT_EQ(std::get<SkipPlan>(decide_database_plan(m)).reason,
            "an external database is configured (DATABASE_URL): its backups are its operator's");
  m = manifest_at(root);
  m.env.clear();
  EXPECT_EQ(std::get<SkipPlan>(decide_database_plan(m)).reason,
            "the embedded database /var/lib/gpu-quorvel/pgdata is not under the bind-mounted data root " + root.string() +
                ": the host cannot copy it");
  m.env = {{"VREL_DATA_ROOT", root.string()}};
  write(root / "pgdata" / "PG_VERSION", "16\n");
  const auto plan = decide_database_plan(m);
  ASSERT_TRUE(std::holds_alternative<SnapshotPlan>(plan));
  EXPECT_EQ(std::get<SnapshotPlan>(plan).database, stdfs::canonical(root / "pgdata"));
  m.env = {{"VREL_PGDATA", (root / "x" / ".." / "pgdata").string()}};
  EXPECT_TRUE(std::holds_alternative<SkipPlan>(decide_database_plan(m)));
}

TEST(DatabasePlan, LinkedDatabaseFolderIsRefusedNotSnapshotted) {
  TempDir tmp;
  const stdfs::path root = tmp / "data";
  write(tmp / "elsewhere" / "PG_VERSION", "16\n");
  stdfs::create_directories(root);
  stdfs::create_directory_symlink(tmp / "elsewhere", root / "pgdata");
  const core::Manifest m = manifest_at(root);
  const auto plan = decide_database_plan(m);
  ASSERT_TRUE(std::holds_alternative<RefusePlan>(plan));
  auto step = run_database_step(plan, true);
  ASSERT_FALSE(step.has_value());
  EXPECT_NE(step.error().find("is not a real directory"), std::string::npos) << step.error();
  // An update that adds no migration needs no snapshot and goes on.
  auto skipped = run_database_step(plan, false);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->value["skipped"], "the release adds no migration to this database");
}

TEST(DatabaseSnapshot, CopiesWithCpReplacingLeftovers) {
  TempDir tmp;
  const stdfs::path root = tmp / "data";
  write(root / "pgdata" / "PG_VERSION", "16\n");
  write(root / "pgdata" / "base" / "1", "rows");
  write(root / "pgdata.pre-update" / "stale", "old");
  write(root / "pgdata.pre-update.partial" / "stale", "old");
  const core::Manifest m = manifest_at(root);
  EXPECT_EQ(run_database_step(std::nullopt, true)->value, nullptr);
  auto step = run_database_step(decide_database_plan(m), std::nullopt);
  ASSERT_TRUE(step.has_value()) << step.error();
  const stdfs::path snapshot = stdfs::canonical(root) / "pgdata.pre-update";
  EXPECT_EQ(step->value, (base::json::Json{{"snapshot", snapshot.string()}}));
  ASSERT_TRUE(step->taken);
  EXPECT_EQ(step->taken->snapshot, snapshot);
  EXPECT_EQ(read_text(snapshot / "base" / "1"), "rows");
  EXPECT_FALSE(stdfs::exists(snapshot / "stale"));
  EXPECT_FALSE(stdfs::exists(root / "pgdata.pre-update.partial"));
}

struct ScriptedHealth {
  std::deque<std::expected<std::string, std::string>> answers;
  HealthWait wait() {
    return [this](std::string_view) {
      auto next = answers.front();
      answers.pop_front();
      return next;
    };
  }
};

TEST(DatabaseRollback, FourOutcomes) {
  TempDir tmp;
  const stdfs::path d = tmp / "pgdata";
  const stdfs::path s = tmp / "pgdata.pre-update";
  const SnapshotRecord record{d, s};
  auto reset = [&] {
    stdfs::remove_all(d);
    stdfs::remove_all(s);
    stdfs::remove_all(tmp / "pgdata.after-failed-update");
    write(d / "state", "migrated");
    write(s / "state", "snapshot");
  };
  StubDocker docker;
  {
    reset();
    ScriptedHealth health;
    EXPECT_EQ(rollback_host_app("app", "app-old", true, true, std::nullopt, health.wait()).outcome, "");
    const auto stopped = rollback_host_app("app", "app-old", true, false, record, health.wait());
    EXPECT_EQ(stopped.outcome, "previous_container_stopped");
    EXPECT_EQ(stopped.detail, "the previous container is back, stopped as it was; the snapshot stays at " + s.string());
  }
  {
    reset();
    ScriptedHealth health{{std::string("HTTP 200")}};
    const auto served = rollback_host_app("app", "app-old", true, true, record, health.wait());
    EXPECT_EQ(served.outcome, "previous_image_on_migrated_database");
    EXPECT_EQ(read_text(d / "state"), "migrated");
  }
  {
    reset();
    docker.clear_calls();
    ScriptedHealth health{{std::unexpected(std::string("container exited (status: exited)")), std::string("HTTP 200")}};
    const auto restored = rollback_host_app("app", "app-old", true, true, record, health.wait());
    EXPECT_EQ(restored.outcome, "snapshot_restored");
    EXPECT_EQ(restored.detail,
              "the previous image failed on the migrated database (container exited (status: exited)); the snapshot was "
              "restored and it serves (HTTP 200) — writes since the snapshot are lost, the migrated database is kept at " +
                  (tmp / "pgdata.after-failed-update").string());
    EXPECT_EQ(read_text(d / "state"), "snapshot");
    EXPECT_EQ(read_text(tmp / "pgdata.after-failed-update" / "state"), "migrated");
    EXPECT_FALSE(stdfs::exists(s));
    EXPECT_EQ(docker.joined_calls(), (std::vector<std::string>{"rename -- app-old app", "start -- app", "stop -- app",
                                                               "start -- app"}));
    EXPECT_EQ(database_recovery_note(restored), "\ndatabase recovery: snapshot_restored — " + restored.detail);
  }
  {
    reset();
    ScriptedHealth health{{std::unexpected(std::string("F1")), std::unexpected(std::string("F2"))}};
    const auto failed = rollback_host_app("app", "app-old", true, true, record, health.wait());
    EXPECT_EQ(failed.outcome, "rollback_failed");
    EXPECT_EQ(failed.detail, "the previous image fails on the migrated database (F1) and on the restored snapshot (F2); the "
                             "migrated database is kept at " +
                                 (tmp / "pgdata.after-failed-update").string());
  }
  {
    reset();
    stdfs::remove_all(s);  // the snapshot vanished: the migrated data goes back in place
    ScriptedHealth health{{std::unexpected(std::string("F1"))}};
    const auto failed = rollback_host_app("app", "app-old", true, true, record, health.wait());
    EXPECT_EQ(failed.outcome, "rollback_failed");
    EXPECT_NE(failed.detail.find("cannot move the snapshot into place"), std::string::npos) << failed.detail;
    EXPECT_EQ(read_text(d / "state"), "migrated");
  }
}

}  // namespace
}  // namespace quorvel::apps
