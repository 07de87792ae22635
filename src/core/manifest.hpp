// The node manifest: the JSON document written at installation that tells the worker what
// the node runs (host application container, cache disks, shared origin, LED tool, peer
// serving, eviction, the controller's proxy container), and how it is read and written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>


#include "base/json.hpp"

namespace quorvel::core {

using base::json::Json;

// The manifest layout this worker reads; version 1 is upgraded on reading.
inline constexpr std::uint32_t kManifestSchemaVersion = 2;

// GPUs of the application container: a text such as "all", or a list of GPU indices.
struct Gpus {
  std::variant<std::string, std::vector<std::uint32_t>> value{std::string("all")};

  bool operator==(const Gpus&) const = default;
};

struct CacheDisk {
  std::string host_path;
  std::optional<std::string> label;
  std::optional<std::string> container_path;
  std::optional<double> budget_gb;
  bool read_only = false;

  bool operator==(const CacheDisk&) const = default;
};

struct SharedOriginPath {
  std::string host_path;

  bool operator==(const SharedOriginPath&) const = default;
};

struct SharedOriginNfs {
  std::string host;
  std::string export_path;  // JSON key "export"
  std::optional<std::string> subpath;
  std::optional<std::uint16_t> nfs_port;
  std::optional<std::uint16_t> mount_port;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;

  bool operator==(const SharedOriginNfs&) const = default;
};

// Told apart on the wire by "kind": "path" or "nfs".
using SharedOrigin = std::variant<SharedOriginPath, SharedOriginNfs>;

struct PeerServe {
  bool enabled = true;
  std::uint32_t aggregate_mibps = 0;
  std::uint32_t max_sessions = 4;

  bool operator==(const PeerServe&) const = default;
};

struct EvictionPolicy {
  bool allow_unmanaged = false;
  std::optional<double> free_space_floor_gb;

  bool operator==(const EvictionPolicy&) const = default;
};

struct ProxyContainer {
  std::string container_name = "gpu-quorvel-proxy";
  std::uint16_t listen_port = 0;
  std::uint64_t drain_timeout_secs = 900;
  std::map<std::string, std::string> env;

  bool operator==(const ProxyContainer&) const = default;
};

// Fields in the order they are written.
struct Manifest {
  std::uint32_t schema_version = kManifestSchemaVersion;
  std::string image;
  std::string container_name = "gpu-quorvel";
  std::string mode = "worker";
  std::string cluster = "default";
  std::string network_mode = "host";
  Gpus gpus;
  std::string restart_policy = "unless-stopped";
  std::string data_root;
  std::vector<CacheDisk> cache_disks;
  std::optional<SharedOrigin> shared_origin;
  bool shared_origin_inventory = true;
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secrets_ref;
  std::optional<std::string> led_binary;
  PeerServe peer_serve;
  EvictionPolicy eviction;
  bool external_rental = false;
  std::optional<ProxyContainer> proxy;

  bool operator==(const Manifest&) const = default;
};

// True when the text is not empty after trimming white space at both ends.
bool is_non_blank(std::string_view text);

// A controller manifest runs an application image in a mode other than exactly "worker".
bool is_controller_manifest(const Manifest& manifest);

// Reads a manifest from a parsed value: defaults for missing keys, unknown top-level keys
// refused, the reader's exact error texts.
base::json::Result<Manifest> decode_manifest(const Json& value);

// Parses and reads a manifest document; only white space may follow it.
base::json::Result<Manifest> parse_manifest(std::string_view text);

// The written form: all 20 keys in order, absent optional fields as null.
Json manifest_to_json(const Manifest& manifest);

// Written forms of the parts, as the manifest and its summary view show them.
Json gpus_to_json(const Gpus& gpus);
Json cache_disk_to_json(const CacheDisk& disk);
Json shared_origin_to_json(const SharedOrigin& origin);
Json peer_serve_to_json(const PeerServe& peer_serve);
Json eviction_to_json(const EvictionPolicy& eviction);
Json proxy_to_json(const ProxyContainer& proxy);

}  // namespace quorvel::core
