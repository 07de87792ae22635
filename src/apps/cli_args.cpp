/*
 * Validates the parts of a docker command line one value at a time. Each check is a pure function
 * that returns nothing on success, or a text quoting the refused value. Input is neither trimmed
 * nor rewritten, so surrounding blanks are judged as part of the value. check_network_mode builds
 * on check_container_name; the others stand alone.
 */
#include "apps/cli_args.hpp"

#include <charconv>

#include <fmt/format.h>

namespace quorvel::apps {
namespace {

// ASCII only and independent of the locale, unlike std::isalnum.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The cast lets UTF-8 bytes from 0x80 up pass; 0x7f is DEL.
bool has_control(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> check_container_name(std::string_view name, std::string_view label) {
  // The emptiness test comes first because front() on an empty view is undefined.
  bool ok = !name.empty() && name.size() <= 128 && is_alnum(name.front());
  for (const char c : name) ok = ok && (is_alnum(c) || c == '_' || c == '.' || c == '-');
  if (!ok) return std::unexpected(fmt::format("invalid {} \"{}\": expected [A-Za-z0-9][A-Za-z0-9_.-]*", label, name));
  return {};
}

std::expected<void, std::string> check_image_reference(std::string_view image) {
  bool ok = !image.empty() && image.size() <= 512 && image.front() != '-';
  // Bytes beyond ASCII fail whether char is signed (negative) or unsigned (above 0x7f).
  for (const char c : image) ok = ok && c > 0x20 && c < 0x7f;
  if (!ok) return std::unexpected(fmt::format("invalid image reference \"{}\"", image));
  return {};
}

std::expected<void, std::string> check_network_mode(std::string_view mode) {
  if (mode == "host" || mode == "bridge" || mode == "none" || mode == "default") return {};
  std::string_view name = mode;
  // Drops the 10 characters of "container:"; with nothing after them the name is empty and
  // refused.
  if (name.starts_with("container:")) name.remove_prefix(10);
  if (check_container_name(name, "networkMode")) return {};
  return std::unexpected(fmt::format("invalid networkMode \"{}\"", mode));
}

std::expected<void, std::string> check_container_port(std::string_view port) {
  std::string_view number = port;
  // "53/udp" is split into 53 and udp; "53/" has an empty protocol and is refused.
  if (const auto slash = port.find('/'); slash != std::string_view::npos) {
    const std::string_view proto = port.substr(slash + 1);
    if (proto != "tcp" && proto != "udp" && proto != "sctp") {
      return std::unexpected(fmt::format("invalid container port \"{}\": expected a port and tcp, udp or sctp", port));
    }
    number = port.substr(0, slash);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The end test refuses trailing text such as "80x", and a number too large for unsigned sets ec.
  // from_chars skips no blanks and takes no plus sign.
  if (number.empty() || ec != std::errc{} || end != number.data() + number.size() || value == 0 || value > 65535) {
    return std::unexpected(fmt::format("invalid container port \"{}\": expected a number from 1 to 65535", port));
  }
  return {};
}

std::expected<void, std::string> check_bind_path(std::string_view path, std::string_view label) {
  if (path.empty() || path.front() != '/' || has_control(path) || path.find_first_of(":,") != std::string_view::npos) {
    return std::unexpected(
        fmt::format("refusing to bind {} \"{}\": expected an absolute path without \":\" or \",\"", label, path));
  }
  return {};
}

std::expected<void, std::string> check_restart_policy(std::string_view policy) {
  if (policy == "no" || policy == "always" || policy == "unless-stopped" || policy == "on-failure") return {};
  if (policy.starts_with("on-failure:")) {
    const std::string_view count = policy.substr(11);
    unsigned value = 0;
    // Parsing as unsigned refuses "on-failure:-1", while "on-failure:0" passes.
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
    if (!count.empty() && ec == std::errc{} && end == count.data() + count.size()) return {};
  }
  return std::unexpected(fmt::format("unsupported restartPolicy \"{}\"", policy));
}

std::expected<void, std::string> check_gpus_text(std::string_view gpus) {
  bool ok = !gpus.empty() && gpus.front() != '-';
  // The set has no blanks or quotes, so "device=0,1" passes but a quoted form does not.
  for (const char c : gpus) ok = ok && (is_alnum(c) || c == '=' || c == ',' || c == '-' || c == '_' || c == ':' || c == '.');
  if (!ok) return std::unexpected(fmt::format("invalid gpus \"{}\"", gpus));
  return {};
}

std::expected<void, std::string> check_env_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || has_control(name)) {
    return std::unexpected(fmt::format("invalid environment variable name \"{}\"", name));
  }
  return {};
}

}  // namespace quorvel::apps
