/*
 * Builds the display text of an engine failure from its kind and detail, and detects a taken host
 * port by searching that same text, so the prefixes must not contain either searched phrase.
 */
#include "docker/docker_error.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace quorvel::docker {

std::string DockerError::message() const {
  switch (kind) {
    case Kind::Connect:
      return "cannot connect to the Docker engine at " + detail;
    case Kind::Io:
      return "Docker engine connection failed: " + detail;
    case Kind::Timeout:
      return "Docker engine request timed out: " + detail;
    case Kind::Status:
      return fmt::format("Docker engine answered status {}: {}", status, detail);
    case Kind::Decode:
      return "Docker engine reply could not be decoded: " + detail;
  }
  return detail;
}

bool DockerError::port_taken() const {
  // Lowercased because both phrases are compared in lower case.
  const std::string text = base::ascii_lowercase(message());
  return text.find("address already in use") != std::string::npos ||
         text.find("port is already allocated") != std::string::npos;
}

}  // namespace quorvel::docker
