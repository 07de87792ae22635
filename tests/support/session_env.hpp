// The environment of a controller session under test, confined to one folder: the machine id
// and the identity live there, no Docker engine and no systemd notify socket answer, and the
// data gateway is off (no key is made per session, which keeps session tests fast). The
// model cache's fallback root lives there too.
#pragma once

#include <filesystem>

#include "support/scoped_env.hpp"

namespace quorvel::testing {

class SessionEnv {
 public:
  explicit SessionEnv(const std::filesystem::path& dir)
      : machine_id_("VREL_MACHINE_ID_FILE", (dir / "machine-id").string()),
        identity_dir_("VREL_IDENTITY_DIR", (dir / "identity").string()),
        docker_("DOCKER_HOST", "unix:///nonexistent/quorvel-test/docker.sock"),
        notify_("NOTIFY_SOCKET", nullptr),
        data_gateway_("VREL_DATA_GATEWAY", "off"),
        cache_root_("VREL_CACHE_HOST_PATH", (dir / "model-cache").string()) {}

 private:
  ScopedEnv machine_id_;
  ScopedEnv identity_dir_;
  ScopedEnv docker_;
  ScopedEnv notify_;
  ScopedEnv data_gateway_;
  ScopedEnv cache_root_;
};

}  // namespace quorvel::testing
