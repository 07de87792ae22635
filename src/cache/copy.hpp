// Moving repository folders into caches: the resumable staged copy of a whole repository,
// the hard-link tree from a referenced cache (falling back to a byte copy), the publication
// of individually downloaded files into a snapshot, and the purge of staging leftovers.
// None of them writes through a symbolic link, and recreated links must be relative and
// stay inside the repository. Callers hold the target lock and a RepoWriteGuard.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"

namespace quorvel::cache {

inline constexpr std::string_view kStagingIdentityFile = ".vrel-staging-revision";
inline constexpr std::string_view kHubStagingDir = ".staging-tmp";

class StageCopyError {
 public:
  enum class Kind { message, copy_text, io, step, publish_conflict, panicked, canceled };

  static StageCopyError message(std::string text) { return {Kind::message, std::move(text)}; }
  static StageCopyError copy_text(std::string_view text);                   // "copy failed: …"
  static StageCopyError io(const std::error_code& code);                    // "copy failed: …"
  static StageCopyError step(std::string_view step, const std::error_code& code);  // "step: …"
  static StageCopyError publish_conflict(std::string_view revision);
  static StageCopyError panicked(std::string_view what);  // "copy task panicked: …"
  static StageCopyError canceled();  // "copy failed: Model transfer canceled by the operator"

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  StageCopyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using CopyResult = std::expected<T, StageCopyError>;

enum class CopyProgressKind { already_present, copied, discarded, staging_reset };

struct CopyProgressEvent {
  CopyProgressKind kind = CopyProgressKind::copied;
  std::uint64_t bytes = 0;
};

// Receives a copy's progress; may be called from the blocking pool.
using CopyProgressSink = std::function<void(const CopyProgressEvent&)>;
// Waits until `bytes` may be written (the operation's bandwidth limiter); empty: no pacing.
// Readers that adapt to the limiter (the striped origin read) also ask for its rate.
class ByteLimiter {
 public:
  using Acquire = std::function<boost::asio::awaitable<void>(std::uint64_t bytes)>;
  using Rate = std::function<std::uint64_t()>;

  ByteLimiter() = default;
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, ByteLimiter> && std::constructible_from<Acquire, F>)
  ByteLimiter(F acquire, Rate rate = {}) : acquire_(std::move(acquire)), rate_(std::move(rate)) {}

  explicit operator bool() const { return static_cast<bool>(acquire_); }
  boost::asio::awaitable<void> operator()(std::uint64_t bytes) const { return acquire_(bytes); }
  // Bytes per second now; 0 when unlimited or not told.
  std::uint64_t rate() const { return rate_ ? rate_() : 0; }

 private:
  Acquire acquire_;
  Rate rate_;
};

// Copies `source` into the sibling "<destination>.staging-tmp-<revision>" (resuming a copy
// of the same revision file by file, resetting one of another revision) and renames it into
// place. Stopping it = dropping it; the staging folder stays for a later resume.
boost::asio::awaitable<CopyResult<void>> staged_copy_repo(std::filesystem::path source, std::filesystem::path destination,
                                                          ByteLimiter limiter = {}, CopyProgressSink progress = {});

// The two walks of staged_copy_repo (at most 17 levels).
boost::asio::awaitable<CopyResult<void>> copy_tree(std::filesystem::path source, std::filesystem::path destination,
                                                   ByteLimiter limiter = {}, CopyProgressSink progress = {},
                                                   int depth = 0);
CopyResult<std::uint64_t> count_present_bytes(const std::filesystem::path& source,
                                              const std::filesystem::path& destination, int depth = 0);

struct LinkContext {
  std::optional<base::CancelFlag> cancel;
  // Adds bytes to the operation's progress ("linking from referenced cache").
  std::function<void(std::uint64_t bytes)> progress;
};

// The cancellation check and progress step of hard_link_tree.
CopyResult<void> report_link_progress(const LinkContext& context, std::uint64_t bytes);

// Recreates `source` under `destination` with hard links, copying a file whose link fails
// (another file system). Blocking; the first error ends it and partial results stay.
CopyResult<void> hard_link_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const LinkContext& context = {});

// One planned file of a publication.
struct PublishFile {
  std::string rel_path;
  std::uint64_t size = 0;
};

// One move of commit_snapshot_files.
struct CommitEntry {
  std::string rel_path;  // for messages
  std::filesystem::path staged;
  std::filesystem::path destination;
};

// Flushes and renames every staged file onto its destination, flushes the touched folders,
// then switches "refs/main" to `revision` through "refs/.main.vrel-publish". Blocking; the
// first failure's text ends it and moved files stay.
std::expected<void, std::string> commit_snapshot_files(const std::filesystem::path& repo, std::string_view revision,
                                                       const std::vector<CommitEntry>& entries);

// Moves the staged files of a plan into "snapshots/<revision>" of an owned (or new)
// repository folder and publishes the revision; files already published are kept.
boost::asio::awaitable<std::expected<void, std::string>> publish_plan_to_cache(std::vector<PublishFile> files,
                                                                              std::filesystem::path staged_dir,
                                                                              std::filesystem::path repo_dir,
                                                                              std::string revision);

struct PurgeOutcome {
  double freed_gb = 0;
  bool staging_removed = false;
  bool repo_removed = false;
};

// Removes the staging leftovers of a repository in a cache root's hub, and the repository
// folder when it holds no complete revision and is ours (our ownership marker, or our
// staging leftovers were found). Blocking; takes its own write guard.
std::expected<PurgeOutcome, std::string> purge_repo_staging(const std::filesystem::path& cache_root,
                                                            std::string_view repo_id);

// Removes a real folder tree (not a link) and its ownership marker, adding its size to
// `freed`; false when there is no such folder.
std::expected<bool, std::string> remove_dir_counting(std::uint64_t& freed, const std::filesystem::path& path);

}  // namespace quorvel::cache
