// The first steps every run sequence takes: the build information, the "worker starting"
// event that names the build, and the panic hook.
#pragma once

#include <expected>

#include "core/worker_error.hpp"

namespace quorvel::core {

// Reads build_info() (blocking on its first call), logs "worker starting" under the target
// "gpu_quorvel_worker" with the build's version, profile, time, commit, dirty flag, artifact
// hash and protocol revision, then installs the panic hook. `Io` with the error that stopped
// the build information; nothing is logged or installed then.
std::expected<void, WorkerError> announce_worker_start();

}  // namespace quorvel::core
