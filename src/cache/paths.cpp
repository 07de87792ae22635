// Shared path and file helpers of the cache.
#include "cache/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace quorvel::cache {

// Splits and displays paths, rounds sizes and writes files durably. Both writers sync through
// write_and_sync before they close the descriptor, but differ in what a failure leaves: one
// truncates the target in place, the other fills a temporary sibling and renames it, so the old
// target stays until the new bytes are complete. Splitting "/a//./b/../c" yields "/", "a", "b",
// "..", "c".
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) out.emplace_back("/");
  for (const std::string_view segment : base::fs::split_path(path)) {
    if (!segment.empty() && segment != ".") out.emplace_back(segment);
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

double round_gb_value(double gb) { return std::round(gb * 100.0) / 100.0; }

// 1234567890 bytes / 1073741824 is about 1.1498; times 100 rounds to 115, giving 1.15.
double round_gb(std::uint64_t bytes) { return round_gb_value(static_cast<double>(bytes) / 1073741824.0); }

std::string os_error_text(const std::error_code& code) { return code.message(); }

namespace {

using base::fs::last_error;

std::expected<void, std::error_code> write_and_sync(int fd, std::string_view bytes) {
  if (!base::fs::write_all(fd, bytes)) return std::unexpected(last_error());
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_nofollow(const std::filesystem::path& path, std::string_view bytes,
                                                        mode_t mode) {
  base::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());
  if (auto written = write_and_sync(fd.get(), bytes); !written) return written;
  // Releasing first keeps the destructor from closing the descriptor a second time, and closing by
  // hand lets a late write error reach the caller.
  if (::close(fd.release()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, PublishError> publish_file_nofollow(const std::filesystem::path& path, std::string_view bytes,
                                                        mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());  // a leftover of an interrupted write
  base::fs::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(PublishError{false, last_error()});
  auto written = write_and_sync(fd.get(), bytes);
  // Runs only after a good write; otherwise the descriptor stays with `fd`, whose destructor
  // closes it.
  if (written && ::close(fd.release()) != 0) written = std::unexpected(last_error());
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(PublishError{false, written.error()});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Taken before the unlink below, which may overwrite errno.
    const auto code = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(PublishError{true, code});
  }
  return {};
}

}  // namespace quorvel::cache
