// Enrollment without a token: the worker asks a controller found by LAN discovery to enroll
// it, trusting only the authority whose pin the controller announced, and polls its pending
// request until an administrator approves or rejects it or it expires.
//
//   auto done = co_await identity::enroll_via_discovery(controller, cluster, hostname,
//                                                       identity::display_name_for(hostname),
//                                                       identity::gpu_summary_text(gpu_count));
//   if (!done && done.error().kind() == core::WorkerError::Kind::TokenlessRefused) ... need a token
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"
#include "identity/discovery.hpp"
#include "identity/identity.hpp"

namespace quorvel::identity {

// Waits before each claim: start at `initial`, doubled after every "pending"/"approved"
// answer, at most `max`. `on_wait` (when set) sees every wait before it starts.
struct ClaimPacing {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds max{10000};
  std::function<void(std::chrono::milliseconds)> on_wait{};
};

// min(2 × delay, max).
std::chrono::milliseconds next_claim_delay(std::chrono::milliseconds delay, std::chrono::milliseconds max);

// NODE_DISPLAY_NAME when set and not empty, else the host name.
std::string display_name_for(std::string_view hostname);
// "4 GPU(s)".
std::string gpu_summary_text(std::size_t gpu_count);

// "/enroll/requests/" + the id as one percent-encoded path segment + "/claim".
std::string claim_path(std::string_view request_id);

// Decodes and checks an identity reply against the announced pin.
std::expected<EnrollResponse, WorkerError> check_discovery_enroll_response(std::string_view body,
                                                                           std::string_view pin);

// One discovery request, then claims as the controller's answers demand; on success the
// identity is persisted into identity_dir(). `TokenlessRefused` means this controller will
// not enroll the node without a token. The claim secret never reaches a log or error text.
boost::asio::awaitable<std::expected<void, WorkerError>> enroll_via_discovery(DiscoveredController controller,
                                                                              std::string cluster,
                                                                              std::string hostname,
                                                                              std::string display_name,
                                                                              std::string gpu_summary,
                                                                              ClaimPacing pacing = {});

}  // namespace quorvel::identity
