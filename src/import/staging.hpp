// Import staging folders beside their destination in the primary hub: the identity file that
// decides whether a half-finished copy may resume, resets, folders no planted symbolic link
// can redirect, and the count of bytes already staged. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "import/errors.hpp"

namespace quorvel::import {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kSelectedFilesIdentity = "selected-files-v1";

// "." + destination folder name + ".vrel-import-" + revision, beside the destination.
ImportResult<stdfs::path> import_staging_path(const stdfs::path& destination, std::string_view revision);
// The staging folder's name + ".identity", beside it.
ImportResult<stdfs::path> staging_identity_path(const stdfs::path& staging);

ImportResult<void> remove_stale_entry(const stdfs::path& path);
ImportResult<void> reset_import_staging(const stdfs::path& staging);
ImportResult<void> prepare_resumable_staging(const stdfs::path& staging, std::string_view identity);
ImportResult<void> ensure_import_directory(const stdfs::path& path);
ImportResult<void> ensure_parent_directories(const stdfs::path& root, std::string_view relative);
// The size of a usable staged regular file strictly inside `root`, or none.
std::optional<std::uint64_t> staged_file_size(const stdfs::path& root, std::string_view relative);

}  // namespace quorvel::import
