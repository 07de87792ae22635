// The failure of one Docker Engine API call, as the callers show it after their own prefix
// ("create_container: ", "docker ping failed: ", ...) and as the remove rule inspects it
// (status code and the engine's message).
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::docker {

struct DockerError {
  enum class Kind : std::uint8_t {
    Connect,  // the socket did not accept the connection
    Io,       // the connection broke or the reply was not HTTP
    Timeout,  // no complete answer within the request time-out
    Status,   // the engine answered with a status outside 200..299
    Decode,   // the reply's JSON did not have the expected shape
  };

  Kind kind = Kind::Io;
  std::uint16_t status = 0;  // Status only
  std::string detail;        // Status: the engine's message; otherwise the cause

  // The display text.
  std::string message() const;
  // A container start the engine refused because a host port it publishes is taken.
  bool port_taken() const;

  bool operator==(const DockerError&) const = default;
};

}  // namespace quorvel::docker
