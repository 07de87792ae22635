/*
 * Replaces the host application's container with one built from a manifest, and brings the
 * previous one back when the new one fails. Checks and the image pull come first. Then the old
 * container is renamed aside, the new one created, the old one stopped, the database step run, and
 * the new one started and waited for. After the rename, failures up to the database step go
 * through restore; a failed start or health wait goes through failure_path, which also hands over
 * the snapshot. The old container is removed only once the new one is accepted, so the proxy step
 * that follows has no way back.
 */
#include "apps/host_app.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "apps/cli_args.hpp"
#include "apps/database.hpp"
#include "apps/docker_cli.hpp"
#include "apps/host_dirs.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cache/bind_mount_check.hpp"
#include "cache/layout.hpp"
#include "core/manifest_file.hpp"
#include "docker/docker_client.hpp"

extern char** environ;

namespace quorvel::apps {

namespace {

constexpr std::string_view kHostAppLog = "gpu_quorvel_worker::apps::host_app";

std::string join_indices(const std::vector<std::uint32_t>& indices) {
  std::string out;
  for (std::size_t i = 0; i < indices.size(); ++i) out += (i ? "," : "") + std::to_string(indices[i]);
  return out;
}

bool socket_exists(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link that leads to a socket counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string engine_socket_path() {
  const char* host = std::getenv("DOCKER_HOST");
  // An unset variable is passed as nullopt, because a string_view must not be built from a null
  // pointer.
  return docker::docker_socket_path(host ? std::optional<std::string_view>(host) : std::nullopt);
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_host_app_secrets(
    const core::Manifest& manifest) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, path] : manifest.secrets_ref) {
    auto content = base::fs::read_file(path);
    if (!content) {
      // The claim code alone may be missing: its entry is left out of the result. Any other
      // unreadable file, or another error on this one, fails the whole read.
      if (key == "VREL_CLAIM_CODE" && content.error() == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(fmt::format("cannot read secret files: {}", content.error().message()));
    }
    // Files often end in a newline that is not part of the value: "abc\n" is passed on as "abc".
    out.emplace_back(key, std::string(base::trim_unicode_whitespace(*content)));
  }
  return out;
}

namespace {

std::expected<void, std::string> check_secret_name(std::string_view name) {
  if (auto ok = check_env_name(name); !ok) return ok;
  // The value sits in the docker program's own environment, where these names would steer the
  // program or its loader instead of reaching the container.
  if (name.starts_with("DOCKER_") || name.starts_with("LD_") || name == "PATH" || name == "HOME") {
    return std::unexpected(fmt::format("cannot pass the secret {}: the docker program itself reads that variable", name));
  }
  return {};
}

// Builds the environment for the docker child: the worker's own entries, less those a secret
// replaces, then the secrets. With TOKEN=a inherited and a secret TOKEN of b, only TOKEN=b
// remains, so docker cannot pick up the inherited value.
std::vector<std::string> docker_child_env(const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(secrets.begin(), secrets.end(), [&](const auto& s) { return s.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : secrets) env.push_back(key + "=" + value);
  return env;
}

}  // namespace

// Builds the argument list without changing anything on the node, so apply_host_app can call it
// once as a check and again for the real create. The first argument that is refused ends it with
// an error.
std::expected<std::vector<std::string>, std::string> host_app_create_args(const core::Manifest& manifest,
                                                                          const fs::path& runtime_dir,
                                                                          const std::vector<std::string>& secret_names) {
  const std::string& n = manifest.container_name;
  if (auto ok = check_container_name(n, "containerName"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_image_reference(manifest.image); !ok) return std::unexpected(ok.error());
  if (auto ok = check_network_mode(manifest.network_mode); !ok) return std::unexpected(ok.error());
  std::vector<std::string> args = {"create", "--name", n};
  // "no" is docker's own default, so it is left out just like an empty policy.
  if (!manifest.restart_policy.empty() && manifest.restart_policy != "no") {
    if (auto ok = check_restart_policy(manifest.restart_policy); !ok) return std::unexpected(ok.error());
    args.insert(args.end(), {"--restart", manifest.restart_policy});
  }
  args.insert(args.end(), {"--network", manifest.network_mode});
  if (const auto* text = std::get_if<std::string>(&manifest.gpus.value)) {
    if (*text != "none") {
      if (auto ok = check_gpus_text(*text); !ok) return std::unexpected(ok.error());
      args.insert(args.end(), {"--gpus", *text});
    }
  } else if (const auto& list = std::get<std::vector<std::uint32_t>>(manifest.gpus.value); !list.empty()) {
    // The docker program reads the value as CSV: quoted, the commas stay inside one field.
    args.insert(args.end(), {"--gpus", "\"device=" + join_indices(list) + "\""});
  }
  // The engine the worker drives, bound only when it is there: a mount of a missing source
  // is refused instead of the engine creating a directory in its place.
  const std::string socket = engine_socket_path();
  if (socket_exists(socket)) {
    // The mount value is comma-separated, so a comma or quote in the path would change its fields.
    // front() is defined here: stat fails on an empty path, so socket_exists has already turned it
    // away.
    if (socket.find_first_of(",\"") != std::string::npos || socket.front() != '/') {
      return std::unexpected(fmt::format("refusing to bind the docker socket \"{}\"", socket));
    }
    args.insert(args.end(), {"--mount", fmt::format("type=bind,source={},target=/var/run/docker.sock", socket)});
  }
  const std::string runtime = runtime_dir.string();
  if (auto ok = check_bind_path(runtime, "the runtime directory"); !ok) return std::unexpected(ok.error());
  args.insert(args.end(), {"-v", runtime + ":" + runtime});
  if (auto ok = check_bind_path(manifest.data_root, "dataRoot"); !ok) return std::unexpected(ok.error());
  args.insert(args.end(), {"-v", manifest.data_root + ":" + manifest.data_root});
  for (const auto& disk : manifest.cache_disks) {
    // A missing or blank container path means the same path on both sides: a read-only disk at
    // /mnt/a becomes /mnt/a:/mnt/a:ro.
    const std::string container =
        disk.container_path && core::is_non_blank(*disk.container_path) ? *disk.container_path : disk.host_path;
    if (auto ok = check_bind_path(disk.host_path, "the cache disk"); !ok) return std::unexpected(ok.error());
    if (auto ok = check_bind_path(container, "the cache disk's container path"); !ok) return std::unexpected(ok.error());
    args.insert(args.end(), {"-v", disk.host_path + ":" + container + (disk.read_only ? ":ro" : "")});
  }
  for (const auto& [key, value] : manifest.env) {
    if (auto ok = check_env_name(key); !ok) return std::unexpected(ok.error());
    args.insert(args.end(), {"-e", key + "=" + value});
  }
  // Named only: docker takes each value from its own environment, so a secret never shows in
  // argv, may hold any text, and comes after `env` so that it wins over an entry of that name.
  for (const auto& name : secret_names) {
    if (auto ok = check_secret_name(name); !ok) return std::unexpected(ok.error());
    args.insert(args.end(), {"-e", name});
  }
  // With host networking the container uses the host's ports directly, so there is nothing to
  // publish.
  if (manifest.network_mode != "host") {
    for (const auto& [container, host] : manifest.ports) {
      if (auto ok = check_container_port(container); !ok) return std::unexpected(ok.error());
      // Docker would take host port 0 as a request for a random free port, and nobody would know
      // where the app listens.
      if (host == 0) return std::unexpected(fmt::format("invalid host port 0 for {}", container));
      // The map goes from container port to host port, while docker wants the host first:
      // container port 80 on host port 8080 gives "8080:80".
      args.insert(args.end(), {"-p", fmt::format("{}:{}", host, container)});
    }
  }
  // The image ends the list, since docker would take anything after it as the command to run in
  // the container.
  args.insert(args.end(), {"--", manifest.image});
  return args;
}

std::expected<Json, std::string> apply_host_app(const core::Manifest& manifest, const fs::path& runtime_dir,
                                                std::optional<bool> snapshot_choice, const HealthWait& health_wait,
                                                ProxyTiming proxy_timing) {
  if (auto valid = core::validate_manifest(manifest); !valid) return std::unexpected(valid.error());
  if (!core::is_non_blank(manifest.image)) return std::unexpected(std::string("manifest has no app container image"));
  {
    // Checked as it will be before anything is made, then made beneath its checked ancestor
    // without following a link.
    auto cannot_create = [&](const std::error_code& ec) {
      return std::unexpected(fmt::format("cannot create dataRoot {}: {}", manifest.data_root, ec.message()));
    };
    const std::string_view trimmed = base::trim_unicode_whitespace(manifest.data_root);
    if (trimmed.empty()) return std::unexpected(cache::bind_mount_refusal_text(cache::BindMountCheck{cache::BindMountEmpty{}}));
    auto plan = plan_dir(fs::path(std::string(trimmed)));
    if (!plan) return cannot_create(plan.error());
    // Judges the path plan_dir arrived at, before create_planned_dir runs, so a refused path
    // leaves no new directory behind.
    const auto verdict = cache::classify_browse_path(base::utf8_lossy(plan->path().native()));
    if (verdict.kind != cache::BrowseKind::allowed) return std::unexpected(verdict.message);
    auto made = create_planned_dir(*plan);
    if (!made) return cannot_create(made.error());
    // This check runs on the manifest's own text once the directory exists; a refusal undoes the
    // creation before returning.
    if (auto usable = cache::usable_bind_mount_source(manifest.data_root); !usable) {
      made->undo();
      return std::unexpected(usable.error());
    }
  }
  for (const auto& disk : manifest.cache_disks) {
    std::error_code ec;
    // A cache disk is never created here. Docker's -v would make an empty directory for a missing
    // source, and an unmounted disk would then pass for an empty cache. An error while looking
    // counts as missing.
    if (!fs::is_directory(disk.host_path, ec)) {
      return std::unexpected(fmt::format("cache disk path does not exist: {} (is the disk mounted?)", disk.host_path));
    }
    if (auto usable = cache::usable_bind_mount_source(disk.host_path); !usable) return std::unexpected(usable.error());
  }
  // Every argument is checked before anything changes on the node.
  std::vector<std::string> secret_names;
  // Names alone are enough for this check, so no secret file is opened yet. All names in the
  // manifest are tried, including one whose file may turn out to be missing.
  for (const auto& [key, path] : manifest.secrets_ref) secret_names.push_back(key);
  if (auto args = host_app_create_args(manifest, runtime_dir, secret_names); !args) return std::unexpected(args.error());
  // A local image is used as it is, without asking the registry whether the tag has moved.
  if (!image_present(manifest.image)) {
    if (auto pulled = docker_pull_with_deadline(manifest.image); !pulled) return std::unexpected(pulled.error());
  }
  const std::string& n = manifest.container_name;
  // Both names are cleared just below, because docker refuses to rename a container to a name that
  // is taken.
  const std::string old_name = n + "-old";
  const std::string failed_name = n + "-failed";
  (void)run_docker_args({"rm", "-f", "--", old_name});
  (void)run_docker_args({"rm", "-f", "--", failed_name});

  // Taken before the rename: restore and the rollback need to know whether the container existed
  // and ran at this point, which can no longer be seen later.
  const AppContainerState before = inspect_app_container(n);
  std::optional<DatabasePlan> plan;
  // A container on the same image with no explicit choice gets no plan, as when app:1 is applied
  // again. An image that could not be read compares as different and does get one.
  if (before.exists && (snapshot_choice.has_value() || before.image != manifest.image)) {
    plan = decide_database_plan(manifest);
  }
  if (before.exists) {
    auto renamed = run_docker_args({"rename", "--", n, old_name});
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    if (!renamed->success) return std::unexpected(fmt::format("docker rename failed: {}", renamed->trimmed_stderr()));
  }
  // For use after the rename and while `n` is free. Before the old container is stopped, its start
  // command has no effect on a container that is still running.
  auto restore = [&] { restore_previous_container(n, old_name, before.exists, before.running); };

  auto secrets = read_host_app_secrets(manifest);
  if (!secrets) {
    restore();
    return std::unexpected(std::move(secrets.error()));
  }
  secret_names.clear();
  for (const auto& [key, value] : *secrets) {
    // Environment entries are C strings, so a NUL byte would silently cut the value short there.
    if (value.find('\0') != std::string::npos) {
      restore();
      return std::unexpected(fmt::format("cannot read secret files: the secret {} holds a NUL byte", key));
    }
    secret_names.push_back(key);
  }
  // Built again from the secrets actually read, since an absent claim code must not be named to
  // docker without a value.
  auto args = host_app_create_args(manifest, runtime_dir, secret_names);
  if (!args) {
    restore();
    return std::unexpected(std::move(args.error()));
  }
  // create does not start anything, so the old container keeps serving until this has succeeded.
  // The secret values travel only in the child's environment.
  auto created = run_docker_cli(*args, docker_child_env(*secrets));
  if (!created || !created->success) {
    restore();
    if (!created) return std::unexpected(std::move(created.error()));
    return std::unexpected(fmt::format("docker create failed: {}", created->trimmed_stderr()));
  }

  // Old and new share the data root and its database folder: they never run at once.
  if (before.exists) (void)run_docker_args({"stop", "--", old_name});

  // Runs between stopping the old container and starting the new one, when neither of them is
  // writing to the database. If it fails, the created container has to go first, because restore
  // needs its name.
  auto database = run_database_step(plan, snapshot_choice);
  if (!database) {
    base::log::error(kHostAppLog, "database snapshot failed; update refused", {{"error", database.error()}});
    (void)run_docker_args({"rm", "-f", "--", n});
    restore();
    return std::unexpected(fmt::format(
        "update refused: the database could not be snapshotted before the new release: {}; the previous container is back",
        database.error()));
  }

  auto failure_path = [&](bool health) {
    struct Notes {
      std::string tail, kept, recovery, fatal;
    } notes;
    // The log is read first, while the container still has the name `n`; the next call renames or
    // removes it.
    notes.tail = container_log_tail(n);
    notes.kept = keep_failed_container(n, failed_name);
    // Comes after the failed container has given up `n`. The snapshot, if one was taken, goes
    // along with the old container's earlier state.
    notes.recovery = database_recovery_note(
        rollback_host_app(n, old_name, before.exists, before.running, database->taken, health_wait));
    if (health) {
      std::string_view rest = notes.tail;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (line.find("[controller] FATAL:") != std::string_view::npos) {
          // Each match overwrites the one before, so the last FATAL line within the tail is the
          // one reported.
          notes.fatal = "\n" + std::string(base::trim_ascii_whitespace(line));
        }
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      }
    }
    return notes;
  };

  // A start that could not even be run leaves the previous release renamed and stopped unless
  // it goes through the same restore as a start that failed.
  auto started = run_docker_args({"start", "--", n});
  if (!started || !started->success) {
    // Without a result docker could not be run at all, and the error text already says so;
    // otherwise docker's own message is quoted.
    const std::string why = started ? "docker start failed: " + started->trimmed_stderr() : started.error();
    auto notes = failure_path(false);
    return std::unexpected(fmt::format("{}{}{}\n{}", why, notes.kept, notes.recovery, notes.tail));
  }
  auto healthy = health_wait(n);
  if (!healthy) {
    auto notes = failure_path(true);
    return std::unexpected(fmt::format("new container failed health check: {}{}{}{}\n--- last lines of the container ---\n{}",
                                       healthy.error(), notes.fatal, notes.kept, notes.recovery, notes.tail));
  }
  // From here on the previous release is gone, so this must stay behind the health wait.
  if (before.exists) (void)run_docker_args({"rm", "-f", "--", old_name});

  auto proxy = apply_proxy(manifest, proxy_timing);
  // The new container stays up in this case; the message says so, because the caller sees an error
  // although the app was replaced.
  if (!proxy) return std::unexpected(fmt::format("the app container is up, but the proxy was not applied: {}", proxy.error()));

  // Inspected again so that the result shows the state after the proxy step. A container that
  // cannot be inspected is reported as null.
  const AppContainerState after = inspect_app_container(n);
  Json container = nullptr;
  if (after.exists) {
    container = Json{{"exists", true},
                     {"running", after.running},
                     {"status", after.status},
                     {"health", after.health ? Json(*after.health) : Json(nullptr)},
                     {"image", after.image ? Json(*after.image) : Json(nullptr)}};
  }
  return Json{{"ok", true},
              {"note", *healthy},
              {"container", std::move(container)},
              {"database", std::move(database->value)},
              {"proxy", std::move(*proxy)}};
}

std::expected<Json, std::string> apply_host_app_manifest(const core::Manifest& manifest, const fs::path& runtime_dir) {
  // The manifest is captured by reference, which holds because the callback is used only during
  // the call below. The same callback is handed on to the rollback, so it takes the container's
  // name as an argument.
  HealthWait wait = [&manifest](std::string_view name) { return wait_host_app_healthy(manifest, name); };
  return apply_host_app(manifest, runtime_dir, std::nullopt, wait);
}

}  // namespace quorvel::apps
