// The resume file of a multi-part download (".<name>.vrel-parts" beside the destination):
// its format, when it is valid, and the small file operations downloads share.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "transfer/download_request.hpp"

namespace quorvel::transfer {

struct PartState {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t done = 0;
  bool operator==(const PartState&) const = default;
};

struct SidecarState {
  std::uint64_t size = 0;
  std::vector<PartState> parts;
  bool operator==(const SidecarState&) const = default;
};

struct PartRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end > start ? end - start : 0; }
};

// The parts' done counters, shared by the parts, the resume-file writer and the digest task.
using DoneCounters = std::shared_ptr<std::vector<std::atomic<std::uint64_t>>>;

std::filesystem::path sidecar_path(const std::filesystem::path& destination);
std::filesystem::path sidecar_tmp_path(const std::filesystem::path& destination);

// The decoder of the file's bytes: the state when it parses (keys in any order, unknown keys
// ignored), nothing otherwise.
std::optional<SidecarState> decode_sidecar(std::string_view bytes);
std::string encode_sidecar(const SidecarState& state);
// Valid for a planned size: parses, same size, at least one part, no part overfilled.
bool sidecar_valid(const SidecarState& state, std::uint64_t planned_size);

boost::asio::awaitable<std::optional<SidecarState>> load_sidecar(const std::filesystem::path& destination,
                                                                 std::uint64_t planned_size);
boost::asio::awaitable<void> write_sidecar(const std::filesystem::path& destination, std::uint64_t planned_size,
                                           const std::vector<PartRange>& ranges, const DoneCounters& done);
boost::asio::awaitable<void> remove_sidecar_files(const std::filesystem::path& destination);
boost::asio::awaitable<std::expected<void, ChunkedDownloadError>> reset_partial_download(const std::filesystem::path& destination);
boost::asio::awaitable<std::uint64_t> partial_file_length(const std::filesystem::path& destination);
boost::asio::awaitable<std::uint64_t> partial_download_bytes(const std::filesystem::path& destination, std::uint64_t planned_size);

// Blocking forms of the above, for callers already on the blocking pool.
std::optional<SidecarState> load_sidecar_now(const std::filesystem::path& destination, std::uint64_t planned_size);
void write_sidecar_now(const std::filesystem::path& destination, const SidecarState& state);
void remove_sidecar_files_now(const std::filesystem::path& destination);
std::expected<void, ChunkedDownloadError> reset_partial_download_now(const std::filesystem::path& destination);
std::uint64_t partial_file_length_now(const std::filesystem::path& destination);
std::uint64_t partial_download_bytes_now(const std::filesystem::path& destination, std::uint64_t planned_size);

}  // namespace quorvel::transfer
