// One plain-HTTP/1.1 GET to a service on a node's own network, as the worker sends them to the
// engines it runs: the metrics scrape and the launch's readiness probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorvel::base {

struct HttpGetRequest {
  std::string host;
  std::uint16_t port = 0;
  std::string target;            // "/metrics", "/v1/models", ...
  std::uint64_t body_limit = 0;  // a longer body is not read
  bool connection_close = false;
  // Whether the body of a response with this status is read at all (a caller that refuses
  // the status needs no body).
  std::function<bool(unsigned status)> wants_body = [](unsigned) { return true; };
};

struct HttpGetReply {
  unsigned status = 0;
  std::string body;              // empty when not wanted or over the limit
  bool body_over_limit = false;  // the body was longer than the request's limit
};

// Connects by name (the lookup bounded by `connect_deadline`), sends the GET with Host
// "<host>:<port>", reads the header and then the body when wanted. The error is the transport's
// message. Not bounded in time beyond the lookup: callers put it under a deadline.
boost::asio::awaitable<std::expected<HttpGetReply, std::string>> http_get(HttpGetRequest request,
                                                                         std::chrono::steady_clock::duration connect_deadline);

}  // namespace quorvel::base
