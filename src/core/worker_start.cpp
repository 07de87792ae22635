// The start-up announcement shared by the daemon's run sequences.
#include "core/worker_start.hpp"

#include "base/log.hpp"
#include "core/build_info.hpp"
#include "core/logging.hpp"

namespace quorvel::core {

// Fetches the build information first, because the log event is made from it and a failure must
// return before anything else happens. On success the event is written before the panic hook goes
// in, and the hook is the last step.
std::expected<void, WorkerError> announce_worker_start() {
  auto info = build_info();
  if (!info) return std::unexpected(WorkerError::io(info.error()));
  log::info("gpu_quorvel_worker", "worker starting",
            {{"version", info->build_id},
             {"build_profile", info->build_profile},
             {"built_at", info->built_at},
             {"commit", info->commit},
             {"dirty", info->dirty},
             {"artifact_sha256", info->artifact_sha256},
             {"protocol_revision", info->protocol_revision}});
  install_panic_hook();
  return {};
}

}  // namespace quorvel::core
