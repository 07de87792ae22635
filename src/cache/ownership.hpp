// Ownership markers: the file "<repository folder>.vrel.lock" beside a repository folder in
// a hub says the worker itself placed the model there. Only its existence is read back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::cache {

// The folder's path text followed by ".vrel.lock" (a sibling, not a child).
std::filesystem::path lock_marker_path(const std::filesystem::path& folder);

// {"repo","revision","node_id","staged_at","source","by"} as compact JSON; revision null
// when none; "by" is always "gpu-quorvel-worker".
std::string lock_marker_json(std::string_view repo, const std::optional<std::string>& revision, std::string_view node_id,
                             std::string_view source);

// Creates or truncates the marker (mode 0666 before the umask) without following a link
// standing in its place, and fsyncs it.
std::expected<void, std::error_code> write_lock_marker(const std::filesystem::path& folder, std::string_view json);

// The marker exists (links followed; a dangling link counts as absent).
bool is_owned_repo(const std::filesystem::path& folder);

// Deletes the marker; every error is ignored.
void remove_lock_marker(const std::filesystem::path& folder);

// Unix time in whole seconds, 0 before the epoch.
std::uint64_t unix_time_secs();

}  // namespace quorvel::cache
