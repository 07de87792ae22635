/*
 * Runs the inference proxy as a Docker container and replaces it without a gap in service. A
 * manifest becomes a list of docker arguments whose hash, stored as a container label, tells a
 * later apply whether anything changed. If so, a new container is created beside the serving one,
 * polled until its ready file exists, and given the serving name once the old one has been renamed
 * aside and told to stop. No state is kept in the process: container names, labels and states
 * carry it, so each apply first clears what an earlier one left.
 */
#include "apps/proxy.hpp"

#include <sys/stat.h>

#include <charconv>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "apps/cli_args.hpp"
#include "apps/docker_cli.hpp"
#include "apps/health_wait.hpp"
#include "apps/host_dirs.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace quorvel::apps {
namespace {

constexpr std::string_view kProxyLog = "gpu_quorvel_worker::apps::proxy";
constexpr std::string_view kReadyFile = "/run/vrel-proxy/ready";

// Wall clock, not steady clock: the value goes into a container name and may be compared by a
// later process.
std::int64_t unix_time_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The separator keeps argument boundaries in the hashed text, so the lists "a", "b" and "ab" give
// different input.
std::string join_unit_separated(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\x1f');
    out += parts[i];
  }
  return out;
}

// The drain start of a "<P>-draining-<ms>" name.
std::optional<std::int64_t> drain_started_ms(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  // from_chars takes no plus sign, so one is dropped here. A minus sign does parse, and the ms < 0
  // test below refuses the result.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
  if (rest.empty() || ec != std::errc{} || end != rest.data() + rest.size() || ms < 0) return std::nullopt;
  return ms;
}

// Best effort: a failed listing ends the sweep silently. It finishes drains whose waiting thread
// is gone, judging them by the start time in the name and the drain timeout of the current spec.
void sweep_drainers(const ProxySpec& spec) {
  const std::string prefix = spec.name + "-draining-";
  auto listed = run_docker_cli({"ps", "-a", "--filter", "name=^" + prefix, "--format", "{{.Names}}|{{.State}}"});
  if (!listed || !listed->success) return;
  const std::int64_t now = unix_time_millis();
  std::string_view text = listed->stdout_text;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    const std::string name(line.substr(0, bar));
    const std::string_view state = base::trim_ascii_whitespace(line.substr(bar + 1));
    auto started = drain_started_ms(name, prefix);
    // Docker reads the name filter as a regular expression, where a dot in the proxy name matches
    // any character. The exact prefix and a whole number are therefore required before a container
    // is touched.
    if (!started) continue;
    const bool running = state == "running";
    const std::int64_t timeout_ms = static_cast<std::int64_t>(spec.drain_timeout.count()) * 1000;
    // With a 30 s timeout a running drainer is left alone up to 30000 ms and killed from 30001 ms
    // on; one that no longer runs is removed whatever its age.
    if (running && now - *started <= timeout_ms) continue;
    if (running) (void)run_docker_args({"kill", "--", name});
    (void)run_docker_args({"rm", "-f", "--", name});
  }
}

}  // namespace

// On the host network the application's own port is used. Otherwise a published mapping wins: port
// 8080 with "8080/tcp" mapped to 18080 gives 18080. Without a mapping VREL_PUBLIC_PORT is tried,
// then the port itself. An unset or unparsable VREL_PORT counts as 8080.
std::uint16_t proxy_app_port(const core::Manifest& manifest) {
  auto env_port = [&](const char* key) -> std::optional<std::uint16_t> {
    auto it = manifest.env.find(key);
    return it == manifest.env.end() ? std::nullopt : parse_port(it->second);
  };
  std::uint16_t port = env_port("VREL_PORT").value_or(8080);
  if (manifest.network_mode == "host") return port;
  const std::string wanted = std::to_string(port);
  for (const auto& [container, host] : manifest.ports) {
    if (std::string_view(container).substr(0, container.find('/')) == wanted) return host;
  }
  if (auto pub = env_port("VREL_PUBLIC_PORT")) return *pub;
  return port;
}

