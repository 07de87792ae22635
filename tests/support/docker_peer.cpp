/*
 * Reads the peer's addresses from the environment and runs the docker CLI against the engine's raw
 * socket, past the proxy. docker_cli hands back the bare result, and docker_cli_ok builds on it to
 * turn a failed command into a test failure.
 */
#include "support/docker_peer.hpp"

#include <cstdlib>
#include <random>

#include <fmt/format.h>

namespace quorvel::testing {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so tests skip on it.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> docker_peer_host() { return env_value("QUORVEL_DOCKER_HOST"); }
std::optional<std::string> docker_peer_raw_host() { return env_value("QUORVEL_DOCKER_RAW"); }

ProcessResult docker_cli(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.args = {"docker", "-H", docker_peer_raw_host().value_or("")};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // A test may have pointed DOCKER_HOST at the proxy; the child must follow only the -H above.
  options.unset_env = {"DOCKER_HOST", "DOCKER_CONTEXT"};
  options.timeout = std::chrono::seconds(60);
  return run_process("/usr/bin/env", options);
}

std::string docker_cli_ok(const std::vector<std::string>& args) {
  ProcessResult r = docker_cli(args);
  if (!r.exited || r.exit_code != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    // Not fatal: the caller carries on with an empty string.
    ADD_FAILURE() << "docker" << line << " failed (exit " << r.exit_code << "): " << r.err;
    return {};
  }
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

std::string unique_docker_name(std::string_view prefix) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  // The mask keeps 48 bits, which is 12 hex digits; 0x2a becomes 00000000002a.
  return fmt::format("{}-{:012x}", prefix, rng() & 0xffffffffffffull);
}

}  // namespace quorvel::testing
