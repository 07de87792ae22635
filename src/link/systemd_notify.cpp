// The "STATUS=" notification, written by hand: it is one datagram on a Unix socket.
#include "link/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/utf8.hpp"

namespace quorvel::link {
namespace {

// Sends one status line to systemd as a datagram on a Unix socket. notify_systemd_status checks
// the environment and the text, then has connect_notify_socket build the address and connect.
// Failures carry either a plain text or a context with the system's error code.
SystemdNotifyError systemd_error(std::string text) {
  return SystemdNotifyError{SystemdNotifyError::Kind::Systemd, std::move(text), {}};
}
SystemdNotifyError io_error(std::string context, int errno_value) {
  return SystemdNotifyError{SystemdNotifyError::Kind::SystemdIo, std::move(context),
                            std::error_code(errno_value, std::generic_category())};
}

}  // namespace

std::string SystemdNotifyError::message() const {
  if (kind == Kind::Systemd) return context;
  return context + ": " + error.message();
}

std::expected<base::fs::UniqueFd, SystemdNotifyError> connect_notify_socket(std::string_view notify_socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (notify_socket.starts_with('@')) {
    const std::string_view name = notify_socket.substr(1);
    // The leading NUL takes one byte of sun_path, so on Linux, with 108 bytes, the name may have
    // at most 107.
    if (name.size() + 1 > sizeof(address.sun_path)) return std::unexpected(io_error("parse abstract NOTIFY_SOCKET", EINVAL));
    // The abstract name space: a NUL byte first, the name after it, no terminator.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Every counted byte belongs to an abstract name, so the length must stop at its last
    // character; trailing zeros would name a different socket.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    if (notify_socket.size() + 1 > sizeof(address.sun_path)) {
      return std::unexpected(io_error("connect systemd notify socket", ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, notify_socket.data(), notify_socket.size());
    // The extra byte is the terminator, already present because address starts zeroed.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notify_socket.size() + 1);
  }
  base::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(io_error("open systemd notify socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return std::unexpected(io_error("connect systemd notify socket", errno));
  }
  return fd;
}

std::expected<void, SystemdNotifyError> notify_systemd_status(std::string_view status) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  // Not running under systemd counts as success.
  if (value == nullptr) return {};
  const std::string_view socket_name(value);
  if (!base::is_valid_utf8(socket_name)) return std::unexpected(systemd_error("NOTIFY_SOCKET is not valid UTF-8"));
  // A newline separates assignments in this protocol, so "ok\nREADY=1" would set a second
  // variable.
  if (status.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(systemd_error("systemd status must be one line"));
  }
  auto fd = connect_notify_socket(socket_name);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const std::string datagram = "STATUS=" + std::string(status);
  // MSG_NOSIGNAL turns a broken socket into an error code instead of a SIGPIPE.
  if (::send(fd->get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
    return std::unexpected(io_error("send systemd status notification", errno));
  }
  return {};
}

}  // namespace quorvel::link
