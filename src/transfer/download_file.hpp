// File handles of downloads: a destination opened the way a download needs it, with writes
// at an offset or appended, each run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "base/fs.hpp"

namespace quorvel::base::crypto {
class Sha256;
}

namespace quorvel::transfer {

enum class OpenMode { append, truncate, existing };

// Starts writeback of what a run of adjoining writes to one file brought, every
// kWritebackBytes, so that the fsync before the file is trusted finds little left to write.
// Only a hint to the kernel: the fsync is what counts, and it also reports write errors.
class WritebackHint {
 public:
  static constexpr std::uint64_t kWritebackBytes = 8 * 1024 * 1024;
  // With `wait_behind`, each step also waits until the range started one step before is on
  // the disk, which keeps about one step per writer in flight. For the parts of a download,
  // which write side by side: one waiting part holds only its own connection, and without
  // the wait their writeback piled up for the fsync (a quarter of a second after 4 GiB in 64
  // parts, against 28 ms with it). A single stream waiting so would hold the whole download
  // (it fell from 700 to 420 MB/s), and it writes slowly enough that its fsync finds little.
  explicit WritebackHint(bool wait_behind = false) : wait_behind_(wait_behind) {}
  // Blocking: notes [offset, offset + n) of `fd` as written.
  void written(int fd, std::uint64_t offset, std::uint64_t n);

 private:
  std::uint64_t unsynced_start_ = 0;  // the adjoining written bytes not yet sent to writeback
  std::uint64_t unsynced_length_ = 0;
  bool wait_behind_;
  std::uint64_t previous_start_ = 0;  // the range last sent to writeback
  std::uint64_t previous_length_ = 0;
};

class DownloadFile {
 public:
  // `append`/`truncate` create the file (0666 before the umask); `existing` neither creates
  // nor truncates. Links at the last component are not followed.
  static boost::asio::awaitable<std::expected<DownloadFile, std::error_code>> open(const std::filesystem::path& path,
                                                                                  OpenMode mode);
  // Writes everything at `offset` (appended files ignore it for the write; `offset` is still
  // where the bytes land). Nothing is buffered in the process, so there is nothing to flush
  // afterwards. With `also_hash`, the written bytes are hashed in the same blocking job, off
  // the runtime's threads. Writeback of what a run of adjoining writes brought is started
  // every kWritebackBytes, so that the fsync before the file is trusted finds little left
  // to write.
  boost::asio::awaitable<std::expected<void, std::error_code>> write_at(std::uint64_t offset, std::string_view bytes,
                                                                        base::crypto::Sha256* also_hash = nullptr);
  int fd() const { return fd_.get(); }

  static constexpr std::uint64_t kWritebackBytes = WritebackHint::kWritebackBytes;

 private:
  DownloadFile(base::fs::UniqueFd fd, bool appending) : fd_(std::move(fd)), appending_(appending) {}
  base::fs::UniqueFd fd_;
  bool appending_;
  WritebackHint writeback_;
};

}  // namespace quorvel::transfer
