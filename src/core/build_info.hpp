// What identifies the running build: its build id, profile, source commit, the SHA-256 of
// the executable actually running and the controller-link protocol revision it speaks.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"

namespace quorvel::core {

struct BuildInfo {
  std::string build_id;       // yyyymmddHHMMSS "-" commit
  std::string build_profile;  // "release" or "debug"
  std::string built_at;       // yyyy-mm-ddTHH:MM:SSZ
  std::string commit;         // 40 lower-case hex digits
  bool dirty = false;
  std::string artifact_sha256;
  std::string protocol_revision;

  bool operator==(const BuildInfo&) const = default;
};

// The controller rejects a worker whose revision differs from its own.
inline constexpr std::string_view kProtocolRevision =
    "82a46fb3cc34cb2c76939f29d5a81ba0964328e652181ef6594378ecdb1421ca";

// The build id alone, a constant fixed at build time (what "--version" shows).
std::string_view build_id();

// The build information, hashing the running executable on the first successful call only.
// Blocking on that first call; the error is the one that stopped the hashing.
std::expected<BuildInfo, IoError> build_info();

// The seven keys "buildId", "buildProfile", "builtAt", "commit", "dirty",
// "artifactSha256", "protocolRevision" in that order.
nlohmann::ordered_json build_info_to_value(const BuildInfo& info);
// The same object as compact JSON text.
std::string build_info_json(const BuildInfo& info);

}  // namespace quorvel::core
