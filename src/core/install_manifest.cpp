// The "install-manifest" mode: option parsing, the merge with the node's own values, the
// reset with its archive and loss report, and the printed result.
#include "core/install_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "core/manifest_file.hpp"
#include "core/manifest_patch.hpp"

namespace quorvel::core {
namespace {

// Puts a freshly rendered manifest in place on a node, either merged with the existing one or,
// with `--reset`, replacing it. `run_install_manifest` parses the options, lets `install_manifest`
// do the work and prints the outcome. The rendered file is read and validated before the manifest
// is locked, and the lock is held through reading, merging or archiving, and writing. A reset
// first gives the old file a second name and lists what the new one doesn't carry over, then
// writes. Failures travel up as texts and become config errors at the top.
constexpr std::array<std::string_view, 14> kInstallerKeys{
    "schemaVersion", "image", "containerName", "mode", "cluster", "networkMode", "gpus",
    "restartPolicy", "dataRoot", "ports", "env", "secretsRef", "cacheDisks", "proxy"};

// Decides how `reset_loss_report` judges a key. For these keys a changed value is expected from an
// installer run; for others a changed value counts as a loss.
bool is_installer_key(std::string_view key) {
  return std::find(kInstallerKeys.begin(), kInstallerKeys.end(), key) != kInstallerKeys.end();
}

// Empty pieces are skipped: "A,,B" gives A and B, and an empty list gives no keys. Spaces are
// kept, so "A, B" names the keys "A" and " B".
std::vector<std::string> split_env_keys(std::string_view list) {
  std::vector<std::string> keys;
  while (true) {
    const auto comma = list.find(',');
    // Without a comma `comma` is npos, and `substr` then takes the whole rest, which is the last
    // piece.
    const auto piece = list.substr(0, comma);
    if (!piece.empty()) keys.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return keys;
}

std::string describe(const std::filesystem::path& path) { return path.string(); }

// The previous file also gets its archive name, without replacing anything already there. It
// keeps its own name until the fresh manifest replaces it, so a reset that stops half way
// never leaves the node without a manifest.
std::expected<void, IoError> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A hard link fails with EEXIST when the target name is taken, so check and creation are one
  // step. Both names must lie on the same file system, which holds because `reset_archive_path`
  // stays in the manifest's directory.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// An empty `path` means there was no previous manifest, which is a normal first install and not an
// error.
struct ResetArchive {
  std::optional<std::filesystem::path> path;
  std::vector<std::string> lost;
};

// The caller must hold the manifest lock, so that the bytes read here and the file linked below
// are the same manifest. The loss report is made from those bytes, and so also works for a file
// that doesn't parse as a manifest.
std::expected<ResetArchive, std::string> archive_previous(const std::filesystem::path& manifest, const Manifest& fresh,
                                                          std::int64_t unix_seconds) {
  auto bytes = base::fs::read_file(manifest);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return ResetArchive{};
    return std::unexpected(
        fmt::format("cannot read {}: {}", describe(manifest), IoError::from_code(bytes.error()).message()));
  }
  const auto archive = reset_archive_path(manifest, unix_seconds);
  std::error_code ec;
  // `symlink_status` doesn't follow links, so even a dangling symlink counts as a taken name. If
  // the check itself fails, `ec` is passed over and the link below decides.
  if (std::filesystem::exists(std::filesystem::symlink_status(archive, ec))) {
    return std::unexpected(fmt::format("archive already exists: {}", describe(archive)));
  }
  if (auto moved = link_no_replace(manifest, archive); !moved) {
    // The name can still appear between the check above and the link; this gives the same message
    // in that case.
    if (moved.error().code == std::errc::file_exists) {
      return std::unexpected(fmt::format("archive already exists: {}", describe(archive)));
    }
    return std::unexpected(fmt::format("cannot archive {} as {}: {}", describe(manifest), describe(archive),
                                       moved.error().message()));
  }
  return ResetArchive{archive, reset_loss_report(*bytes, fresh)};
}

Json merge_result(bool merged, const Manifest& manifest) {
  Json result = Json::object();
  result["ok"] = true;
  result["merged"] = merged;
  result["manifest"] = manifest_summary_json(manifest);
  return result;
}

Json reset_result(const ResetArchive& archive, const Manifest& manifest) {
  Json result = Json::object();
  result["ok"] = true;
  result["reset"] = true;
  // An explicit null instead of a missing field, so readers of the result find "archive" after
  // every reset.
  result["archive"] = archive.path ? Json(describe(*archive.path)) : Json(nullptr);
  result["lost"] = archive.lost;
  result["manifest"] = manifest_summary_json(manifest);
  return result;
}

// These lines are for a person and go to stderr, apart from the JSON result. Without a previous
// manifest `lost` is empty too, so both the "no previous manifest" and the "nothing is lost" lines
// appear.
std::vector<std::string> reset_notes(const ResetArchive& archive) {
  std::vector<std::string> lines;
  if (archive.path) {
    lines.push_back(fmt::format("[worker] previous manifest archived at {}", describe(*archive.path)));
  } else {
    lines.emplace_back("[worker] no previous manifest; the fresh one is written");
  }
  if (archive.lost.empty()) {
    lines.emplace_back("[worker] nothing from the previous manifest is lost");
  } else {
    lines.push_back(
        fmt::format("[worker] NOT carried over (recover them from the archive, then set them again from the UI): {}",
                    fmt::join(archive.lost, ", ")));
  }
  return lines;
}

}  // namespace

// A value option takes the next argument as it stands, even if it starts with dashes. `--from` at
// the end leaves `from` unset, which `install_manifest` refuses later; `--own-env` at the end
// means no keys. When an option is repeated, the last one wins.
std::expected<InstallManifestOptions, std::string> parse_install_manifest_args(const std::vector<std::string>& args) {
  InstallManifestOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();
    if (arg == "--from") {
      options.from = has_next ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (arg == "--own-env") {
      options.own_env = has_next ? split_env_keys(args[++i]) : std::vector<std::string>{};
    } else if (arg == "--reset") {
      options.reset = true;
    } else {
      return std::unexpected(fmt::format(
          "unknown install-manifest option '{}' (expected: --from <file> [--own-env K1,K2] [--reset])", arg));
    }
  }
  return options;
}

Manifest merge_installed_manifest(const Manifest& previous, const Manifest& fresh,
                                  const std::vector<std::string>& own_env) {
  // Starts from the node's manifest, so whatever isn't assigned below keeps the node's value. A
  // new field that the installer should control must be added here, or reinstalling will not
  // update it.
  Manifest merged = previous;
  merged.schema_version = fresh.schema_version;
  merged.image = fresh.image;
  merged.mode = fresh.mode;
  merged.cluster = fresh.cluster;
  merged.network_mode = fresh.network_mode;
  merged.data_root = fresh.data_root;
  merged.ports = fresh.ports;
  merged.secrets_ref = fresh.secrets_ref;

  // Erasing comes first, so a key the installer owns but no longer renders disappears. With A=1
  // and B=2 on the node, A owned, and only B=3 rendered, the result is B=3. A node key that is
  // neither owned nor rendered stays.
  for (const auto& key : own_env) merged.env.erase(key);
  for (const auto& [key, value] : fresh.env) merged.env.insert_or_assign(key, value);

  // With a proxy on both sides, only the name and port are taken and the node's other proxy
  // settings stay. Otherwise the rendered side decides, and that includes removing the node's
  // proxy when none is rendered.
  if (previous.proxy && fresh.proxy) {
    merged.proxy->container_name = fresh.proxy->container_name;
    merged.proxy->listen_port = fresh.proxy->listen_port;
  } else {
    merged.proxy = fresh.proxy;
  }

  // Only the installer's first disk is its own; the node keeps its other disks.
  if (!fresh.cache_disks.empty()) {
    const CacheDisk& first = fresh.cache_disks.front();
    // When the first disk has the same host path on both sides, neither branch runs and the node's
    // entry keeps its own settings. A different path replaces the first entry whole.
    if (merged.cache_disks.empty()) {
      merged.cache_disks.push_back(first);
    } else if (merged.cache_disks.front().host_path != first.host_path) {
      merged.cache_disks.front() = first;
    }
  }
  return merged;
}

std::vector<std::string> reset_loss_report(std::string_view previous_bytes, const Manifest& fresh) {
  // A repeated key counts once, with its last value.
  auto parsed = base::json::parse(previous_bytes);
  // The old file may be damaged, which can be the very reason for a reset, so this gives one
  // readable line instead of an error that would stop it.
  if (!parsed || !parsed->is_object()) return {"(the previous file is not valid JSON — read the archive by hand)"};
  const Json previous = *base::json::decode<Json>(*parsed);
  const Json value = manifest_to_value(fresh);
  std::vector<std::string> lost;
  for (const auto& [key, p] : previous.items()) {
    const auto found = value.find(key);
    // A null in the fresh manifest counts as absent, so the whole key is reported once, without
    // listing what was under it.
    if (found == value.end() || found->is_null()) {
      lost.push_back(key);
      continue;
    }
    const Json& f = *found;
    if (!is_installer_key(key)) {
      if (f != p) lost.push_back(key);
      continue;
    }
    // Only sub-keys missing from the fresh object are named, as in "env.NAME". A changed value is
    // not reported, and the old value itself stays out of the report, which matters because the
    // list is printed.
    if ((key == "env" || key == "secretsRef") && p.is_object() && f.is_object()) {
      for (const auto& [sub_key, sub_value] : p.items()) {
        if (!f.contains(sub_key)) lost.push_back(fmt::format("{}.{}", key, sub_key));
      }
    } else if (key == "cacheDisks" && p.is_array()) {
      // Disks are compared by position: with three before and one now, entries 1 and 2 are
      // reported. A fresh value that isn't an array starts the count at 0, so all the old disks
      // are listed.
      for (std::size_t i = f.is_array() ? f.size() : 0; i < p.size(); ++i) {
        const Json& disk = p[i];
        // A disk that isn't an object yields `end()`, which the test below turns into "?". A
        // damaged entry is thus still reported, with its index.
        const auto host = disk.is_object() ? disk.find("hostPath") : disk.end();
        const std::string host_path =
            host != disk.end() && host->is_string() ? host->get<std::string>() : std::string("?");
        lost.push_back(fmt::format("cacheDisks[{}] ({})", i, host_path));
      }
    }
  }
  // The order is by text, so "cacheDisks[10]" comes before "cacheDisks[2]".
  std::sort(lost.begin(), lost.end());
  return lost;
}

// If `manifest_file_name` gives "m.json", second 1700000000 makes "m.json.before-reset.1700000000"
// beside the manifest. Two resets within the same second want the same name, and the second is
// refused.
std::filesystem::path reset_archive_path(const std::filesystem::path& manifest, std::int64_t unix_seconds) {
  return manifest.parent_path() /
         fmt::format("{}.before-reset.{}", manifest_file_name(manifest), unix_seconds);
}

std::expected<InstallManifestOutcome, std::string> install_manifest(const std::filesystem::path& manifest,
                                                                    const InstallManifestOptions& options,
                                                                    std::int64_t unix_seconds) {
  if (!options.from) return std::unexpected("install-manifest needs --from <rendered manifest>");
  auto fresh = read_manifest(*options.from);
  if (!fresh) {
    return std::unexpected(
        fmt::format("cannot read the rendered manifest {}: {}", *options.from, fresh.error().message()));
  }
  if (auto valid = validate_manifest(*fresh); !valid) return std::unexpected(std::move(valid.error()));

  // `guard` must live until the function returns. Released earlier, another writer holding the
  // same lock could change the manifest between the read and the write, and that change would be
  // lost.
  auto guard = lock_manifest(manifest);
  if (!guard) {
    return std::unexpected(
        fmt::format("cannot lock the manifest at {}: {}", describe(manifest), guard.error().message()));
  }

  if (!options.reset) {
    auto previous = read_manifest(manifest);
    bool merged = false;
    Manifest result = *fresh;
    // Only a missing file counts as a first install. Any other read error stops here, because
    // going on would overwrite a manifest whose settings could not be read.
    if (previous) {
      merged = true;
      result = merge_installed_manifest(*previous, *fresh, options.own_env);
      // Two valid manifests can still combine into an invalid one, so the merged result is checked
      // again before it reaches the disk.
      if (auto valid = validate_manifest(result); !valid) return std::unexpected(std::move(valid.error()));
    } else if (!is_not_found(previous.error())) {
      return std::unexpected(fmt::format("existing manifest is unreadable at {} ({}); fix or remove it before reinstalling",
                                         describe(manifest), previous.error().message()));
    }
    if (auto written = write_manifest(manifest, result); !written) {
      return std::unexpected(
          fmt::format("cannot persist manifest at {}: {}", describe(manifest), written.error().message()));
    }
    return InstallManifestOutcome{merge_result(merged, result), {}};
  }

  // Archiving must come before the write, which replaces the old content under the manifest's
  // name. `own_env` plays no part in a reset, since nothing is merged.
  auto archive = archive_previous(manifest, *fresh, unix_seconds);
  if (!archive) return std::unexpected(std::move(archive.error()));
  if (auto written = write_manifest(manifest, *fresh); !written) {
    // The previous manifest is still in place; its second name goes again.
    if (archive->path) (void)::unlink(archive->path->c_str());
    return std::unexpected(
        fmt::format("cannot persist manifest at {}: {}", describe(manifest), written.error().message()));
  }
  return InstallManifestOutcome{reset_result(*archive, *fresh), reset_notes(*archive)};
}

std::expected<void, WorkerError> run_install_manifest(const std::vector<std::string>& args) {
  auto options = parse_install_manifest_args(args);
  if (!options) return std::unexpected(WorkerError::config(std::move(options.error())));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto outcome = install_manifest(manifest_path(), *options, now);
  if (!outcome) return std::unexpected(WorkerError::config(std::move(outcome.error())));
  // The notes go to stderr and the result is a single JSON line on stdout, so a calling script can
  // parse stdout as it is. On an error neither is printed here; the error is returned to the
  // caller.
  for (const auto& line : outcome->stderr_lines) std::cerr << line << '\n';
  std::cerr.flush();
  std::cout << outcome->result.dump() << '\n';
  std::cout.flush();
  return {};
}

}  // namespace quorvel::core
