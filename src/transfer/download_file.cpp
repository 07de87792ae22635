/*
 * Writes downloaded bytes to their file on the blocking pool and returns failures as error codes.
 * write_at puts a whole chunk down, tells the write-back hint which range it covered, and then
 * feeds the same bytes to a hash if the caller passed one. The hint gathers adjoining ranges and
 * asks the kernel to write them out step by step.
 */
#include "transfer/download_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "base/runtime.hpp"

namespace quorvel::transfer {

asio::awaitable<std::expected<DownloadFile, std::error_code>> DownloadFile::open(const std::filesystem::path& path,
                                                                                OpenMode mode) {
  auto job = [&]() -> std::expected<DownloadFile, std::error_code> {
    // Only append and truncate add O_CREAT, so in another mode a missing file is an error.
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    if (mode == OpenMode::append) flags |= O_CREAT | O_APPEND;
    if (mode == OpenMode::truncate) flags |= O_CREAT | O_TRUNC;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return DownloadFile(base::fs::UniqueFd(fd), mode == OpenMode::append);
  };
  co_return co_await base::run_blocking(std::move(job));
}

asio::awaitable<std::expected<void, std::error_code>> DownloadFile::write_at(std::uint64_t offset,
                                                                            std::string_view bytes,
                                                                            base::crypto::Sha256* also_hash) {
  const int fd = fd_.get();
  const bool appending = appending_;
  auto job = [&]() -> std::expected<void, std::error_code> {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // On Linux a file opened with O_APPEND takes pwrite data at its end whatever the offset, so
      // append mode uses plain write and the offset serves only the hint.
      const ssize_t n = appending ? ::write(fd, bytes.data() + done, bytes.size() - done)
                                  : ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                             static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::system_category()));
      }
      done += static_cast<std::size_t>(n);
    }
    writeback_.written(fd, offset, bytes.size());
    if (also_hash != nullptr) also_hash->update(bytes);
    return {};
  };
  co_return co_await base::run_blocking(std::move(job));
}

void WritebackHint::written(int fd, std::uint64_t offset, std::uint64_t n) {
  // While the step is not reached, 100 bytes at 0 followed by a write at 100 make one range, but a
  // write at 500 starts a new one and the earlier bytes get no request from here.
  if (unsynced_length_ == 0 || offset != unsynced_start_ + unsynced_length_) {
    unsynced_start_ = offset;
    unsynced_length_ = 0;
  }
  unsynced_length_ += n;
  if (unsynced_length_ < kWritebackBytes) return;
  (void)::sync_file_range(fd, static_cast<off_t>(unsynced_start_), static_cast<off_t>(unsynced_length_),
                          SYNC_FILE_RANGE_WRITE);
  // The range sent before this one has had a whole step to reach the disk.
  if (wait_behind_ && previous_length_ > 0) {
    (void)::sync_file_range(fd, static_cast<off_t>(previous_start_), static_cast<off_t>(previous_length_),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  previous_start_ = unsynced_start_;
  previous_length_ = unsynced_length_;
  unsynced_start_ += unsynced_length_;
  unsynced_length_ = 0;
}

}  // namespace quorvel::transfer
