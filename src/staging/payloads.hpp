// The records the controller's staging commands carry in their payloads, and their strict
// decoders: a record reads from an object (unknown keys ignored unless said otherwise) or
// from an array of its fields in declaration order; every failure is one message that the
// command answers after "bad payload: ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "cache/target_lock.hpp"
#include "cache/weights.hpp"

namespace quorvel::staging {

template <class T>
using PayloadResult = base::json::Result<T>;

using cache::TargetStorage;

// A peer's registry mirror to pull an engine image from.
struct LanRegistrySource {
  std::string host;
  std::uint16_t port = 0;
  std::string grant;
  std::string serving_node_id;

  bool operator==(const LanRegistrySource&) const = default;
};

struct StageEngine {
  std::string docker_image;
  std::optional<LanRegistrySource> source;

  bool operator==(const StageEngine&) const = default;
};

struct ModelRef {
  std::string hf_repo;
  std::string source;
  std::optional<cache::WeightsManifest> manifest;
  bool downloadable = false;
  std::optional<std::string> revision;
  std::optional<std::string> gguf_file;

  bool operator==(const ModelRef&) const = default;
};

struct Sha256Integrity {
  std::string digest;
  bool operator==(const Sha256Integrity&) const = default;
};
struct GitBlobSha1Integrity {
  std::string digest;
  bool operator==(const GitBlobSha1Integrity&) const = default;
};
// Tagged by "algorithm": "sha256" or "git-blob-sha1".
using ModelFileIntegrity = std::variant<Sha256Integrity, GitBlobSha1Integrity>;

struct OriginSource {
  bool operator==(const OriginSource&) const = default;
};
struct PeerSource {
  std::string base_url;
  std::string grant;  // sent as "Authorization: Bearer …"; never logged
  std::optional<std::string> source;

  bool operator==(const PeerSource&) const = default;
};
struct UpstreamSource {
  std::string url;
  bool operator==(const UpstreamSource&) const = default;
};
// Tagged by "kind": "origin", "peer" or "upstream".
using ModelSourceRef = std::variant<OriginSource, PeerSource, UpstreamSource>;

// Same kind, and for a peer the same base URL, for upstream the same URL.
bool same_source(const ModelSourceRef& a, const ModelSourceRef& b);
// "origin", "peer" or "upstream".
std::string_view source_kind(const ModelSourceRef& source);

struct ModelSourcePlanFile {
  std::string rel_path;
  std::uint64_t size_bytes = 0;
  ModelFileIntegrity integrity;
  std::vector<ModelSourceRef> sources;

  bool operator==(const ModelSourcePlanFile&) const = default;
};

struct ModelSourcePlan {
  std::vector<ModelSourcePlanFile> files;
  bool operator==(const ModelSourcePlan&) const = default;
};

struct StageResourcesPayload {
  ModelRef model;
  std::optional<StageEngine> engine;
  std::optional<std::string> hf_token;  // never logged
  std::optional<ModelSourcePlan> source_plan;
  bool direct_download = false;
  TargetStorage target_storage = TargetStorage::primary;
  std::string operation_id;
  std::optional<std::uint64_t> max_bytes_per_second;
  std::optional<std::uint64_t> max_connections;
};

struct StageControlCommand {
  std::string operation_id;
  TargetStorage target_storage = TargetStorage::primary;
  bool purge = false;
  std::optional<std::string> repo_id;

  bool operator==(const StageControlCommand&) const = default;
};

struct StageOperationLimits {
  std::string operation_id;
  std::optional<std::uint64_t> max_bytes_per_second;
  std::uint64_t max_connections = 0;

  bool operator==(const StageOperationLimits&) const = default;
};

struct InferencePressure {
  bool active = false;
  std::string mode = "strict";
  std::optional<std::uint64_t> floor_bytes_per_second;

  bool operator==(const InferencePressure&) const = default;
};

struct ExtendStageSourcesPayload {
  std::string operation_id;
  std::vector<ModelSourceRef> sources;

  bool operator==(const ExtendStageSourcesPayload&) const = default;
};

// Unknown keys are refused.
struct DescribeModelFilesPayload {
  std::string hf_repo;
  std::string revision;

  bool operator==(const DescribeModelFilesPayload&) const = default;
};

PayloadResult<TargetStorage> decode_target_storage(const Json& v);
PayloadResult<LanRegistrySource> decode_lan_registry_source(const Json& v);
PayloadResult<StageEngine> decode_stage_engine(const Json& v);
PayloadResult<ModelRef> decode_model_ref(const Json& v);
PayloadResult<ModelFileIntegrity> decode_model_file_integrity(const Json& v);
PayloadResult<ModelSourceRef> decode_model_source_ref(const Json& v);
PayloadResult<ModelSourcePlanFile> decode_model_source_plan_file(const Json& v);
PayloadResult<ModelSourcePlan> decode_model_source_plan(const Json& v);
// A plan where it is optional: null counts as absent.
PayloadResult<std::optional<ModelSourcePlan>> decode_optional_source_plan(const Json& v);
PayloadResult<StageResourcesPayload> decode_stage_resources_payload(const Json& v);
PayloadResult<StageControlCommand> decode_stage_control_command(const Json& v);
PayloadResult<StageOperationLimits> decode_stage_operation_limits(const Json& v);
PayloadResult<InferencePressure> decode_inference_pressure(const Json& v);
PayloadResult<ExtendStageSourcesPayload> decode_extend_stage_sources_payload(const Json& v);
PayloadResult<DescribeModelFilesPayload> decode_describe_model_files_payload(const Json& v);

}  // namespace quorvel::staging
