/*
 * Creates, restricts and removes host folders through directory descriptors, so the folder that
 * was examined is the one acted on. A path first becomes a plan, an existing canonical ancestor
 * plus the missing names, and the plan is then made level by level into a CreatedDir that keeps
 * the levels open. Its undo() works through those same descriptors when a later check refuses the
 * folder. prepare_private_dir runs this whole sequence with policy checks before and after the
 * creation. Removal descends in the same way, one open directory at a time.
 */
#include "apps/host_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cache/bind_mount_check.hpp"
#include "cache/layout.hpp"

namespace quorvel::apps {

using base::fs::UniqueFd;

namespace {

// Call it right after the failing system call: a later call, even a cleanup one, may overwrite
// errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

}  // namespace

fs::path PlannedDir::path() const {
  // With ancestor /srv and missing {a, b} the result is /srv/a/b; with nothing missing it is the
  // ancestor itself.
  fs::path out = ancestor;
  for (const auto& name : missing) out /= name;
  return out;
}

std::expected<PlannedDir, std::error_code> plan_dir(const fs::path& path) {
  PlannedDir plan;
  std::error_code ec;
  fs::path ancestor = fs::absolute(path, ec);
  if (ec) return std::unexpected(ec);
  // Peels names off the end until something exists. For /srv/a/b where only /srv exists, b is
  // stored first and a is then inserted before it, giving {a, b}. A status that cannot be read
  // counts as missing too, since exists() returns false on an error.
  while (!fs::exists(ancestor, ec)) {
    // The parent of "/" is "/", so without this stop the loop would not end.
    if (!ancestor.has_relative_path()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    const std::string name = ancestor.filename().string();
    // A missing level named ".." would climb out of the folder made just before it.
    if (name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // A trailing slash yields an empty name and "." names no new level, so neither may become a
    // folder to create.
    if (!name.empty() && name != ".") plan.missing.insert(plan.missing.begin(), name);
    ancestor = ancestor.parent_path();
  }
  // Links and ".." in the existing part are resolved here, so path() shows where the folder would
  // really lie and can be judged by policy.
  plan.ancestor = fs::canonical(ancestor, ec);
  if (ec) return std::unexpected(ec);
  return plan;
}

std::expected<CreatedDir, std::error_code> create_planned_dir(const PlannedDir& plan, mode_t mode) {
  CreatedDir made;
  made.names_ = plan.missing;
  // An index past the last name means nothing was made yet. If a of {a, b, c} appeared meanwhile,
  // it goes from 3 to 1 when b is made and stays 1 for c, so undo() leaves a in place.
  made.first_made_ = plan.missing.size();
  // The ancestor was checked as a canonical path: a link on its way now means it changed.
  const std::string relative = plan.ancestor.relative_path().string();
  // An ancestor of "/" has no relative part to open beneath the root, so the root itself is
  // opened.
  if (relative.empty()) {
    UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(errno_code());
    made.chain_.push_back(std::move(root));
  } else {
    auto opened = base::fs::open_beneath("/", relative, O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    made.chain_.push_back(std::move(*opened));
  }
  for (std::size_t i = 0; i < plan.missing.size(); ++i) {
    const std::string& name = plan.missing[i];
    const int parent = made.chain_.back().get();
    if (::mkdirat(parent, name.c_str(), mode) == 0) {
      made.first_made_ = std::min(made.first_made_, i);
    } else if (errno != EEXIST) {
      // Saved before undo(), whose own system calls can change errno.
      const auto code = errno_code();
      made.undo();
      return std::unexpected(code);
    }
    // Reached both for a level just made and for one that already existed. O_NOFOLLOW with
    // O_DIRECTORY makes a link or a plain file under that name fail here.
    UniqueFd level(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!level) {
      const auto code = errno_code();
      made.undo();
      return std::unexpected(code);
    }
    made.chain_.push_back(std::move(level));
  }
  return made;
}

void CreatedDir::undo() {
  // chain_[k] is the parent of names_[k]; only the levels this call made, deepest first.
  for (std::size_t i = names_.size(); i-- > first_made_;) {
    // chain_ is shorter than names_ after a partial creation. If the first of three levels was
    // made but could not be opened, chain_ holds one descriptor, so indexes 2 and 1 are skipped
    // and index 0 is removed.
    if (i >= chain_.size()) continue;  // never opened
    (void)::unlinkat(chain_[i].get(), names_[i].c_str(), AT_REMOVEDIR);
  }
  // Back to the "nothing made" value, so a second undo() does nothing.
  first_made_ = names_.size();
}

std::expected<fs::path, std::string> prepare_private_dir(const fs::path& path, const fs::path& root) {
  auto plan = plan_dir(path);
  if (!plan) return std::unexpected(fmt::format("cannot create {}: {}", path.string(), plan.error().message()));
  const fs::path future = plan->path();
  // Judges the future path while nothing has been made, so a refusal at this point needs no
  // undo().
  const cache::BrowseVerdict verdict = cache::classify_browse_path(base::utf8_lossy(future.native()));
  if (verdict.kind != cache::BrowseKind::allowed) return std::unexpected(verdict.message);
  // The root may not exist yet either; planning it the same way lets two resolved paths be
  // compared.
  auto root_plan = plan_dir(root);
  if (!root_plan || !lies_within(future, root_plan->path())) {
    return std::unexpected(fmt::format("refusing to bind {}: it resolves outside {}", future.string(), root.string()));
  }
  auto made = create_planned_dir(*plan);
  if (!made) return std::unexpected(fmt::format("cannot create {}: {}", path.string(), made.error().message()));
  auto usable = cache::usable_bind_mount_source(path.string());
  if (!usable) {
    made->undo();
    return std::unexpected(std::move(usable.error()));
  }
  // Repeats the containment test on the path that now exists. The root can be canonicalised by
  // now, because the folder was made at or below it.
  if (!resolves_within(*usable, {root})) {
    made->undo();
    return std::unexpected(fmt::format("refusing to bind {}: it resolves outside {}", *usable, root.string()));
  }
  // Goes through the held descriptor, not the name, so the mode lands on the folder that was
  // opened. It also applies to a folder that existed before the call.
  if (::fchmod(made->fd(), 0700) != 0) {
    return std::unexpected(fmt::format("cannot restrict {}: {}", path.string(), errno_code().message()));
  }
  return fs::path(*usable);
}
namespace {

// Compares components, not characters: /srv/data is a prefix of /srv/data/x but not of
// /srv/database.
bool component_prefix(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Removes everything inside the open directory `dir`.
std::expected<void, std::error_code> clear_dir(int dir) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so it receives a duplicate
  // and `dir` stays usable for the removals below.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int code = errno;
    ::close(copy);
    return std::unexpected(std::error_code(code, std::generic_category()));
  }
  // Names are gathered first because removing entries while readdir is still running can disturb
  // the listing.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  for (const auto& name : names) {
    // Removes files and also links, which are unlinked themselves and not followed.
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    // Linux reports EISDIR for a directory and POSIX names EPERM. EPERM can also be a real refusal
    // on a file, in which case the openat below fails because it is no directory.
    if (errno != EISDIR && errno != EPERM) return std::unexpected(std::error_code(errno, std::generic_category()));
    UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return std::unexpected(std::error_code(errno, std::generic_category()));
    // The first failure ends the whole removal; entries already removed stay gone.
    if (auto cleared = clear_dir(child.get()); !cleared) return cleared;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace

bool lies_within(const fs::path& path, const fs::path& root) { return component_prefix(root, path); }

// Only the roots are resolved, so `path` must already be canonical. With no roots, or none that
// resolve, the answer is false.
bool resolves_within(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(root, ec);
    if (ec) continue;
    if (component_prefix(resolved, path)) return true;
  }
  return false;
}

std::expected<void, std::error_code> remove_tree_nofollow(const fs::path& target) {
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  UniqueFd fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A link at the target may be reported as ELOOP; it is turned into ENOTDIR so callers meet one
  // error for anything that is not a real directory.
  if (!fd) return std::unexpected(std::error_code(errno == ELOOP ? ENOTDIR : errno, std::generic_category()));
  if (auto cleared = clear_dir(fd.get()); !cleared) return cleared;
  if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace quorvel::apps
