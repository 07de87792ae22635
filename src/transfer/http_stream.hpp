// The outbound HTTP client of staged transfers: one libcurl transfer per request on a
// thread of its own, its body handed to the awaiting coroutine chunk by chunk so that the
// caller paces and writes each chunk, or written by that thread into a file as far as the
// caller has paced and granted. Only http and https are spoken, on the first request
// and on every redirect; an Authorization header never follows a redirect to another host.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvel::transfer {

struct HttpClientSettings {
  std::string user_agent = "gpu-quorvel-worker";
  std::chrono::milliseconds connect_timeout{10'000};
  // A response that delivers nothing for this long fails.
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::seconds keepalive{30};
  long max_idle_per_host = 16;
};

namespace detail {
struct HttpShare;
struct HttpExchange;
}  // namespace detail

// Shared by every request of one stage call; keeps connections for reuse.
class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientSettings& settings() const { return settings_; }
  detail::HttpShare& share() const { return *share_; }

 private:
  HttpClient(HttpClientSettings settings, std::unique_ptr<detail::HttpShare> share);
  HttpClientSettings settings_;
  std::unique_ptr<detail::HttpShare> share_;
};

struct HttpGet {
  std::string url;
  std::optional<std::string> authorization;  // the header's value, verbatim
  std::optional<std::string> range;          // the Range header's value
};

// The body written by the transfer's own thread straight from libcurl's buffer into a file
// at an offset (no copy into the process and no hop to another thread per piece), paced by
// credit: the thread writes only bytes the caller has granted, and waits for more.
struct FileBodyStatus {
  std::uint64_t written = 0;    // bytes written so far (all grants)
  std::uint64_t credit = 0;     // granted and not yet written
  bool full = false;            // `limit` bytes written; the rest of the body was abandoned
  bool ended = false;           // the body is over (or abandoned): nothing more is written
  std::optional<std::string> body_error;  // the transport's text, when the body failed
  std::optional<std::error_code> write_error;  // the file's, when a write failed
};

// Called on the transfer's thread after each write with the bytes it added; must be cheap
// and thread-safe.
using FileBodyWritten = std::function<void(std::uint64_t)>;

// A response whose head has arrived; the body follows through next_chunk or
// write_body_to_file, and none of it is read before the first of them. Dropping it abandons
// the transfer.
class HttpResponse {
 public:
  explicit HttpResponse(std::shared_ptr<detail::HttpExchange> exchange);
  ~HttpResponse();
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;

  long status() const;
  // The final response's header (name compared ignoring case), trimmed.
  std::optional<std::string> header(std::string_view name) const;
  // The next piece of the body, valid until the next call or the response's end; nullopt at
  // its end; the transport's text on a failure.
  boost::asio::awaitable<std::expected<std::optional<std::string_view>, std::string>> next_chunk();

  // Switches the body to the transfer's thread, which then writes it with pwrite to `fd` (a
  // duplicate is kept, so the caller may close its own) from `offset` on, at most `limit`
  // bytes, each only once granted, and calls `on_written` after each write. Returns the body
  // already received and not yet taken by next_chunk, which the caller writes itself first:
  // nothing is written by the thread before the first grant. Call it once, after next_chunk
  // is done with. The parts of one file write it side by side: taking turns in the process
  // held a many-part download into the page cache to one writer's rate.
  std::expected<std::vector<std::string>, std::error_code> write_body_to_file(
      int fd, std::uint64_t offset, std::uint64_t limit, FileBodyWritten on_written);
  // Lets the thread write `n` more bytes.
  void grant(std::uint64_t n);
  // Waits until the credit has fallen to `low_water`, the body has ended, or the thread has
  // written for a while (so that progress is seen); returns the state then.
  boost::asio::awaitable<FileBodyStatus> wait_file_body(std::uint64_t low_water);

 private:
  std::shared_ptr<detail::HttpExchange> exchange_;
};

// Sends the GET and waits for the head of the final response (redirects followed); the
// transport's error text when none arrives.
boost::asio::awaitable<std::expected<HttpResponse, std::string>> http_get(const std::shared_ptr<HttpClient>& client,
                                                                          const HttpGet& request);

}  // namespace quorvel::transfer
