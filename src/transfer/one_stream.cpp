/*
 * Downloads a whole file over one request at a time, using the length of the partial file as the
 * only record of how far it got. download_part first discards a partial that this scheme can't
 * continue, then loops: measure the file, request the rest, write chunks in order, measure again.
 * Retryable failures draw on one RetryBudget shared by all passes, so the loop ends in a full
 * file, a fatal error or a spent budget. The observer's count must follow the file, which is why
 * resets that go on to another request also set it to 0.
 */
#include "transfer/one_stream.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/saturating.hpp"
#include "cache/paths.hpp"
#include "transfer/download_file.hpp"
#include "transfer/resume_file.hpp"

namespace quorvel::transfer {

using Kind = RangeFetchError::Kind;

namespace {

// The static fallback is shared by all downloads without an observer, so callers can report
// through the reference with no null checks.
ChunkedDownloadObserver& observer_of(const DownloadArgs& args) {
  static ChunkedDownloadObserver none;
  return args.observer != nullptr ? *args.observer : none;
}

DownloadResult stream_failure(std::string text) { return std::unexpected(ChunkedDownloadError::message(std::move(text))); }

// What one attempt ended with when it did not finish the file.
struct AttemptEnd {
  // Set once a chunk has been written; it decides both how the retry is charged and whether to
  // wait before it.
  bool progress = false;
  std::string body_error;
};

}  // namespace

// Success carries a hex SHA-256 only if a single response delivered the file from byte 0;
// otherwise the optional is empty and the caller has to hash the file itself.
asio::awaitable<DownloadResult> download_part(const DownloadArgs& args) {
  ChunkedDownloadObserver& observer = observer_of(args);
  const std::filesystem::path& destination = args.destination;
  // Resuming here relies on length alone, so a partial that comes with sidecar state is dropped
  // instead of continued.
  if (auto state = co_await load_sidecar(destination, args.planned_size)) {
    if (auto reset = co_await reset_partial_download(destination); !reset) co_return std::unexpected(reset.error());
    observer.set_transferred(0);
  }
  const std::uint64_t initial = co_await partial_file_length(destination);
  if (initial > args.planned_size) {
    if (auto reset = co_await reset_partial_download(destination); !reset) co_return std::unexpected(reset.error());
    observer.set_transferred(0);
  }
  RetryBudget budget;
  for (;;) {
    // Measured afresh on every pass, since the previous one may have added bytes or reset the
    // file.
    const std::uint64_t existing = co_await partial_file_length(destination);
    if (existing == args.planned_size) {
      // An empty file needs no request, but it must exist like any other.
      if (existing == 0) {
        auto created = co_await DownloadFile::open(destination, OpenMode::append);
        if (!created) co_return stream_failure(fmt::format("open partial file: {}", cache::os_error_text(created.error())));
      }
      co_return std::optional<std::string>();
    }
    std::optional<base::crypto::Sha256> digest;
    // A hash can't cover bytes it never saw: if a 100-byte file breaks off at 60, the next pass
    // asks from 60 and returns no digest.
    if (existing == 0) digest.emplace();
    auto response = co_await send_range_request(args.authorization, args.client, args.url, existing, std::nullopt);
    if (!response) {
      const RangeFetchError& error = response.error();
      switch (error.kind) {
        case Kind::transport:
          if (!allow_retry(budget, false)) co_return stream_failure(fmt::format("request failed: {}", error.text));
          co_await retry_backoff(budget);
          continue;
        case Kind::unauthorized:
          // Returned without a retry and as its own kind, so that a caller can react with a new
          // grant.
          co_return std::unexpected(ChunkedDownloadError::grant_rejected());
        case Kind::throttled:
          if (!allow_retry(budget, false)) co_return stream_failure("source remained throttled after retries");
          co_await sleep_for(error.retry_after);
          continue;
        case Kind::range_ignored: {
          // The source won't continue from the offset, so the partial has to go before the next
          // pass, which then asks from 0.
          if (auto reset = co_await reset_partial_download(destination); !reset) co_return std::unexpected(reset.error());
          observer.set_transferred(0);
          if (!allow_retry(budget, false)) co_return stream_failure("source keeps restarting the file");
          continue;
        }
        case Kind::status:
          co_return stream_failure(fmt::format("source returned HTTP {}", error.code));
      }
    }
    auto file = co_await DownloadFile::open(destination, existing > 0 ? OpenMode::append : OpenMode::truncate);
    if (!file) co_return stream_failure(fmt::format("open partial file: {}", cache::os_error_text(file.error())));
    std::uint64_t written = existing;
    AttemptEnd end;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) {
        end.body_error = std::move(chunk.error());
        break;
      }
      if (!*chunk) break;
      const std::string_view bytes = **chunk;
      // The total is checked before the write: with 90 of 100 bytes present, a 20-byte chunk gives
      // 110 and none of it reaches the file. Saturating keeps a huge sum from wrapping below the
      // plan.
      written = base::saturating_add(written, bytes.size());
      if (written > args.planned_size) {
        if (auto reset = co_await reset_partial_download(destination); !reset) co_return std::unexpected(reset.error());
        observer.set_transferred(0);
        co_return stream_failure("source sent more bytes than planned");
      }
      if (args.limiter) co_await args.limiter(bytes.size());
      // The digest follows the write in its blocking job: hashing a chunk here would hold a
      // runtime thread for as long.
      base::crypto::Sha256* hash = digest ? &*digest : nullptr;
      // written already includes this chunk, so its start is written minus its size.
      if (auto ok = co_await file->write_at(written - bytes.size(), bytes, hash); !ok) {
        co_return stream_failure(fmt::format("write partial file: {}", cache::os_error_text(ok.error())));
      }
      observer.add_transferred(bytes.size());
      end.progress = true;
    }
    // The length on disk decides, not how the stream ended: a body error after the last planned
    // byte still counts as success.
    const std::uint64_t length = co_await partial_file_length(destination);
    if (length == args.planned_size) {
      if (digest) co_return std::optional<std::string>(digest->finish_hex());
      co_return std::optional<std::string>();
    }
    if (!allow_retry(budget, end.progress)) {
      if (!end.body_error.empty()) co_return stream_failure(fmt::format("response stream failed: {}", end.body_error));
      co_return stream_failure("source ended before the planned file size");
    }
    // An attempt that wrote something resumes at once; only a fruitless one waits.
    if (!end.progress) co_await retry_backoff(budget);
  }
}

}  // namespace quorvel::transfer
