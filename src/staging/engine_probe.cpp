// The plain-HTTP GET the launch sends to an engine: readiness probes and "/v1/models".
#include <boost/beast/http/error.hpp>

#include "base/async_time.hpp"
#include "base/http_get.hpp"
#include "staging/engine_runtime.hpp"

namespace quorvel::staging {

namespace {

// An engine's model list is small; a larger answer is not one.
constexpr std::uint64_t kProbeBodyLimit = 4 * 1024 * 1024;

asio::awaitable<std::expected<ProbeResponse, std::string>> get_once(std::string host, std::uint16_t port,
                                                                    std::string target,
                                                                    std::chrono::steady_clock::duration deadline) {
  // Built in a statement of its own: g++ 12 destroys a braced temporary inside a co_await
  // expression twice.
  base::HttpGetRequest request{
      .host = std::move(host), .port = port, .target = std::move(target), .body_limit = kProbeBodyLimit, .connection_close = true};
  auto reply = co_await base::http_get(std::move(request), deadline);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->body_over_limit) co_return std::unexpected(make_error_code(boost::beast::http::error::body_limit).message());
  co_return ProbeResponse{reply->status, std::move(reply->body)};
}

}  // namespace

asio::awaitable<std::expected<ProbeResponse, std::string>> probe_engine_http(std::string host, std::uint16_t port,
                                                                            std::string target) {
  const auto deadline = std::chrono::steady_clock::now() + kEngineProbeTimeout;
  auto op = get_once(std::move(host), port, std::move(target), kEngineProbeTimeout);
  auto result = co_await base::with_deadline(deadline, std::move(op));
  if (!result) co_return std::unexpected(std::string("request timed out"));
  co_return std::move(*result);
}

}  // namespace quorvel::staging
