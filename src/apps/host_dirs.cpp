#include "apps/host_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "cache/bind_mount_check.hpp"

namespace quorvel::apps {

namespace fs = std::filesystem;
using base::fs::UniqueFd;

std::expected<void, std::string> create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path.string(), ec.message()));
  return {};
}

std::expected<void, std::string> restrict_dir(const fs::path& canonical, mode_t mode) {
  UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fchmod(fd.get(), mode) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

std::expected<fs::path, std::string> prepare_private_dir(const fs::path& path, const fs::path& root) {
  if (auto made = create_dir_all(path); !made) return std::unexpected(std::move(made.error()));
  auto usable = cache::usable_bind_mount_source(path.string());
  if (!usable) return std::unexpected(std::move(usable.error()));
  if (!resolves_within(*usable, {root})) {
    return std::unexpected(fmt::format("refusing to bind {}: it resolves outside {}", *usable, root.string()));
  }
  if (auto restricted = restrict_dir(*usable); !restricted) {
    return std::unexpected(fmt::format("cannot restrict {}: {}", path.string(), restricted.error()));
  }
  return fs::path(*usable);
}

namespace {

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
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int code = errno;
    ::close(copy);
    return std::unexpected(std::error_code(code, std::generic_category()));
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) return std::unexpected(std::error_code(errno, std::generic_category()));
    UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (auto cleared = clear_dir(child.get()); !cleared) return cleared;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace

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
  if (!fd) return std::unexpected(std::error_code(errno == ELOOP ? ENOTDIR : errno, std::generic_category()));
  if (auto cleared = clear_dir(fd.get()); !cleared) return cleared;
  if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace quorvel::apps
