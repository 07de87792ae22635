// The manifest patch, its value form and the summary view.
#include "core/manifest_patch.hpp"

#include <array>

#include "core/manifest_file.hpp"

namespace quorvel::core {

// Works on the manifest through its JSON form: a patch is merged into that form, decoded back and
// validated, while the summary picks keys out of it. Nothing here touches the file, so a caller
// that wants to keep a patch writes the manifest itself.
Json manifest_to_value(const Manifest& manifest) { return manifest_to_json(manifest); }

std::expected<void, std::string> patch_manifest(Manifest& manifest, const Json& patch) {
  if (!patch.is_object()) return std::unexpected("patch must be a JSON object");
  // Refused before any merging, even when the patch's value is null or equal to the current one.
  for (const auto& entry : patch.get_ref<const Json::object_t&>()) {
    if (entry.first == "secretsRef") return std::unexpected("secretsRef cannot be modified via patch");
  }
  Json merged = manifest_to_value(manifest);
  if (!merged.is_object()) return std::unexpected("internal: manifest did not serialize to an object");
  auto& fields = merged.get_ref<Json::object_t&>();
  for (const auto& [key, value] : patch.get_ref<const Json::object_t&>()) {
    auto existing = fields.find(key);
    // Merges only when both sides are objects: env {"A":"1"} patched with {"A":null,"B":"2"}
    // becomes {"B":"2"}. Deeper objects are replaced whole, so patching proxy.env drops entries
    // the patch leaves out.
    if (existing != fields.end() && existing->second.is_object() && value.is_object()) {
      auto& target = existing->second.get_ref<Json::object_t&>();
      for (const auto& [sub_key, sub_value] : value.get_ref<const Json::object_t&>()) {
        if (sub_value.is_null()) {
          target.erase(sub_key);
        } else {
          target[sub_key] = sub_value;
        }
      }
    } else {
      // Lists and scalars are replaced whole, and a top-level null is stored rather than erasing
      // the key.
      merged[key] = value;
    }
  }
  auto patched = decode_manifest(merged);
  if (!patched) return std::unexpected(std::move(patched.error()));
  if (auto valid = validate_manifest(*patched); !valid) return std::unexpected(std::move(valid.error()));
  manifest = std::move(*patched);
  return {};
}

Json manifest_summary_json(const Manifest& m) {
  // The manifest's own form cut down to what is shown, in this order, the secrets by name only.
  static constexpr std::array<std::string_view, 15> kShown = {
      "schemaVersion", "image", "containerName", "mode", "cluster", "networkMode", "gpus", "dataRoot",
      "cacheDisks", "ports", "secretKeys", "ledBinary", "peerServe", "externalRental", "proxy"};
  Json full = manifest_to_value(m);
  Json secret_keys = Json::array();
  for (const auto& entry : m.secrets_ref) secret_keys.push_back(entry.first);
  // Added to the working copy so that the loop below can pick it like the other keys.
  full["secretKeys"] = std::move(secret_keys);
  Json out = Json::object();
  for (const std::string_view key : kShown) out[std::string(key)] = std::move(full[std::string(key)]);
  return out;
}

}  // namespace quorvel::core
