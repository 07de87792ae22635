/*
 * Copies a whole repository from an NFS origin into a staging folder beside its destination and
 * renames that folder into place once complete. Each attempt lists the origin afresh, refuses the
 * listing if a name or link could lead outside the repository, prepares the folder, copies the
 * files in small batches and makes the links last. A failed attempt leaves its partial files, and
 * the next one resumes from them as long as the identity file in the folder still names the listed
 * revision. Blocking filesystem work of the attempts goes through run_blocking, while progress is
 * reported as byte updates through an optional callback.
 */
#include "transfer/repo_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "cache/origin.hpp"
#include "cache/paths.hpp"
#include "core/manifest.hpp"
#include "transfer/download_request.hpp"
#include "transfer/resume_file.hpp"

namespace quorvel::transfer {

namespace {

constexpr std::string_view kRepoFetchLog = "gpu_quorvel_worker::transfer::repo_fetch";
// copy_files spells out batches of one, two and three by hand, so raising this needs a new branch
// there: with 4, its last branch would still start three copies and then step over the fourth
// file.
constexpr std::size_t kFilesInFlight = 3;

std::string fetch_os_text(const std::error_code& ec) { return cache::os_error_text(ec); }

}  // namespace

// One bad part refuses the whole path, as ".." does in "a/../b". A NUL is refused because C calls
// end a name there and would act on a shorter path than the one checked.
bool listed_path_is_safe(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (const std::string_view part : base::fs::split_path(path)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Follows the target by text alone, without touching the disk. For a link "a/b/l", the target
// "../../x" walks from a/b up to the root and down to x and passes, while "../../../x" climbs once
// more and fails. The link path must already have passed listed_path_is_safe, so that it has a
// last part to drop.
bool link_stays_inside(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
  std::vector<std::string_view> parts = base::fs::split_path(link_path);
  parts.pop_back();  // the link's own name: the target is resolved from its folder
  for (const std::string_view part : base::fs::split_path(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return true;
}

// Finds the first entry or link target that would pass through another listed link, and returns
// the refusal text. The textual check in link_stays_inside depends on this: on disk, ".." after a
// link is taken from where that link leads, so counting parts would give a wrong place.
std::optional<std::string> entry_through_listed_link(const cache::OriginRepoListing& listing) {
  std::set<std::string, std::less<>> links;
  for (const cache::OriginRepoLink& link : listing.links) links.insert(link.rel_path);
  // The nearest listed link among the folders above `path`.
  auto link_above = [&links](std::string_view path) -> std::optional<std::string_view> {
    // Tests the folders from the outermost inwards and leaves out the path itself: for "a/b/c" it
    // tries "a", then "a/b".
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (links.contains(path.substr(0, slash))) return path.substr(0, slash);
    }
    return std::nullopt;
  };
  auto below = [](std::string_view entry, std::string_view link) {
    return fmt::format("nfs origin: refusing entry {:?}: it lies below the listed link {:?}", entry, link);
  };
  for (const std::string& dir : listing.directories) {
    if (auto link = link_above(dir)) return below(dir, *link);
  }
  for (const cache::OriginRepoFile& file : listing.files) {
    if (auto link = link_above(file.rel_path)) return below(file.rel_path, *link);
  }
  for (const cache::OriginRepoLink& link : listing.links) {
    if (auto above = link_above(link.rel_path)) return below(link.rel_path, *above);
    std::vector<std::string_view> at = base::fs::split_path(link.rel_path);
    at.pop_back();
    const std::vector<std::string_view> target = base::fs::split_path(link.target);
    for (std::size_t i = 0; i < target.size(); ++i) {
      const std::string_view part = target[i];
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // A climb above the root is ignored here, since one_attempt has refused such links before
        // this runs.
        if (!at.empty()) at.pop_back();
        continue;
      }
      at.push_back(part);
      const bool last = std::all_of(target.begin() + static_cast<std::ptrdiff_t>(i) + 1, target.end(),
                                    [](std::string_view rest) { return rest.empty() || rest == "."; });
      // The final part may itself be a link; only links passed on the way are refused. With a
      // listed link "x", the target "x" is accepted and "x/f" is not. Trailing empty or "." parts
      // do not count as going further.
      if (last) break;
      std::string so_far;
      for (const std::string_view name : at) {
        if (!so_far.empty()) so_far += '/';
        so_far += name;
      }
      if (links.contains(so_far)) {
        return fmt::format("nfs origin: refusing link {:?}: its target runs through the listed link {:?}",
                           link.rel_path, so_far);
      }
    }
  }
  return std::nullopt;
}

namespace {

// To be called straight after the failing call, before another one can overwrite errno.
std::error_code errno_code() { return {errno, std::system_category()}; }

// The staging folder's entries are reached from its descriptor, never through a link: a link
// made from one listing must not steer where a later one writes. This gives the folder holding
// `rel` below `staging`, opened that way, and `rel`'s own name.
std::expected<std::pair<base::fs::UniqueFd, std::string>, std::error_code> staging_parent(const fs::path& staging,
                                                                                       std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  base::fs::UniqueFd dir;
  if (slash == std::string_view::npos) {
    // O_NOFOLLOW makes the open fail if the staging folder itself is a link.
    dir.reset(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::unexpected(errno_code());
  } else {
    auto opened = base::fs::open_beneath(staging, rel.substr(0, slash), O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    dir = std::move(*opened);
  }
  return std::pair(std::move(dir), name);
}

// The length of a partial file below the staging folder; 0 when there is none to be reached
// without following a link.
std::uint64_t staged_length(const fs::path& staging, std::string_view rel) {
  // O_PATH is enough for fstat and needs no read permission on the file.
  auto opened = base::fs::open_beneath(staging, rel, O_PATH);
  struct stat st {};
  if (!opened || ::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::error_code remove_staged(const fs::path& staging, std::string_view rel) {
  auto parent = staging_parent(staging, rel);
  if (!parent) return parent.error();
  // A file that is already gone counts as removed.
  if (::unlinkat(parent->first.get(), parent->second.c_str(), 0) != 0 && errno != ENOENT) return errno_code();
  return {};
}

// Links an earlier attempt made: every attempt makes its links again at its end, and one left
// from another listing could lead a path of this one out of the staging folder.
std::error_code remove_staged_links(const fs::path& staging) {
  std::error_code ec;
  std::vector<fs::path> found;
  // The iterator does not descend into linked folders by default. Links are collected first and
  // unlinked afterwards, so the tree does not change under the walk.
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) found.push_back(it->path());
  }
  if (ec) return ec;
  for (const fs::path& link : found) {
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) return errno_code();
  }
  return {};
}

// Holds references only: what they point to lives in nfs_repo_fetch or its caller and must last
// through every attempt.
struct Attempt {
  cache::OriginServices& services;
  const core::SharedOriginNfs& origin;
  const std::string& repo_id;
  const fs::path& staging;
  const cache::ByteLimiter& limiter;
  const RepoProgress& progress;
  bool& resume_reported;
};

void report(const RepoProgress& progress, ByteUpdate kind, std::uint64_t n) {
  if (progress) progress(kind, n);
}

// Resets a staging folder of another revision, writes the identity and counts what is there.
std::expected<void, std::string> prepare_staging(const Attempt& a, const cache::OriginRepoListing& listing) {
  std::error_code ec;
  const fs::path identity = a.staging / cache::kStagingIdentityFile;
  if (fs::exists(a.staging, ec)) {
    auto text = base::fs::read_file(identity);
    // An unreadable or absent identity file counts as a mismatch, so a folder of unknown origin is
    // emptied instead of resumed.
    const bool matches = text && std::string(base::trim_unicode_whitespace(*text)) == listing.revision;
    if (!matches) {
      fs::remove_all(a.staging, ec);
      if (ec) return std::unexpected(fmt::format("reset stale staging dir: {}", fetch_os_text(ec)));
      report(a.progress, ByteUpdate::reset, 0);
    } else if (const std::error_code removed = remove_staged_links(a.staging); removed) {
      return std::unexpected(fmt::format("remove stale symlink: {}", fetch_os_text(removed)));
    }
  }
  fs::create_directories(a.staging, ec);
  if (ec) return std::unexpected(fmt::format("create staging dir: {}", fetch_os_text(ec)));
  // Written before the first copy, so that an interrupted attempt can be recognized and resumed.
  if (auto written = cache::write_file_nofollow(identity, listing.revision); !written) {
    return std::unexpected(fmt::format("write staging identity: {}", fetch_os_text(written.error())));
  }
  // Done once per fetch, as the flag outlives the attempt. Later attempts find bytes that were
  // already reported as added, and a second set_resumed would make PlanProgress drop its
  // per-source counts.
  if (!a.resume_reported) {
    a.resume_reported = true;
    std::uint64_t present = 0;
    for (const auto& file : listing.files) {
      // Capped per file, so an oversized partial counts as its full planned size; copy_file takes
      // back that same amount.
      present = base::saturating_add(present, std::min(file.size, staged_length(a.staging, file.rel_path)));
    }
    report(a.progress, ByteUpdate::set_resumed, present);
  }
  for (const std::string& dir : listing.directories) {
    if (auto made = base::fs::create_directories_beneath(a.staging, dir, 0777); !made) {
      return std::unexpected(fmt::format("create dir: {}", fetch_os_text(made.error())));
    }
  }
  return {};
}

// Brings one file to its listed size, continuing after the bytes already staged. The file is taken
// by value because its handle is moved into the copy while the listing stays unchanged.
asio::awaitable<std::expected<void, std::string>> copy_file(const Attempt& a, cache::OriginRepoFile file) {
  const fs::path local = a.staging / file.rel_path;
  auto length_job = [&] { return staged_length(a.staging, file.rel_path); };
  std::uint64_t present = co_await base::run_blocking(std::move(length_job));
  // A partial longer than the listed file cannot be a prefix of it, so it is deleted and copied
  // from the start. With 130 bytes on disk for a size of 100, 100 were counted as resumed and 100
  // are rewound.
  if (present > file.size) {
    auto remove_job = [&] { return remove_staged(a.staging, file.rel_path); };
    if (const std::error_code ec = co_await base::run_blocking(std::move(remove_job)); ec) {
      co_return std::unexpected(fmt::format("reset oversized partial: {}", fetch_os_text(ec)));
    }
    report(a.progress, ByteUpdate::rewind, file.size);
    present = 0;
  }
  // Only the length is compared here, not the content.
  if (present == file.size) co_return std::expected<void, std::string>{};
  // The sink gets its own copy of the callback and does not refer back to the attempt.
  const RepoProgress progress = a.progress;
  cache::OriginBytesSink sink = [progress](std::uint64_t n) { report(progress, ByteUpdate::add, n); };
  // Built outside the co_await expression: g++ 12 destroys by-value temporaries there twice.
  auto copy = a.services.copy_origin_file(a.origin, std::move(file.handle), local, present, file.size, a.limiter,
                                         std::move(sink), a.staging);
  co_return co_await std::move(copy);
}

// Runs the copies at most three at once in listing order; the first failure ends them.
asio::awaitable<std::expected<void, std::string>> copy_files(const Attempt& a, const std::vector<cache::OriginRepoFile>& files) {
  // Seven files run as batches of 3, 3 and 1, and the next batch starts only when the slowest copy
  // of the current one has ended.
  std::size_t next = 0;
  while (next < files.size()) {
    const std::size_t batch = std::min(kFilesInFlight, files.size() - next);
    // One batch at a time keeps every copy inside this task, so dropping the fetch drops them.
    std::vector<std::expected<void, std::string>> results;
    if (batch == 1) {
      auto only = copy_file(a, files[next]);
      results.push_back(co_await std::move(only));
    } else {
      auto first = copy_file(a, files[next]);
      auto second = copy_file(a, files[next + 1]);
      using namespace boost::asio::experimental::awaitable_operators;
      // The && operator cancels the other copies only on an exception. A failed copy returns its
      // error as a value, so the rest of its batch still runs to the end and keeps its bytes for a
      // resume.
      if (batch == 2) {
        auto both = co_await (std::move(first) && std::move(second));
        results.push_back(std::move(std::get<0>(both)));
        results.push_back(std::move(std::get<1>(both)));
      } else {
        auto third = copy_file(a, files[next + 2]);
        auto all = co_await (std::move(first) && std::move(second) && std::move(third));
        results.push_back(std::move(std::get<0>(all)));
        results.push_back(std::move(std::get<1>(all)));
        results.push_back(std::move(std::get<2>(all)));
      }
    }
    // Results are in listing order, so with several failures the earliest listed file gives the
    // error.
    for (auto& result : results) {
      if (!result) co_return std::unexpected(std::move(result.error()));
    }
    next += batch;
  }
  co_return std::expected<void, std::string>{};
}

// Runs after all copies, so no file of this attempt is written while its links exist. Each parent
// folder is opened without following links, including those made a moment earlier in this loop.
std::expected<void, std::string> recreate_links(const Attempt& a, const cache::OriginRepoListing& listing) {
  for (const cache::OriginRepoLink& link : listing.links) {
    auto parent = staging_parent(a.staging, link.rel_path);
    if (!parent) return std::unexpected(fmt::format("recreate symlink: {}", fetch_os_text(parent.error())));
    const auto& [dir, name] = *parent;
    // Whatever is in the way goes, an empty folder included; failures show in the symlink call.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno == EISDIR) ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
    if (::symlinkat(link.target.c_str(), dir.get(), name.c_str()) != 0) {
      return std::unexpected(fmt::format("recreate symlink: {}", fetch_os_text(errno_code())));
    }
  }
  std::error_code ec;
  // Removed last, so that the marker does not end up in the finished repository while a failure
  // above still leaves the folder resumable.
  fs::remove(a.staging / cache::kStagingIdentityFile, ec);
  if (ec) return std::unexpected(fmt::format("remove staging identity: {}", fetch_os_text(ec)));
  return {};
}

// Returns the first refused name. Link targets are not judged here, as they may contain "..".
std::optional<std::string> unsafe_entry(const cache::OriginRepoListing& listing) {
  for (const auto& dir : listing.directories) {
    if (!listed_path_is_safe(dir)) return dir;
  }
  for (const auto& file : listing.files) {
    if (!listed_path_is_safe(file.rel_path)) return file.rel_path;
  }
  for (const auto& link : listing.links) {
    if (!listed_path_is_safe(link.rel_path)) return link.rel_path;
  }
  return std::nullopt;
}

// The order of the checks matters: names first, since link_stays_inside needs a valid link path,
// then targets, then passage through other links.
asio::awaitable<std::expected<void, std::string>> one_attempt(const Attempt& a) {
  auto list = a.services.list_origin_repo(a.origin, a.repo_id);
  auto listing = co_await std::move(list);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  if (auto bad = unsafe_entry(*listing)) {
    co_return std::unexpected(fmt::format("nfs origin: refusing entry name {:?}", *bad));
  }
  // Judged before anything is created, so a refused listing leaves the staging folder as it was.
  for (const cache::OriginRepoLink& link : listing->links) {
    if (!link_stays_inside(link.rel_path, link.target)) {
      co_return std::unexpected(fmt::format("recreate symlink: link {} leaves the repository", link.rel_path));
    }
  }
  if (auto through = entry_through_listed_link(*listing)) co_return std::unexpected(std::move(*through));
  // The jobs refer to the listing in this coroutine's frame, so each is awaited before the frame
  // goes on.
  auto prepare_job = [&] { return prepare_staging(a, *listing); };
  if (auto prepared = co_await base::run_blocking(std::move(prepare_job)); !prepared) co_return prepared;
  if (auto copied = co_await copy_files(a, listing->files); !copied) co_return copied;
  auto links_job = [&] { return recreate_links(a, *listing); };
  co_return co_await base::run_blocking(std::move(links_job));
}

}  // namespace

// The arguments taken by reference must stay alive until the coroutine has finished, because each
// attempt uses them again after suspending.
asio::awaitable<std::expected<void, std::string>> nfs_repo_fetch(cache::OriginServices& services,
                                                                 const core::SharedOriginNfs& origin,
                                                                 const std::string& repo_id, const fs::path& repo_dir,
                                                                 cache::ByteLimiter limiter, RepoProgress progress,
                                                                 std::chrono::milliseconds pause) {
  fs::path staging = repo_dir;
  // Appends to the name without a separator: "models/x" becomes "models/x.staging-tmp", a sibling
  // of the destination, so the final rename stays within the same parent folder.
  staging += ".staging-tmp";
  bool resume_reported = false;
  const Attempt attempt{services, origin, repo_id, staging, limiter, progress, resume_reported};
  std::string last_error;
  bool done = false;
  // Every kind of failure is retried, a refused listing included, since the next attempt lists the
  // origin again. Only the last error reaches the caller; earlier ones are logged.
  for (int n = 1; n <= kRepoFetchAttempts && !done; ++n) {
    if (n > 1) {
      base::log::warn(kRepoFetchLog, "nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir",
                      {{"attempt", n}, {"error", last_error}});
      co_await sleep_for(pause);
    }
    auto result = co_await one_attempt(attempt);
    if (result) {
      done = true;
    } else {
      last_error = std::move(result.error());
    }
  }
  if (!done) {
    co_return std::unexpected(fmt::format("nfs origin: whole-repo fetch failed after {} attempts: {}", kRepoFetchAttempts,
                                          last_error));
  }
  // The old folder goes first because rename cannot replace one that has entries. A failed removal
  // is not reported itself: if entries are left behind, the rename fails and its error is
  // returned.
  auto rename_job = [&] {
    std::error_code ec;
    fs::remove_all(repo_dir, ec);
    ec.clear();
    fs::rename(staging, repo_dir, ec);
    return ec;
  };
  if (const std::error_code ec = co_await base::run_blocking(std::move(rename_job)); ec) {
    co_return std::unexpected(fmt::format("rename staged dir failed: {}", fetch_os_text(ec)));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace quorvel::transfer
