// The daemon's own settings, read once from the environment at the start of the run
// sequence, and the environment-reading rules every subsystem shares: an empty or
// non-UTF-8 variable counts as unset, a port that does not parse falls back to its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace quorvel::core {

struct WorkerConfig {
  std::vector<std::string> controller_urls;
  std::map<std::string, std::string> node_labels;  // keys sorted by byte value
  bool discovery_enabled = true;
  std::string cluster = "default";
  std::uint16_t discovery_port = 48700;
  std::string display_name;
  std::uint16_t health_port = 8001;
  std::string health_bind = "127.0.0.1";
  std::optional<std::string> self_enroll_file;
  std::string node_id;

  bool operator==(const WorkerConfig&) const = default;
};

// Reads every variable of WorkerConfig in field order. Never fails and logs nothing; only
// NODE_ID may touch a file (the node-id file), so call it from blocking-safe context.
WorkerConfig read_worker_config();

// The variable's value when it is set and valid UTF-8, even when empty.
std::optional<std::string> env_text(const char* name);
// The variable's value when it is set, valid UTF-8 and not empty; nothing is trimmed.
std::optional<std::string> env_non_empty(const char* name);
// The variable's value, untrimmed, when it is set, valid UTF-8 and not blank after
// trimming white space at both ends.
std::optional<std::string> env_non_blank(const char* name);
// A 16-bit port: an optional "+" and ASCII decimal digits up to 65535; anything else, or an
// unset variable, gives `fallback` silently.
std::uint16_t env_port(const char* name, std::uint16_t fallback);

// A listener's connection cap: `text` (the variable's value when set and valid UTF-8, empty
// included) parsed like a port but in 1..=`ceiling`; anything else gives `fallback` with the
// warning "invalid listener connection limit; using default". Unset gives `fallback` quietly.
std::size_t parse_listener_limit(std::string_view variable, std::optional<std::string_view> text,
                                 std::size_t fallback, std::size_t ceiling);
std::size_t env_listener_limit(const char* name, std::size_t fallback, std::size_t ceiling);

// Parses a port value by the env_port rule; nullopt when it does not parse.
std::optional<std::uint16_t> parse_port(std::string_view text);
// A listener port: ASCII decimal digits only (no sign, no white space), 1 to 65535; nullopt
// for anything else.
std::optional<std::uint16_t> parse_listener_port(std::string_view text);
// The variable by parse_listener_port; `fallback` when it is unset, not UTF-8 or no such port.
std::uint16_t env_listener_port(const char* name, std::uint16_t fallback);
// The data gateway's port: VREL_DATA_PORT by parse_listener_port, else 8300. What the gateway
// binds and what registration announces.
std::uint16_t data_port();
// False only when VREL_DATA_GATEWAY is "off" in any ASCII case.
bool data_gateway_enabled();
// VREL_RUNTIME_DIR when set, valid UTF-8 and not empty, else "/run/gpu-quorvel"; read on every
// call.
std::filesystem::path runtime_dir();

// "$HOME/.gpu-quorvel-node-id" when HOME is set and valid UTF-8 (even when empty), else
// "/tmp/.gpu-quorvel-node-id".
std::filesystem::path node_id_file_path();
// The node id kept in `path`, or a fresh UUIDv4 that is then stored there. A file that is a
// symbolic link, not a regular file, not owned by this user, not UTF-8 or blank is not
// trusted; a failure to store the new id is ignored (the next start makes another one).
std::string load_or_create_node_id(const std::filesystem::path& path);

}  // namespace quorvel::core
