// Values derived from a file and kept while the file has not changed: one stat tells, the
// file is read again only when its stamp differs from the one taken before the last read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvel::base::fs {

// The stat fields that change whenever a file is written or replaced (a rename changes the
// inode), or why the file could not be looked at.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  int error = 0;
  bool operator==(const FileStamp&) const = default;
};

inline FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st{};
  FileStamp stamp;
  if (::stat(path.c_str(), &st) != 0) {
    stamp.error = errno;
    return stamp;
  }
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  return stamp;
}

// One file's derived value. Thread-safe; the value is shared, never changed once made.
template <typename T>
class StampedFile {
 public:
  // The value kept for `path` when the file still has the stamp it was read with, else null.
  std::shared_ptr<const T> fresh(const std::filesystem::path& path) {
    const FileStamp stamp = file_stamp(path);
    std::lock_guard guard(lock_);
    if (!value_ || path_ != path || stamp_ != stamp) return nullptr;
    return value_;
  }

  // Derives the value again (`read(path)` blocks as the file read does) and keeps it. Stamped
  // before reading: a write in between makes the next stamp differ, and it is read again then.
  template <typename Read>
  std::shared_ptr<const T> reload(const std::filesystem::path& path, Read&& read) {
    const FileStamp stamp = file_stamp(path);
    auto value = std::make_shared<const T>(std::forward<Read>(read)(path));
    std::lock_guard guard(lock_);
    path_ = path;
    stamp_ = stamp;
    value_ = value;
    return value;
  }

  template <typename Read>
  std::shared_ptr<const T> get(const std::filesystem::path& path, Read&& read) {
    if (auto kept = fresh(path)) return kept;
    return reload(path, std::forward<Read>(read));
  }

 private:
  std::mutex lock_;
  std::filesystem::path path_;
  FileStamp stamp_;
  std::shared_ptr<const T> value_;
};

}  // namespace quorvel::base::fs
