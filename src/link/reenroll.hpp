// Getting a new identity while connected: from the controller-managed local enrollment file
// after a refused certificate or a replaced controller CA, and over the LAN (directed
// discovery of the last controller, then tokenless enrollment) after a replaced CA.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/gpu_provider.hpp"
#include "core/worker_error.hpp"
#include "identity/discovery.hpp"

namespace quorvel::link {

// The enrollment operations re-enrollment and the enrollment phase call; empty members are
// the real ones of identity/ (tests swap in their own, e.g. to avoid broadcasts).
struct EnrollmentOps {
  std::function<boost::asio::awaitable<std::expected<void, core::WorkerError>>(std::string address, std::string token)>
      enroll_with_token;
  std::function<boost::asio::awaitable<std::optional<identity::DiscoveredController>>(
      std::chrono::milliseconds window, std::string cluster, std::vector<std::string> targets, std::uint16_t port)>
      discover_controllers;
  std::function<boost::asio::awaitable<identity::LanSearchOutcome>(std::chrono::milliseconds window, std::string cluster,
                                                                   std::uint16_t port)>
      search_lan_controllers;
  std::function<boost::asio::awaitable<std::optional<identity::DiscoveredController>>(
      std::chrono::milliseconds window, std::string cluster, std::uint16_t port)>
      find_lan_controller;
  std::function<boost::asio::awaitable<std::expected<void, core::WorkerError>>(
      identity::DiscoveredController controller, std::string cluster, std::string hostname, std::string display_name,
      std::string gpu_summary)>
      enroll_via_discovery;
};

// The operations with every empty member filled in with the real one.
EnrollmentOps complete_enrollment_ops(EnrollmentOps ops);

// Tries the token the local enrollment file holds now; true when a new identity is on disk.
// `dead_pin`: the pin of the CA the controller no longer presents (none after a refused
// certificate); a token still carrying it is not tried.
boost::asio::awaitable<bool> local_reenroll(core::WorkerConfig config, std::string controller_url,
                                            std::optional<std::string> dead_pin, EnrollmentOps ops = {});

enum class LanReenrollResult : std::uint8_t { Reenrolled, NotReady, TokenRequired };
std::string_view lan_reenroll_result_name(LanReenrollResult result);

// Hostname, display name and GPU summary the tokenless enrollment sends.
struct EnrollmentMetadata {
  std::string hostname;
  std::string display_name;
  std::string gpu_summary;
};
// `gpu_count` GPUs (0 when the provider cannot count): the vendor name only when not 0.
EnrollmentMetadata enrollment_metadata(const core::WorkerConfig& config, const core::GpuProvider& gpu,
                                       std::uint64_t gpu_count);

boost::asio::awaitable<LanReenrollResult> lan_reenroll(std::string attempt_url, std::string dead_pin,
                                                       core::WorkerConfig config, core::SharedGpuProvider gpu,
                                                       EnrollmentOps ops = {});

}  // namespace quorvel::link
