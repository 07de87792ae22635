// The import engine and the Hugging Face repository import.
#include "import/engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/async.hpp"
#include "cache/layout.hpp"
#include "cache/models_event.hpp"
#include "cache/ownership.hpp"
#include "cache/copy.hpp"
#include "cache/target_lock.hpp"
#include "cache/weights.hpp"
#include "cache/write_guard.hpp"
#include "core/manifest_file.hpp"
#include "import/copy_engine.hpp"
#include "import/destination.hpp"
#include "import/private_engine.hpp"
#include "import/probe.hpp"
#include "import/progress.hpp"
#include "import/publish.hpp"
#include "import/residual_move.hpp"
#include "import/source.hpp"
#include "import/staging.hpp"

namespace quorvel::import {
namespace {

// Runs `fn` on the blocking pool; an exception escaping it is the step's Io error.
template <typename R, typename F>
asio::awaitable<ImportResult<R>> on_pool(std::string_view context, F& fn) {
  // The job holds a reference to `fn`, which therefore has to outlive the await. Taking F& forces
  // callers to name the lambda as a local, and that local stays in their coroutine frame until the
  // result is back.
  auto job = [&fn]() -> ImportResult<R> { return fn(); };
  try {
    co_return co_await base::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(ImportError::io(context, e.what()));
  }
}

stdfs::path destination_of(const stdfs::path& root, std::string_view repo_id) {
  return cache::hub_dir(root) / cache::hf_repo_dir_name(repo_id);
}

// Waits for the repository's lock and for cancellation at once, so a run queued behind another
// import can still be stopped. Index 1 means the cancellation came first. The returned guard is
// the hold on the target: the caller must keep it for as long as it inspects or changes the
// destination.
asio::awaitable<ImportResult<cache::ModelTargetGuard>> acquire_target(const stdfs::path& root, std::string_view repo_id,
                                                                     const SharedOperation& operation) {
  auto target = cache::model_target_for_repo(root, repo_id, cache::TargetStorage::primary);
  if (!target) co_return std::unexpected(ImportError::invalid(target.error()));
  auto lock = cache::model_target_lock(*target);
  if (!lock) co_return std::unexpected(ImportError::internal("model target lock registry is unavailable"));
  if (operation->is_canceled()) co_return std::unexpected(ImportError::canceled());
  auto hold = cache::hold_model_target(*lock);
  auto canceled = operation->wait_canceled();
  auto first = co_await base::select(std::move(hold), std::move(canceled));
  if (first.index() == 1) co_return std::unexpected(ImportError::canceled());
  co_return std::get<0>(std::move(first));
}

using DirIdentity = std::pair<dev_t, ino_t>;

// The identities of `root` and of every folder below it, links not followed. Beyond the walks'
// depth nothing is imported, so nothing deeper is looked at.
void collect_dir_identities(const stdfs::path& root, int depth, std::set<DirIdentity>& out) {
  struct stat st {};
  // lstat makes links and plain files drop out here, so the recursion can call this on each entry
  // without testing its type first.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  out.emplace(st.st_dev, st.st_ino);
  // The identity is recorded before this test, so a folder at the cut-off depth is still in the
  // set and just its children are skipped.
  if (depth > kMaxWalkDepth + 2) return;
  std::error_code ec;
  for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    collect_dir_identities(it->path(), depth + 1, out);
  }
}

// A move whose source is its destination, or lies inside it, or holds it, would remove published
// content when the destination is found present. Identities, not paths, so that a bind mount or
// a second path to the hub is seen too. Blocking.
ImportResult<void> refuse_overlapping_move(const stdfs::path& source, const stdfs::path& destination) {
  struct stat src {};
  struct stat dst {};
  // If either side cannot be found there is no pair to compare. In particular, a destination that
  // does not exist yet holds no published content to lose.
  if (::stat(source.c_str(), &src) != 0 || ::stat(destination.c_str(), &dst) != 0) return {};
  if (src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
    return std::unexpected(ImportError::invalid("move source is its own destination in the primary hub"));
  }
  std::set<DirIdentity> inside_destination;
  collect_dir_identities(destination, 0, inside_destination);
  std::set<DirIdentity> inside_source;
  collect_dir_identities(source, 0, inside_source);
  // Both directions are needed. A source such as the destination's own snapshots folder appears in
  // inside_destination; a source that is a parent of the destination has the destination's
  // identity in inside_source.
  if (inside_destination.contains({src.st_dev, src.st_ino}) || inside_source.contains({dst.st_dev, dst.st_ino})) {
    return std::unexpected(ImportError::invalid("move source and its destination in the primary hub overlap"));
  }
  return {};
}

// The selected files of a repository, each path once, ordered by path.
ImportResult<std::vector<SnapshotFile>> selected_files(const PlannedRepository& planned, const std::set<std::string>& selected) {
  // Units can share files, and the map keyed by relative path keeps the first of each. Units {a,
  // config} and {b, config} give three files, not four, so sizes and publishing count config once.
  std::map<std::string, SnapshotFile> chosen;
  for (const auto& unit : planned.planned_units) {
    if (!selected.contains(unit.id)) continue;
    for (const std::size_t i : unit.files) {
      // Unit files are indexes into planned.files, so an index outside the list ends the import
      // instead of reading past its end.
      if (i >= planned.files.size()) return std::unexpected(ImportError::invalid("import unit references an absent planned file"));
      chosen.emplace(planned.files[i].rel_path, planned.files[i]);
    }
  }
  std::vector<SnapshotFile> out;
  for (auto& [rel, file] : chosen) out.push_back(std::move(file));
  return out;
}

// What start_run finds out once; Run keeps it for the rest of the run, so later steps work with
// the same root and the same answer about the source.
struct Start {
  std::optional<core::Manifest> manifest;
  stdfs::path root;  // canonical primary root
  bool source_exists = false;
};

// An unreadable manifest is not an error: the optional stays empty and the cache roots are worked
// out without it. A missing source is merely recorded, because for a move it can mean that an
// earlier run already consumed it.
ImportResult<Start> start_run(const core::ModuleContext& ctx, const ImportModelFolderPayload& request) {
  Start out;
  if (auto read = core::read_manifest(ctx.manifest_path)) out.manifest = std::move(*read);
  const cache::CacheRoots roots = cache::cache_roots(out.manifest);
  std::error_code ec;
  // canonical() fails on a path that does not exist, so the folders are created first.
  stdfs::create_directories(cache::hub_dir(roots.primary.host_path), ec);
  if (ec) return std::unexpected(ImportError::storage("cannot create primary model hub: " + error_text(ec)));
  out.root = stdfs::canonical(roots.primary.host_path, ec);
  if (ec) return std::unexpected(ImportError::storage("cannot resolve primary cache folder: " + error_text(ec)));
  struct stat st {};
  out.source_exists = ::stat(request.path.c_str(), &st) == 0;
  return out;
}

// One import from start to outcome. run() picks a single path through the methods, and these paths
// add to published_ and failed_, from which outcome() builds the answer. A problem with one
// repository usually becomes an entry in failed_ and the others continue; an error returned from a
// path ends the whole run.
class Run {
 public:
  // request_ is a reference into the operation held by op_. It is bound through op_, not through
  // the parameter, which has been moved from by then, and this depends on op_ being declared
  // before request_.
  Run(core::SharedModuleContext ctx, std::shared_ptr<cache::OriginServices> origin, SharedOperation operation)
      : ctx_(std::move(ctx)), origin_(std::move(origin)), op_(std::move(operation)), request_(op_->request()) {}

