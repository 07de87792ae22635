// Decoders and encoders of the model import records.
#include "import/wire.hpp"

#include <fmt/format.h>

namespace quorvel::import {
namespace json = base::json;

namespace {

const json::Words<ModelFolderKind>& kind_words() {
  static const json::Words<ModelFolderKind> words{{"hub_cache", ModelFolderKind::hub_cache},
                                                  {"hub_repository", ModelFolderKind::hub_repository},
                                                  {"raw_weights", ModelFolderKind::raw_weights}};
  return words;
}

const json::Words<SourceOwnership>& ownership_words() {
  static const json::Words<SourceOwnership> words{{"managed", SourceOwnership::managed},
                                                  {"referenced", SourceOwnership::referenced},
                                                  {"external", SourceOwnership::external}};
  return words;
}

const json::Words<ImportMode>& mode_words() {
  static const json::Words<ImportMode> words{
      {"link", ImportMode::link}, {"move", ImportMode::move}, {"copy", ImportMode::copy}};
  return words;
}

const json::Record<ModeAvailability>& availability_record() {
  static const json::Record<ModeAvailability> record = [] {
    json::Record<ModeAvailability> r("ModeAvailability");
    r.required("available", &ModeAvailability::available).optional("reason", &ModeAvailability::reason).ignore_unknown();
    return r;
  }();
  return record;
}

const json::Record<ProbeModes>& modes_record() {
  static const json::Record<ProbeModes> record = [] {
    json::Record<ProbeModes> r("ProbeModes");
    auto avail = [](const Json& v) { return availability_record().decode(v); };
    r.required("link", &ProbeModes::link, avail)
        .required("move", &ProbeModes::move, avail)
        .required("copy", &ProbeModes::copy, avail)
        .ignore_unknown();
    return r;
  }();
  return record;
}

json::Result<ProbeModes> decode_modes(const Json& v) { return modes_record().decode(v); }

const json::Record<ProbeRepository>& repository_record() {
  static const json::Record<ProbeRepository> record = [] {
    json::Record<ProbeRepository> r("ProbeRepository");
    r.required("hfRepo", &ProbeRepository::hf_repo)
        .required("revision", &ProbeRepository::revision)
        .required("sizeBytes", &ProbeRepository::size_bytes)
        .required("sourceRelativePath", &ProbeRepository::source_relative_path)
        .required("unitIds", &ProbeRepository::unit_ids)
        .required("rootFullyListed", &ProbeRepository::root_fully_listed)
        .required("modes", &ProbeRepository::modes, decode_modes)
        .ignore_unknown();
    return r;
  }();
  return record;
}

json::Record<ProbeImportUnit> unit_variant(std::string_view variant, UnitKind kind) {
  auto r = json::Record<ProbeImportUnit>::struct_variant("ProbeImportUnit", variant);
  r.required("id", &ProbeImportUnit::id)
      .required("label", &ProbeImportUnit::label)
      .required("size_bytes", &ProbeImportUnit::size_bytes)
      .required("modes", &ProbeImportUnit::modes, decode_modes);
  if (kind != UnitKind::raw_weights) {
    r.required("hf_repo", &ProbeImportUnit::hf_repo).required("revision", &ProbeImportUnit::revision);
  }
  if (kind == UnitKind::gguf_quant) {
    r.required("group_key", &ProbeImportUnit::group_key)
        .required("weight_bytes", &ProbeImportUnit::weight_bytes)
        .required("shared_bytes", &ProbeImportUnit::shared_bytes)
        .required("shard_count", &ProbeImportUnit::shard_count, json::as_usize);
  }
  r.ignore_unknown();
  return r;
}

template <UnitKind K>
json::Result<ProbeImportUnit> decode_variant(const Json& rest) {
  static const json::Record<ProbeImportUnit> record = unit_variant(
      K == UnitKind::repository ? "Repository" : K == UnitKind::gguf_quant ? "GgufQuant" : "RawWeights", K);
  auto unit = record.decode(rest);
  if (unit) unit->kind = K;
  return unit;
}

const json::Tagged<ProbeImportUnit>& unit_tagged() {
  static const json::Tagged<ProbeImportUnit> tagged = [] {
    json::Tagged<ProbeImportUnit> t("ProbeImportUnit", "kind");
    t.variant_with("repository", decode_variant<UnitKind::repository>)
        .variant_with("gguf_quant", decode_variant<UnitKind::gguf_quant>)
        .variant_with("raw_weights", decode_variant<UnitKind::raw_weights>);
    return t;
  }();
  return tagged;
}

const json::Record<ProbeModelFolderResponse>& response_record() {
  static const json::Record<ProbeModelFolderResponse> record = [] {
    json::Record<ProbeModelFolderResponse> r("ProbeModelFolderResponse");
    r.required("kind", &ProbeModelFolderResponse::kind, [](const Json& v) { return kind_words().decode(v); })
        .required("canonicalPath", &ProbeModelFolderResponse::canonical_path)
        .required("repoCount", &ProbeModelFolderResponse::repo_count, json::as_usize)
        .required("totalBytes", &ProbeModelFolderResponse::total_bytes)
        .required("sourceOwnership", &ProbeModelFolderResponse::source_ownership,
                  [](const Json& v) { return ownership_words().decode(v); })
        .optional("suggestedSlug", &ProbeModelFolderResponse::suggested_slug)
        .required("repositories", &ProbeModelFolderResponse::repositories,
                  json::vector_of([](const Json& v) { return repository_record().decode(v); }))
        .required("units", &ProbeModelFolderResponse::units, json::vector_of(decode_probe_unit))
        .required("modes", &ProbeModelFolderResponse::modes, decode_modes)
        .ignore_unknown();
    return r;
  }();
  return record;
}

Json encode_availability(const ModeAvailability& a) {
  Json out = Json::object();
  out["available"] = a.available;
  out["reason"] = a.reason ? Json(*a.reason) : Json(nullptr);
  return out;
}

Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

std::string_view kind_word(ModelFolderKind kind) { return kind_words().name(kind); }
std::string_view ownership_word(SourceOwnership ownership) { return ownership_words().name(ownership); }
std::string_view mode_word(ImportMode mode) { return mode_words().name(mode); }
std::string_view mode_title(ImportMode mode) {
  switch (mode) {
    case ImportMode::link:
      return "Link";
    case ImportMode::move:
      return "Move";
    case ImportMode::copy:
      break;
  }
  return "Copy";
}

const ModeAvailability& ProbeModes::of(ImportMode mode) const {
  switch (mode) {
    case ImportMode::link:
      return link;
    case ImportMode::move:
      return move;
    case ImportMode::copy:
      break;
  }
  return copy;
}

ImportOutcome build_import_outcome(std::string operation_id, std::vector<PublishedRepository> published,
                                   std::vector<FailedRepository> failed) {
  ImportOutcome outcome;
  outcome.operation_id = std::move(operation_id);
  outcome.status = failed.empty() ? ImportStatus::completed
                   : published.empty() ? ImportStatus::failed
                                       : ImportStatus::partial;
  std::vector<std::string> lines;
  for (const auto& p : published) {
    lines.push_back(fmt::format("{}@{} \u2014 {}", p.hf_repo, p.revision, p.already_present ? "already present" : "published"));
  }
  for (const auto& f : failed) lines.push_back(fmt::format("{} \u2014 failed: {}", f.hf_repo, f.reason));
  outcome.summary = fmt::format("{}", fmt::join(lines, "; "));
  outcome.published = std::move(published);
  outcome.failed = std::move(failed);
  return outcome;
}

json::Result<ProbeImportUnit> decode_probe_unit(const Json& value) { return unit_tagged().decode(value); }

json::Result<ProbeModelFolderResponse> decode_probe_response(const Json& value) {
  return response_record().decode(value);
}

json::Result<ProbeModelFolderPayload> decode_probe_payload(const Json& value) {
  static const json::Record<ProbeModelFolderPayload> record = [] {
    json::Record<ProbeModelFolderPayload> r("ProbeModelFolderPayload");
    r.required("path", &ProbeModelFolderPayload::path);
    return r;
  }();
  return record.decode(value);
}

json::Result<ImportModelFolderPayload> decode_import_payload(const Json& value) {
  static const json::Record<ImportModelFolderPayload> record = [] {
    json::Record<ImportModelFolderPayload> r("ImportModelFolderPayload");
    r.required("operationId", &ImportModelFolderPayload::operation_id)
        .required("path", &ImportModelFolderPayload::path)
        .required("mode", &ImportModelFolderPayload::mode, [](const Json& v) { return mode_words().decode(v); })
        .optional("slug", &ImportModelFolderPayload::slug)
        .optional("expectedRootSha256", &ImportModelFolderPayload::expected_root_sha256)
        .required("expected", &ImportModelFolderPayload::expected, decode_probe_response)
        .required("selectedUnitIds", &ImportModelFolderPayload::selected_unit_ids);
    return r;
  }();
  return record.decode(value);
}

json::Result<DeleteModelFolderUnitsPayload> decode_delete_payload(const Json& value) {
  static const json::Record<DeleteModelFolderUnitsPayload> record = [] {
    json::Record<DeleteModelFolderUnitsPayload> r("DeleteModelFolderUnitsPayload");
    r.required("path", &DeleteModelFolderUnitsPayload::path)
        .required("expected", &DeleteModelFolderUnitsPayload::expected, decode_probe_response)
        .required("selectedUnitIds", &DeleteModelFolderUnitsPayload::selected_unit_ids);
    return r;
  }();
  return record.decode(value);
}

json::Result<CancelModelImportPayload> decode_cancel_payload(const Json& value) {
  static const json::Record<CancelModelImportPayload> record = [] {
    json::Record<CancelModelImportPayload> r("CancelModelImportPayload");
    r.required("operationId", &CancelModelImportPayload::operation_id);
    return r;
  }();
  return record.decode(value);
}

Json encode_modes(const ProbeModes& modes) {
  Json out = Json::object();
  out["link"] = encode_availability(modes.link);
  out["move"] = encode_availability(modes.move);
  out["copy"] = encode_availability(modes.copy);
  return out;
}

Json encode_repository(const ProbeRepository& r) {
  Json out = Json::object();
  out["hfRepo"] = r.hf_repo;
  out["revision"] = r.revision;
  out["sizeBytes"] = r.size_bytes;
  out["sourceRelativePath"] = r.source_relative_path;
  out["unitIds"] = string_list(r.unit_ids);
  out["rootFullyListed"] = r.root_fully_listed;
  out["modes"] = encode_modes(r.modes);
  return out;
}

Json encode_unit(const ProbeImportUnit& u) {
  Json out = Json::object();
  out["kind"] = u.kind == UnitKind::repository ? "repository" : u.kind == UnitKind::gguf_quant ? "gguf_quant" : "raw_weights";
  out["id"] = u.id;
  out["label"] = u.label;
  out["size_bytes"] = u.size_bytes;
  out["modes"] = encode_modes(u.modes);
  if (u.kind == UnitKind::raw_weights) return out;
  out["hf_repo"] = u.hf_repo;
  out["revision"] = u.revision;
  if (u.kind == UnitKind::repository) return out;
  out["group_key"] = u.group_key;
  out["weight_bytes"] = u.weight_bytes;
  out["shared_bytes"] = u.shared_bytes;
  out["shard_count"] = u.shard_count;
  return out;
}

Json encode_probe_response(const ProbeModelFolderResponse& r) {
  Json out = Json::object();
  out["kind"] = kind_word(r.kind);
  out["canonicalPath"] = r.canonical_path;
  out["repoCount"] = r.repo_count;
  out["totalBytes"] = r.total_bytes;
  out["sourceOwnership"] = ownership_word(r.source_ownership);
  out["suggestedSlug"] = r.suggested_slug ? Json(*r.suggested_slug) : Json(nullptr);
  Json repositories = Json::array();
  for (const auto& repo : r.repositories) repositories.push_back(encode_repository(repo));
  out["repositories"] = std::move(repositories);
  Json units = Json::array();
  for (const auto& unit : r.units) units.push_back(encode_unit(unit));
  out["units"] = std::move(units);
  out["modes"] = encode_modes(r.modes);
  return out;
}

Json encode_import_outcome(const ImportOutcome& o) {
  Json out = Json::object();
  out["operationId"] = o.operation_id;
  out["status"] = o.status == ImportStatus::completed ? "completed" : o.status == ImportStatus::partial ? "partial" : "failed";
  Json published = Json::array();
  for (const auto& p : o.published) {
    Json entry = Json::object();
    entry["hfRepo"] = p.hf_repo;
    entry["revision"] = p.revision;
    entry["sizeBytes"] = p.size_bytes;
    entry["outcome"] = p.already_present ? "already_present" : "published";
    published.push_back(std::move(entry));
  }
  out["published"] = std::move(published);
  Json failed = Json::array();
  for (const auto& f : o.failed) {
    Json entry = Json::object();
    entry["hfRepo"] = f.hf_repo;
    entry["reason"] = f.reason;
    failed.push_back(std::move(entry));
  }
  out["failed"] = std::move(failed);
  out["summary"] = o.summary;
  return out;
}

Json encode_delete_reply(const std::vector<std::string>& deleted, const std::vector<std::string>& already_absent) {
  Json out = Json::object();
  out["deletedUnitIds"] = string_list(deleted);
  out["alreadyAbsentUnitIds"] = string_list(already_absent);
  return out;
}

Json encode_cancel_reply(std::string_view operation_id, bool stopped) {
  Json out = Json::object();
  out["operationId"] = operation_id;
  out["stopped"] = stopped;
  return out;
}

}  // namespace quorvel::import
