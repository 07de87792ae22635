// Decoders and encoders of the model import records.
#include "import/wire.hpp"

#include <array>

#include <fmt/format.h>

namespace quorvel::import {

namespace {

// Each word table is a function-local static, built on first use and kept until exit. Records hold
// references to these tables through std::cref, so the functions must return the static itself and
// not a temporary.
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

// These words serve both directions: they name the variants in unit_tagged and fill the "kind" key
// in encode_unit, so a changed spelling changes reading and writing together.
const json::Words<UnitKind>& unit_kind_words() {
  static const json::Words<UnitKind> words{{"repository", UnitKind::repository},
                                           {"gguf_quant", UnitKind::gguf_quant},
                                           {"raw_weights", UnitKind::raw_weights}};
  return words;
}

// A count read as usize and written as its number.
const auto usize_count = json::codec(json::as_usize, [](std::uint64_t n) { return Json(n); });

const json::Record<ModeAvailability>& availability_record() {
  static const json::Record<ModeAvailability> record = [] {
    json::Record<ModeAvailability> r("ModeAvailability");
    // The probe records call ignore_unknown and the request payload records further down do not,
    // so the two groups are set up differently for extra keys.
    r.required("available", &ModeAvailability::available).optional("reason", &ModeAvailability::reason).ignore_unknown();
    return r;
  }();
  return record;
}

const json::Record<ProbeModes>& modes_record() {
  static const json::Record<ProbeModes> record = [] {
    json::Record<ProbeModes> r("ProbeModes");
    // The reference is shared by the three fields instead of copying the record. It stays valid
    // because availability_record returns a static.
    const auto avail = std::cref(availability_record());
    r.required("link", &ProbeModes::link, avail)
        .required("move", &ProbeModes::move, avail)
        .required("copy", &ProbeModes::copy, avail)
        .ignore_unknown();
    return r;
  }();
  return record;
}

const json::Record<ProbeRepository>& repository_record() {
  static const json::Record<ProbeRepository> record = [] {
    json::Record<ProbeRepository> r("ProbeRepository");
    r.required("hfRepo", &ProbeRepository::hf_repo)
        .required("revision", &ProbeRepository::revision)
        .required("sizeBytes", &ProbeRepository::size_bytes)
        .required("sourceRelativePath", &ProbeRepository::source_relative_path)
        .required("unitIds", &ProbeRepository::unit_ids)
        .required("rootFullyListed", &ProbeRepository::root_fully_listed)
        .required("modes", &ProbeRepository::modes, std::cref(modes_record()))
        .ignore_unknown();
    return r;
  }();
  return record;
}

// The fields of one unit kind, those after its "kind" tag.
json::Record<ProbeImportUnit> unit_variant(std::string_view variant, UnitKind kind) {
  // Unit keys are written in snake_case, such as size_bytes, while the repository and response
  // records use camelCase, such as sizeBytes. Both spellings are part of the format, so they must
  // not be unified on one side alone.
  auto r = json::Record<ProbeImportUnit>::struct_variant("ProbeImportUnit", variant);
  r.required("id", &ProbeImportUnit::id)
      .required("label", &ProbeImportUnit::label)
      .required("size_bytes", &ProbeImportUnit::size_bytes)
      .required("modes", &ProbeImportUnit::modes, std::cref(modes_record()));
  // Raw weights have no repository or revision, so those keys are neither required on reading nor
  // written, and the two strings stay empty after decoding.
  if (kind != UnitKind::raw_weights) {
    r.required("hf_repo", &ProbeImportUnit::hf_repo).required("revision", &ProbeImportUnit::revision);
  }
  // The size split and shard count exist for this kind alone. For the other kinds the numbers stay
  // 0 and are left out of the JSON.
  if (kind == UnitKind::gguf_quant) {
    r.required("group_key", &ProbeImportUnit::group_key)
        .required("weight_bytes", &ProbeImportUnit::weight_bytes)
        .required("shared_bytes", &ProbeImportUnit::shared_bytes)
        .required("shard_count", &ProbeImportUnit::shard_count, usize_count);
  }
  r.ignore_unknown();
  return r;
}

const json::Record<ProbeImportUnit>& unit_record(UnitKind kind) {
  // In UnitKind's order.
  static const std::array<json::Record<ProbeImportUnit>, 3> records{unit_variant("Repository", UnitKind::repository),
                                                                    unit_variant("GgufQuant", UnitKind::gguf_quant),
                                                                    unit_variant("RawWeights", UnitKind::raw_weights)};
  // The enum value is the array index, so gguf_quant, which is 1, picks the second record. A kind
  // added to the enum without a record here makes at() throw instead of reading past the array.
  return records.at(static_cast<std::size_t>(kind));
}

const json::Tagged<ProbeImportUnit>& unit_tagged() {
  static const json::Tagged<ProbeImportUnit> tagged = [] {
    json::Tagged<ProbeImportUnit> t("ProbeImportUnit", "kind");
    for (const UnitKind kind : {UnitKind::repository, UnitKind::gguf_quant, UnitKind::raw_weights}) {
      // The kind is captured by value because the decoder runs long after the loop variable is
      // gone.
      t.variant_with(std::string(unit_kind_words().name(kind)), [kind](const Json& rest) {
        auto unit = unit_record(kind).decode(rest);
        // The variant record does not describe the tag, so the kind has to be set by hand. Without
        // this line each decoded unit would keep the default, repository.
        if (unit) unit->kind = kind;
        return unit;
      });
    }
    return t;
  }();
  return tagged;
}

const json::Record<ProbeModelFolderResponse>& response_record() {
  static const json::Record<ProbeModelFolderResponse> record = [] {
    json::Record<ProbeModelFolderResponse> r("ProbeModelFolderResponse");
    // Enums go through their word tables and nested objects through their own records. Units
    // differ in shape by kind, so they use the pair decode_probe_unit and encode_unit instead of a
    // single record.
    r.required("kind", &ProbeModelFolderResponse::kind, std::cref(kind_words()))
        .required("canonicalPath", &ProbeModelFolderResponse::canonical_path)
        .required("repoCount", &ProbeModelFolderResponse::repo_count, usize_count)
        .required("totalBytes", &ProbeModelFolderResponse::total_bytes)
        .required("sourceOwnership", &ProbeModelFolderResponse::source_ownership, std::cref(ownership_words()))
        .optional("suggestedSlug", &ProbeModelFolderResponse::suggested_slug)
        .required("repositories", &ProbeModelFolderResponse::repositories,
                  json::vector_of(std::cref(repository_record())))
        .required("units", &ProbeModelFolderResponse::units, json::vector_of(json::codec(decode_probe_unit, encode_unit)))
        .required("modes", &ProbeModelFolderResponse::modes, std::cref(modes_record()))
        .ignore_unknown();
    return r;
  }();
  return record;
}

const json::Record<ImportOutcome>& outcome_record() {
  using P = PublishedRepository;
  // The already_present flag travels as a word under the key "outcome": true is "already_present"
  // and false is "published".
  static const auto published = json::Record<P>("PublishedRepository")
                                    .required("hfRepo", &P::hf_repo)
                                    .required("revision", &P::revision)
                                    .required("sizeBytes", &P::size_bytes)
                                    .required("outcome", &P::already_present,
                                              json::Words<bool>{{"already_present", true}, {"published", false}});
  static const auto failed = json::Record<FailedRepository>("FailedRepository")
                                 .required("hfRepo", &FailedRepository::hf_repo)
                                 .required("reason", &FailedRepository::reason);
  // This record keeps references to the two records above, so they must be statics declared before
  // it. Statics are destroyed in reverse order, which keeps them alive for as long as it is.
  static const auto record = json::Record<ImportOutcome>("ImportOutcome")
                                 .required("operationId", &ImportOutcome::operation_id)
                                 .required("status", &ImportOutcome::status,
                                           json::Words<ImportStatus>{{"completed", ImportStatus::completed},
                                                                     {"partial", ImportStatus::partial},
                                                                     {"failed", ImportStatus::failed}})
                                 .required("published", &ImportOutcome::published, json::vector_of(std::cref(published)))
                                 .required("failed", &ImportOutcome::failed, json::vector_of(std::cref(failed)))
                                 .required("summary", &ImportOutcome::summary);
  return record;
}

Json string_list(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

std::string_view kind_word(ModelFolderKind kind) { return kind_words().name(kind); }
std::string_view ownership_word(SourceOwnership ownership) { return ownership_words().name(ownership); }
std::string_view mode_word(ImportMode mode) { return mode_words().name(mode); }
// The title is meant for messages, as in the unavailable-mode text of the request checks; JSON
// uses the lowercase word from mode_word.
std::string_view mode_title(ImportMode mode) {
  // Copy leaves the switch and is returned below, so every path has a result. With no default
  // case, a compiler can warn when a new mode is not handled.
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

// The result refers to a member of this object, so it must not be kept longer than the object
// itself.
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
  // Failures are tested first. No failures gives completed, even when both lists are empty;
  // failures with nothing published give failed; anything else is partial. Repositories that were
  // already present sit in the published list, so one of those beside one failure is partial.
  outcome.status = failed.empty() ? ImportStatus::completed
                   : published.empty() ? ImportStatus::failed
                                       : ImportStatus::partial;
  // The lines are built from both lists before the lists are moved into the outcome below; moving
  // first would leave the loops nothing to read.
  std::vector<std::string> lines;
  for (const auto& p : published) {
    lines.push_back(fmt::format("{}@{} \u2014 {}", p.hf_repo, p.revision, p.already_present ? "already present" : "published"));
  }
  for (const auto& f : failed) lines.push_back(fmt::format("{} \u2014 failed: {}", f.hf_repo, f.reason));
  // Published lines come first, then failures, as in "a/b@12ab — published; c/d — failed: disk
  // full". With two empty lists the summary is an empty string.
  outcome.summary = fmt::format("{}", fmt::join(lines, "; "));
  outcome.published = std::move(published);
  outcome.failed = std::move(failed);
  return outcome;
}

// The "kind" value selects the variant decoder, which then reads the remaining fields.
json::Result<ProbeImportUnit> decode_probe_unit(const Json& value) { return unit_tagged().decode(value); }

json::Result<ProbeModelFolderResponse> decode_probe_response(const Json& value) {
  return response_record().decode(value);
}

json::Result<ProbeModelFolderPayload> decode_probe_payload(const Json& value) {
  static const json::Record<ProbeModelFolderPayload> record = [] {
    json::Record<ProbeModelFolderPayload> r("ProbeModelFolderPayload");
    // The path is checked here for presence and type only; rules about its content belong to the
    // request checks.
    r.required("path", &ProbeModelFolderPayload::path);
    return r;
  }();
  return record.decode(value);
}

json::Result<ImportModelFolderPayload> decode_import_payload(const Json& value) {
  static const json::Record<ImportModelFolderPayload> record = [] {
    json::Record<ImportModelFolderPayload> r("ImportModelFolderPayload");
    // Mode and expected are given a decode function alone, since this payload is read and not
    // written here. The expected plan uses the same decoder as the probe reply, so a client can
    // send back the object it received.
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
    // There is no mode key, which is why the delete checks run the unit rules without one.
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

Json encode_modes(const ProbeModes& modes) { return modes_record().encode(modes); }
Json encode_repository(const ProbeRepository& repository) { return repository_record().encode(repository); }

// The tag is written first and the fields of the unit's kind are merged in after it. The kind
// therefore decides the output: a group_key set on a raw_weights unit is not written.
Json encode_unit(const ProbeImportUnit& unit) {
  Json out = Json::object();
  out["kind"] = unit_kind_words().encode(unit.kind);
  out.update(unit_record(unit.kind).encode(unit));
  return out;
}

Json encode_probe_response(const ProbeModelFolderResponse& response) { return response_record().encode(response); }

Json encode_import_outcome(const ImportOutcome& outcome) { return outcome_record().encode(outcome); }

Json encode_delete_reply(const std::vector<std::string>& deleted, const std::vector<std::string>& already_absent) {
  Json out = Json::object();
  // Both keys are written even when their lists are empty, so a reader need not test for a missing
  // key.
  out["deletedUnitIds"] = string_list(deleted);
  out["alreadyAbsentUnitIds"] = string_list(already_absent);
  return out;
}

Json encode_cancel_reply(std::string_view operation_id, bool stopped) {
  Json out = Json::object();
  // The id is echoed so that the reply can be matched to its import.
  out["operationId"] = operation_id;
  out["stopped"] = stopped;
  return out;
}

}  // namespace quorvel::import