  asio::awaitable<ImportResult<ImportOutcome>> run() {
    if (op_->is_canceled()) co_return std::unexpected(ImportError::canceled());
    auto start_job = [this] { return start_run(*ctx_, request_); };
    auto started = co_await on_pool<Start>("model import preflight task failed", start_job);
    if (!started) co_return std::unexpected(started.error());
    start_ = std::move(*started);
    const bool is_move = request_.mode == ImportMode::move;
    ImportResult<ImportOutcome> outcome;
    // A copy or link cannot go on without its source. A move can, since the source disappears when
    // the move succeeds, and a repeated request then just has to confirm the destinations. Moves
    // of raw weights whose source still exists take the ordinary preflight path.
    if (!start_.source_exists && !is_move) {
      co_return std::unexpected(ImportError::invalid("model import source no longer exists"));
    } else if (!start_.source_exists) {
      outcome = co_await consumed_source();
    } else if (is_move && request_.expected.kind != ModelFolderKind::raw_weights) {
      outcome = co_await residual_move();
    } else {
      outcome = co_await preflight_and_import();
    }
    // An error alone does not suppress the event: if two repositories were published before the
    // third was cancelled, the event still goes out.
    if (outcome || !published_.empty()) {
      // A cancelled run still tells the controller about what it published before it stopped.
      co_await cache::emit_models_event(*ctx_, *origin_, "imported");
    }
    co_return outcome;
  }

