// One entry of the allow-list of hosts the Docker module may forward HTTP requests to: a
// lower-case host and an optional port (absent: any port).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::docker {

struct ForwardHostEntry {
  std::string host;
  std::optional<std::uint16_t> port;

  bool operator==(const ForwardHostEntry&) const = default;
};

}  // namespace quorvel::docker
