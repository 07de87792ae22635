// read_manifest kept between calls while the file is unchanged (one stat tells), for what
// runs often, like every module's status in "cmd:host_status".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "core/manifest.hpp"
#include "core/worker_error.hpp"

namespace quorvel::core {

using ManifestRead = std::expected<Manifest, IoError>;

// The kept result when the file has not changed since it was read, else null; never reads.
std::shared_ptr<const ManifestRead> fresh_manifest(const std::filesystem::path& manifest);
// The kept result, or a new read_manifest when the file changed.
std::shared_ptr<const ManifestRead> current_manifest(const std::filesystem::path& manifest);

}  // namespace quorvel::core