 private:
  ImportResult<ImportOutcome> outcome() {
    return build_import_outcome(request_.operation_id, published_, failed_);
  }

  // Turns a repository's error into an entry of failed_ instead of passing it up, so the loops
  // calling this move on to the next repository.
  void record(std::string_view hf_repo, ImportResult<PublishedRepository> result) {
    if (result) {
      published_.push_back(std::move(*result));
    } else {
      failed_.push_back(FailedRepository{std::string(hf_repo), result.error().text()});
    }
  }

  std::set<std::string> selected() const {
    return {request_.selected_unit_ids.begin(), request_.selected_unit_ids.end()};
  }

  // With slug "demo" this gives "vrel/demo". An absent slug would leave the bare prefix, so the
  // raw-weights paths reject a request without one before calling this.
  std::string private_id() const { return "vrel/" + request_.slug.value_or(""); }

  // Describes the raw model as a one-repository plan, which lets the same destination checks serve
  // both kinds. Its revision is the content root hash, so different content means a different
  // revision.
  ProbeRepository private_target(std::string revision) const {
    ProbeRepository t;
    t.hf_repo = private_id();
    t.revision = std::move(revision);
    t.size_bytes = request_.expected.total_bytes;
    t.source_relative_path = ".";
    t.unit_ids = request_.selected_unit_ids;
    t.modes = request_.expected.modes;
    t.root_fully_listed = true;
    return t;
  }

  asio::awaitable<ImportResult<Verdict>> check_destination(const stdfs::path& destination, const ProbeRepository& target,
                                                           bool is_private) {
    auto job = [&] { return check_existing_destination(destination, target, is_private); };
    co_return co_await on_pool<Verdict>("model import destination check failed", job);
  }

  // Checks a destination an earlier run filled; `absent_reason` when nothing is there.
  asio::awaitable<ImportResult<void>> confirm_target(const ProbeRepository& target, bool is_private,
                                                     std::string_view absent_reason) {
    // The target lock is held until this returns, so the verdict is recorded while the destination
    // is still guarded. Absent and Conflict become failed entries; an error in the check itself is
    // returned and ends the run.
    if (op_->is_canceled()) co_return std::unexpected(ImportError::canceled());
    const stdfs::path destination = destination_of(start_.root, target.hf_repo);
    auto guard = co_await acquire_target(start_.root, target.hf_repo, op_);
    if (!guard) co_return std::unexpected(guard.error());
    auto verdict = co_await check_destination(destination, target, is_private);
    if (!verdict) co_return std::unexpected(verdict.error());
    if (std::holds_alternative<Absent>(*verdict)) {
      failed_.push_back(FailedRepository{target.hf_repo, std::string(absent_reason)});
    } else if (const auto* present = std::get_if<Present>(&*verdict)) {
      // The final true marks content that was already in place, as opposed to content this run put
      // there.
      published_.push_back(PublishedRepository{target.hf_repo, target.revision, present->size, true});
    } else {
      failed_.push_back(FailedRepository{target.hf_repo, std::get<Conflict>(*verdict).message});
    }
    co_return ImportResult<void>{};
  }

