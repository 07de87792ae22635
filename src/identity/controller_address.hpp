// A controller address in every shape the worker meets (configured URLs, the identity's URL,
// a leader address, an operator's enrollment address, a LAN target) reduced to a host and a
// port, and the one URL form the worker talks to: "wss://host:port/ws/worker".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"

namespace quorvel::identity {

inline constexpr std::uint16_t kDefaultControllerPort = 8443;

struct ControllerAddress {
  std::string host;  // as written, brackets of an IPv6 literal included
  std::uint16_t port = kDefaultControllerPort;

  bool operator==(const ControllerAddress&) const = default;
};

// The text with blanks around it trimmed (Unicode white space when it is valid UTF-8, ASCII
// white space otherwise) and one leading "wss://", "https://", "ws://" or "http://" removed.
std::string_view strip_controller_scheme(std::string_view text);

// Host and port of a controller address; `Config` "bad port in {}" or "no host in {}" with
// the text as passed in.
std::expected<ControllerAddress, core::WorkerError> parse_controller_address(std::string_view text);

// The host without the brackets of an IPv6 literal, as a resolver wants it.
std::string_view unbracketed_host(std::string_view host);

// "wss://{host}:{port}/ws/worker".
std::string controller_ws_url(std::string_view host, std::uint16_t port);

}  // namespace quorvel::identity
