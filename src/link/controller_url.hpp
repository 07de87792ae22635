// Controller addresses in every shape the worker meets (configured URLs, the identity's URL,
// a leader address, a LAN announce) reduced to a host and a port, and the one URL form the
// worker talks to: "wss://host:port/ws/worker".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"

namespace quorvel::link {

inline constexpr std::uint16_t kDefaultControllerPort = 8443;

// A URL no connection can succeed with (a reserved name, port 0): an unusable address ends
// its attempt as a connection error, which the connect loop retries with back-off.
inline constexpr std::string_view kPlaceholderControllerUrl = "wss://controller.invalid:0/ws/worker";

struct ControllerAddress {
  std::string host;  // as written, brackets of an IPv6 literal included
  std::uint16_t port = kDefaultControllerPort;

  bool operator==(const ControllerAddress&) const = default;
};

// Host and port of a controller URL; `Config` "bad port in {}" or "no host in {}" with the
// text as passed in.
std::expected<ControllerAddress, core::WorkerError> parse_controller_address(std::string_view text);

// "wss://{host}:{port}/ws/worker".
std::string controller_ws_url(std::string_view host, std::uint16_t port);

// The "wss" URL of the parsed address, or the placeholder URL when it does not parse.
std::string normalize_controller_url(std::string_view text);

}  // namespace quorvel::link
