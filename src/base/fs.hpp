// File primitives: atomic replacement of durable files, reading whole files, and opening
// files beneath a root without following links for paths that come from outside input.
// All of these block; async code calls them through the blocking pool.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/namespaces.hpp"

namespace quorvel::base::fs {

// A failed step and its cause; message() reads "step: cause".
struct FsError {
  std::string step;
  std::error_code code;
  std::string message() const;
};

// Writes `bytes` to a unique temporary sibling "." + name + "." + UUIDv4 + ".tmp" created
// exclusively with `mode` (not following links), sets the mode again (umask), fsyncs, renames
// it over `path` and fsyncs the parent directory (a failure of that last step is ignored).
// The old file stays intact until the rename; the temporary file is removed on any failure.
// Steps named in errors: "create temp file", "set permissions", "write", "sync", "close",
// "rename".
std::expected<void, FsError> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                     mode_t mode);

// replace_file_atomically with mode 0600, for secrets and handover state.
std::expected<void, FsError> write_secret_file(const std::filesystem::path& path, std::string_view bytes);

// errno as an error code, and the text of an errno value, for reports of failed system calls.
std::error_code last_error();
std::string errno_text(int err);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes; false with errno set
// when a write fails.
bool write_all(int fd, std::string_view bytes);

// Creates `path` exclusively with mode 0600 (not following links), sets the mode again (umask),
// writes `bytes`, fsyncs (retried when interrupted) and closes it; the errno of the failed
// step. A file left behind by a failure is the caller's to remove.
std::expected<void, std::error_code> write_new_private_file(const std::filesystem::path& path,
                                                            std::string_view bytes);

// The whole content of a file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Opens `path` (a directory) and fsyncs it.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& path);

// True when `relative` is a relative path from outside input that stays beneath its root:
// non-empty segments separated by "/", none of them "." or "..", no leading "/", no NUL.
bool is_safe_relative_path(std::string_view relative);

// The texts between the "/" of `path`, empty ones included, so that a caller checking
// outside input sees a doubled or trailing "/": "a//b/" gives "a", "", "b", "".
std::vector<std::string_view> split_path(std::string_view path);

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `relative` beneath the directory `root` with open(2) `flags` (O_CLOEXEC is added) and
// `mode` for O_CREAT. No segment may be a symbolic link (ELOOP or ENOTDIR) and the path must
// pass is_safe_relative_path (EINVAL otherwise). `root` itself may be reached through links.
std::expected<UniqueFd, std::error_code> open_beneath(const std::filesystem::path& root, std::string_view relative,
                                                      int flags, mode_t mode = 0);

namespace detail {
// The segment-by-segment walk open_beneath falls back to without openat2 (tested directly).
std::expected<UniqueFd, std::error_code> open_beneath_by_segments(const std::filesystem::path& root,
                                                                  std::string_view relative, int flags, mode_t mode);
}  // namespace detail

// Creates the directories of `relative` beneath `root` (each with `mode` before the umask),
// never following a link; existing directories are fine.
std::expected<void, std::error_code> create_directories_beneath(const std::filesystem::path& root,
                                                                std::string_view relative, mode_t mode = 0755);

}  // namespace quorvel::base::fs
