// Controller addresses as the link uses them: the parse and the URL form live with the
// identity (enrollment needs them too); the link adds the placeholder an unusable address
// turns into.
#pragma once

#include <string>
#include <string_view>

#include "identity/controller_address.hpp"

namespace quorvel::link {

using identity::ControllerAddress;
using identity::controller_ws_url;
using identity::kDefaultControllerPort;
using identity::parse_controller_address;

// A URL no connection can succeed with (a reserved name, port 0): an unusable address ends
// its attempt as a connection error, which the connect loop retries with back-off.
inline constexpr std::string_view kPlaceholderControllerUrl = "wss://controller.invalid:0/ws/worker";

// The "wss" URL of the parsed address, or the placeholder URL when it does not parse.
std::string normalize_controller_url(std::string_view text);

}  // namespace quorvel::link
