// The local state file: location, strict reading, the private atomic write and the update
// rule shared by every writer.
#include "core/local_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "core/manifest.hpp"

namespace quorvel::core {
namespace {

// Turns a small JSON state file into a WorkerLocalState and back, replacing the file as a whole on
// each save. An update takes the process-wide lock, loads and parses the current file, lets a
// callback edit a copy, and goes on to the save when the copy differs or the file mode is not
// private. The load and save functions do not lock, so their callers must already hold the lock. A
// load error ends the update before the callback runs, which keeps an unreadable file from being
// replaced by defaults.
const json::Record<WorkerLocalState>& worker_state_reader() {
  static const auto reader = json::Record<WorkerLocalState>("WorkerLocalState")
                                 .required("version", &WorkerLocalState::version)
                                 .optional("localModelsPath", &WorkerLocalState::local_models_path)
                                 .defaulted("ledEffects", &WorkerLocalState::led_effects);
  return reader;
}

// The LED effect reader keeps a reference to this table, so it has to be a static that outlives
// the reader. Reading and writing share it, which keeps both directions on the same words.
const json::Words<LedDirection>& direction_words() {
  static const json::Words<LedDirection> words{{"left", LedDirection::left}, {"right", LedDirection::right}};
  return words;
}

// Call this directly after the failing system call, since another library call in between may
// change errno.
std::unexpected<IoError> last_os_error() { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace

json::Result<PersistedLedEffect> decode_persisted_led_effect(const Json& value) {
  static const auto reader = json::Record<PersistedLedEffect>("PersistedLedEffect")
                                 .optional("gpuUuid", &PersistedLedEffect::gpu_uuid)
                                 .required("pciBdf", &PersistedLedEffect::pci_bdf)
                                 .required("gpuName", &PersistedLedEffect::gpu_name)
                                 .required("vendor", &PersistedLedEffect::vendor)
                                 .required("effect", &PersistedLedEffect::effect)
                                 .defaulted("colors", &PersistedLedEffect::colors)
                                 .optional("speed", &PersistedLedEffect::speed)
                                 .optional("brightness", &PersistedLedEffect::brightness)
                                 .optional("direction", &PersistedLedEffect::direction, std::cref(direction_words()));
  return reader.decode(value);
}

// Absent optional fields and an empty colour list are left out, matching the optional and
// defaulted fields of the reader, so a written record decodes back to an equal one.
Json persisted_led_effect_to_json(const PersistedLedEffect& effect) {
  Json out = Json::object();
  if (effect.gpu_uuid) out["gpuUuid"] = *effect.gpu_uuid;
  out["pciBdf"] = effect.pci_bdf;
  out["gpuName"] = effect.gpu_name;
  out["vendor"] = effect.vendor;
  out["effect"] = effect.effect;
  if (!effect.colors.empty()) out["colors"] = effect.colors;
  if (effect.speed) out["speed"] = *effect.speed;
  if (effect.brightness) out["brightness"] = *effect.brightness;
  if (effect.direction) out["direction"] = direction_words().name(*effect.direction);
  return out;
}

std::filesystem::path worker_state_path(const std::filesystem::path& manifest_path) {
  // A bare "node.json" counts as having a parent: its parent path is empty, and the result is the
  // relative "worker-state.json". An empty path or "/" takes the default, while "/srv/node.json"
  // gives "/srv/worker-state.json".
  const bool has_parent = !manifest_path.empty() && !(manifest_path.has_root_path() && !manifest_path.has_relative_path());
  if (!has_parent) return kDefaultWorkerStatePath;
  return manifest_path.parent_path() / "worker-state.json";
}

std::mutex& worker_state_lock() {
  // This mutex is not recursive: a thread that already holds it must not call read_worker_state or
  // update_worker_state.
  static std::mutex lock;
  return lock;
}

std::expected<WorkerLocalState, IoError> parse_worker_state(std::string_view bytes) {
  auto state = worker_state_reader().decode_text(bytes);
  if (!state) return std::unexpected(IoError::invalid_data(std::move(state.error())));
  // The version is checked after the fields decode, so a well-formed file with version 2 fails
  // here with its number in the message.
  if (state->version != kWorkerStateVersion) {
    return std::unexpected(IoError::invalid_data(fmt::format("unsupported worker state version {}", state->version)));
  }
  return std::move(*state);
}

std::string worker_state_text(const WorkerLocalState& state) {
  Json out = Json::object();
  out["version"] = state.version;
  if (state.local_models_path) out["localModelsPath"] = *state.local_models_path;
  if (!state.led_effects.empty()) out["ledEffects"] = state.led_effects;
  // Texts reach this record only through the strict reader or trimmed UTF-8 input; a bad
  // byte is replaced rather than failing the whole file.
  return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::expected<WorkerLocalState, IoError> load_worker_state(const std::filesystem::path& path) {
  auto bytes = base::fs::read_file(path);
  if (!bytes) {
    // Just a missing file counts as a fresh start. Other failures, such as denied access, are
    // returned so that an update cannot mistake them for an empty state and write over the file.
    if (bytes.error() == std::errc::no_such_file_or_directory) return WorkerLocalState{};
    return std::unexpected(IoError::from_code(bytes.error()));
  }
  return parse_worker_state(*bytes);
}

std::expected<void, IoError> save_worker_state(const std::filesystem::path& path, const WorkerLocalState& state) {
  const bool has_parent = !path.empty() && !(path.has_root_path() && !path.has_relative_path());
  if (!has_parent) return std::unexpected(IoError::invalid_input("worker state path has no parent"));
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError::from_code(ec));
  }
  auto temp = path;
  // For "worker-state.json" this gives "worker-state.json.tmp" in the same directory, which keeps
  // the later rename within one file system.
  temp.replace_extension("json.tmp");
  // A leftover temporary file (or a link planted at its name) is removed first, so the new
  // one is created fresh and never written through a link.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return last_os_error();
  if (auto written = base::fs::write_new_private_file(temp, worker_state_text(state)); !written) {
    return std::unexpected(IoError::from_errno(written.error().value()));
  }
  // The rename swaps the complete file in as one step, so other processes see either the old
  // content or the new. If it fails, the temporary file stays behind until the next save unlinks
  // it. The result of the directory sync is dropped because the new file is already in place by
  // then.
  if (::rename(temp.c_str(), path.c_str()) != 0) return last_os_error();
  (void)base::fs::sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
  return {};
}

bool has_private_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The mask drops the file type bits: a regular file with st_mode 0100644 gives 0644, which is
  // not private.
  return (st.st_mode & 0777) == 0600;
}

std::expected<void, IoError> update_worker_state(const std::filesystem::path& path,
                                                 const std::function<void(WorkerLocalState&)>& change) {
  // The lock is held while `change` runs, so the callback must not call back into the functions
  // that lock.
  std::lock_guard hold(worker_state_lock());
  auto current = load_worker_state(path);
  if (!current) return std::unexpected(std::move(current.error()));
  WorkerLocalState next = *current;
  change(next);
  // A missing file loads as the default state but fails the mode check, so even an update that
  // changes nothing creates it. An unchanged file with mode 0644 is rewritten for the same reason,
  // which brings it to 0600.
  if (next == *current && has_private_mode(path)) return {};
  return save_worker_state(path, next);
}

std::expected<WorkerLocalState, IoError> read_worker_state(const std::filesystem::path& path) {
  std::lock_guard hold(worker_state_lock());
  return load_worker_state(path);
}

std::expected<void, IoError> set_local_models_path(const std::filesystem::path& manifest_path,
                                                   std::string_view models_folder) {
  const auto trimmed = base::trim_unicode_whitespace(models_folder);
  if (trimmed.empty()) return std::unexpected(IoError::invalid_input("local models path is empty"));
  // The callback runs before update_worker_state returns, so capturing `trimmed` by reference is
  // sound; the state gets its own string.
  return update_worker_state(worker_state_path(manifest_path), [&](WorkerLocalState& state) {
    state.local_models_path = std::string(trimmed);
  });
}

}  // namespace quorvel::core
