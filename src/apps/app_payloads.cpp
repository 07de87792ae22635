/*
 * Turns the JSON payloads of the app commands into typed structs, and checks container names and
 * data folders. A decode function hands the value to its payload's field table, a function-local
 * static that is built on first use and then shared by later calls. Decoding applies neither the
 * name rule nor the folder rule, so a command has to call app_container_name or check_data_subdir
 * itself on the decoded strings before it uses them.
 */
#include "apps/app_payloads.hpp"

#include <fmt/format.h>

#include "cache/weights.hpp"

namespace quorvel::apps {

using base::json::Record;
using base::json::Result;

namespace {

// The order of the calls matters as well as the keys: for an array payload, dataSubdir is the
// first element and hostPort the second. Moving a line changes how such arrays are read.
const Record<PreflightPayload>& preflight_record() {
  static const auto r = Record<PreflightPayload>("PreflightPayload")
                            .required("dataSubdir", &PreflightPayload::data_subdir)
                            .required("hostPort", &PreflightPayload::host_port)
                            .required("minFreeBytes", &PreflightPayload::min_free_bytes)
                            .required("minMemoryBytes", &PreflightPayload::min_memory_bytes)
                            .required("proxyBaseUrl", &PreflightPayload::proxy_base_url)
                            .optional("kernelIncompatibleFrom", &PreflightPayload::kernel_incompatible_from)
                            .optional("kernelIncompatibleReason", &PreflightPayload::kernel_incompatible_reason)
                            .ignore_unknown();
  return r;
}

const Record<PullPayload>& pull_record() {
  static const auto r = Record<PullPayload>("PullPayload").required("image", &PullPayload::image).ignore_unknown();
  return r;
}

// Optional fields sit between required ones, so by position hostPort is the third element and
// dataSubdir the seventh. The optional members stay distinguishable from a real value: an absent
// hostPort is an empty optional, not port 0.
const Record<LaunchPayload>& launch_record() {
  static const auto r = Record<LaunchPayload>("LaunchPayload")
                            .required("name", &LaunchPayload::name)
                            .required("image", &LaunchPayload::image)
                            .optional("hostPort", &LaunchPayload::host_port)
                            .optional("containerPort", &LaunchPayload::container_port)
                            .optional("network", &LaunchPayload::network)
                            .optional("networkAlias", &LaunchPayload::network_alias)
                            .required("dataSubdir", &LaunchPayload::data_subdir)
                            .required("containerDataPath", &LaunchPayload::container_data_path)
                            .required("env", &LaunchPayload::env)
                            .required("extraHosts", &LaunchPayload::extra_hosts)
                            .required("restartPolicy", &LaunchPayload::restart_policy)
                            .optional("command", &LaunchPayload::command)
                            .ignore_unknown();
  return r;
}

const Record<NetworkPayload>& network_record() {
  static const auto r = Record<NetworkPayload>("NetworkPayload").required("network", &NetworkPayload::network).ignore_unknown();
  return r;
}

const Record<PurgePayload>& purge_record() {
  static const auto r = Record<PurgePayload>("PurgePayload").required("dataSubdir", &PurgePayload::data_subdir).ignore_unknown();
  return r;
}

}  // namespace

Result<PreflightPayload> decode_preflight_payload(const Json& v) { return preflight_record().decode(v); }
Result<PullPayload> decode_pull_payload(const Json& v) { return pull_record().decode(v); }
Result<LaunchPayload> decode_launch_payload(const Json& v) { return launch_record().decode(v); }
Result<NetworkPayload> decode_network_payload(const Json& v) { return network_record().decode(v); }
Result<PurgePayload> decode_purge_payload(const Json& v) { return purge_record().decode(v); }

// Only judges the name and hands nothing back, so the caller still holds the spelling it passed
// in, leading slashes included.
std::expected<void, core::CommandError> app_container_name(std::string_view name) {
  std::string_view bare = name;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  // The prefix is 9 bytes, so the bare name needs at least 10: "/vrel-app-x" passes, while
  // "vrel-app-" is refused for its empty slug.
  if (!bare.starts_with(kAppPrefix) || bare.size() < kAppPrefix.size() + 1) {
    return std::unexpected(core::CommandError::bad_payload(
        fmt::format("refusing to launch {}: a companion app container must be named {}<slug>", name, kAppPrefix)));
  }
  return {};
}

std::expected<void, core::CommandError> check_data_subdir(std::string_view data_subdir) {
  // A single trailing "/" names the same folder; the prefix rule below still applies.
  std::string_view shape = data_subdir;
  // "apps/x/" is validated as "apps/x". The size test keeps a lone "/" from shrinking to an empty
  // string before validation.
  if (shape.size() > 1 && shape.ends_with('/')) shape.remove_suffix(1);
  if (auto valid = cache::validate_relative_path(shape, "dataSubdir"); !valid) {
    return std::unexpected(core::CommandError::bad_payload(valid.error().text()));
  }
  // This tests the original text, not the shortened one. "apps/" is 5 bytes and is refused here,
  // so a payload cannot name the shared parent folder; "apps/x" is 6 bytes and passes.
  if (!data_subdir.starts_with("apps/") || data_subdir.size() <= 5) {
    return std::unexpected(core::CommandError::bad_payload(
        fmt::format("invalid dataSubdir {}: expected a path under {}", data_subdir, "apps/")));
  }
  return {};
}

}  // namespace quorvel::apps
