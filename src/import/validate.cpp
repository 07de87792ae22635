// Import request validation.
#include "import/validate.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cache/layout.hpp"
#include "cache/weights.hpp"
#include "import/probe.hpp"

namespace quorvel::import {
namespace {

using core::CommandError;

std::unexpected<CommandError> bad_value(std::string text) { return std::unexpected(CommandError::bad_payload(std::move(text))); }

}  // namespace

bool is_lower_sha256(std::string_view text) {
  // Uppercase hex is refused, so a digest has a single accepted spelling and ids can be compared
  // as plain strings.
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

CmdResult<void> validate_operation_id(std::string_view id) {
  // Trimming serves the emptiness test alone: an id made of whitespace is refused, while one with
  // outer spaces passes and keeps them.
  if (id.size() > 128 || base::trim_unicode_whitespace(id).empty()) return bad_value("operationId must contain 1 to 128 characters");
  return {};
}

CmdResult<void> validate_canonical_path(std::string_view path, const ProbeModelFolderResponse& expected,
                                        std::string_view what) {
  // The comparison is exact text, with no normalization here, so even an added trailing slash
  // fails. The what argument affects nothing but the message.
  if (path != expected.canonical_path) return bad_value(fmt::format("path must equal the canonical path returned by the {}", what));
  return {};
}

CmdResult<void> validate_expected_plan(const ProbeModelFolderResponse& e) {
  // Raw weights count as one repository but have no entry in the repositories list, so the single
  // unit must account for the whole total.
  if (e.kind == ModelFolderKind::raw_weights) {
    if (e.repo_count != 1 || !e.repositories.empty() || e.units.size() != 1 || e.units[0].kind != UnitKind::raw_weights ||
        e.units[0].size_bytes != e.total_bytes) {
      return bad_value("raw weights require one anonymous expected repository");
    }
    return {};
  }
  static constexpr std::string_view kInconsistent = "expected Hugging Face repository plan is inconsistent";
  if (e.repositories.empty() || e.repositories.size() != e.repo_count) return bad_value(std::string(kInconsistent));
  std::uint64_t sum = 0;
  for (const auto& r : e.repositories) {
    // The headroom is tested before the addition because unsigned sums wrap. With sum at
    // UINT64_MAX - 5, a size of 5 still fits and 6 is refused; a wrapped sum could otherwise
    // happen to equal total_bytes.
    if (sum > UINT64_MAX - r.size_bytes) return bad_value(std::string(kInconsistent));
    sum += r.size_bytes;
  }
  if (sum != e.total_bytes) return bad_value(std::string(kInconsistent));
  for (const auto& r : e.repositories) {
    // The value "." is accepted ahead of the relative path check, which runs for other values
    // only.
    const bool path_ok = r.source_relative_path == "." ||
                         cache::validate_relative_path(r.source_relative_path, "repository source path").has_value();
    if (base::trim_unicode_whitespace(r.hf_repo).empty() || !cache::is_hex_revision(r.revision) || r.size_bytes >= kSafeIntegerLimit ||
        r.unit_ids.empty() || !path_ok) {
      return bad_value(std::string(kInconsistent));
    }
  }
  return {};
}

CmdResult<void> validate_expected_units(const ProbeModelFolderResponse& e, const std::vector<std::string>& selected,
                                        std::optional<ImportMode> mode) {
  if (e.units.empty() || e.units.size() > 2048) return bad_value("expected import units must contain 1 to 2048 entries");
  // The map points into e.units rather than copying units. That holds because e is const here and
  // outlives the map.
  std::map<std::string, const ProbeImportUnit*> by_id;
  for (const auto& u : e.units) {
    // A malformed id stops the test before insertion, and emplace reports false for an id already
    // present, so this one condition covers both format and uniqueness.
    if (!is_lower_sha256(u.id) || !by_id.emplace(u.id, &u).second) {
      return bad_value("expected import unit ids must be unique lowercase sha256 digests");
    }
  }
  for (const auto& u : e.units) {
    if (u.size_bytes >= kSafeIntegerLimit) return bad_value("expected import unit ids must be unique lowercase sha256 digests");
  }
  // The set drops repeats, so a size difference reveals them: a, a, b gives 2 chosen ids against 3
  // selected.
  const std::set<std::string> chosen(selected.begin(), selected.end());
  if (selected.empty() || chosen.size() != selected.size() ||
      std::any_of(selected.begin(), selected.end(), [&](const std::string& id) { return !by_id.contains(id); })) {
    return bad_value("selectedUnitIds must be a non-empty unique subset of the preflight units");
  }
  // Without a mode, as in a delete request, both the availability check and the whole-repository
  // rule are skipped.
  if (mode) {
    for (const auto& u : e.units) {
      if (!chosen.contains(u.id)) continue;
      const ModeAvailability& a = u.modes.of(*mode);
      if (!a.available) {
        // A reason carried by the echoed plan is passed on as it stands; the generic text is used
        // when the unit has none.
        return bad_value(a.reason ? *a.reason : fmt::format("selected import mode {} is unavailable", mode_title(*mode)));
      }
    }
    if (*mode == ImportMode::move) {
      for (const auto& r : e.repositories) {
        const auto n = std::count_if(r.unit_ids.begin(), r.unit_ids.end(), [&](const std::string& id) { return chosen.contains(id); });
        // A move takes all of a repository or none of it. With three units, choosing 0 or 3 passes
        // and choosing 1 or 2 fails.
        if (n > 0 && static_cast<std::size_t>(n) != r.unit_ids.size()) {
          return bad_value(fmt::format("move requires every import unit of repository {}", r.hf_repo));
        }
      }
    }
  }
  if (e.kind != ModelFolderKind::raw_weights) {
    static constexpr std::string_view kMismatch = "expected import units do not match their repositories";
    std::set<std::string> listed;
    std::size_t entries = 0;
    for (const auto& r : e.repositories) {
      for (const auto& id : r.unit_ids) {
        listed.insert(id);
        ++entries;
      }
    }
    // Together these tests require each unit to be listed exactly once. For units a and b, the
    // lists [a] and [a] give one distinct id, [a, b] and [a] give three entries, and [a, c] names
    // an unknown id; all three fail.
    if (listed.size() != by_id.size() || entries != e.units.size() ||
        std::any_of(listed.begin(), listed.end(), [&](const std::string& id) { return !by_id.contains(id); })) {
      return bad_value(std::string(kMismatch));
    }
    for (const auto& r : e.repositories) {
      for (const auto& id : r.unit_ids) {
        // The lookup cannot throw, since the check above has shown that every listed id is a key
        // of the map.
        const ProbeImportUnit& u = *by_id.at(id);
        if (u.kind == UnitKind::raw_weights || u.hf_repo != r.hf_repo || u.revision != r.revision) {
          return bad_value(std::string(kMismatch));
        }
      }
    }
  }
  return {};
}

CmdResult<void> validate_kind_rules(const ImportModelFolderPayload& p) {
  if (p.expected.kind == ModelFolderKind::raw_weights) {
    if (!p.slug) return bad_value("slug is required for raw weights");
    // The slug is not rewritten: if normalizing would change it, the request is refused, so the
    // name used is the one the caller sent.
    if (p.slug->size() > 64 || normalize_model_slug(*p.slug) != *p.slug) {
      return bad_value("slug must already be normalized by the private model rule");
    }
    if (p.expected_root_sha256 && !is_lower_sha256(*p.expected_root_sha256)) {
      return bad_value("expectedRootSha256 must be a lowercase sha256 digest");
    }
    return {};
  }
  // Presence is what counts here, so even an empty slug string is refused for the hub kinds.
  if (p.slug || p.expected_root_sha256) return bad_value("Hugging Face imports require their probed repository plan and no slug");
  return {};
}

CmdResult<void> validate_import_request(const ImportModelFolderPayload& p) {
  // The first failure is returned, so this order decides which message a caller sees when several
  // rules are broken.
  if (auto r = validate_operation_id(p.operation_id); !r) return r;
  if (auto r = validate_source_path(p.path); !r) return r;
  if (auto r = validate_canonical_path(p.path, p.expected, "preflight"); !r) return r;
  if (auto r = validate_expected_plan(p.expected); !r) return r;
  if (auto r = validate_expected_units(p.expected, p.selected_unit_ids, p.mode); !r) return r;
  return validate_kind_rules(p);
}

CmdResult<void> validate_delete_request(const DeleteModelFolderUnitsPayload& p) {
  if (auto r = validate_source_path(p.path); !r) return r;
  if (auto r = validate_canonical_path(p.path, p.expected, "cleanup probe"); !r) return r;
  if (p.expected.source_ownership == SourceOwnership::referenced) return bad_value("referenced cache sources are read-only");
  if (auto r = validate_expected_plan(p.expected); !r) return r;
  // Passing no mode means a delete may pick some units of a repository and leave the others, which
  // a move may not.
  return validate_expected_units(p.expected, p.selected_unit_ids, std::nullopt);
}

}  // namespace quorvel::import
