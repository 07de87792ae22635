// The JSON records of the model import commands: payloads, the probe reply (also sent back
// as "expected"), the reply records, their strict decoders, encoders and plan equality.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace quorvel::import {

// The request checks separate raw_weights from the other two, which share one set of rules: listed
// repositories and no slug.
enum class ModelFolderKind : std::uint8_t { hub_cache, hub_repository, raw_weights };
// A delete request is refused when the echoed plan says referenced; the other two values pass that
// check.
enum class SourceOwnership : std::uint8_t { managed, referenced, external };
// Move is the one mode with an extra selection rule: it must take every unit of each repository it
// touches.
enum class ImportMode : std::uint8_t { link, move, copy };
// The order matters, because wire.cpp uses the value as an index into its array of unit records. A
// new kind needs a record at the matching position.
enum class UnitKind : std::uint8_t { repository, gguf_quant, raw_weights };

std::string_view kind_word(ModelFolderKind kind);
std::string_view ownership_word(SourceOwnership ownership);
std::string_view mode_word(ImportMode mode);
// "Link", "Move", "Copy".
std::string_view mode_title(ImportMode mode);

// An unavailable mode normally says why, through no(). A decoded one may lack a reason, so readers
// must handle its absence, as the request checks do with a generic text.
struct ModeAvailability {
  bool available = false;
  std::optional<std::string> reason;

  static ModeAvailability yes() { return {true, std::nullopt}; }
  static ModeAvailability no(std::string reason) { return {false, std::move(reason)}; }
  bool operator==(const ModeAvailability&) const = default;
};

struct ProbeModes {
  ModeAvailability link;
  ModeAvailability move;
  ModeAvailability copy;

  const ModeAvailability& of(ImportMode mode) const;
  bool operator==(const ProbeModes&) const = default;
};

struct ProbeRepository {
  std::string hf_repo;
  std::string revision;
  // In a request this must stay below kSafeIntegerLimit, and the sizes of all repositories must
  // add up to the plan's total_bytes.
  std::uint64_t size_bytes = 0;
  // Either "." or a path that passes the cache's relative path check.
  std::string source_relative_path;
  // Ids of entries in the plan's units list. A valid plan lists each unit under exactly one
  // repository, with matching hf_repo and revision.
  std::vector<std::string> unit_ids;
  bool root_fully_listed = false;
  ProbeModes modes;

  bool operator==(const ProbeRepository&) const = default;
};

// One selectable unit; the fields a kind does not carry stay at their defaults.
struct ProbeImportUnit {
  // Decides which of the fields below are read and written.
  UnitKind kind = UnitKind::repository;
  // A lowercase sha256 in hex, unique within the plan; selections refer to units by it.
  std::string id;
  std::string label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
  std::string hf_repo;   // repository, gguf_quant
  std::string revision;  // repository, gguf_quant
  std::string group_key;  // gguf_quant
  // This and the next two numbers are carried by gguf_quant units alone.
  std::uint64_t weight_bytes = 0;
  std::uint64_t shared_bytes = 0;
  std::uint64_t shard_count = 0;

  bool operator==(const ProbeImportUnit&) const = default;
};

struct ProbeModelFolderResponse {
  ModelFolderKind kind = ModelFolderKind::raw_weights;
  std::string canonical_path;
  // Equals the length of repositories, except for raw weights, where it is 1 and the list is
  // empty.
  std::uint64_t repo_count = 0;
  // For raw weights this is the size of the single unit. Otherwise it is the sum over
  // repositories, not over units: sizes of 3 and 4 require 7.
  std::uint64_t total_bytes = 0;
  SourceOwnership source_ownership = SourceOwnership::external;
  std::optional<std::string> suggested_slug;
  std::vector<ProbeRepository> repositories;
  std::vector<ProbeImportUnit> units;
  ProbeModes modes;

  // The defaulted comparison covers each member, so a field added to this struct or its parts
  // joins plan equality with no further change.
  bool operator==(const ProbeModelFolderResponse&) const = default;
};

// Equality of probe records: every field, lists in order.
inline bool plan_equal(const ProbeModelFolderResponse& a, const ProbeModelFolderResponse& b) { return a == b; }

struct ProbeModelFolderPayload {
  std::string path;
};

struct ImportModelFolderPayload {
  std::string operation_id;
  std::string path;
  // The default does not survive decoding, because the decoder requires the key.
  ImportMode mode = ImportMode::copy;
  // Required for raw weights and forbidden otherwise, so absent and empty mean different things.
  std::optional<std::string> slug;
  // Optional, and accepted for raw weights alone.
  std::optional<std::string> expected_root_sha256;
  ProbeModelFolderResponse expected;
  // Must be non-empty, without repeats, and drawn from the ids in expected.units.
  std::vector<std::string> selected_unit_ids;

  bool operator==(const ImportModelFolderPayload&) const = default;
};

struct DeleteModelFolderUnitsPayload {
  std::string path;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;
};

struct CancelModelImportPayload {
  std::string operation_id;
};

enum class ImportStatus : std::uint8_t { completed, partial, failed };

struct PublishedRepository {
  std::string hf_repo;
  std::string revision;
  std::uint64_t size_bytes = 0;
  bool already_present = false;  // outcome "already_present", else "published"

  bool operator==(const PublishedRepository&) const = default;
};

// No revision is kept, so a failure line in the summary names the repository alone.
struct FailedRepository {
  std::string hf_repo;
  std::string reason;

  bool operator==(const FailedRepository&) const = default;
};

// build_import_outcome derives the status and summary from the lists, so changing a list
// afterwards leaves both out of step.
struct ImportOutcome {
  std::string operation_id;
  ImportStatus status = ImportStatus::completed;
  std::vector<PublishedRepository> published;
  std::vector<FailedRepository> failed;
  std::string summary;

  bool operator==(const ImportOutcome&) const = default;
};

// Status and summary from the two lists.
ImportOutcome build_import_outcome(std::string operation_id, std::vector<PublishedRepository> published,
                                   std::vector<FailedRepository> failed);

// ---- decoders (texts of the strict JSON reader) ----
base::json::Result<ProbeModelFolderPayload> decode_probe_payload(const Json& value);
base::json::Result<ImportModelFolderPayload> decode_import_payload(const Json& value);
base::json::Result<DeleteModelFolderUnitsPayload> decode_delete_payload(const Json& value);
base::json::Result<CancelModelImportPayload> decode_cancel_payload(const Json& value);
base::json::Result<ProbeModelFolderResponse> decode_probe_response(const Json& value);
// The response decoder calls this for each entry of its units list.
base::json::Result<ProbeImportUnit> decode_probe_unit(const Json& value);

// ---- encoders (keys in their fixed order, optional values as null) ----
Json encode_modes(const ProbeModes& modes);
Json encode_repository(const ProbeRepository& repository);
Json encode_unit(const ProbeImportUnit& unit);
Json encode_probe_response(const ProbeModelFolderResponse& response);
Json encode_import_outcome(const ImportOutcome& outcome);
Json encode_delete_reply(const std::vector<std::string>& deleted, const std::vector<std::string>& already_absent);
Json encode_cancel_reply(std::string_view operation_id, bool stopped);

}  // namespace quorvel::import