  asio::awaitable<ImportResult<ImportOutcome>> consumed_source() {
    const auto& expected = request_.expected;
    if (expected.kind == ModelFolderKind::raw_weights) {
      if (!request_.slug) co_return std::unexpected(ImportError::invalid("raw move has no slug to run again with"));
      // With the source gone there is nothing left to hash, so the expected root hash from the
      // request is the one thing the destination can be compared with. Without it the repository
      // is reported as failed.
      if (!request_.expected_root_sha256) {
        failed_.push_back(FailedRepository{private_id(),
                                           "source was consumed but the expected rootSha256 proof was not persisted; verify "
                                           "the destination manually before retrying"});
      } else {
        const ProbeRepository target = private_target(*request_.expected_root_sha256);
        auto done = co_await confirm_target(target, true, "destination is absent after the source was consumed");
        if (!done) co_return std::unexpected(done.error());
      }
    } else {
      const auto chosen = selected();
      std::vector<const ProbeRepository*> targets;
      for (const auto& repo : expected.repositories) {
        const bool any = std::any_of(repo.unit_ids.begin(), repo.unit_ids.end(),
                                     [&](const std::string& id) { return chosen.contains(id); });
        // An unselected repository should still be in the source folder, so a source that vanished
        // entirely does not fit the request. With A and B planned and just A selected, the run
        // stops here. The targets are gathered first so that this refusal comes before a
        // destination is checked.
        if (!any) {
          co_return std::unexpected(
              ImportError::invalid("move source is absent while an unselected repository must remain present"));
        }
        targets.push_back(&repo);
      }
      for (const ProbeRepository* target : targets) {
        auto done = co_await confirm_target(*target, false, "destination is absent after the source was consumed");
        if (!done) co_return std::unexpected(done.error());
      }
    }
    auto reporter = start_model_activity(*ctx_, request_.operation_id, request_.path);
    report_progress_phase(reporter, "verified previously moved repositories");
    co_return outcome();
  }

  // Handles a move whose source still exists, perhaps after an earlier run took part of it.
  // Reconciliation sorts the plan into repositories still to be moved and repositories already
  // gone from the source; the former are imported, the latter have their destination confirmed.
  asio::awaitable<ImportResult<ImportOutcome>> residual_move() {
    auto reporter = start_model_activity(*ctx_, request_.operation_id, request_.path);
    report_progress_phase(reporter, "reconciling residual move source");
    ResidualMoveInput input{start_.manifest, request_.path, request_.expected, request_.selected_unit_ids,
                            check_import_canceled(op_->cancel_flag())};
    auto job = [&]() -> ImportResult<std::vector<ResidualItem>> {
      auto r = reconcile_residual_move_source(input);
      if (!r) return std::unexpected(ImportError::command(r.error()));
      return std::move(*r);
    };
    auto items = co_await on_pool<std::vector<ResidualItem>>("model move reconciliation task failed", job);
    if (!items) co_return std::unexpected(items.error());
    const auto chosen = selected();
    for (const auto& item : *items) {
      if (op_->is_canceled()) co_return std::unexpected(ImportError::canceled());
      // PlannedRepository means there is still a folder to move. The other alternative,
      // ProbeRepository, carries just the expected identity and size, which is enough to check the
      // destination.
      if (const auto* planned = std::get_if<PlannedRepository>(&item)) {
        auto result = co_await import_hub_repository(*ctx_, op_, *planned, chosen, ImportMode::move, start_.root);
        record(planned->repository.hf_repo, std::move(result));
      } else {
        auto done = co_await confirm_target(std::get<ProbeRepository>(item), false,
                                            "destination is absent after the repository was consumed");
        if (!done) co_return std::unexpected(done.error());
      }
    }
    // The test at the top of the loop does not run after the last item, so a cancellation during
    // that item is caught here.
    if (op_->is_canceled()) co_return std::unexpected(ImportError::canceled());
    co_return outcome();
  }

