// Reading and writing the node manifest's JSON form, field by field.
#include "core/manifest.hpp"

#include "base/utf8.hpp"

namespace quorvel::core {
namespace {

// Describes each part of the node manifest as a table of keys and struct members, and uses the
// tables for both decoding and encoding. The manifest's own table refers to the nested ones, so a
// call to parse or encode a manifest walks down through them. Three fields need code of their own:
// the GPU selection, which is a string or a list; the shared origin, which is tagged by "kind";
// and peer serving, which accepts an older key spelling. The tables are function-local statics
// built on first use, so references between them stay valid.
json::Result<Gpus> decode_gpus(const Json& v) {
  if (v.is_string()) return Gpus{v.get<std::string>()};
  if (v.is_array()) {
    std::vector<std::uint32_t> indices;
    indices.reserve(v.size());
    for (const auto& item : v) {
      auto index = json::decode<std::uint32_t>(item);
      // Stopping at the first bad item leaves the list short, which the size check below turns
      // into a mismatch.
      if (!index) break;
      indices.push_back(*index);
    }
    // For [0, "x"] one index is collected out of two items, so the value is rejected as a whole.
    // An empty array passes, as 0 equals 0, and gives an empty list.
    if (indices.size() == v.size()) return Gpus{std::move(indices)};
  }
  return std::unexpected(json::untagged_mismatch("Gpus"));
}

const json::Record<CacheDisk>& cache_disk_reader() {
  // Only the host path must be given. Unknown keys are skipped, so a disk entry with extra keys
  // still loads.
  static const auto reader = json::Record<CacheDisk>("CacheDisk")
                                 .required("hostPath", &CacheDisk::host_path)
                                 .optional("label", &CacheDisk::label)
                                 .optional("containerPath", &CacheDisk::container_path)
                                 .optional("budgetGb", &CacheDisk::budget_gb)
                                 .defaulted("readOnly", &CacheDisk::read_only)
                                 .ignore_unknown();
  return reader;
}

const json::Record<SharedOriginPath>& shared_origin_path_reader() {
  // "kind" is not a field of this record, so encoding yields just the host path and
  // shared_origin_to_json adds the tag.
  static const auto reader = json::Record<SharedOriginPath>::struct_variant("SharedOrigin", "Path")
                                 .required("hostPath", &SharedOriginPath::host_path)
                                 .ignore_unknown();
  return reader;
}

const json::Record<SharedOriginNfs>& shared_origin_nfs_reader() {
  // Host and export are required. The ports, the ids and the subpath are optional, so a missing
  // one stays distinguishable from a given 0 or empty text.
  static const auto reader = json::Record<SharedOriginNfs>::struct_variant("SharedOrigin", "Nfs")
                                 .required("host", &SharedOriginNfs::host)
                                 .required("export", &SharedOriginNfs::export_path)
                                 .optional("subpath", &SharedOriginNfs::subpath)
                                 .optional("nfsPort", &SharedOriginNfs::nfs_port)
                                 .optional("mountPort", &SharedOriginNfs::mount_port)
                                 .optional("uid", &SharedOriginNfs::uid)
                                 .optional("gid", &SharedOriginNfs::gid)
                                 .ignore_unknown();
  return reader;
}

const json::Tagged<SharedOrigin>& shared_origin_reader() {
  // The value of "kind" picks the record that reads the remaining fields. A new kind needs a
  // variant here and a branch in shared_origin_to_json.
  static const auto reader = json::Tagged<SharedOrigin>("SharedOrigin", "kind")
                                 .variant("path", shared_origin_path_reader())
                                 .variant("nfs", shared_origin_nfs_reader());
  return reader;
}

const json::Record<PeerServe>& peer_serve_reader() {
  static const auto reader = json::Record<PeerServe>("PeerServe")
                                 .defaulted("enabled", &PeerServe::enabled)
                                 .defaulted("aggregateMiBps", &PeerServe::aggregate_mibps)
                                 .defaulted("maxSessions", &PeerServe::max_sessions)
                                 .ignore_unknown();
  return reader;
}

// "aggregateMibps" is read as "aggregateMiBps": the object is given to the record with the
// old spelling renamed, so giving both spellings is a duplicate field.
json::Result<PeerServe> decode_peer_serve(const Json& v) {
  const auto& reader = peer_serve_reader();
  // A value that is not an object has no keys to rename, so the record itself accepts or rejects
  // it.
  if (!v.is_object()) return reader.decode(v);
  const auto& entries = v.get_ref<const Json::object_t&>();
  bool has_alias = false;
  for (const auto& entry : entries) has_alias = has_alias || entry.first == "aggregateMibps";
  // Without the old spelling the entries are decoded in place, which saves copying the object.
  if (!has_alias) return reader.decode_entries(entries, nullptr);
  Json::object_t renamed;
  for (const auto& [key, value] : entries) {
    // Appending keeps repeated keys, where assigning by key would silently let one value replace
    // the other. With {"aggregateMibps": 200} the copy holds {"aggregateMiBps": 200}; with both
    // spellings it holds that key twice, and the decoder sees the clash.
    renamed.push_back({key == "aggregateMibps" ? std::string("aggregateMiBps") : key, value});
  }
  return reader.decode_entries(renamed, nullptr);
}

const json::Record<EvictionPolicy>& eviction_reader() {
  // An absent free space floor stays unset instead of turning into a number, so callers can tell
  // it from a floor of 0.
  static const auto reader = json::Record<EvictionPolicy>("EvictionPolicy")
                                 .defaulted("allowUnmanaged", &EvictionPolicy::allow_unmanaged)
                                 .optional("freeSpaceFloorGb", &EvictionPolicy::free_space_floor_gb)
                                 .ignore_unknown();
  return reader;
}

const json::Record<ProxyContainer>& proxy_reader() {
  // Unlike the cache disk or eviction records, this one does not skip unknown keys, so a misspelt
  // key makes the manifest fail to load.
  static const auto reader = json::Record<ProxyContainer>("ProxyContainer")
                                 .defaulted("containerName", &ProxyContainer::container_name)
                                 .required("listenPort", &ProxyContainer::listen_port)
                                 .defaulted("drainTimeoutSecs", &ProxyContainer::drain_timeout_secs)
                                 .defaulted("env", &ProxyContainer::env);
  return reader;
}

// The manifest is written as it is read: every field under its key in the table's order, the
// shared origin with its "kind" first.
const json::Record<Manifest>& manifest_reader() {
  // Image and data root are the fields a manifest cannot omit. Unknown top-level keys are errors,
  // since ignore_unknown is not set here, although several nested records set it. Each codec pairs
  // a decoder with its encoder, and the two have to stay in step or a rewritten manifest would not
  // load. Nested readers are passed by std::cref, so they must remain statics.
  static const auto reader =
      json::Record<Manifest>("Manifest")
          .defaulted("schemaVersion", &Manifest::schema_version)
          .required("image", &Manifest::image)
          .defaulted("containerName", &Manifest::container_name)
          .defaulted("mode", &Manifest::mode)
          .defaulted("cluster", &Manifest::cluster)
          .defaulted("networkMode", &Manifest::network_mode)
          .defaulted("gpus", &Manifest::gpus, json::codec(decode_gpus, gpus_to_json))
          .defaulted("restartPolicy", &Manifest::restart_policy)
          .required("dataRoot", &Manifest::data_root)
          .defaulted("cacheDisks", &Manifest::cache_disks, json::vector_of(std::cref(cache_disk_reader())))
          .optional("sharedOrigin", &Manifest::shared_origin,
                    json::codec(std::cref(shared_origin_reader()), shared_origin_to_json))
          .defaulted("sharedOriginInventory", &Manifest::shared_origin_inventory)
          .defaulted("ports", &Manifest::ports)
          .defaulted("env", &Manifest::env)
          .defaulted("secretsRef", &Manifest::secrets_ref)
          .optional("ledBinary", &Manifest::led_binary)
          .defaulted("peerServe", &Manifest::peer_serve,
                     json::codec(decode_peer_serve, std::cref(peer_serve_reader())))
          .defaulted("eviction", &Manifest::eviction, std::cref(eviction_reader()))
          .defaulted("externalRental", &Manifest::external_rental)
          .optional("proxy", &Manifest::proxy, std::cref(proxy_reader()));
  return reader;
}

}  // namespace

// Text made up of whitespace alone, such as two spaces, counts as blank.
bool is_non_blank(std::string_view text) { return !base::trim_unicode_whitespace(text).empty(); }

bool is_controller_manifest(const Manifest& manifest) {
  // The mode is compared exactly, so any value other than "worker" passes this half of the test,
  // including "Worker". A blank image fails whatever the mode is.
  return is_non_blank(manifest.image) && manifest.mode != "worker";
}

json::Result<Manifest> decode_manifest(const Json& value) { return manifest_reader().decode(value); }

json::Result<Manifest> parse_manifest(std::string_view text) {
  return manifest_reader().decode_text(text);
}

Json gpus_to_json(const Gpus& gpus) {
  // The inverse of decode_gpus: a string is written as a JSON string and the indices 0 and 2 as
  // [0,2].
  return std::visit([](const auto& value) { return Json(value); }, gpus.value);
}

Json cache_disk_to_json(const CacheDisk& disk) { return cache_disk_reader().encode(disk); }

Json shared_origin_to_json(const SharedOrigin& origin) {
  // The tag goes in before the fields because the object keeps insertion order. A path origin at
  // "/srv/models" becomes {"kind":"path","hostPath":"/srv/models"}.
  Json out = Json::object();
  Json fields;
  if (const auto* path = std::get_if<SharedOriginPath>(&origin)) {
    out["kind"] = "path";
    fields = shared_origin_path_reader().encode(*path);
  } else {
    out["kind"] = "nfs";
    // std::get throws if the origin holds something other than NFS here, so a further alternative
    // in the variant needs its own branch above.
    fields = shared_origin_nfs_reader().encode(std::get<SharedOriginNfs>(origin));
  }
  for (const auto& [key, value] : fields.items()) out[key] = value;
  return out;
}

// The encoder uses the record directly, without the alias step, so a manifest read with the old
// spelling is written back with "aggregateMiBps".
Json peer_serve_to_json(const PeerServe& peer_serve) { return peer_serve_reader().encode(peer_serve); }

Json eviction_to_json(const EvictionPolicy& eviction) { return eviction_reader().encode(eviction); }

Json proxy_to_json(const ProxyContainer& proxy) { return proxy_reader().encode(proxy); }

// Encoding goes through the table that decoding uses, so a field added there is both read and
// written.
Json manifest_to_json(const Manifest& m) { return manifest_reader().encode(m); }

}  // namespace quorvel::core
