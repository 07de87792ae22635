// Whole-manifest operations in memory: the controller's partial patch, the JSON value form
// that patches and the reset loss report compare on, and the reduced summary view.
#pragma once

#include <expected>
#include <string>

#include "core/manifest.hpp"

namespace quorvel::core {

// The written form as a value: all 20 keys in order, null for absent optional fields.
Json manifest_to_value(const Manifest& manifest);

// Merges `patch` one level deep onto the manifest's value, reads and validates the result,
// and only then replaces `manifest`; on failure `manifest` is unchanged.
std::expected<void, std::string> patch_manifest(Manifest& manifest, const Json& patch);

// The view shown by host status, install-manifest and the patch command: no environment, no
// secret values, no restart policy, shared origin or eviction settings.
Json manifest_summary_json(const Manifest& manifest);

}  // namespace quorvel::core
