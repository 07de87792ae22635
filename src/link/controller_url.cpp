// Parsing and formatting of controller URLs.
#include "link/controller_url.hpp"

#include <array>
#include <optional>
#include <fmt/format.h>

#include "core/config.hpp"

namespace quorvel::link {
namespace {

std::string_view trim(std::string_view text) {
  if (core::is_valid_utf8(text)) return core::trim_unicode_whitespace(text);
  constexpr std::string_view kAscii = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kAscii);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kAscii) - first + 1);
}

std::string_view strip_scheme(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kPrefixes{"wss://", "https://", "ws://", "http://"};
  for (const auto prefix : kPrefixes) {
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return text;
}

// An unsigned decimal 0..=65535 with one optional leading "+".
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<ControllerAddress, core::WorkerError> parse_controller_address(std::string_view text) {
  std::string_view rest = strip_scheme(trim(text));
  rest = rest.substr(0, rest.find('/'));
  ControllerAddress address;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    const auto port = parse_port_text(rest.substr(colon + 1));
    if (!port) return std::unexpected(core::WorkerError::config(fmt::format("bad port in {}", text)));
    address.port = *port;
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return std::unexpected(core::WorkerError::config(fmt::format("no host in {}", text)));
  address.host = std::string(rest);
  return address;
}

std::string controller_ws_url(std::string_view host, std::uint16_t port) {
  return fmt::format("wss://{}:{}/ws/worker", host, port);
}

std::string normalize_controller_url(std::string_view text) {
  const auto address = parse_controller_address(text);
  if (!address) return std::string(kPlaceholderControllerUrl);
  return controller_ws_url(address->host, address->port);
}

}  // namespace quorvel::link
