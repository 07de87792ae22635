// Host folders the worker creates, restricts, binds into containers and removes: created and
// checked (canonical path under the host-path policy) before their mode is touched, and
// never reached through a symbolic link when they are restricted or removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::apps {

// Creates the folder with its missing parents ("cannot create {}: {}").
std::expected<void, std::string> create_dir_all(const std::filesystem::path& path);

// Sets the mode of a canonical folder, opened without following a link (the cause text).
std::expected<void, std::string> restrict_dir(const std::filesystem::path& canonical, mode_t mode = 0700);

// Creates the folder, checks it as a bind-mount source that resolves within `root`, and only
// then restricts it to its owner; the canonical path. Texts: "cannot create {}: {}", the
// refusal, "refusing to bind {}: it resolves outside {}", "cannot restrict {}: {}".
std::expected<std::filesystem::path, std::string> prepare_private_dir(const std::filesystem::path& path,
                                                                      const std::filesystem::path& root);

// True when the canonical path equals or lies below one of the roots (each canonicalised;
// roots that do not resolve are skipped), compared by whole components.
bool resolves_within(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// Removes the canonical folder `target` and everything below it without following links:
// its parent is opened as given and each level beneath through the directory descriptor.
// A target that is not a directory fails with the not-a-directory error.
std::expected<void, std::error_code> remove_tree_nofollow(const std::filesystem::path& target);

}  // namespace quorvel::apps
