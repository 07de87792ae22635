// One-stream download: a whole file from one source, appended to its partial file and
// resumed from its length; hashed on the way when the stream starts at byte 0.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cache/copy.hpp"
#include "transfer/download_request.hpp"

namespace quorvel::transfer {

struct DownloadArgs {
  std::optional<std::string> authorization;
  std::shared_ptr<HttpClient> client;
  std::string url;
  std::filesystem::path destination;
  std::uint64_t planned_size = 0;
  cache::ByteLimiter limiter;  // empty: no pacing
  ChunkedDownloadObserver* observer = nullptr;
};

boost::asio::awaitable<DownloadResult> download_part(const DownloadArgs& args);

}  // namespace quorvel::transfer
