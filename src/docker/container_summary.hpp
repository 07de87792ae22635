// One entry of the Docker container listing (GET /containers/json) with the fields the worker
// reads: id, names, published ports, labels and the state words. Fields the engine leaves
// out or sends as null read as absent or empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace quorvel::docker {

struct PortSummary {
  std::string ip;                          // host address of a published port; empty when unpublished
  std::uint16_t private_port = 0;          // the container's port
  std::optional<std::uint16_t> public_port;  // the host port when published
  std::string type;                        // "tcp", "udp", "sctp"

  bool operator==(const PortSummary&) const = default;
};

struct ContainerSummary {
  std::optional<std::string> id;  // absent when the engine gave none
  std::vector<std::string> names;  // as listed: each with its leading "/"
  std::string image;
  std::string image_id;  // "ImageID"
  std::int64_t created = 0;  // Unix seconds
  std::vector<PortSummary> ports;
  std::map<std::string, std::string> labels;
  std::string state;   // "created", "running", "exited", ...
  std::string status;  // the engine's human text ("Up 2 minutes")

  static base::json::Result<ContainerSummary> decode_json(const base::json::Json& v);
  static std::string_view json_expected() { return "struct ContainerSummary"; }
};

// Options of the container listing; the worker never sets a limit and never asks for sizes.
struct ListContainersOptions {
  bool all = false;  // stopped containers too
  bool size = false;
  std::map<std::string, std::vector<std::string>> filters;  // e.g. {"status": {"running"}}
};

}  // namespace quorvel::docker