  asio::awaitable<ImportResult<ImportOutcome>> preflight_and_import() {
    reporter_ = start_model_activity(*ctx_, request_.operation_id, request_.path);
    report_progress_phase(reporter_, "analysing import source");
    const CancelCheck cancel = check_import_canceled(op_->cancel_flag());
    auto job = [&]() -> ImportResult<ModelFolderProbe> {
      auto probed = probe_model_folder(start_.manifest, request_.path, cancel);
      if (!probed) return std::unexpected(ImportError::command(probed.error()));
      return std::move(*probed);
    };
    auto probe = co_await on_pool<ModelFolderProbe>("model import preflight task failed", job);
    if (!probe) co_return std::unexpected(probe.error());
    // The source is probed again and compared with the plan in the request, because files may have
    // changed since the user chose from it. This comes before a lock is taken or a file is staged.
    if (!plan_equal(probe->response, request_.expected)) {
      co_return std::unexpected(
          ImportError::invalid("model import source changed since the preflight; probe the folder again"));
    }
    const auto chosen = selected();
    // The mode is checked for the whole selection before the first repository is imported, so an
    // unavailable mode fails the request at once instead of halfway through.
    for (const auto& unit : probe->response.units) {
      if (!chosen.contains(unit.id)) continue;
      const ModeAvailability& a = unit.modes.of(request_.mode);
      if (!a.available) {
        co_return std::unexpected(ImportError::invalid(
            a.reason ? *a.reason : fmt::format("selected import mode {} is unavailable", mode_title(request_.mode))));
      }
    }
    if (request_.expected.kind == ModelFolderKind::raw_weights) co_return co_await private_import(probe->source);
    for (const auto& planned : probe->plan) {
      if (op_->is_canceled()) co_return std::unexpected(ImportError::canceled());
      const bool any = std::any_of(planned.planned_units.begin(), planned.planned_units.end(),
                                   [&](const PlannedUnit& u) { return chosen.contains(u.id); });
      if (!any) continue;
      auto result = co_await import_hub_repository(*ctx_, op_, planned, chosen, request_.mode, start_.root);
      record(planned.repository.hf_repo, std::move(result));
    }
    // A cancellation seen inside the last repository still ends the run as cancelled.
    if (op_->is_canceled()) co_return std::unexpected(ImportError::canceled());
    co_return outcome();
  }

  // Imports raw weights as a private repository named by the slug. The lock and the write guard
  // are taken before hashing and last until the method returns, so the destination check and the
  // import that follows run under the same hold.
  asio::awaitable<ImportResult<ImportOutcome>> private_import(const stdfs::path& source) {
    if (!request_.slug) co_return std::unexpected(ImportError::invalid("raw model import has no slug"));
    const std::string repo_id = private_id();
    const stdfs::path destination = destination_of(start_.root, repo_id);
    auto guard = co_await acquire_target(start_.root, repo_id, op_);
    if (!guard) co_return std::unexpected(guard.error());
    const cache::RepoWriteGuard writing = cache::begin_repo_write(repo_id);
    auto reporter = start_model_activity(*ctx_, request_.operation_id, repo_id);
    auto hash_job = [&] { return hash_private_source(source, request_.slug, op_->cancel_flag(), reporter); };
    auto hashed = co_await on_pool<PrivateHash>("private model hash task failed", hash_job);
    if (!hashed) co_return std::unexpected(hashed.error());
    // Copied out, like the size below, because `hashed` is moved into the import input later while
    // both values are still needed for the result.
    const std::string root = hashed->metadata.manifest.root_sha256;
    // The hash is sent before the source can be consumed. If a move is later repeated with its
    // source gone, consumed_source can confirm the destination just when the request brings this
    // value back.
    send_proof_activity(reporter, root);
    // A request that carries a proof accepts exactly that content; other bytes in the source
    // folder end the run before the destination is inspected.
    if (request_.expected_root_sha256 && *request_.expected_root_sha256 != root) {
      co_return std::unexpected(ImportError::integrity(fmt::format(
          "private model content root is {}, expected persisted proof {}", root, *request_.expected_root_sha256)));
    }
    const std::uint64_t size = hashed->metadata.manifest.total_size;
    const ProbeRepository target = private_target(root);
    auto verdict = co_await check_destination(destination, target, true);
    if (!verdict) co_return std::unexpected(verdict.error());
    if (const auto* conflict = std::get_if<Conflict>(&*verdict)) {
      failed_.push_back(FailedRepository{repo_id, conflict->message});
      co_return outcome();
    }
    if (std::holds_alternative<Present>(*verdict)) {
      // The content is already published, so a move has just its source left to remove, while
      // copies and links have nothing to do.
      if (request_.mode == ImportMode::move) {
        auto remove_job = [&]() -> ImportResult<void> {
          // The overlap test has to come first: if the source were the destination under another
          // path, removing it would delete the published model.
          if (auto refused = refuse_overlapping_move(source, destination); !refused) return refused;
          return remove_moved_source(source, op_->cancel_flag());
        };
        auto removed = co_await on_pool<void>("private model import task failed", remove_job);
        if (!removed) co_return std::unexpected(removed.error());
      }
      published_.push_back(PublishedRepository{repo_id, root, size, true});
      co_return outcome();
    }
    auto staging = import_staging_path(destination, root);
    if (!staging) co_return std::unexpected(staging.error());
    PrivateImport input{std::move(*hashed), source, *staging, destination, repo_id, root, ctx_->node_id, request_.mode};
    auto import_job = [&]() -> ImportResult<void> {
      // Old markers are dropped before the import changes the destination, so they cannot go on
      // vouching for content that is being replaced.
      cache::remove_lock_marker(destination);
      cache::remove_verification_marker(destination);
      return import_private_model(input, op_->cancel_flag(), reporter);
    };
    auto imported = co_await on_pool<void>("private model import task failed", import_job);
    if (imported) {
      published_.push_back(PublishedRepository{repo_id, root, size, false});
    } else {
      failed_.push_back(FailedRepository{repo_id, imported.error().text()});
    }
    co_return outcome();
  }

