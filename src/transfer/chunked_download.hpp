// Chunked ranged download: a file of at least 64 MiB, while the stage operation's
// connection budget has room, goes as byte-range parts fetched at once (one connection per
// part) into a preallocated destination, with a resume file and a digest computed behind
// the parts; anything else goes as one stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "staging/stage_operation.hpp"
#include "transfer/one_stream.hpp"
#include "transfer/resume_file.hpp"

namespace quorvel::transfer {

struct PartPlan {
  std::uint64_t multi_part_threshold = 67'108'864;
  std::uint64_t target_part_size = 16'777'216;
  std::uint64_t max_part_size = 67'108'864;
  std::uint64_t resume_rewind = 8'388'608;
};
inline constexpr std::uint64_t kMaxParts = 4096;

std::uint64_t plan_parts(std::uint64_t size, std::uint64_t connections, const PartPlan& plan = {});
// Contiguous ranges covering [0, size); the first size % parts are one byte longer.
std::vector<PartRange> part_ranges(std::uint64_t size, std::uint64_t parts);

// The slots one download holds: one waited for, then the further ones a multi-part plan
// needs, taken all at once or not at all (then the file goes as one stream on one slot).
struct ConnectionReservation {
  std::optional<staging::ConnectionBudget::Slot> first;
  std::optional<staging::ConnectionBudget::Slot> more;
  std::uint64_t connections = 1;
};
boost::asio::awaitable<ConnectionReservation> reserve_connections(
    const std::shared_ptr<staging::ConnectionBudget>& budget, std::uint64_t size, const PartPlan& plan = {});

// Without a budget every file goes as one stream. The caller cancels it by dropping it;
// the destination and resume file stay for a resume.
boost::asio::awaitable<DownloadResult> chunked_download(const DownloadArgs& args,
                                                        const std::shared_ptr<staging::ConnectionBudget>& budget,
                                                        PartPlan plan = {});

}  // namespace quorvel::transfer
