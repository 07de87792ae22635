// The real dockerd that scripts/peers starts, as tests reach it: the proxy socket the worker's
// client uses (API 1.45 accepted), the engine's own socket, and the docker CLI aimed at the
// engine for setting up containers. Tests that need it start with QUORVEL_REQUIRE_DOCKER_PEER().
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace quorvel::testing {

// The offline image scripts/peers imports (busybox-static).
inline constexpr std::string_view kDockerPeerImage = "local/busybox:test";

// QUORVEL_DOCKER_HOST ("unix://…/proxy.sock"); nullopt when no peer runs.
std::optional<std::string> docker_peer_host();
// QUORVEL_DOCKER_RAW ("unix://…/docker.sock"), the engine without the proxy.
std::optional<std::string> docker_peer_raw_host();

// Runs `docker -H <raw host> args...` (the CLI from PATH).
ProcessResult docker_cli(const std::vector<std::string>& args);
// docker_cli whose standard output is returned without its trailing newline; fails the
// current test (and returns empty) when the command fails.
std::string docker_cli_ok(const std::vector<std::string>& args);

// A name unique to this test run: prefix + "-" + 12 random hex digits.
std::string unique_docker_name(std::string_view prefix);

}  // namespace quorvel::testing

#define QUORVEL_REQUIRE_DOCKER_PEER()                                                              \
  do {                                                                                             \
    if (!::quorvel::testing::docker_peer_host() || !::quorvel::testing::docker_peer_raw_host())    \
      GTEST_SKIP() << "no dockerd peer: QUORVEL_DOCKER_HOST/QUORVEL_DOCKER_RAW are unset "         \
                      "(scripts/test starts one with scripts/peers)";                              \
  } while (0)
