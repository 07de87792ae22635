// The embedded database of the host application around an update: whether it needs a
// snapshot, the copy taken while the old container is stopped, and the rollback after a
// failed new release.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "apps/health_wait.hpp"
#include "base/json.hpp"
#include "core/manifest.hpp"

namespace quorvel::apps {

struct SnapshotPlan {
  std::filesystem::path database;  // canonical, a real directory under the data root
};
struct SkipPlan {
  std::string reason;
};
// The database folder exists but is not one the host can copy and restore safely.
struct RefusePlan {
  std::string reason;
};
using DatabasePlan = std::variant<SnapshotPlan, SkipPlan, RefusePlan>;

DatabasePlan decide_database_plan(const core::Manifest& manifest);

struct SnapshotRecord {
  std::filesystem::path database;
  std::filesystem::path snapshot;
};

struct DatabaseStep {
  base::json::Json value;  // the apply result's "database"
  std::optional<SnapshotRecord> taken;
};

// Runs the plan (none: nothing to decide) under the snapshot choice; the failure text of a
// refused or failed snapshot.
std::expected<DatabaseStep, std::string> run_database_step(const std::optional<DatabasePlan>& plan,
                                                           std::optional<bool> snapshot_choice);

// `base` with `suffix` appended to its file name.
std::filesystem::path sibling_with_suffix(const std::filesystem::path& base, std::string_view suffix);

struct RollbackOutcome {
  std::string outcome;  // empty: nothing to recover
  std::string detail;
};

RollbackOutcome rollback_host_app(std::string_view name, std::string_view aside_name, bool existed, bool was_running,
                                  const std::optional<SnapshotRecord>& snapshot, const HealthWait& health_wait);

// "" or "\ndatabase recovery: <outcome> — <detail>".
std::string database_recovery_note(const RollbackOutcome& outcome);

}  // namespace quorvel::apps
