// The manifest patch, its value form and the summary view.
#include "core/manifest_patch.hpp"

#include "core/manifest_file.hpp"

namespace quorvel::core {

Json manifest_to_value(const Manifest& manifest) { return manifest_to_json(manifest); }

std::expected<void, std::string> patch_manifest(Manifest& manifest, const Json& patch) {
  if (!patch.is_object()) return std::unexpected("patch must be a JSON object");
  for (const auto& entry : patch.get_ref<const Json::object_t&>()) {
    if (entry.first == "secretsRef") return std::unexpected("secretsRef cannot be modified via patch");
  }
  Json merged = manifest_to_value(manifest);
  if (!merged.is_object()) return std::unexpected("internal: manifest did not serialize to an object");
  auto& fields = merged.get_ref<Json::object_t&>();
  for (const auto& [key, value] : patch.get_ref<const Json::object_t&>()) {
    auto existing = fields.find(key);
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
  Json out = Json::object();
  out["schemaVersion"] = m.schema_version;
  out["image"] = m.image;
  out["containerName"] = m.container_name;
  out["mode"] = m.mode;
  out["cluster"] = m.cluster;
  out["networkMode"] = m.network_mode;
  out["gpus"] = gpus_to_json(m.gpus);
  out["dataRoot"] = m.data_root;
  Json disks = Json::array();
  for (const auto& disk : m.cache_disks) disks.push_back(cache_disk_to_json(disk));
  out["cacheDisks"] = std::move(disks);
  Json ports = Json::object();
  for (const auto& [port, number] : m.ports) ports[port] = number;
  out["ports"] = std::move(ports);
  Json secret_keys = Json::array();
  for (const auto& entry : m.secrets_ref) secret_keys.push_back(entry.first);
  out["secretKeys"] = std::move(secret_keys);
  out["ledBinary"] = m.led_binary ? Json(*m.led_binary) : Json(nullptr);
  out["peerServe"] = peer_serve_to_json(m.peer_serve);
  out["externalRental"] = m.external_rental;
  out["proxy"] = m.proxy ? proxy_to_json(*m.proxy) : Json(nullptr);
  return out;
}

}  // namespace quorvel::core
