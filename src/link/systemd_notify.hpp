// The unit's status text under systemd: one "STATUS=" datagram to the socket named by
// NOTIFY_SOCKET. Best effort everywhere: callers drop the result. Outside systemd (no
// NOTIFY_SOCKET) nothing is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fs.hpp"

namespace quorvel::link {

// The systemd side of the handover error: `Systemd` carries a text, `SystemdIo` a context
// and the operating-system error.
struct SystemdNotifyError {
  enum class Kind : std::uint8_t { Systemd, SystemdIo };
  Kind kind = Kind::Systemd;
  std::string context;
  std::error_code error;

  // The text alone, or "context: cause".
  std::string message() const;
  bool operator==(const SystemdNotifyError&) const = default;
};

inline constexpr std::string_view kStatusProtocolCompatible = "Protocol compatible; worker connected";

// An AF_UNIX datagram socket, close-on-exec, connected to `notify_socket`: the abstract name
// after a leading "@", else a file path.
std::expected<base::fs::UniqueFd, SystemdNotifyError> connect_notify_socket(std::string_view notify_socket);

// Sends "STATUS=" + `status` once, on a socket opened and closed for this call.
std::expected<void, SystemdNotifyError> notify_systemd_status(std::string_view status);

}  // namespace quorvel::link
