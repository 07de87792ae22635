// The node manifest file: path, locks, reading with the version-1 upgrade, validation and
// the atomic write.
#include "core/manifest_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/file_stamp.hpp"
#include "base/utf8.hpp"
#include "core/config.hpp"
#include "core/manifest_cache.hpp"

namespace quorvel::core {
namespace {

// Derives the lock and temporary names from a manifest path, and reads, upgrades, checks and
// replaces the file behind it. Reading parses and upgrades but does not validate, and writing
// neither validates nor locks, so a caller that changes the file holds the guard from
// lock_manifest across its read, validate_manifest and write_manifest. Readers take no lock: they
// rely on the rename in write_manifest, which shows them either the whole old file or the whole
// new one. The cached reads go through one process-wide slot.
constexpr const char* kDefaultManifestFileName = "manifest.json";
constexpr std::uint16_t kLegacyProxyPort = 8200;

// One mutex serves all manifest paths, so threads locking different manifests still wait for each
// other.
std::mutex& manifest_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<std::uint64_t>& write_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// A bare "manifest.json" has an empty parent; "." gives the directory sync a folder it can open.
std::filesystem::path manifest_folder(const std::filesystem::path& manifest) {
  auto parent = manifest.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The whole trimmed text must be a decimal number that fits 16 bits: " 8200 " gives 8200, while
// "80x", "-1" and "65536" give nothing. "0" is accepted here, so callers deal with zero
// themselves.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  text = base::trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Tries the sources in order of precedence, and text that does not parse falls through to the next
// one. A parsed 0 ends the search, which is why upgrade_manifest checks for zero again.
std::optional<std::uint16_t> legacy_proxy_port(const Manifest& manifest) {
  if (auto it = manifest.env.find("VREL_PROXY_PUBLIC_PORT"); it != manifest.env.end()) {
    if (auto port = parse_port(it->second)) return port;
  }
  if (auto it = manifest.env.find("VREL_LISTEN_ADDR"); it != manifest.env.end()) {
    std::string_view addr = it->second;
    // Cutting at the last colon leaves the port, so "host:9000" gives 9000; without a colon the
    // whole text is tried as a port.
    if (auto colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(colon + 1);
    if (auto port = parse_port(addr)) return port;
  }
  for (const char* key : {"8200", "8200/tcp"}) {
    // The result is the mapped value, not the key: an entry "8200" with value 9100 gives 9100.
    if (auto it = manifest.ports.find(key); it != manifest.ports.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

std::string manifest_file_name(const std::filesystem::path& manifest) {
  const std::string name = manifest.filename().native();
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return kDefaultManifestFileName;
  return name;
}

std::filesystem::path manifest_path() {
  const char* value = std::getenv("VREL_MANIFEST_PATH");
  if (value != nullptr && *value != '\0' && base::is_valid_utf8(value)) return value;
  return kDefaultManifestPath;
}

std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest) {
  return manifest.parent_path() / (manifest_file_name(manifest) + ".lock");
}

// The pid keeps processes apart and the counter keeps writes within one process apart: pid 412 and
// counter 3 give ".manifest.json.412.3.tmp". Staying in the manifest's folder matters because
// rename cannot cross file systems.
std::filesystem::path manifest_temp_path(const std::filesystem::path& manifest, std::uint64_t counter) {
  return manifest_folder(manifest) /
         fmt::format(".{}.{}.{}.tmp", manifest_file_name(manifest), ::getpid(), counter);
}

// Only looks at the counter; a concurrent write may take this value first.
std::uint64_t next_manifest_write_counter() { return write_counter().load(); }

bool is_not_found(const IoError& error) { return error.code == std::errc::no_such_file_or_directory; }

ManifestLockGuard& ManifestLockGuard::operator=(ManifestLockGuard&& other) noexcept {
  // Without this check, assigning a guard to itself would release the locks it holds.
  if (this != &other) {
    release();
    hold_ = std::move(other.hold_);
    file_ = std::move(other.file_);
  }
  return *this;
}

ManifestLockGuard::~ManifestLockGuard() { release(); }

// Also runs for a moved-from guard, which owns no mutex and must not unlock one.
void ManifestLockGuard::release() {
  if (hold_.owns_lock()) hold_.unlock();
  file_.reset();
}

std::expected<ManifestLockGuard, IoError> lock_manifest(const std::filesystem::path& manifest) {
  // The mutex comes first, so threads of this process queue here and only one at a time waits for
  // the file lock. Each error return below drops whatever has been taken so far.
  std::unique_lock hold(manifest_mutex());
  const auto lock_path = manifest_lock_path(manifest);
  // A link planted in the manifest's folder must not make a root process create or lock a
  // file elsewhere.
  base::fs::UniqueFd file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return std::unexpected(IoError::from_errno(errno));
  while (::flock(file.get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait with EINTR; that is not a failure, so the lock is asked for
    // again.
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return ManifestLockGuard(std::move(hold), std::move(file));
}

void upgrade_manifest(Manifest& manifest) {
  // Other versions pass through untouched, so an unsupported one is still there for
  // validate_manifest to refuse.
  if (manifest.schema_version != 1) return;
  if (is_controller_manifest(manifest) && !manifest.proxy) {
    // The port has to be read before the erasures below, which remove two of its sources.
    std::uint16_t port = legacy_proxy_port(manifest).value_or(kLegacyProxyPort);
    if (port == 0) port = kLegacyProxyPort;
    manifest.env.erase("VREL_LISTEN_ADDR");
    manifest.ports.erase("8200");
    manifest.ports.erase("8200/tcp");
    ProxyContainer proxy;
    proxy.listen_port = port;
    manifest.proxy = std::move(proxy);
  }
  // Set for each version-1 manifest, with or without a new proxy. The change is in memory only;
  // the file keeps its old layout until something writes it.
  manifest.schema_version = kManifestSchemaVersion;
}

std::expected<Manifest, IoError> read_manifest(const std::filesystem::path& manifest) {
  auto bytes = base::fs::read_file(manifest);
  if (!bytes) return std::unexpected(IoError::from_code(bytes.error()));
  auto parsed = parse_manifest(*bytes);
  if (!parsed) return std::unexpected(IoError::invalid_data(std::move(parsed.error())));
  upgrade_manifest(*parsed);
  return std::move(*parsed);
}

std::expected<void, std::string> validate_manifest(const Manifest& manifest) {
  auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
  // Checked first, since the later rules only make sense for the current layout.
  if (manifest.schema_version != kManifestSchemaVersion) {
    return fail(fmt::format(
        "manifest.schemaVersion is {}, this worker reads version {}; regenerate it explicitly with: vrel "
        "install --reset-manifest",
        manifest.schema_version, kManifestSchemaVersion));
  }
  if (!is_non_blank(manifest.data_root)) return fail("manifest.dataRoot is empty");
  if (!is_non_blank(manifest.container_name)) return fail("manifest.containerName is empty");
  if (manifest.peer_serve.max_sessions == 0) return fail("manifest.peerServe.maxSessions must be positive");
  const bool controller = is_controller_manifest(manifest);
  // Past this block a proxy exists, so the dereference below is valid. A worker manifest without
  // one is complete here.
  if (!manifest.proxy) {
    if (controller) return fail("a controller manifest declares its proxy container (manifest.proxy)");
    return {};
  }
  if (!controller) {
    return fail("manifest.proxy belongs to a controller manifest only (an image and a mode other than worker)");
  }
  const ProxyContainer& proxy = *manifest.proxy;
  // Names are compared trimmed, so "app " and "app" count as the same container.
  if (!is_non_blank(proxy.container_name) ||
      base::trim_unicode_whitespace(proxy.container_name) == base::trim_unicode_whitespace(manifest.container_name)) {
    return fail("manifest.proxy.containerName must be set and differ from the app container's");
  }
  if (proxy.listen_port == 0) return fail("manifest.proxy.listenPort must be a port in 1..65535");
  if (proxy.drain_timeout_secs == 0) return fail("manifest.proxy.drainTimeoutSecs must be positive");
  static constexpr std::array<std::string_view, 5> kDerived{"VREL_ROLE", "VREL_LISTEN_ADDR", "VREL_STATE_DIR",
                                                            "VREL_READY_FILE", "VREL_TOKEN"};
  for (const auto& [key, value] : proxy.env) {
    for (std::string_view derived : kDerived) {
      if (key == derived) return fail(fmt::format("manifest.proxy.env cannot set {}: the worker derives it", key));
    }
  }
  return {};
}

std::expected<std::string, std::string> manifest_file_text(const Manifest& manifest) {
  try {
    // dump throws on text that is not valid UTF-8; the catch turns that into an error value, so
    // write_manifest stops before it touches the disk.
    return manifest_to_json(manifest).dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, IoError> write_manifest(const std::filesystem::path& manifest, const Manifest& value) {
  auto text = manifest_file_text(value);
  if (!text) return std::unexpected(IoError::invalid_data(std::move(text.error())));
  const auto temp = manifest_temp_path(manifest, write_counter().fetch_add(1));
  // The error is built from errno before this runs, so the unlink cannot overwrite the cause.
  auto fail = [&](IoError error) -> std::expected<void, IoError> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = base::fs::write_new_private_file(temp, *text); !written) {
    return fail(IoError::from_errno(written.error().value()));
  }
  if (::rename(temp.c_str(), manifest.c_str()) != 0) return fail(IoError::from_errno(errno));
  // Syncing the folder makes the rename itself survive a power loss. If this fails the caller gets
  // an error although the new content is already in place.
  if (auto synced = base::fs::sync_directory(manifest_folder(manifest)); !synced) {
    return fail(IoError::from_code(synced.error()));
  }
  return {};
}

namespace {
base::fs::StampedFile<ManifestRead>& kept_manifest() {
  static base::fs::StampedFile<ManifestRead> kept;
  return kept;
}
}  // namespace

std::shared_ptr<const ManifestRead> fresh_manifest(const std::filesystem::path& manifest) {
  return kept_manifest().fresh(manifest);
}

std::shared_ptr<const ManifestRead> current_manifest(const std::filesystem::path& manifest) {
  // What is kept is the whole read result, error or manifest, so callers check it before using the
  // value.
  return kept_manifest().get(manifest, [](const std::filesystem::path& path) { return read_manifest(path); });
}

std::expected<Manifest, std::string> load_manifest(const std::filesystem::path& manifest) {
  auto read = read_manifest(manifest);
  if (!read) return std::unexpected("cannot read manifest: " + read.error().message());
  return std::move(*read);
}

}  // namespace quorvel::core
