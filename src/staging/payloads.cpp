// Decoders of the staging payloads. Fields the controller may leave out ("optional") are
// declared defaulted over std::optional members: absent, null or cut off in the array form
// all give none. The peer source's `source` is the one optional field the array form must
// still carry (null allowed).
#include "staging/payloads.hpp"

namespace quorvel::staging {

using json::Record;
using json::Tagged;
using json::Words;

namespace {

// There is no fallback word: a storage other than these two fails to decode instead of quietly
// landing on the primary initialiser of the payload structs.
const Words<TargetStorage>& storage_words() {
  static const Words<TargetStorage> words{{"primary", TargetStorage::primary}, {"shared", TargetStorage::shared}};
  return words;
}

// Fixes the template at 16 bits under a plain function name, which can be handed to required() as
// the field's decoder.
PayloadResult<std::uint16_t> decode_port(const Json& v) { return json::decode<std::uint16_t>(v); }

// Shared by both payload families: the stage engine below and the launch recipe's engine decode
// their source through it, so a change here alters both commands.
const Record<LanRegistrySource>& lan_registry_source_record() {
  static const auto r = Record<LanRegistrySource>("LanRegistrySource")
                            .required("host", &LanRegistrySource::host)
                            .required("port", &LanRegistrySource::port, decode_port)
                            .required("grant", &LanRegistrySource::grant)
                            .required("servingNodeId", &LanRegistrySource::serving_node_id)
                            .ignore_unknown();
  return r;
}

// source may be missing or null, but a source object that is present must be complete; one without
// its grant fails the engine instead of being treated as no source.
const Record<StageEngine>& stage_engine_record() {
  static const auto r = Record<StageEngine>("StageEngine")
                            .required("dockerImage", &StageEngine::docker_image)
                            .defaulted("source", &StageEngine::source, json::optional_of(decode_lan_registry_source))
                            .ignore_unknown();
  return r;
}

// downloadable is required yet sits behind the defaulted manifest, so the array form needs a
// placeholder there. With ["org/m", "hub", null, true] the null gives no manifest, true lands in
// downloadable, and the cut-off revision and ggufFile become none. Swapping the lines would
// silently shift those positions.
const Record<ModelRef>& model_ref_record() {
  static const auto r = Record<ModelRef>("ModelRef")
                            .required("hfRepo", &ModelRef::hf_repo)
                            .required("source", &ModelRef::source)
                            .defaulted("manifest", &ModelRef::manifest, json::optional_of(cache::decode_weights_manifest))
                            .required("downloadable", &ModelRef::downloadable)
                            .defaulted("revision", &ModelRef::revision)
                            .defaulted("ggufFile", &ModelRef::gguf_file)
                            .ignore_unknown();
  return r;
}

// The "algorithm" word decides the alternative. Both alternatives hold just a digest string, so
// the variant's type is what tells a reader which hash to compute; the digest's length is not
// consulted.
const Tagged<ModelFileIntegrity>& integrity_tagged() {
  static const auto t =
      Tagged<ModelFileIntegrity>("ModelFileIntegrity", "algorithm")
          .variant("sha256", Record<Sha256Integrity>::struct_variant("ModelFileIntegrity", "Sha256")
                                 .required("digest", &Sha256Integrity::digest)
                                 .ignore_unknown())
          .variant("git-blob-sha1", Record<GitBlobSha1Integrity>::struct_variant("ModelFileIntegrity", "GitBlobSha1")
                                        .required("digest", &GitBlobSha1Integrity::digest)
                                        .ignore_unknown());
  return t;
}

// "kind" selects the alternative, and origin carries no fields of its own. The peer's source uses
// optional() and not defaulted(), which is what makes the array form insist on its place: base
// URL, grant, null is accepted, while base URL and grant alone is too short. In an object the key
// may simply be missing.
const Tagged<ModelSourceRef>& source_tagged() {
  static const auto t =
      Tagged<ModelSourceRef>("ModelSourceRef", "kind")
          .variant("origin", Record<OriginSource>::struct_variant("ModelSourceRef", "Origin").ignore_unknown())
          .variant("peer", Record<PeerSource>::struct_variant("ModelSourceRef", "Peer")
                               .required("baseUrl", &PeerSource::base_url)
                               .required("grant", &PeerSource::grant)
                               .optional("source", &PeerSource::source)
                               .ignore_unknown())
          .variant("upstream", Record<UpstreamSource>::struct_variant("ModelSourceRef", "Upstream")
                                   .required("url", &UpstreamSource::url)
                                   .ignore_unknown());
  return t;
}

// The nested decoders are passed as functions declared in the header, so their records can be
// defined in any order in this file and are built when first called. The sources keep their order
// from the payload.
const Record<ModelSourcePlanFile>& plan_file_record() {
  static const auto r = Record<ModelSourcePlanFile>("ModelSourcePlanFile")
                            .required("relPath", &ModelSourcePlanFile::rel_path)
                            .required("sizeBytes", &ModelSourcePlanFile::size_bytes)
                            .required("integrity", &ModelSourcePlanFile::integrity, decode_model_file_integrity)
                            .required("sources", &ModelSourcePlanFile::sources, json::vector_of(decode_model_source_ref))
                            .ignore_unknown();
  return r;
}

// A single file that fails to decode fails the plan as a whole, so callers never receive a plan
// with entries quietly dropped.
const Record<ModelSourcePlan>& plan_record() {
  static const auto r = Record<ModelSourcePlan>("ModelSourcePlan")
                            .required("files", &ModelSourcePlan::files, json::vector_of(decode_model_source_plan_file))
                            .ignore_unknown();
  return r;
}

// Two required fields follow four defaulted ones, so an array must carry at least seven values:
// model, engine, hfToken, sourcePlan, directDownload, targetStorage, operationId. With exactly
// seven, both limits come out as none; with six, operationId is missing and decoding fails.
// Objects have no such constraint. maxConnections goes through json::as_usize, as it does in the
// limits record, so the two commands read the number alike.
const Record<StageResourcesPayload>& stage_resources_record() {
  static const auto r =
      Record<StageResourcesPayload>("StageResourcesPayload")
          .required("model", &StageResourcesPayload::model, decode_model_ref)
          .defaulted("engine", &StageResourcesPayload::engine, json::optional_of(decode_stage_engine))
          .defaulted("hfToken", &StageResourcesPayload::hf_token)
          .defaulted("sourcePlan", &StageResourcesPayload::source_plan, json::optional_of(decode_model_source_plan))
          .defaulted("directDownload", &StageResourcesPayload::direct_download)
          .required("targetStorage", &StageResourcesPayload::target_storage, decode_target_storage)
          .required("operationId", &StageResourcesPayload::operation_id)
          .defaulted("maxBytesPerSecond", &StageResourcesPayload::max_bytes_per_second)
          .defaulted("maxConnections", &StageResourcesPayload::max_connections, json::optional_of(json::as_usize))
          .ignore_unknown();
  return r;
}

// Both required fields come first, so a two-value array is enough and leaves purge false and
// repo_id none.
const Record<StageControlCommand>& stage_control_record() {
  static const auto r = Record<StageControlCommand>("StageControlCommand")
                            .required("operationId", &StageControlCommand::operation_id)
                            .required("targetStorage", &StageControlCommand::target_storage, decode_target_storage)
                            .defaulted("purge", &StageControlCommand::purge)
                            .defaulted("repoId", &StageControlCommand::repo_id)
                            .ignore_unknown();
  return r;
}

// maxConnections is required here although staging itself may omit it. maxBytesPerSecond may be
// absent or null, and both give none; the decoded struct cannot tell "not mentioned" from
// "explicitly null", so code applying the limits has to treat them the same.
const Record<StageOperationLimits>& stage_limits_record() {
  static const auto r = Record<StageOperationLimits>("StageOperationLimits")
                            .required("operationId", &StageOperationLimits::operation_id)
                            .defaulted("maxBytesPerSecond", &StageOperationLimits::max_bytes_per_second)
                            .required("maxConnections", &StageOperationLimits::max_connections, json::as_usize)
                            .ignore_unknown();
  return r;
}

// mode is a free string, not a word table, so an unfamiliar mode passes decoding and is left to
// the consumer. {"active": true} alone keeps the struct's "strict" and has no floor.
const Record<InferencePressure>& inference_pressure_record() {
  static const auto r = Record<InferencePressure>("InferencePressure")
                            .required("active", &InferencePressure::active)
                            .defaulted("mode", &InferencePressure::mode)
                            .defaulted("floorBytesPerSecond", &InferencePressure::floor_bytes_per_second)
                            .ignore_unknown();
  return r;
}

// Uses the same source decoder as a plan file, so an added source obeys the same rules as one
// delivered with the original plan.
const Record<ExtendStageSourcesPayload>& extend_sources_record() {
  static const auto r =
      Record<ExtendStageSourcesPayload>("ExtendStageSourcesPayload")
          .required("operationId", &ExtendStageSourcesPayload::operation_id)
          .required("sources", &ExtendStageSourcesPayload::sources, json::vector_of(decode_model_source_ref))
          .ignore_unknown();
  return r;
}

// Leaving out ignore_unknown() is deliberate in effect: it is what makes an extra key an error,
// and adding the call for uniformity would loosen the command. revision is required here, whereas
// ModelRef may go without one.
const Record<DescribeModelFilesPayload>& describe_files_record() {
  static const auto r = Record<DescribeModelFilesPayload>("DescribeModelFilesPayload")
                            .required("hfRepo", &DescribeModelFilesPayload::hf_repo)
                            .required("revision", &DescribeModelFilesPayload::revision);
  return r;
}

}  // namespace

// Looser than operator==: two peers with equal base_url but grants g1 and g2 are the same source
// here, though the variants compare unequal. The optional source of a peer is ignored as well.
bool same_source(const ModelSourceRef& a, const ModelSourceRef& b) {
  // Must come first, because the std::get calls on b below throw when it holds a different
  // alternative than a.
  if (a.index() != b.index()) return false;
  // URLs are compared as plain text, so two spellings that differ by a trailing slash count as
  // different sources.
  if (const auto* peer = std::get_if<PeerSource>(&a)) return peer->base_url == std::get<PeerSource>(b).base_url;
  if (const auto* up = std::get_if<UpstreamSource>(&a)) return up->url == std::get<UpstreamSource>(b).url;
  // Both are origins at this point; they have no fields, so any two are the same.
  return true;
}

// Relies on the order of alternatives in ModelSourceRef: 0 is origin, 1 is peer, and everything
// else reads as upstream. Reordering the variant, or adding a fourth alternative, would return
// wrong words without a compile error, and they would no longer match the "kind" words in
// source_tagged.
std::string_view source_kind(const ModelSourceRef& source) {
  switch (source.index()) {
    case 0: return "origin";
    case 1: return "peer";
    default: return "upstream";
  }
}

// These wrappers are the public face of the file-local records and also serve as field decoders
// inside them, so a nested value follows the same rules as one decoded directly.
PayloadResult<TargetStorage> decode_target_storage(const Json& v) { return storage_words().decode(v); }
PayloadResult<LanRegistrySource> decode_lan_registry_source(const Json& v) { return lan_registry_source_record().decode(v); }
PayloadResult<StageEngine> decode_stage_engine(const Json& v) { return stage_engine_record().decode(v); }
PayloadResult<ModelRef> decode_model_ref(const Json& v) { return model_ref_record().decode(v); }
PayloadResult<ModelFileIntegrity> decode_model_file_integrity(const Json& v) { return integrity_tagged().decode(v); }
PayloadResult<ModelSourceRef> decode_model_source_ref(const Json& v) { return source_tagged().decode(v); }
PayloadResult<ModelSourcePlanFile> decode_model_source_plan_file(const Json& v) { return plan_file_record().decode(v); }
PayloadResult<ModelSourcePlan> decode_model_source_plan(const Json& v) { return plan_record().decode(v); }
// Yields three outcomes that callers must keep apart: an error for a malformed plan, a success
// holding none for null, and a success holding the plan. Checking just that the result has a value
// does not mean there is a plan.
PayloadResult<std::optional<ModelSourcePlan>> decode_optional_source_plan(const Json& v) {
  return json::optional_of(decode_model_source_plan)(v);
}
PayloadResult<StageResourcesPayload> decode_stage_resources_payload(const Json& v) {
  return stage_resources_record().decode(v);
}
PayloadResult<StageControlCommand> decode_stage_control_command(const Json& v) { return stage_control_record().decode(v); }
PayloadResult<StageOperationLimits> decode_stage_operation_limits(const Json& v) { return stage_limits_record().decode(v); }
PayloadResult<InferencePressure> decode_inference_pressure(const Json& v) { return inference_pressure_record().decode(v); }
PayloadResult<ExtendStageSourcesPayload> decode_extend_stage_sources_payload(const Json& v) {
  return extend_sources_record().decode(v);
}
PayloadResult<DescribeModelFilesPayload> decode_describe_model_files_payload(const Json& v) {
  return describe_files_record().decode(v);
}

}  // namespace quorvel::staging