  core::SharedModuleContext ctx_;
  std::shared_ptr<cache::OriginServices> origin_;
  // Keeps the request alive for request_ below; changing the order of these two members would bind
  // the reference through an uninitialised pointer.
  SharedOperation op_;
  const ImportModelFolderPayload& request_;
  Start start_;
  Reporter reporter_;
  // Both lists grow in the order the repositories are handled. run() also reads published_ to
  // decide whether an event is due after an error.
  std::vector<PublishedRepository> published_;
  std::vector<FailedRepository> failed_;
};

}  // namespace

// Imports one repository under its target lock. A move checks and transfers the whole folder; the
// other modes check, stage and publish just the selected files. Both return early when the
// destination already holds the expected content, and both turn a Conflict into an error, which
// Run records against this repository.
asio::awaitable<ImportResult<PublishedRepository>> import_hub_repository(const core::ModuleContext& ctx,
                                                                          const SharedOperation& operation,
                                                                          const PlannedRepository& planned,
                                                                          const std::set<std::string>& selected,
                                                                          ImportMode mode, const stdfs::path& primary_root) {
  const ProbeRepository& repo = planned.repository;
  auto files = selected_files(planned, selected);
  if (!files) co_return std::unexpected(files.error());
  std::uint64_t size = 0;
  for (const auto& f : *files) {
    if (size > UINT64_MAX - f.size) co_return std::unexpected(ImportError::invalid("selected import size overflow"));
    size += f.size;
  }
  const stdfs::path destination = destination_of(primary_root, repo.hf_repo);
  // The lock guard is declared before the write guard, so on return the write guard is destroyed
  // first and the lock is given up last.
  auto guard = co_await acquire_target(primary_root, repo.hf_repo, operation);
  if (!guard) co_return std::unexpected(guard.error());
  const cache::RepoWriteGuard writing = cache::begin_repo_write(repo.hf_repo);
  // Waiting for the lock may have taken long, so cancellation is looked at again before the
  // destination is touched.
  if (operation->is_canceled()) co_return std::unexpected(ImportError::canceled());
  const base::CancelFlag& cancel = operation->cancel_flag();

  if (mode == ImportMode::move) {
    auto check = [&]() -> ImportResult<Verdict> {
      // The overlap test runs before the content check because a Present verdict leads straight to
      // deleting the source folder.
      if (auto refused = refuse_overlapping_move(planned.folder, destination); !refused) return std::unexpected(refused.error());
      return check_existing_destination(destination, repo, false);
    };
    auto verdict = co_await on_pool<Verdict>("model repository move task failed", check);
    if (!verdict) co_return std::unexpected(verdict.error());
    // The full content is already there, for example from a run that stopped between publishing
    // and removing its source. Finishing the removal completes the move.
    if (const auto* present = std::get_if<Present>(&*verdict)) {
      auto remove_job = [&] { return remove_moved_source(planned.folder, cancel); };
      auto removed = co_await on_pool<void>("model repository move task failed", remove_job);
      if (!removed) co_return std::unexpected(removed.error());
      co_return PublishedRepository{repo.hf_repo, repo.revision, present->size, true};
    }
    if (const auto* conflict = std::get_if<Conflict>(&*verdict)) co_return std::unexpected(ImportError::invalid(conflict->message));
    cache::remove_lock_marker(destination);
  } else {
    auto check = [&] { return check_selected_files_present(destination, repo.hf_repo, repo.revision, *files); };
    auto verdict = co_await on_pool<Verdict>("model repository import task failed", check);
    if (!verdict) co_return std::unexpected(verdict.error());
    // The size is the sum of the selected files computed above, since this check's Present verdict
    // carries none.
    if (std::holds_alternative<Present>(*verdict)) co_return PublishedRepository{repo.hf_repo, repo.revision, size, true};
    if (const auto* conflict = std::get_if<Conflict>(&*verdict)) co_return std::unexpected(ImportError::invalid(conflict->message));
  }

  auto staging = import_staging_path(destination, repo.revision);
  if (!staging) co_return std::unexpected(staging.error());
  auto reporter = start_model_activity(ctx, operation->request().operation_id, repo.hf_repo);
  if (mode == ImportMode::move) {
    // The whole planned folder moves, so the size passed on and reported is the repository's and
    // not the sum of the selected files.
    const MoveRequest rq{planned.folder, *staging, destination, repo.hf_repo, repo.revision, ctx.node_id, repo.size_bytes};
    auto move_job = [&] { return move_repository_into_hub(rq, cancel, reporter); };
    auto moved = co_await on_pool<void>("model repository move task failed", move_job);
    if (!moved) co_return std::unexpected(moved.error());
    co_return PublishedRepository{repo.hf_repo, repo.revision, repo.size_bytes, false};
  }
  auto stage_job = [&] { return stage_selected_files(*files, *staging, mode, cancel, reporter); };
  auto staged = co_await on_pool<void>("model repository import task failed", stage_job);
  if (!staged) co_return std::unexpected(staged.error());
  // This job runs before publishing and again after it. The first marker matters if publishing is
  // interrupted: a destination folder without one is not recognised as owned, and the next attempt
  // would be refused with a Conflict.
  auto marker_job = [&] { return write_import_ownership_marker(destination, repo.hf_repo, repo.revision, ctx.node_id); };
  if (auto marked = co_await on_pool<void>("model repository import task failed", marker_job); !marked) {
    co_return std::unexpected(marked.error());
  }
  std::vector<cache::PublishFile> publish;
  for (const auto& f : *files) publish.push_back(cache::PublishFile{f.rel_path, f.size});
  // Files go from staging to the destination under the repository's revision, with their planned
  // sizes. Staging must have finished by now, as the list names files that are expected to be
  // there.
  auto publishing = cache::publish_plan_to_cache(std::move(publish), *staging, destination, repo.revision);
  auto published = co_await std::move(publishing);
  if (!published) co_return std::unexpected(ImportError::storage(published.error()));
  if (auto marked = co_await on_pool<void>("model repository import task failed", marker_job); !marked) {
    co_return std::unexpected(marked.error());
  }
  auto identity = staging_identity_path(*staging);
  if (!identity) co_return std::unexpected(identity.error());
  std::error_code ec;
  // The staging identity is removed only after publishing and the second marker have succeeded;
  // earlier failures return before this and leave it in place. A failed removal is ignored,
  // because the import itself is complete.
  stdfs::remove(*identity, ec);
  co_return PublishedRepository{repo.hf_repo, repo.revision, size, false};
}

asio::awaitable<ImportResult<ImportOutcome>> import_engine_run(core::SharedModuleContext ctx,
                                                              std::shared_ptr<cache::OriginServices> origin,
                                                              SharedOperation operation) {
  // The Run object lives in this coroutine's frame, so the `this` pointers captured by its pool
  // jobs stay valid until run() has finished.
  Run run(std::move(ctx), std::move(origin), std::move(operation));
  co_return co_await run.run();
}

}  // namespace quorvel::import
