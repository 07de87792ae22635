// Atomic file replacement, whole-file reads and link-free opening beneath a root.
#include "base/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.hpp"

namespace quorvel::base::fs {
namespace {

std::unexpected<FsError> fail(std::string_view step, std::error_code code) {
  return std::unexpected(FsError{std::string(step), code});
}

// Calls openat2 by number and returns a descriptor, or -1 with errno set. The size passed along
// tells the kernel which layout of open_how the caller was built with.
long sys_openat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  // Starts zeroed because the kernel rejects values in fields or bits that it does not know.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// Walks segment by segment with O_NOFOLLOW, for kernels (or sandboxes) without openat2.
std::expected<UniqueFd, std::error_code> open_by_segments(int root_fd, std::string_view relative, int flags,
                                                          mode_t mode) {
  // Holds the directory reached so far. It stays empty while the walk is still at root_fd, which
  // belongs to the caller and is not closed here.
  UniqueFd dir;
  int at = root_fd;
  // Both callers have already passed relative through is_safe_relative_path. That matters because
  // O_NOFOLLOW does not stop "..", which would lead the walk out of the root. split_path returns
  // at least one segment, so back() below is valid.
  const std::vector<std::string_view> segments = split_path(relative);
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string seg(segments[i]);
    const int fd = ::openat(at, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    // Closes the parent only now that the child is open, as openat needed it. For "a/b/c" the loop
    // opens a and then b, and c is left for the caller's flags.
    dir.reset(fd);
    at = dir.get();
  }
  const std::string leaf(segments.back());
  const int fd = ::openat(at, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

}  // namespace

std::string FsError::message() const { return step + ": " + code.message(); }

// Must be called right after the failed call, before anything else can change errno. The generic
// category lets callers compare the result with std::errc values.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A short write just moves the view forward: if 4 of 10 bytes are taken, the next round offers the
// remaining 6. Empty input succeeds without a system call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, std::error_code> write_new_private_file(const std::filesystem::path& path,
                                                            std::string_view bytes) {
  // O_EXCL makes an existing path an error, so the content of a file already there is never
  // touched.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(last_error());
  // The creation mode passes through the umask; the file must end up exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_error());
  if (!write_all(fd.get(), bytes)) return std::unexpected(last_error());
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  // Closed by hand because close can still report a write error, which the destructor would drop.
  // release() gives up ownership first, so that the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return std::unexpected(last_error());
  return {};
}

// The order carries the guarantee: the content is synced before the rename, so a crash should not
// leave the final name pointing at half-written data. Readers opening path see either the old file
// or the new one.
std::expected<void, FsError> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                     mode_t mode) {
  std::filesystem::path name = path.filename();
  if (name.empty()) name = "secret";
  std::filesystem::path parent = path.parent_path();
  std::filesystem::path temp_name = "." + name.string() + "." + crypto::random_uuid_v4() + ".tmp";
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. A bare file name has an empty parent, and both then lie in the working directory.
  std::filesystem::path temp = parent.empty() ? temp_name : parent / temp_name;

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail("create temp file", last_error());
  UniqueFd file(fd);
  // The callers' last_error() argument is evaluated before this body runs, so close and unlink
  // cannot disturb the reported cause. After release() the reset does nothing, which lets the
  // close and rename steps use it too.
  auto discard = [&](std::string_view step, std::error_code code) {
    file.reset();
    ::unlink(temp.c_str());
    return fail(step, code);
  };
  // The umask may have taken bits away at creation.
  if (::fchmod(file.get(), mode) != 0) return discard("set permissions", last_error());
  if (!write_all(file.get(), bytes)) return discard("write", last_error());
  if (::fsync(file.get()) != 0) return discard("sync", last_error());
  if (::close(file.release()) != 0) return discard("close", last_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard("rename", last_error());

  // The new content is in place once renamed; a directory that cannot be synced only makes
  // the rename less durable, so it is no reason to report the replacement as failed.
  (void)sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
  return {};
}

std::expected<void, FsError> write_secret_file(const std::filesystem::path& path, std::string_view bytes) {
  return replace_file_atomically(path, bytes, 0600);
}

// Reads until end of file instead of asking for the size first, so files that report size 0 but
// have content, such as those in /proc, come back whole.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(last_error());
  UniqueFd fd(raw);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(last_error());
  UniqueFd fd(raw);
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

bool is_safe_relative_path(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  // The system calls take C strings and would stop at the NUL, opening a shorter path than the one
  // checked here.
  if (relative.find('\0') != std::string_view::npos) return false;
  for (const std::string_view seg : split_path(relative)) {
    // An empty segment comes from a doubled or trailing slash, so "a//b" and "a/" are refused as
    // well.
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

// The views point into the caller's buffer and must not outlive it. For "a/b" the slash at 1
// yields "a", then start is 2 and the rest, "b", ends the loop. An empty path yields one empty
// segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// Closes the descriptor held so far and takes over fd. Passing the one already held would close it
// and keep its stale number.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Tries openat2 first, where the kernel checks the whole path in one call, and walks the segments
// itself only when that call is unavailable.
std::expected<UniqueFd, std::error_code> open_beneath(const std::filesystem::path& root, std::string_view relative,
                                                      int flags, mode_t mode) {
  if (!is_safe_relative_path(relative)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int raw_root = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw_root < 0) return std::unexpected(last_error());
  UniqueFd root_fd(raw_root);
  std::string rel(relative);
  long fd = sys_openat2(root_fd.get(), rel.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode,
                        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // ENOSYS: old kernel; EPERM: a seccomp filter that does not know openat2.
  if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return std::unexpected(last_error());
  // An EPERM that comes from the file itself also leads here; the walk then tries the open again
  // and returns its own result.
  return open_by_segments(root_fd.get(), relative, flags, mode);
}

namespace detail {
std::expected<UniqueFd, std::error_code> open_beneath_by_segments(const std::filesystem::path& root,
                                                                  std::string_view relative, int flags, mode_t mode) {
  if (!is_safe_relative_path(relative)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int raw_root = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw_root < 0) return std::unexpected(last_error());
  UniqueFd root_fd(raw_root);
  return open_by_segments(root_fd.get(), relative, flags, mode);
}
}  // namespace detail

// Goes down one level at a time, with dir as the parent for the next mkdirat. Directories made
// before a failure are left in place.
std::expected<void, std::error_code> create_directories_beneath(const std::filesystem::path& root,
                                                                std::string_view relative, mode_t mode) {
  if (!is_safe_relative_path(relative)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int raw_root = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw_root < 0) return std::unexpected(last_error());
  UniqueFd dir(raw_root);
  for (const std::string_view segment : split_path(relative)) {
    const std::string seg(segment);
    // EEXIST is also what a plain file or a link of that name gives. The openat below tells them
    // apart, since it accepts only a real directory.
    if (::mkdirat(dir.get(), seg.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(last_error());
    const int fd = ::openat(dir.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    dir.reset(fd);
  }
  return {};
}

}  // namespace quorvel::base::fs