// Dereferences the proxy section unchecked; apply_proxy returns before this call when there is
// none. The first check that fails ends the build with its text.
std::expected<ProxySpec, std::string> proxy_spec(const core::Manifest& manifest) {
  const core::ProxyContainer& proxy = *manifest.proxy;
  ProxySpec spec;
  spec.name = proxy.container_name;
  if (auto ok = check_container_name(spec.name, "proxy containerName"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_image_reference(manifest.image); !ok) return std::unexpected(ok.error());
  spec.env = {
      {"VREL_ROLE", "proxy"},
      {"VREL_LISTEN_ADDR", fmt::format("0.0.0.0:{}", proxy.listen_port)},
      {"VREL_CONTROLLER_URLS", fmt::format("http://127.0.0.1:{}", proxy_app_port(manifest))},
      {"VREL_STATE_DIR", "/var/lib/vrel-proxy"},
      {"VREL_READY_FILE", std::string(kReadyFile)},
  };
  // Entries of the manifest replace the defaults above when the names match.
  for (const auto& [key, value] : proxy.env) spec.env.insert_or_assign(key, value);
  std::string root = manifest.data_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  spec.state_dir = root + "/proxy";
  if (auto ok = check_bind_path(spec.state_dir, "the proxy state directory"); !ok) return std::unexpected(ok.error());
  spec.drain_timeout = std::chrono::seconds(static_cast<std::int64_t>(proxy.drain_timeout_secs));
  spec.run_args = {"--network", "host"};
  // "no" is Docker's default policy, so it is left out like an empty one, and both spellings give
  // the same hash.
  if (!manifest.restart_policy.empty() && manifest.restart_policy != "no") {
    if (auto ok = check_restart_policy(manifest.restart_policy); !ok) return std::unexpected(ok.error());
    spec.run_args.insert(spec.run_args.end(), {"--restart", manifest.restart_policy});
  }
  // The same number of seconds bounds a plain docker stop, so stopping a failed new proxy can also
  // take that long.
  spec.run_args.insert(spec.run_args.end(), {"--stop-timeout", std::to_string(proxy.drain_timeout_secs)});
  spec.run_args.insert(spec.run_args.end(), {"-v", spec.state_dir + ":/var/lib/vrel-proxy"});
  // The map iterates in key order, so the same variables give the same arguments and hash however
  // the manifest lists them.
  for (const auto& [key, value] : spec.env) {
    if (auto ok = check_env_name(key); !ok) return std::unexpected(ok.error());
    spec.run_args.insert(spec.run_args.end(), {"-e", key + "=" + value});
  }
  spec.run_args.push_back(manifest.image);
  // Covers the image as well, being the last argument. Any change to the arguments gives another
  // hash and so a new generation.
  spec.hash = base::crypto::sha256_hex(join_unit_separated(spec.run_args));
  return spec;
}

// The restart policy is switched off first, so Docker does not bring the old generation back once
// it exits. The rename comes before the signal and frees the name for the successor; if it fails,
// the signal goes to the old name and that name is returned.
std::string begin_proxy_drain(const ProxySpec& spec, const std::string& container) {
  const std::string draining = fmt::format("{}-draining-{}", spec.name, unix_time_millis());
  (void)run_docker_args({"update", "--restart=no", "--", container});
  std::string current = container;
  if (auto renamed = run_docker_args({"rename", "--", container, draining}); renamed && renamed->success) current = draining;
  (void)run_docker_args({"kill", "--signal=SIGTERM", "--", current});
  return current;
}

// Blocks its thread until the container is gone or no longer running. After the timeout it kills
// once and keeps polling, so removal still waits for the state to change.
void drain_old_proxy(const std::string& name, std::chrono::seconds timeout, std::chrono::milliseconds poll) {
  const auto started = std::chrono::steady_clock::now();
  bool killed = false;
  for (;;) {
    const LabeledContainerState state = inspect_container_status_label(name);
    if (!state.exists) return;
    if (state.state != "running") break;
    if (!killed && std::chrono::steady_clock::now() - started >= timeout) {
      base::log::warn(kProxyLog, "proxy drain timed out; killing the old generation", {{"container", name}});
      (void)run_docker_args({"kill", "--", name});
      killed = true;
    }
    std::this_thread::sleep_for(poll);
  }
  (void)run_docker_args({"rm", "-f", "--", name});
}

// The old proxy is not touched until the new one has shown it is ready, so a failure before that
// leaves it as it was. A manifest without a proxy section yields JSON null.
std::expected<base::json::Json, std::string> apply_proxy(const core::Manifest& manifest, ProxyTiming timing) {
  using base::json::Json;
  if (!manifest.proxy) return Json(nullptr);
  auto built = proxy_spec(manifest);
  if (!built) return std::unexpected(std::move(built.error()));
  const ProxySpec spec = std::move(*built);
  const std::string& p = spec.name;
  const std::string next = p + "-next";
  const std::string failed = p + "-failed";

  sweep_drainers(spec);
  if (const LabeledContainerState leftover = inspect_container_status_label(next); leftover.exists) {
    // A running leftover may still hold requests, so it drains like an old generation. No thread
    // waits for it here; a later sweep removes it after the timeout.
    if (leftover.state == "running") {
      (void)begin_proxy_drain(spec, next);
    } else {
      (void)run_docker_args({"rm", "-f", "--", next});
    }
  }
  const LabeledContainerState serving = inspect_container_status_label(p);
  // Both the state and the hash must match: a stopped container with the right hash is still
  // replaced.
  if (serving.exists && serving.state == "running" && serving.label == spec.hash) {
    return Json{{"container", p}, {"handover", false}, {"note", "up to date"}};
  }

  if (auto dir = prepare_private_dir(spec.state_dir, manifest.data_root); !dir) return std::unexpected(std::move(dir.error()));

  (void)run_docker_args({"rm", "-f", "--", failed});
  std::vector<std::string> create = {"create", "--name", next, "--label", std::string(kProxySpecLabel) + "=" + spec.hash};
  // The image is split off the end so that "--" can stand before it and keep it from being read as
  // an option.
  create.insert(create.end(), spec.run_args.begin(), spec.run_args.end() - 1);
  create.push_back("--");
  create.push_back(spec.run_args.back());
  auto created = run_docker_cli(create);
  if (!created) return std::unexpected(std::move(created.error()));
  if (!created->success) return std::unexpected(fmt::format("docker create of the proxy failed: {}", created->trimmed_stderr()));

  std::string readiness_failure;
  auto started = run_docker_args({"start", "--", next});
  // The created container may stay behind here; the leftover step of the next apply clears it.
  if (!started) return std::unexpected(std::move(started.error()));
  if (!started->success) {
    readiness_failure = fmt::format("docker start failed: {}", started->trimmed_stderr());
  } else {
    const auto poll_start = std::chrono::steady_clock::now();
    for (;;) {
      const LabeledContainerState state = inspect_container_status_label(next);
      // Other states, such as "restarting", are not taken as failure; they are polled until the
      // limit runs out.
      if (!state.exists || state.state == "exited" || state.state == "dead") {
        readiness_failure = fmt::format("the new proxy exited (status: {})", state.state);
        break;
      }
      auto ready = run_docker_args({"exec", "--", next, "test", "-f", kReadyFile});
      // Tested before the time limit, so a proxy that becomes ready by the last poll still counts.
      if (ready && ready->success) break;
      if (std::chrono::steady_clock::now() - poll_start >= timing.ready_limit) {
        readiness_failure =
            fmt::format("the new proxy did not serve within {}s (it must load and acknowledge the current snapshot first)",
                        timing.ready_limit.count());
        break;
      }
      std::this_thread::sleep_for(timing.ready_poll);
    }
  }
  if (!readiness_failure.empty()) {
    // Read first, because the container is about to lose this name or be removed.
    const std::string tail = container_log_tail(next);
    (void)run_docker_args({"stop", "--", next});
    std::string kept;
    if (auto renamed = run_docker_args({"rename", "--", next, failed}); renamed && renamed->success) {
      kept = fmt::format(" — kept, stopped, as {} (docker logs {})", failed, failed);
    } else {
      (void)run_docker_args({"rm", "-f", "--", next});
    }
    const std::string serving_note =
        serving.exists ? fmt::format("the running proxy {} keeps serving", p) : std::string("no proxy serves inference");
    return std::unexpected(fmt::format("proxy handover failed: {}; {}{}\n--- last lines of the new proxy ---\n{}",
                                       readiness_failure, serving_note, kept, tail));
  }

  std::optional<std::string> draining;
  // The name must be free before the rename below, by draining a running holder or removing a
  // stopped one.
  if (serving.exists) {
    if (serving.state == "running") {
      draining = begin_proxy_drain(spec, p);
    } else {
      (void)run_docker_args({"rm", "-f", "--", p});
    }
  }
  auto renamed = run_docker_args({"rename", "--", next, p});
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  if (!renamed->success) {
    return std::unexpected(
        fmt::format("the new proxy serves as {} but could not take the name {}: {}", next, p, renamed->trimmed_stderr()));
  }
  Json outcome{{"container", p}, {"handover", draining.has_value()}, {"draining", draining ? Json(*draining) : Json(nullptr)}};
  if (draining) {
    // Detached so the answer does not wait out the drain. The thread owns copies of its arguments,
    // and if the process ends first, the sweep of a later apply finishes the job.
    std::thread(drain_old_proxy, *draining, spec.drain_timeout, timing.drain_poll).detach();
  }
  return outcome;
}

}  // namespace quorvel::apps
