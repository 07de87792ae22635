// The outbound HTTP client of staged transfers: one libcurl transfer per request on a
// thread of its own, its body handed to the awaiting coroutine chunk by chunk so that the
// caller paces and writes each chunk. Only http and https are spoken, on the first request
// and on every redirect; an Authorization header never follows a redirect to another host.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// Where a ranged (206) body goes when it skips the queue: written by the transfer's own
// thread straight into `fd` (duplicated for the transfer) from `offset` on, at most `limit`
// bytes, the rest abandoned. One copy fewer per byte and no hop through the runtime and the
// blocking pool per chunk; any other body still goes through next_chunk.
struct HttpBodySink {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

struct HttpGet {
  std::string url;
  std::optional<std::string> authorization;  // the header's value, verbatim
  std::optional<std::string> range;          // the Range header's value
  std::optional<HttpBodySink> sink;
};

// What next_written reports: bytes written into the sink since the last call, or the end.
struct SinkProgress {
  std::uint64_t bytes = 0;
  bool end = false;
};
struct SinkFailure {
  std::string text;
  std::error_code write_error;  // set when writing the file failed, not the transport
};

// A response whose head has arrived; the body follows through next_chunk. Dropping it
// abandons the transfer.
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
  // For a request with a sink whose answer is 206: waits until bytes have landed in the
  // file (reported in batches, promptly on a slow source) or the body has ended; the end
  // comes also when the sink's limit is reached.
  boost::asio::awaitable<std::expected<SinkProgress, SinkFailure>> next_written();
  // A held response makes its transfer stop reading (the connection stays open) until
  // released.
  void hold(bool held);

 private:
  std::shared_ptr<detail::HttpExchange> exchange_;
};

// Sends the GET and waits for the head of the final response (redirects followed); the
// transport's error text when none arrives.
boost::asio::awaitable<std::expected<HttpResponse, std::string>> http_get(const std::shared_ptr<HttpClient>& client,
                                                                          const HttpGet& request);

}  // namespace quorvel::transfer
