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

 private:
  std::shared_ptr<detail::HttpExchange> exchange_;
};

// Sends the GET and waits for the head of the final response (redirects followed); the
// transport's error text when none arrives.
boost::asio::awaitable<std::expected<HttpResponse, std::string>> http_get(const std::shared_ptr<HttpClient>& client,
                                                                          const HttpGet& request);

}  // namespace quorvel::transfer
