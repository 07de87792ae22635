// The one way both listeners answer a refused or failed request: a status, a JSON body
// {"error":{"message","type":"gateway_error","code"}} and, for three kinds, one header.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "gateway/http_types.hpp"

namespace quorvel::gateway {

// The engine relay's request-body cap, also named in the payload_too_large message.
inline constexpr std::uint64_t kRelayBodyCap = 67108864;

struct GatewayError {
  enum class Kind : std::uint8_t {
    unauthorized,
    not_found,
    bad_gateway,
    payload_too_large,
    forbidden,
    too_many_requests,
    range_not_satisfiable,
    registry_unauthorized,
    method_not_allowed,
    draining,
    // Buffered request bodies of the relay share one process-wide budget; a request that
    // finds it spent is refused instead of growing memory without bound.
    body_budget_exhausted,
  };

  Kind kind = Kind::not_found;
  std::string detail;       // bad_gateway
  std::uint64_t size = 0;   // range_not_satisfiable: the file size

  static GatewayError of(Kind kind) { return {kind, {}, 0}; }
  static GatewayError bad_gateway(std::string detail) { return {Kind::bad_gateway, std::move(detail), 0}; }
  static GatewayError range_not_satisfiable(std::uint64_t size) { return {Kind::range_not_satisfiable, {}, size}; }

  unsigned status() const;
  std::string_view code() const;
  std::string message() const;
};

HttpResponse gateway_error_response(GatewayError error);

}  // namespace quorvel::gateway
