// Reading and writing the node manifest's JSON form, field by field.
#include "core/manifest.hpp"

#include <array>

#include "base/utf8.hpp"

namespace quorvel::core {
namespace json = base::json;
namespace {

json::Result<Gpus> decode_gpus(const Json& v) {
  if (v.is_string()) return Gpus{v.get<std::string>()};
  if (v.is_array()) {
    std::vector<std::uint32_t> indices;
    indices.reserve(v.size());
    for (const auto& item : v) {
      auto index = json::decode<std::uint32_t>(item);
      if (!index) break;
      indices.push_back(*index);
    }
    if (indices.size() == v.size()) return Gpus{std::move(indices)};
  }
  return std::unexpected(json::untagged_mismatch("Gpus"));
}

const json::Record<CacheDisk>& cache_disk_reader() {
  static const auto reader = json::Record<CacheDisk>("CacheDisk")
                                 .required("hostPath", &CacheDisk::host_path)
                                 .optional("label", &CacheDisk::label)
                                 .optional("containerPath", &CacheDisk::container_path)
                                 .optional("budgetGb", &CacheDisk::budget_gb)
                                 .defaulted("readOnly", &CacheDisk::read_only)
                                 .ignore_unknown();
  return reader;
}

const json::Tagged<SharedOrigin>& shared_origin_reader() {
  static const auto reader =
      json::Tagged<SharedOrigin>("SharedOrigin", "kind")
          .variant("path", json::Record<SharedOriginPath>::struct_variant("SharedOrigin", "Path")
                               .required("hostPath", &SharedOriginPath::host_path)
                               .ignore_unknown())
          .variant("nfs", json::Record<SharedOriginNfs>::struct_variant("SharedOrigin", "Nfs")
                              .required("host", &SharedOriginNfs::host)
                              .required("export", &SharedOriginNfs::export_path)
                              .optional("subpath", &SharedOriginNfs::subpath)
                              .optional("nfsPort", &SharedOriginNfs::nfs_port)
                              .optional("mountPort", &SharedOriginNfs::mount_port)
                              .optional("uid", &SharedOriginNfs::uid)
                              .optional("gid", &SharedOriginNfs::gid)
                              .ignore_unknown());
  return reader;
}

// "aggregateMibps" is read as "aggregateMiBps": the object is given to the record with the
// old spelling renamed, so giving both spellings is a duplicate field.
json::Result<PeerServe> decode_peer_serve(const Json& v) {
  static const auto reader = json::Record<PeerServe>("PeerServe")
                                 .defaulted("enabled", &PeerServe::enabled)
                                 .defaulted("aggregateMiBps", &PeerServe::aggregate_mibps)
                                 .defaulted("maxSessions", &PeerServe::max_sessions)
                                 .ignore_unknown();
  if (!v.is_object()) return reader.decode(v);
  const auto& entries = v.get_ref<const Json::object_t&>();
  bool has_alias = false;
  for (const auto& entry : entries) has_alias = has_alias || entry.first == "aggregateMibps";
  if (!has_alias) return reader.decode_entries(entries, nullptr);
  Json::object_t renamed;
  for (const auto& [key, value] : entries) {
    renamed.push_back({key == "aggregateMibps" ? std::string("aggregateMiBps") : key, value});
  }
  return reader.decode_entries(renamed, nullptr);
}

const json::Record<EvictionPolicy>& eviction_reader() {
  static const auto reader = json::Record<EvictionPolicy>("EvictionPolicy")
                                 .defaulted("allowUnmanaged", &EvictionPolicy::allow_unmanaged)
                                 .optional("freeSpaceFloorGb", &EvictionPolicy::free_space_floor_gb)
                                 .ignore_unknown();
  return reader;
}

const json::Record<ProxyContainer>& proxy_reader() {
  static const auto reader = json::Record<ProxyContainer>("ProxyContainer")
                                 .defaulted("containerName", &ProxyContainer::container_name)
                                 .required("listenPort", &ProxyContainer::listen_port)
                                 .defaulted("drainTimeoutSecs", &ProxyContainer::drain_timeout_secs)
                                 .defaulted("env", &ProxyContainer::env);
  return reader;
}

const json::Record<Manifest>& manifest_reader() {
  static const auto reader =
      json::Record<Manifest>("Manifest")
          .defaulted("schemaVersion", &Manifest::schema_version)
          .required("image", &Manifest::image)
          .defaulted("containerName", &Manifest::container_name)
          .defaulted("mode", &Manifest::mode)
          .defaulted("cluster", &Manifest::cluster)
          .defaulted("networkMode", &Manifest::network_mode)
          .defaulted("gpus", &Manifest::gpus, decode_gpus)
          .defaulted("restartPolicy", &Manifest::restart_policy)
          .required("dataRoot", &Manifest::data_root)
          .defaulted("cacheDisks", &Manifest::cache_disks, json::vector_of(std::cref(cache_disk_reader())))
          .optional("sharedOrigin", &Manifest::shared_origin, std::cref(shared_origin_reader()))
          .defaulted("sharedOriginInventory", &Manifest::shared_origin_inventory)
          .defaulted("ports", &Manifest::ports)
          .defaulted("env", &Manifest::env)
          .defaulted("secretsRef", &Manifest::secrets_ref)
          .optional("ledBinary", &Manifest::led_binary)
          .defaulted("peerServe", &Manifest::peer_serve, decode_peer_serve)
          .defaulted("eviction", &Manifest::eviction, std::cref(eviction_reader()))
          .defaulted("externalRental", &Manifest::external_rental)
          .optional("proxy", &Manifest::proxy, std::cref(proxy_reader()));
  return reader;
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class T>
Json map_to_json(const std::map<std::string, T>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

}  // namespace

bool is_non_blank(std::string_view text) { return !base::trim_unicode_whitespace(text).empty(); }

bool is_controller_manifest(const Manifest& manifest) {
  return is_non_blank(manifest.image) && manifest.mode != "worker";
}

json::Result<Manifest> decode_manifest(const Json& value) { return manifest_reader().decode(value); }

json::Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return decode_manifest(*parsed);
}

Json gpus_to_json(const Gpus& gpus) {
  return std::visit([](const auto& value) { return Json(value); }, gpus.value);
}

Json cache_disk_to_json(const CacheDisk& disk) {
  Json out = Json::object();
  out["hostPath"] = disk.host_path;
  out["label"] = or_null(disk.label);
  out["containerPath"] = or_null(disk.container_path);
  out["budgetGb"] = or_null(disk.budget_gb);
  out["readOnly"] = disk.read_only;
  return out;
}

Json shared_origin_to_json(const SharedOrigin& origin) {
  Json out = Json::object();
  if (const auto* path = std::get_if<SharedOriginPath>(&origin)) {
    out["kind"] = "path";
    out["hostPath"] = path->host_path;
    return out;
  }
  const auto& nfs = std::get<SharedOriginNfs>(origin);
  out["kind"] = "nfs";
  out["host"] = nfs.host;
  out["export"] = nfs.export_path;
  out["subpath"] = or_null(nfs.subpath);
  out["nfsPort"] = or_null(nfs.nfs_port);
  out["mountPort"] = or_null(nfs.mount_port);
  out["uid"] = or_null(nfs.uid);
  out["gid"] = or_null(nfs.gid);
  return out;
}

Json peer_serve_to_json(const PeerServe& peer_serve) {
  Json out = Json::object();
  out["enabled"] = peer_serve.enabled;
  out["aggregateMiBps"] = peer_serve.aggregate_mibps;
  out["maxSessions"] = peer_serve.max_sessions;
  return out;
}

Json eviction_to_json(const EvictionPolicy& eviction) {
  Json out = Json::object();
  out["allowUnmanaged"] = eviction.allow_unmanaged;
  out["freeSpaceFloorGb"] = or_null(eviction.free_space_floor_gb);
  return out;
}

Json proxy_to_json(const ProxyContainer& proxy) {
  Json out = Json::object();
  out["containerName"] = proxy.container_name;
  out["listenPort"] = proxy.listen_port;
  out["drainTimeoutSecs"] = proxy.drain_timeout_secs;
  out["env"] = map_to_json(proxy.env);
  return out;
}

Json manifest_to_json(const Manifest& m) {
  Json out = Json::object();
  out["schemaVersion"] = m.schema_version;
  out["image"] = m.image;
  out["containerName"] = m.container_name;
  out["mode"] = m.mode;
  out["cluster"] = m.cluster;
  out["networkMode"] = m.network_mode;
  out["gpus"] = gpus_to_json(m.gpus);
  out["restartPolicy"] = m.restart_policy;
  out["dataRoot"] = m.data_root;
  Json disks = Json::array();
  for (const auto& disk : m.cache_disks) disks.push_back(cache_disk_to_json(disk));
  out["cacheDisks"] = std::move(disks);
  out["sharedOrigin"] = m.shared_origin ? shared_origin_to_json(*m.shared_origin) : Json(nullptr);
  out["sharedOriginInventory"] = m.shared_origin_inventory;
  out["ports"] = map_to_json(m.ports);
  out["env"] = map_to_json(m.env);
  out["secretsRef"] = map_to_json(m.secrets_ref);
  out["ledBinary"] = or_null(m.led_binary);
  out["peerServe"] = peer_serve_to_json(m.peer_serve);
  out["eviction"] = eviction_to_json(m.eviction);
  out["externalRental"] = m.external_rental;
  out["proxy"] = m.proxy ? proxy_to_json(*m.proxy) : Json(nullptr);
  return out;
}

}  // namespace quorvel::core
