// Gateway error responses: fixed codes and messages, compact JSON in a fixed key order.
#include "gateway/gateway_error.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace quorvel::gateway {

// Turns a GatewayError into the HTTP answer the client receives. Three switches over the kind give
// the status, the code and the text, and gateway_error_response joins them into the JSON body and
// adds a header for the kinds that have one. The switches have no default, so a compiler that
// warns about unhandled enumerators can point at a new kind without a case; the returns after them
// catch values outside the enumeration.
unsigned GatewayError::status() const {
  switch (kind) {
    case Kind::unauthorized: return 401;
    case Kind::not_found: return 404;
    case Kind::bad_gateway: return 502;
    case Kind::payload_too_large: return 413;
    case Kind::forbidden: return 403;
    case Kind::too_many_requests: return 429;
    case Kind::range_not_satisfiable: return 416;
    case Kind::registry_unauthorized: return 401;
    case Kind::method_not_allowed: return 405;
    case Kind::draining: return 503;
    case Kind::body_budget_exhausted: return 503;
  }
  return 500;
}

// Kinds that share a status can differ here: draining and body_budget_exhausted are both 503. The
// two 401 kinds share their code as well and differ in message and header. The views refer to
// string literals, so they outlive the error.
std::string_view GatewayError::code() const {
  switch (kind) {
    case Kind::unauthorized: return "unauthorized";
    case Kind::not_found: return "not_found";
    case Kind::bad_gateway: return "bad_gateway";
    case Kind::payload_too_large: return "payload_too_large";
    case Kind::forbidden: return "forbidden";
    case Kind::too_many_requests: return "too_many_requests";
    case Kind::range_not_satisfiable: return "range_not_satisfiable";
    case Kind::registry_unauthorized: return "unauthorized";
    case Kind::method_not_allowed: return "method_not_allowed";
    case Kind::draining: return "gateway_draining";
    case Kind::body_budget_exhausted: return "gateway_busy";
  }
  return "gateway_error";
}

std::string GatewayError::message() const {
  switch (kind) {
    case Kind::unauthorized: return "missing or invalid data token";
    case Kind::not_found: return "no such engine route";
    // The detail goes to the client as it stands: "timed out" becomes "engine unavailable: timed
    // out".
    case Kind::bad_gateway: return "engine unavailable: " + detail;
    case Kind::payload_too_large: return fmt::format("request body exceeds the {}-byte cap", kRelayBodyCap);
    case Kind::forbidden: return "peer file serving is forbidden";
    case Kind::too_many_requests: return "another peer transfer session is active";
    case Kind::range_not_satisfiable: return "invalid byte range";
    case Kind::registry_unauthorized: return "registry authentication required";
    case Kind::method_not_allowed: return "method not allowed";
    case Kind::draining: return "gateway generation is draining";
    case Kind::body_budget_exhausted: return "request body budget of the gateway is exhausted";
  }
  return {};
}

HttpResponse gateway_error_response(GatewayError error) {
  Json inner = Json::object();
  inner["message"] = error.message();
  inner["type"] = "gateway_error";
  inner["code"] = error.code();
  Json outer = Json::object();
  outer["error"] = std::move(inner);
  HttpResponse response;
  response.status = error.status();
  response.body.reserve(128);
  // The indent of -1 keeps the body on one line. The replace handler writes U+FFFD for invalid
  // UTF-8, where the default one would throw while an error is being answered.
  response.body = outer.dump(-1, ' ', false, Json::error_handler_t::replace);
  response.headers.push_back({"Content-Type", "application/json"});
  switch (error.kind) {
    case GatewayError::Kind::too_many_requests:
      response.headers.push_back({"Retry-After", "1"});
      break;
    case GatewayError::Kind::range_not_satisfiable:
      response.headers.push_back({"Content-Range", fmt::format("bytes */{}", error.size)});
      break;
    case GatewayError::Kind::registry_unauthorized:
      response.headers.push_back({"WWW-Authenticate", "Basic realm=\"vrel\""});
      break;
    default:
      break;
  }
  return response;
}

}  // namespace quorvel::gateway
