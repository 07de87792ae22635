// The shared origin's defaults: a plain-path origin in full, an NFS origin unreachable until
// the NFS client installs its services.
#include "cache/origin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"

namespace quorvel::cache {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNfsUnavailable = "nfs origin support is not part of this build";

std::mutex& services_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::shared_ptr<OriginServices>& installed() {
  static auto* s = new std::shared_ptr<OriginServices>();
  return *s;
}

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

asio::awaitable<std::expected<std::vector<OriginEntry>, std::string>> OriginServices::list_inventory(
    const core::SharedOrigin& origin, std::size_t limit) {
  if (const auto* path = std::get_if<core::SharedOriginPath>(&origin)) {
    std::filesystem::path root = path->host_path;
    auto job = [root, limit] { return list_path_origin(root, limit); };
    co_return co_await base::run_blocking(std::move(job));
  }
  co_return std::unexpected(std::string(kNfsUnavailable));
}

asio::awaitable<std::expected<void, std::string>> OriginServices::probe(const core::SharedOrigin& origin) {
  if (const auto* path = std::get_if<core::SharedOriginPath>(&origin)) {
    std::filesystem::path root = path->host_path;
    auto job = [root] { return probe_path_origin(root); };
    co_return co_await base::run_blocking(std::move(job));
  }
  co_return std::unexpected(std::string(kNfsUnavailable));
}

asio::awaitable<NfsStatusProbe> OriginServices::probe_nfs_status(const core::SharedOriginNfs&) {
  co_return NfsStatusProbe{};
}

std::shared_ptr<OriginServices> origin_services() {
  std::lock_guard lock(services_mutex());
  if (!installed()) installed() = std::make_shared<OriginServices>();
  return installed();
}

void install_origin_services(std::shared_ptr<OriginServices> services) {
  std::lock_guard lock(services_mutex());
  installed() = std::move(services);
}

std::string fmt_origin_location(const core::SharedOrigin& origin) {
  if (const auto* path = std::get_if<core::SharedOriginPath>(&origin)) return path->host_path;
  const auto& nfs = std::get<core::SharedOriginNfs>(origin);
  const std::string_view exported = trim_slashes(nfs.export_path);
  if (nfs.subpath) {
    const std::string_view sub = trim_slashes(*nfs.subpath);
    if (!sub.empty()) return fmt::format("nfs://{}/{}/{}", nfs.host, exported, sub);
  }
  return fmt::format("nfs://{}/{}", nfs.host, exported);
}

std::vector<OriginEntry> list_path_origin(const std::filesystem::path& root, std::size_t limit) {
  const std::filesystem::path hub = hub_dir(root);
  auto names = list_repo_folders(hub);
  std::sort(names.begin(), names.end());
  std::vector<OriginEntry> out;
  for (const auto& name : names) {
    if (out.size() >= limit) break;
    const auto repo = repo_id_from_dir_name(name);
    const std::filesystem::path folder = hub / name;
    if (!repo || !repo_has_main_snapshot(folder)) continue;
    OriginEntry entry{*repo, read_main_ref(folder), dir_size_depth_limited(folder, 0), std::nullopt};
    if (repo->starts_with("vrel/") && entry.revision) {
      entry.private_metadata = load_private_model_metadata(folder, *repo, *entry.revision);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<void, std::string> probe_path_origin(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(fmt::format("shared origin not mounted at {}", root.string()));
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return std::unexpected(fmt::format("shared origin not readable: {} ({})", root.string(), ec.message()));
  return {};
}

}  // namespace quorvel::cache
