// Parsing and formatting of controller addresses.
#include "identity/controller_address.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace quorvel::identity {
namespace {

// An unsigned decimal 0..=65535 with one optional leading "+".
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  // Only one sign is dropped: "+8443" reads as 8443, while "++1" fails at the digit test and a
  // lone "+" at the empty test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value at most 65535 before the next multiplication, so it
    // cannot wrap 32 bits however long the text is. Leading zeros do no harm: "0008443" is 8443.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view strip_controller_scheme(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kPrefixes{"wss://", "https://", "ws://", "http://"};
  text = base::trim_blanks(text);
  for (const auto prefix : kPrefixes) {
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return text;
}

std::expected<ControllerAddress, core::WorkerError> parse_controller_address(std::string_view text) {
  std::string_view rest = strip_controller_scheme(text);
  rest = rest.substr(0, rest.find('/'));
  ControllerAddress address;
  // Splitting at the last colon lets "[fd00::1]:9000" keep its inner colons in the host. With no
  // colon the default port stays.
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    const auto port = parse_port_text(rest.substr(colon + 1));
    if (!port) return std::unexpected(core::WorkerError::config(fmt::format("bad port in {}", text)));
    address.port = *port;
    rest = rest.substr(0, colon);
  }
  // Checked after the port is cut off, so ":9000" ends here too.
  if (rest.empty()) return std::unexpected(core::WorkerError::config(fmt::format("no host in {}", text)));
  address.host = std::string(rest);
  return address;
}

std::string_view unbracketed_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string controller_ws_url(std::string_view host, std::uint16_t port) {
  return fmt::format("wss://{}:{}/ws/worker", host, port);
}

}  // namespace quorvel::identity
