// Enrollment over HTTPS: the check of operator-given controller addresses, the HTTPS client
// every enrollment exchange (and the certificate renewal) uses, and enrollment with a token.
//
//   if (auto ok = identity::check_controller_url(url); !ok) return ok.error();
//   auto enrolled = co_await identity::enroll_with_token(url, token);   // one request, no retry
//
//   auto config = identity::build_mtls_client_config(pin, std::nullopt);
//   auto reply = co_await identity::post_enrollment_json(*config, host, port, "/enroll", body);
//   if (reply) use(reply->status, reply->body);
//
//   auto client = identity::build_enrollment_client(*config, std::chrono::seconds(30));
//   auto renewed = co_await client->post(host, port, "/renew", "application/json", body);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/worker_error.hpp"
#include "identity/identity.hpp"
#include "identity/tls_config.hpp"

namespace quorvel::identity {

inline constexpr std::size_t kMaxEnrollmentReplyBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kEnrollmentConnectTimeout{10};
inline constexpr std::chrono::seconds kEnrollmentExchangeTimeout{30};
inline constexpr std::string_view kReplyTooLarge = "enrollment HTTPS response exceeds 1 MiB";

// Nothing, or `Config` with the query/fragment or the path text (authority only, or the
// worker's own "/ws/worker" path, is accepted). Host and port are not looked at.
std::expected<void, WorkerError> check_controller_url(std::string_view address);

// `Io` "enrollment HTTPS response exceeds 1 MiB".
WorkerError response_too_large();

// Size the reply head would have in HTTP/1.1: 17 + reason length + name + value + 4 per
// header, saturating.
std::size_t response_head_size(std::string_view reason, const std::vector<std::pair<std::string, std::string>>& headers);

struct HttpsReply {
  std::uint16_t status = 0;
  std::string body;
};

// An HTTPS/1.1 client on one pinned TLS configuration: no other trust roots, no proxy, no
// redirects followed, 10 s to connect, `timeout` for the whole exchange, replies capped at
// 1 MiB. Each request opens its own connection. Cheap to copy.
class EnrollmentClient {
 public:
  EnrollmentClient(ClientTlsConfigPtr config, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds connect_timeout = kEnrollmentConnectTimeout);

  // POST with the given Content-Type; the status is not judged. Transport failures: `Io`
  // (time-out kind for a time-out), `Tls` (with "SPKI pin not found in server chain" when
  // the pin check refused the server), else `WebSocket`; a reply above 1 MiB is
  // response_too_large(). The body is returned as lossy UTF-8.
  boost::asio::awaitable<std::expected<HttpsReply, WorkerError>> post(std::string host, std::uint16_t port,
                                                                       std::string path, std::string content_type,
                                                                       std::string body) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  ClientTlsConfigPtr config_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds connect_timeout_;
};

// The client on a copy of the configuration (a shared reference to the immutable one).
std::expected<EnrollmentClient, WorkerError> build_enrollment_client(const ClientTlsConfigPtr& config,
                                                                     std::chrono::milliseconds timeout);

// POST of JSON bytes with a 30-second exchange.
boost::asio::awaitable<std::expected<HttpsReply, WorkerError>> post_enrollment_json(ClientTlsConfigPtr config,
                                                                                     std::string host,
                                                                                     std::uint16_t port,
                                                                                     std::string path,
                                                                                     std::string body);

// Decodes an enrollment reply (seven required texts, unknown keys ignored); the decoder's
// message on failure.
std::expected<EnrollResponse, std::string> decode_enroll_response(std::string_view body);

// Enrolls with the token: one request to "/enroll" of the address's host and port, trusting
// only the authority whose pin the token carries; on success the identity is persisted into
// identity_dir(). The token never appears in an error text or a log.
boost::asio::awaitable<std::expected<void, WorkerError>> enroll_with_token(std::string address, std::string token);

}  // namespace quorvel::identity
