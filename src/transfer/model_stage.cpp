/*
 * Puts one model repository into a cache folder on this node and returns where it lies.
 * stage_model settles the target, returns early when a complete copy there passes its check, and
 * otherwise takes one source: a copy on another local disk, a per-file plan, or the shared origin.
 * finish then checks the result and takes a publication that fails the check back. A Stage object
 * carries the call's inputs through the steps, mostly by reference. What the folder held has to be
 * recorded before a source writes, as the undo depends on it. The TransferStagers methods adapt
 * requests and results.
 */
#include "transfer/model_stage.hpp"

#include <dirent.h>

#include <set>

#include <fmt/format.h>

#include "base/async_task.hpp"
#include "base/async_time.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "cache/disk_space.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"
#include "cache/models_event.hpp"
#include "cache/origin.hpp"
#include "cache/ownership.hpp"
#include "cache/paths.hpp"
#include "cache/status.hpp"
#include "cache/write_guard.hpp"
#include "staging/activity.hpp"
#include "staging/eviction.hpp"
#include "staging/traffic_gate.hpp"
#include "transfer/resume_file.hpp"
#include "transfer/repo_fetch.hpp"
#include "transfer/task_outcomes.hpp"

namespace quorvel::transfer {

using gpu::ErrorReportKind;
using Failure = std::unexpected<CodedFailure>;

namespace {

constexpr std::string_view kModelStageLog = "gpu_quorvel_worker::transfer::model_stage";

// Lets the functions below return a coded failure in one expression. Without a kind the field
// stays empty, and the outcome handed to the caller carries it that way.
Failure fail(std::string text, std::optional<ErrorReportKind> kind = std::nullopt) {
  return Failure(CodedFailure{std::move(text), kind});
}

bool is_hex(std::string_view text, std::size_t size) {
  // The length is compared first, then both letter cases are accepted. The cast matters because
  // isxdigit is undefined for a negative char, which a byte above 127 can be.
  return text.size() == size && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Used for the referenced copy and the shared origin. stage_plan reports a failed reservation as
// an I/O error of the plan instead, to keep its own message prefix.
std::optional<ErrorReportKind> reservation_kind(const cache::DiskReservationError& error) {
  if (error.kind() == cache::DiskReservationError::Kind::registry_unavailable) return ErrorReportKind::unhandled;
  return ErrorReportKind::storage_disk;
}

// The kind a referenced-cache copy failure is reported with.
std::optional<ErrorReportKind> local_copy_kind(const cache::StageCopyError& error) {
  using Kind = cache::StageCopyError::Kind;
  switch (error.kind()) {
    case Kind::io:
    case Kind::step:
      return ErrorReportKind::storage_disk;
    case Kind::panicked:
      return ErrorReportKind::unhandled;
    // Other kinds are reported without a classification; their text still reaches the caller.
    default:
      return std::nullopt;
  }
}

// Follows symbolic links, so a snapshot entry that links to a stored file is judged by its target.
// A missing file or a failed query counts as a mismatch. Only type and length are compared, not
// content.
bool regular_file_of_size(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto length = fs::file_size(path, ec);
  return !ec && length == size;
}

}  // namespace

// Flattens the request's variant into the single struct the fetch code uses. Only the fields of
// the alternative held are filled, so a reader must look at the kind before using a url or a
// grant.
PlanSource plan_source(const staging::ModelSourceRef& source) {
  PlanSource out;
  if (const auto* peer = std::get_if<staging::PeerSource>(&source)) {
    out.kind = SourceKind::peer;
    out.base_url = peer->base_url;
    out.grant = peer->grant;
    out.source = peer->source;
  } else if (const auto* upstream = std::get_if<staging::UpstreamSource>(&source)) {
    out.kind = SourceKind::upstream;
    out.url = upstream->url;
  }
  return out;
}

// Keeps the files and their sources in the order of the plan. The algorithm is set for a git blob
// digest only; otherwise PlanFile's default stands, which check_source_plan treats as sha256.
std::vector<PlanFile> plan_files(const staging::ModelSourcePlan& plan) {
  std::vector<PlanFile> files;
  for (const staging::ModelSourcePlanFile& entry : plan.files) {
    PlanFile file;
    file.rel_path = entry.rel_path;
    file.size = entry.size_bytes;
    if (const auto* blob = std::get_if<staging::GitBlobSha1Integrity>(&entry.integrity)) {
      file.algorithm = IntegrityAlgorithm::git_blob_sha1;
      file.digest = blob->digest;
    } else {
      file.digest = std::get<staging::Sha256Integrity>(entry.integrity).digest;
    }
    for (const auto& source : entry.sources) file.sources.push_back(plan_source(source));
    files.push_back(std::move(file));
  }
  return files;
}

// Runs before a path of the plan is joined to a folder or a byte is fetched. The revision and the
// relative paths become parts of file names in stage_plan, so their form is settled here, and the
// first rule broken gives the error text.
std::expected<void, std::string> check_source_plan(const std::optional<std::string>& revision,
                                                   const std::vector<PlanFile>& files) {
  if (!revision) return std::unexpected(std::string("a per-file source plan requires an exact model revision"));
  if (files.empty()) return std::unexpected(std::string("source plan contains no files"));
  if (!cache::is_hex_revision(*revision)) {
    return std::unexpected(std::string("source plan revision must be a 40- or 64-character hexadecimal value"));
  }
  std::set<std::string> seen;
  for (const PlanFile& file : files) {
    if (auto valid = cache::validate_relative_path(file.rel_path, "source plan file path"); !valid) {
      return std::unexpected(valid.error().text());
    }
    // A repeated path would let two fetches write the same staging file side by side.
    if (!seen.insert(file.rel_path).second) return std::unexpected(fmt::format("source plan repeats file {}", file.rel_path));
    if (file.sources.empty()) return std::unexpected(fmt::format("source plan file {} has no sources", file.rel_path));
    const bool blob = file.algorithm == IntegrityAlgorithm::git_blob_sha1;
    // A SHA-1 has 40 hexadecimal digits and a SHA-256 has 64, so a digest that was given the wrong
    // algorithm fails here by its length.
    if (!is_hex(file.digest, blob ? 40 : 64)) {
      return std::unexpected(fmt::format("source plan file {} has an invalid {} digest", file.rel_path,
                                         blob ? "git-blob-sha1" : "sha256"));
    }
  }
  return {};
}

// Picks the source kind that delivered the most bytes; a tie goes to the later one in the order
// peer, origin, upstream. With 5, 5 and 3 the label is "origin". When nothing had to be fetched
// all three are zero and it is "upstream".
std::string_view dominant_source_label(std::uint64_t peer, std::uint64_t origin, std::uint64_t upstream) {
  std::string_view label = "peer";
  std::uint64_t best = peer;
  if (origin >= best) {
    label = "origin";
    best = origin;
  }
  if (upstream >= best) label = "upstream";
  return label;
}

namespace {

// One call's fixed inputs.
struct Stage {
  const core::ModuleContext& ctx;
  const staging::StageModelRequest& request;
  const std::string& repo;
  // Filled from the request, or from the manifest's root hash when the request names no revision;
  // stays empty when neither is there.
  std::optional<std::string> revision;  // the exact revision
  cache::CacheRoots roots;
  fs::path root;  // R
  fs::path hub;   // H
  fs::path repo_dir;  // D
  // Set for the node's primary root only, so a shared target has no budget here.
  std::optional<double> budget_gb;
  // When set, the root is the shared origin's own folder. The origin is then left out as a source,
  // and no space is reclaimed for the model.
  bool shared_target = false;
  // Refers to the pointer held by stage_model's own frame, so a Stage must not outlive that call.
  const std::shared_ptr<cache::OriginServices>& origin_services;
};

// May be null: a launch stages without an operation. Callers test it before they use progress,
// limits or cancellation.
const staging::SharedStageOperation& operation_of(const Stage& s) { return s.request.operation; }

void send_phase(const Stage& s, std::string_view detail) {
  // An empty id means no operation and is passed on as an absent value rather than as an empty
  // text.
  std::optional<std::string> op;
  if (!s.request.operation_id.empty()) op = s.request.operation_id;
  staging::send_stage_phase(staging::staging_context(s.ctx), staging::kStagingModelPhase, std::string(detail), s.repo, "",
                            op);
}

// Takes both arguments by value so that the spawned coroutine owns them. It relies on copies of a
// CancelFlag sharing one state, as the job polls another copy.
asio::awaitable<void> mirror_cancel(staging::SharedStageOperation op, base::CancelFlag flag) {
  co_await op->wait_cancelled();
  flag.cancel();
}

// The operation's cancellation as a flag that a blocking job polls per block: the job runs
// to its end even when its caller is dropped, so it must see the cancel itself.
struct BlockingCancel {
  base::CancelFlag flag;
  // The watcher is what sets the flag. Callers therefore keep the whole struct in their frame
  // until the job has been awaited, not just a copy of the flag.
  std::optional<base::ScopedTask> watcher;
};

asio::awaitable<BlockingCancel> blocking_cancel(const staging::SharedStageOperation& op) {
  BlockingCancel cancel;
  // Sets the flag at once for an operation that is already cancelled, so a job started right after
  // this sees it without waiting for the watcher's first turn.
  if (op->is_cancelled()) cancel.flag.cancel();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  cancel.watcher.emplace(base::spawn(ex, mirror_cancel(op, cancel.flag)));
  co_return cancel;
}

// An empty limiter is returned when there is no operation or it has no limiter. Otherwise the rate
// is asked of the operation's limiter on each query, so it is not fixed at the value it had when
// the stage began.
cache::ByteLimiter operation_limiter(const Stage& s) {
  if (!operation_of(s)) return {};
  staging::SharedBandwidthLimiter limiter = operation_of(s)->limiter();
  if (!limiter) return {};
  // A lambda that is a coroutine reads its captures from the lambda object. The limiter that holds
  // this one has to live until an acquire it started has finished.
  auto acquire = [limiter](std::uint64_t bytes) -> asio::awaitable<void> { co_await staging::acquire_bandwidth(*limiter, bytes); };
  return cache::ByteLimiter(std::move(acquire), [limiter] { return limiter->rate(); });
}

// Verification of D (also of an existing copy, without forcing).
asio::awaitable<std::expected<void, cache::WeightsError>> verify_staged_weights(const Stage& s, bool full) {
  const fs::path repo_dir = s.repo_dir;
  // Looks for the folder that holds the weights: the snapshot named by the main ref when that
  // folder exists, else the repository folder itself.
  auto folder_job = [&] {
    if (auto main = cache::read_main_ref(repo_dir)) {
      const fs::path snapshot = repo_dir / "snapshots" / *main;
      std::error_code ec;
      if (fs::is_directory(snapshot, ec)) return snapshot;
    }
    return repo_dir;
  };
  const fs::path folder = co_await base::run_blocking(std::move(folder_job));
  const auto& manifest = s.request.model.manifest;
  // Without a manifest there is nothing to compare with. A repository under "vrel/" is then
  // refused, and others pass without a check.
  if (!manifest) {
    if (s.repo.starts_with("vrel/")) {
      co_return std::unexpected(cache::WeightsError::message(fmt::format(
          "Private model \"{}\" is missing its controller manifest; refusing to use unverified private weights", s.repo)));
    }
    co_return std::expected<void, cache::WeightsError>{};
  }
  cache::VerifyOptions options;
  // finish forces the check for files that were just written; for a copy that was already there
  // stage_model does not force it.
  options.force = full;
  options.total = manifest->total_size;
  std::optional<staging::WorkGuard> guard;
  std::optional<BlockingCancel> cancel;
  if (const auto& op = operation_of(s)) {
    staging::SharedTransferProgress progress = staging::start_model_activity(s.ctx, s.request.operation_id, s.repo);
    staging::report_progress_detail(*progress, "verifying weights");
    options.progress = [progress](std::uint64_t bytes, std::uint64_t total) {
      staging::report_transfer_progress(*progress, "verifying weights", bytes, total);
    };
    // Registers the work with the operation before the long check starts. A refusal is taken as a
    // cancellation, and the guard stays in this frame until the check is over.
    auto work = op->begin_work();
    if (!work) co_return std::unexpected(cache::WeightsError::canceled());
    guard.emplace(std::move(*work));
    cancel.emplace(co_await blocking_cancel(op));
    options.cancel = cancel->flag;
  } else {
    send_phase(s, "verifying weights");
  }
  // The marker belongs to the repository folder although the files checked may lie in a snapshot
  // below it. undo_publication removes the marker from that same folder.
  fs::path marker_folder = repo_dir;
  fs::path root = folder;
  cache::WeightsManifest copy = *manifest;
  std::string node = s.ctx.node_id;
  auto verify = cache::verify_model_weights_async(std::move(marker_folder), std::move(root), std::move(copy),
                                                  std::move(node), std::move(options));
  co_return co_await std::move(verify);
}

// What the stage found of the repository before it wrote anything.
struct Before {
  bool existed = false;
  // Kept untrimmed so that undo_publication can put the file back exactly as it was.
  std::optional<std::string> main_ref_text;  // raw "refs/main"
};

// Has to run after a rejected copy was removed and before a source writes. Taken earlier, it would
// describe a folder that no longer exists; taken later, it would describe the new content.
Before record_before(const fs::path& repo_dir) {
  Before before;
  std::error_code ec;
  before.existed = fs::exists(repo_dir, ec);
  if (auto text = base::fs::read_file(repo_dir / "refs" / "main")) before.main_ref_text = std::move(*text);
  return before;
}

// How the source put the model in place: a copy replaces the repository folder whole, a
// per-file plan adds its revision to what the folder held.
enum class Placement { whole_folder, revision };

// Undoes a publication that failed verification: nothing unverified may stay reachable. A
// replaced or new folder goes whole (what it held before is gone already); a plan's revision
// goes with its snapshot, and "refs/main" names the earlier revision again only while that
// revision's snapshot is still there.
void undo_publication(const fs::path& repo_dir, const Before& before, Placement placement,
                      const std::optional<std::string>& revision) {
  std::error_code ec;
  // Goes first, so that a removal that stops halfway does not leave a marker vouching for what
  // remains.
  cache::remove_verification_marker(repo_dir);
  // Without a revision there is no single snapshot to name, so the folder goes whole in that case
  // too.
  if (!before.existed || placement == Placement::whole_folder || !revision) {
    fs::remove_all(repo_dir, ec);
    return;
  }
  // Other revisions under "snapshots" stay as they are.
  fs::remove_all(repo_dir / "snapshots" / *revision, ec);
  const fs::path main = repo_dir / "refs" / "main";
  if (before.main_ref_text) {
    const std::string previous(base::trim_unicode_whitespace(*before.main_ref_text));
    // The earlier ref is restored only if it names another revision, since this one's snapshot has
    // just been removed. The hexadecimal test comes before the text is used as a folder name.
    if (previous != *revision && cache::is_hex_revision(previous) && fs::is_directory(repo_dir / "snapshots" / previous, ec)) {
      (void)cache::publish_file_nofollow(main, *before.main_ref_text);
      return;
    }
  }
  // With no earlier revision to go back to, the ref is removed as well, so that it does not name a
  // snapshot that is gone.
  fs::remove(main, ec);
}

// ---- the per-file plan ----

struct PlanTotals {
  // Bytes per source kind, where a fetched file counts with its full size under the kind its
  // outcome names. They serve to choose the label and are not shown as progress.
  std::uint64_t peer = 0;
  std::uint64_t origin = 0;
  std::uint64_t upstream = 0;
};

using FetchSlots = TaskOutcomes<std::expected<FetchedFile, PeerFileError>>;

// The arguments are taken by value because the coroutine runs as a task of its own: it keeps the
// context and the slots alive and owns its copy of the file entry.
asio::awaitable<void> run_fetch(std::shared_ptr<const PlanFetchContext> context, PlanFile file,
                                std::shared_ptr<FetchSlots> slots, std::size_t index) {
  auto outcome = co_await fetch_peer_file(*context, file);
  slots->put(index, std::move(outcome));
}

// At most three fetches in flight, a new one started whenever one ends; the first failure
// ends the step and drops the others.
asio::awaitable<std::expected<PlanTotals, PeerFileError>> transfer_files(const std::shared_ptr<const PlanFetchContext>& context,
                                                                        const std::vector<PlanFile>& files) {
  auto slots = std::make_shared<FetchSlots>();
  // Sized before the first task starts, so that each task writes to an element that exists and the
  // storage does not move under the others.
  slots->outcomes.resize(files.size());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  AbortOnLeave tasks;
  std::size_t started = 0;
  std::size_t running = 0;
  // Marks outcomes already counted. Slots keep their outcome, so without it each pass would lower
  // the running count for them again.
  std::vector<bool> seen(files.size(), false);
  PlanTotals totals;
  for (;;) {
    // Fills the free places in plan order. With five files, three start at once; after one ends,
    // the next pass starts the fourth.
    while (running < kPlanFilesInFlight && started < files.size()) {
      tasks.tasks.push_back(base::spawn(ex, run_fetch(context, files[started], slots, started)));
      started += 1;
      running += 1;
    }
    // Also the way out for an empty list, which returns totals of zero without starting a task.
    if (running == 0) break;
    std::optional<PeerFileError> failure;
    {
      // The inner block ends the lock before the wait below. Holding a mutex across a suspension
      // would block tasks that want to store their outcome.
      std::lock_guard guard(slots->lock);
      for (std::size_t i = 0; i < started; ++i) {
        if (seen[i] || !slots->outcomes[i]) continue;
        seen[i] = true;
        running -= 1;
        auto& outcome = *slots->outcomes[i];
        if (!outcome) {
          // If several failures are seen in the same pass, the one earliest in the plan is
          // reported. Failed fetches still lower the running count.
          if (!failure) failure = outcome.error();
          continue;
        }
        std::uint64_t& total = outcome->kind == SourceKind::peer ? totals.peer
                               : outcome->kind == SourceKind::origin ? totals.origin
                                                                    : totals.upstream;
        // Saturates instead of wrapping, so huge sizes cannot turn a large total into a small one.
        total = base::saturating_add(total, outcome->size);
      }
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    // Waits only when a new fetch cannot be started: either all places are taken, or no files are
    // left and some are still running. Otherwise the loop goes round at once to fill the free
    // place or to finish.
    if (running == kPlanFilesInFlight || (started == files.size() && running > 0)) co_await slots->ended.notified();
  }
  co_return totals;
}

// Presents the operation as plain callbacks, so the fetch code needs none of its types. The
// callbacks share ownership of the operation and may outlive the caller's reference.
OperationHooks operation_hooks(const staging::SharedStageOperation& op) {
  OperationHooks hooks;
  hooks.is_canceled = [op] { return op->is_cancelled(); };
  hooks.begin_transfer = [op]() -> std::expected<BlockingWorkGuard, std::string> {
    auto work = op->begin_work();
    if (!work) return std::unexpected(std::move(work.error()));
    // The guard is moved to the heap behind a pointer to void. Its own destructor still runs when
    // the last copy goes, because a shared pointer keeps the deleter it was created with.
    return std::static_pointer_cast<void>(std::make_shared<staging::WorkGuard>(std::move(*work)));
  };
  return hooks;
}

// Gives the failures of the plan one common message form and takes the report kind from the error
// itself.
Failure plan_failure(const Stage& s, const PeerFileError& error) {
  return fail(fmt::format("Model \"{}\" immutable source plan failed: {}", s.repo, error.text()), error.report_kind());
}

// Fetches what the snapshot lacks into a staging folder, then publishes the complete plan as one
// revision. Bytes left there by an earlier attempt are counted first, so that the reservation
// covers only the rest.
asio::awaitable<std::expected<std::string, CodedFailure>> stage_plan(const Stage& s, const staging::ModelSourcePlan& plan) {
  send_phase(s, "transferring from LAN sources");
  const std::vector<PlanFile> files = plan_files(plan);
  if (auto checked = check_source_plan(s.revision, files); !checked) {
    co_return plan_failure(s, PeerFileError::of(PeerFileError::Kind::source, std::move(checked.error())));
  }
  const std::string revision = *s.revision;
  const fs::path snapshot = s.repo_dir / "snapshots" / revision;
  // Named by repository and revision, so partial files of one revision are not continued with the
  // bytes of another.
  const fs::path staging_dir = s.hub / cache::kHubStagingDir / cache::hf_repo_dir_name(s.repo) / revision;
  auto select_job = [&] {
    std::vector<PlanFile> missing;
    for (const PlanFile& file : files) {
      // A file already in the snapshot with the planned size is not fetched again.
      if (!regular_file_of_size(snapshot / file.rel_path, file.size)) missing.push_back(file);
    }
    return missing;
  };
  const std::vector<PlanFile> to_transfer = co_await base::run_blocking(std::move(select_job));
  auto client = HttpClient::create();
  if (!client) co_return plan_failure(s, PeerFileError::of(PeerFileError::Kind::client, std::move(client.error())));
  // The staging folder, and the bytes of each file already there.
  struct Prepared {
    std::string error;
    // One entry for each file to transfer, in the same order; the loops below pair the two lists
    // by index.
    std::vector<std::uint64_t> bytes;
  };
  auto prepare_job = [&] {
    Prepared out;
    std::error_code ec;
    fs::create_directories(staging_dir, ec);
    if (ec) {
      out.error = fmt::format("create per-file staging directory: {}", cache::os_error_text(ec));
      return out;
    }
    for (const PlanFile& file : to_transfer) out.bytes.push_back(partial_download_bytes_now(staging_dir / file.rel_path, file.size));
    return out;
  };
  Prepared prepared = co_await base::run_blocking(std::move(prepare_job));
  if (!prepared.error.empty()) co_return plan_failure(s, PeerFileError::of(PeerFileError::Kind::io, std::move(prepared.error)));
  const std::vector<std::uint64_t>* partial = &prepared.bytes;
  std::uint64_t need = 0;
  for (std::size_t i = 0; i < to_transfer.size(); ++i) {
    // The comparison guards the unsigned subtraction. A size of 100 with 40 bytes present needs
    // 60, while 120 bytes present needs 0 instead of wrapping to a huge number.
    const std::uint64_t missing = to_transfer[i].size > (*partial)[i] ? to_transfer[i].size - (*partial)[i] : 0;
    need = base::saturating_add(need, missing);
  }
  // Reserved before the first fetch. The result stays in this frame until the files have been
  // published.
  auto reservation = cache::reserve_disk_space(s.hub, need);
  if (!reservation) co_return plan_failure(s, PeerFileError::of(PeerFileError::Kind::io, reservation.error().message()));

  auto context = std::make_shared<PlanFetchContext>();
  context->staging_dir = staging_dir;
  context->hf_repo = s.repo;
  context->revision = revision;
  // For a shared target the origin is the folder being filled, so it is not offered as a source.
  if (!s.shared_target) context->origin = s.roots.shared;
  context->origin_services = s.origin_services;
  context->upstream_token = s.request.hf_token;
  for (const PlanFile& file : to_transfer) {
    for (const PlanSource& source : file.sources) {
      // One state per distinct grant, so files that carry the same grant also share its renewal. A
      // peer source that names no node is skipped, as there is nobody to ask for a new grant.
      if (source.kind != SourceKind::peer || !source.source || context->grants.contains(source.grant)) continue;
      context->grants.emplace(source.grant, new_peer_grant_state(*source.source, "models", s.repo, revision, source.grant));
    }
  }
  // A bare pointer to the module context, which therefore has to outlive the fetches that use this
  // object.
  context->refresh = &s.ctx;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> entries;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < to_transfer.size(); ++i) {
    entries.emplace_back(to_transfer[i].rel_path, to_transfer[i].size, (*partial)[i]);
    // Counts full sizes, unlike the reservation: for a file of 100 bytes with 40 present, the
    // progress total takes 100 and the entry reports 40 as already there.
    total = base::saturating_add(total, to_transfer[i].size);
  }
  PlanProgressSettings settings;
  settings.node_id = s.ctx.node_id;
  settings.name = s.repo;
  if (!s.request.operation_id.empty()) settings.operation_id = s.request.operation_id;
  settings.total_bytes = total;
  settings.total_files = to_transfer.size();
  settings.sink = outbound_activity_sink(s.ctx.outbound);
  context->progress = std::make_shared<PlanProgress>(std::move(settings), entries);
  if (const auto& op = operation_of(s)) {
    context->operation = operation_hooks(op);
    std::shared_ptr<staging::ExtraSources> extra = op->extra_sources();
    // The snapshot is taken on each call, so sources added to the operation while files are in
    // flight can still be used.
    context->extra_sources = [extra] {
      std::vector<PlanSource> out;
      for (const auto& source : extra->snapshot()) out.push_back(plan_source(source));
      return out;
    };
    context->budget = op->connection_budget();
  }
  context->client = std::move(*client);
  context->limiter = operation_limiter(s);

  // From here on the context is shared as const: the tasks read its fields at the same time, so it
  // has to be complete before the first one starts.
  const std::shared_ptr<const PlanFetchContext> shared_context = context;
  auto totals = co_await transfer_files(shared_context, to_transfer);
  if (!totals) co_return plan_failure(s, totals.error());
  std::vector<cache::PublishFile> published;
  // Lists the whole plan, including files that were found in place and not fetched.
  for (const PlanFile& file : files) published.push_back({file.rel_path, file.size});
  auto publication = cache::publish_plan_to_cache(std::move(published), staging_dir, s.repo_dir, revision);
  auto publish = co_await std::move(publication);
  if (!publish) co_return plan_failure(s, PeerFileError::of(PeerFileError::Kind::io, std::move(publish.error())));
  co_return std::string(dominant_source_label(totals->peer, totals->origin, totals->upstream));
}

// ---- the other sources ----

asio::awaitable<std::expected<std::string, CodedFailure>> stage_referenced(const Stage& s, const fs::path& referenced) {
  send_phase(s, "linking from referenced cache");
  auto size_job = [&] { return cache::dir_size_bytes(referenced); };
  const std::uint64_t size = co_await base::run_blocking(std::move(size_job));
  auto reservation = cache::reserve_disk_space(s.hub, size);
  if (!reservation) co_return fail(reservation.error().message(), reservation_kind(reservation.error()));
  // Both stay empty without an operation; the copy then runs without progress reports and cannot
  // be cancelled through a flag.
  std::function<void(std::uint64_t)> progress;
  std::optional<base::CancelFlag> cancel;
  std::optional<staging::WorkGuard> guard;
  std::optional<BlockingCancel> operation_cancel;
  if (const auto& op = operation_of(s)) {
    auto work = op->begin_work();
    // The operation refuses new work once it is cancelled, so this ends with the cancellation text
    // and no copy begins.
    if (!work) co_return fail(std::string(kCanceledText));
    guard.emplace(std::move(*work));
    staging::SharedTransferProgress tracker = staging::start_model_activity(s.ctx, s.request.operation_id, s.repo);
    progress = [tracker, size](std::uint64_t bytes) {
      staging::report_transfer_progress(*tracker, "linking from referenced cache", bytes, size);
    };
    operation_cancel.emplace(co_await blocking_cancel(op));
    cancel = operation_cancel->flag;
  }
  const fs::path destination = s.repo_dir;
  auto copy_job = [&] { return copy_repo_job(referenced, destination, progress, cancel); };
  auto copied = co_await base::run_blocking(std::move(copy_job));
  if (!copied) co_return fail(copied.error().text(), local_copy_kind(copied.error()));
  co_return std::string("extra");
}

// Translates the events of a mounted-path copy into the updates the progress object takes. The NFS
// fetch reports in those terms already.
ByteUpdate byte_update_of(cache::CopyProgressKind kind) {
  switch (kind) {
    case cache::CopyProgressKind::already_present:
      return ByteUpdate::set_resumed;
    case cache::CopyProgressKind::copied:
      return ByteUpdate::add;
    case cache::CopyProgressKind::discarded:
      return ByteUpdate::rewind;
    case cache::CopyProgressKind::staging_reset:
      return ByteUpdate::reset;
  }
  // Covers a value outside the enumeration, since the function must not run off its end.
  return ByteUpdate::add;
}

// Copies the whole repository from the shared origin, either from a mounted path or over NFS. Both
// ways share the reservation, the limiter and the progress object, and both return the label
// "copy".
asio::awaitable<std::expected<std::string, CodedFailure>> stage_from_origin(const Stage& s,
                                                                           const std::optional<cache::OriginSnapshot>& snapshot) {
  send_phase(s, "copying from shared cache");
  // The code below dereferences the origin and the snapshot. stage_model comes here only with a
  // snapshot, which it looks up only when an origin exists and is not the target.
  if (!s.roots.shared || s.shared_target || !snapshot) co_return fail("shared origin resolved without a backend");
  auto reservation = cache::reserve_disk_space(s.hub, snapshot->total_bytes);
  if (!reservation) co_return fail(reservation.error().message(), reservation_kind(reservation.error()));
  PlanProgressSettings settings;
  settings.node_id = s.ctx.node_id;
  settings.name = s.repo;
  settings.detail = "copying from shared cache";
  if (!s.request.operation_id.empty()) settings.operation_id = s.request.operation_id;
  settings.total_bytes = snapshot->total_bytes;
  // The repository counts as a single file without a name, delivered by "shared". The updates and
  // the final mark below have to use the same pair.
  settings.total_files = 1;
  settings.sink = outbound_activity_sink(s.ctx.outbound);
  auto progress = std::make_shared<PlanProgress>(std::move(settings));
  const cache::ByteLimiter limiter = operation_limiter(s);
  if (const auto* path = std::get_if<core::SharedOriginPath>(&*s.roots.shared)) {
    const fs::path source = cache::hub_repo_dir(path->host_path, s.repo);
    cache::CopyProgressSink sink = [progress](const cache::CopyProgressEvent& event) {
      progress->update_file_bytes("", "shared", byte_update_of(event.kind), event.bytes);
    };
    auto copy = cache::staged_copy_repo(source, s.repo_dir, limiter, std::move(sink));
    auto copied = co_await std::move(copy);
    if (!copied) co_return Failure(copy_error_with_kind(StageError::copy(std::move(copied.error()))));
  } else {
    // The origin is a mounted path or NFS, so std::get holds once the first test has failed.
    const auto& nfs = std::get<core::SharedOriginNfs>(*s.roots.shared);
    RepoProgress callback = [progress](ByteUpdate kind, std::uint64_t n) { progress->update_file_bytes("", "shared", kind, n); };
    auto fetch = nfs_repo_fetch(*s.origin_services, nfs, s.repo, s.repo_dir, limiter, std::move(callback));
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return Failure(copy_error_with_kind(StageError::origin(std::move(fetched.error()))));
  }
  progress->mark_file_done("", "shared");
  co_return std::string("copy");
}

// ---- the call ----

// What the model will occupy once staged. The free-space floor needs it as much as the
// budget does: a floor met now can be broken by the model itself.
std::uint64_t needed_bytes(const Stage& s, const std::optional<fs::path>& referenced,
                           const std::optional<cache::OriginSnapshot>& snapshot) {
  const bool budget = s.budget_gb && *s.budget_gb > 0;
  const bool floor = s.roots.free_space_floor_gb && *s.roots.free_space_floor_gb > 0;
  // Without a budget or a floor the size would not be used, and measuring a referenced folder
  // means walking it.
  if (!budget && !floor) return 0;
  // The first size known wins, starting with the referenced copy because stage_model prefers that
  // source. If nothing tells the size the result is 0, and no extra room is asked for.
  if (referenced) return cache::dir_size_bytes(*referenced);
  if (snapshot) return snapshot->total_bytes;
  if (s.request.model.manifest) return s.request.model.manifest->total_size;
  if (s.request.model.downloadable && s.request.source_plan) {
    std::uint64_t sum = 0;
    for (const auto& file : s.request.source_plan->files) sum = base::saturating_add(sum, file.size_bytes);
    return sum;
  }
  return 0;
}

// Without a plan, a main snapshot is enough. With one, each planned file must also lie in that
// revision's snapshot at its size, so a folder that holds just an older revision counts as
// incomplete and the new one is staged.
bool is_complete(const Stage& s) {
  if (!cache::repo_has_main_snapshot(s.repo_dir)) return false;
  if (!s.request.source_plan) return true;
  if (!s.revision) return false;
  const fs::path snapshot = s.repo_dir / "snapshots" / *s.revision;
  return std::ranges::all_of(s.request.source_plan->files, [&](const staging::ModelSourcePlanFile& file) {
    return regular_file_of_size(snapshot / file.rel_path, file.size_bytes);
  });
}

// Returns the first disk, in configured order, that holds a main snapshot of the repository. The
// target's own root is skipped, or the folder would be offered as a source for itself.
std::optional<fs::path> find_referenced(const Stage& s) {
  for (const cache::CacheRoot& disk : s.roots.disks) {
    if (cache::same_path(disk.host_path, s.root)) continue;
    const fs::path candidate = cache::hub_repo_dir(disk.host_path, s.repo);
    if (cache::repo_has_main_snapshot(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<void, CodedFailure> check_destination(const fs::path& root) {
  // Opening the folder tests real access, including a missing mount, which permission bits alone
  // would not show.
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return fail(fmt::format("Models destination \"{}\" is not readable by the worker.", root.string()));
  ::closedir(dir);
  const auto usable = cache::usable_free_bytes(root);
  // An unknown amount of free space is treated like none, so staging stops before it has written
  // anything.
  if (!usable || *usable == 0) return fail(fmt::format("Models destination \"{}\" has no usable space.", root.string()));
  return {};
}

// The common end of the three sources. The order is the rule: the marker and the inventory follow
// a passed check, so a model that failed it is not announced as staged.
asio::awaitable<std::expected<StagedModelLocation, CodedFailure>> finish(Stage& s, const std::string& label,
                                                                        const Before& before, Placement placement) {
  auto complete_job = [&] { return cache::repo_has_main_snapshot(s.repo_dir); };
  const bool complete = co_await base::run_blocking(std::move(complete_job));
  if (!complete) {
    co_return fail(fmt::format("Model \"{}\" staging failed: incomplete after copy/download.", s.repo));
  }
  // Forced, because the files are new and an earlier result says nothing about them.
  auto verified = co_await verify_staged_weights(s, true);
  if (!verified) {
    auto undo_job = [&] { undo_publication(s.repo_dir, before, placement, s.revision); };
    co_await base::run_blocking(std::move(undo_job));
    co_return fail(fmt::format("Model \"{}\" failed manifest verification after staging: {}", s.repo, verified.error().text()),
                   weights_error_kind(verified.error()));
  }
  auto mark_job = [&] {
    touch_path(s.repo_dir);
    // Records the revision, the node and the source label with the repository. A failed write is
    // ignored, since the model itself is already in place and checked.
    const std::string json = cache::lock_marker_json(s.repo, cache::read_main_ref(s.repo_dir), s.ctx.node_id, label);
    (void)cache::write_lock_marker(s.repo_dir, json);
  };
  co_await base::run_blocking(std::move(mark_job));
  auto refresh = cache::refresh_model_inventory(s.roots, *s.origin_services);
  co_await std::move(refresh);
  co_return StagedModelLocation{s.root.string(), s.roots.primary.container_path};
}

}  // namespace

asio::awaitable<std::expected<StagedModelLocation, CodedFailure>> stage_model(
    const core::ModuleContext& ctx, std::shared_ptr<cache::OriginServices> origin_services,
    const staging::StageModelRequest& request) {
  const std::string& repo = request.model.hf_repo;
  // Held as a local for the whole coroutine, so it covers the check, a removal, the copy and
  // finish, and ends on each way out.
  const cache::RepoWriteGuard write_guard = cache::begin_repo_write(repo);
  cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  // The values go by position and must follow the order of Stage's fields. The four empty ones are
  // root, hub, repo_dir and budget_gb, which are filled below once the target is known.
  Stage s{ctx, request, repo, request.model.revision, std::move(roots), {}, {}, {}, {},
          request.target_storage == cache::TargetStorage::shared, origin_services};
  // The source plan needs an exact revision; the manifest's root hash stands in when the request
  // has none.
  if (!s.revision && request.model.manifest) s.revision = request.model.manifest->root_sha256;
  if (s.shared_target) {
    // A shared target needs a folder this node can write to, so an NFS origin without a mounted
    // path is turned down here.
    const auto* path = s.roots.shared ? std::get_if<core::SharedOriginPath>(&*s.roots.shared) : nullptr;
    if (path == nullptr) co_return fail("Shared downloads require a writable mounted-path origin on this node");
    s.root = path->host_path;
  } else {
    s.root = s.roots.primary.host_path;
    s.budget_gb = s.roots.primary.budget_gb;
  }
  s.hub = cache::hub_dir(s.root);
  s.repo_dir = cache::hub_repo_dir(s.root, repo);
  auto destination_job = [&] { return check_destination(s.root); };
  if (auto checked = co_await base::run_blocking(std::move(destination_job)); !checked) co_return Failure(checked.error());

  // Looked up even if the target turns out to be complete, because the decision to stage again
  // depends on whether another source exists.
  auto referenced_job = [&] { return find_referenced(s); };
  const std::optional<fs::path> referenced = co_await base::run_blocking(std::move(referenced_job));
  auto complete_job = [&] { return is_complete(s); };
  const bool complete = co_await base::run_blocking(std::move(complete_job));
  if (complete) {
    auto verified = co_await verify_staged_weights(s, false);
    if (verified) {
      touch_path(s.repo_dir);
      co_return StagedModelLocation{s.root.string(), s.roots.primary.container_path};
    }
    // A copy that fails its check is removed only if there is something to replace it with and the
    // worker owns the folder. Otherwise it stays in place and the call fails with the check's
    // error.
    const bool restage = ((!s.shared_target && s.roots.shared) || referenced || request.source_plan) &&
                         cache::is_owned_repo(s.repo_dir);
    if (!restage) {
      co_return fail(fmt::format("Model \"{}\" failed manifest verification: {}", repo, verified.error().text()),
                     weights_error_kind(verified.error()));
    }
    base::log::warn(kModelStageLog,
                    fmt::format("local copy of \"{}\" failed manifest verification ({}) — re-staging from a referenced "
                                "cache or the shared origin",
                                repo, verified.error().text()));
    auto remove_job = [&] {
      // The marker goes before the folder, so a removal that fails halfway leaves no sign of a
      // passed check behind.
      cache::remove_verification_marker(s.repo_dir);
      std::error_code ec;
      fs::remove_all(s.repo_dir, ec);
      return ec;
    };
    if (const std::error_code ec = co_await base::run_blocking(std::move(remove_job)); ec) {
      co_return fail(fmt::format("Model \"{}\" failed manifest verification ({}) and its local copy could not be removed: {}",
                                 repo, verified.error().text(), cache::os_error_text(ec)));
    }
  }
  // Must exist before a source runs, as the disk reservation is made against this folder.
  auto hub_job = [&] {
    std::error_code ec;
    fs::create_directories(s.hub, ec);
    return ec;
  };
  if (const std::error_code ec = co_await base::run_blocking(std::move(hub_job)); ec) {
    co_return fail(fmt::format("create primary hub: {}", cache::os_error_text(ec)));
  }

  std::optional<cache::OriginSnapshot> snapshot;
  if (!s.shared_target && s.roots.shared) {
    const core::SharedOrigin& origin = *s.roots.shared;
    auto lookup = origin_services->fetch_origin_snapshot(origin, repo);
    auto looked = co_await std::move(lookup);
    if (looked) {
      snapshot = std::move(*looked);
    } else {
      // An unreachable origin does not end the call, since a referenced copy or a plan may still
      // deliver the model. The snapshot stays empty, as it does when the origin lacks the
      // repository.
      base::log::warn(kModelStageLog, "shared origin unavailable — continuing without it", {{"error", looked.error()}});
    }
  }
  if (!s.shared_target) {
    // Runs before the source writes, so that room is made with the incoming model counted in. A
    // needed size of 0 still lets the reclaim run.
    auto needed_job = [&] { return needed_bytes(s, referenced, snapshot); };
    const std::uint64_t needed = co_await base::run_blocking(std::move(needed_job));
    auto reclaim = staging::reclaim_cache_space(ctx, *origin_services, needed, repo);
    co_await std::move(reclaim);
  }

  auto before_job = [&] { return record_before(s.repo_dir); };
  const Before before = co_await base::run_blocking(std::move(before_job));
  std::expected<std::string, CodedFailure> label;
  // Holds for the referenced copy and the origin, which replace the folder; the plan changes it
  // below. finish hands it to the undo, which decides by it how much to delete.
  Placement placement = Placement::whole_folder;
  // A copy on a local disk is preferred to the network, and a plan to the shared origin. Just one
  // source is tried: if it fails, its error is returned and the next is not used.
  if (referenced) {
    const fs::path& referenced_repo = *referenced;
    label = co_await stage_referenced(s, referenced_repo);
  } else if (request.source_plan) {
    const staging::ModelSourcePlan& plan = *request.source_plan;
    label = co_await stage_plan(s, plan);
    placement = Placement::revision;
  } else {
    const bool origin_configured = !s.shared_target && s.roots.shared.has_value();
    // Tested before the snapshot, so a direct download without a plan is refused even when the
    // origin holds the model.
    if (request.model.downloadable && request.direct_download) {
      co_return fail(fmt::format("Model \"{}\" requires an immutable controller source plan", repo));
    }
    // Nothing is left to copy from. The three messages tell apart a model this worker cannot
    // download, one missing from a configured origin, and one that just lacks a plan.
    if (!snapshot) {
      if (!request.model.downloadable) {
        co_return fail(fmt::format("Model \"{}\" (source {}) cannot be downloaded by this worker and is absent from the "
                                   "shared origin cache. Stage it on the controller (Models → Import / Download) so the "
                                   "shared cache holds it, then relaunch.",
                                   repo, request.model.source));
      }
      if (origin_configured) {
        co_return fail(fmt::format("Model \"{}\" is absent from the shared origin and no immutable source plan was supplied", repo));
      }
      co_return fail(fmt::format("Model \"{}\" requires an immutable controller source plan", repo));
    }
    label = co_await stage_from_origin(s, snapshot);
  }
  if (!label) co_return Failure(std::move(label.error()));
  const std::string& source_label = *label;
  co_return co_await finish(s, source_label, before, placement);
}

namespace {

staging::StageModelOutcome outcome_of(const std::expected<StagedModelLocation, CodedFailure>& staged,
                                      const staging::SharedStageOperation& operation) {
  // Success is tested first, so a cancellation that arrives after the model is in place does not
  // hide it. For a failure the cancellation wins over the error text, which may merely be its
  // consequence.
  if (staged) return staging::StageModelOutcome::staged();
  if (operation && operation->is_cancelled()) return staging::StageModelOutcome::canceled();
  return staging::StageModelOutcome::failed(staged.error().text, staged.error().kind);
}

}  // namespace

asio::awaitable<staging::StageModelOutcome> TransferStagers::stage_model(const core::ModuleContext& ctx,
                                                                         staging::StageModelRequest request) {
  // The request was taken by value, so the reference passed on stays valid until the awaited call
  // ends. The qualified name selects the free function instead of this member.
  auto staged = co_await transfer::stage_model(ctx, origin_, request);
  co_return outcome_of(staged, request.operation);
}

asio::awaitable<std::expected<staging::StagedModelRoot, staging::StageModelFailure>> TransferStagers::stage_model_for_launch(
    const core::ModuleContext& ctx, staging::ModelRef model, std::optional<std::string> hf_token,
    std::optional<staging::ModelSourcePlan> source_plan) {
  // A launch sets no operation and no operation id, so this way through has no bandwidth limiter
  // or cancel flag, and the steps report through phase events.
  staging::StageModelRequest request;
  request.model = std::move(model);
  request.hf_token = std::move(hf_token);
  request.source_plan = std::move(source_plan);
  auto staged = co_await transfer::stage_model(ctx, origin_, request);
  if (!staged) co_return std::unexpected(staging::StageModelFailure{std::move(staged.error().text), staged.error().kind});
  co_return staging::StagedModelRoot{staged->host_path, staged->container_path};
}

TransferStagers::TransferStagers(std::shared_ptr<cache::OriginServices> origin) : origin_(std::move(origin)) {}

}  // namespace quorvel::transfer
