// Small helpers the cache's files share: component-wise path texts, paths shown as text, GiB
// rounding, system error texts, and file writes inside caches that never follow a link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvel::cache {

// The components of a path text: "/" first for an absolute path, then every segment except
// empty and "." ones (".." is kept, not interpreted).
std::vector<std::string> path_components(std::string_view path);

// The path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// Bytes as GiB rounded to two decimals, halves away from zero.
double round_gb(std::uint64_t bytes);
double round_gb_value(double gb);

// Creates or truncates `path` (not following a link at its last component) with `mode`
// before the umask, writes `bytes` and fsyncs it.
std::expected<void, std::error_code> write_file_nofollow(const std::filesystem::path& path, std::string_view bytes,
                                                        mode_t mode = 0666);

// Writes `bytes` to `path` + ".tmp" (a stale one removed first, then created exclusively,
// not following links), fsyncs it and renames it over `path`; the ".tmp" is removed on a
// failed rename. Errors carry which half failed.
struct PublishError {
  bool rename = false;  // false: the write of the temporary file failed
  std::error_code code;
};
std::expected<void, PublishError> publish_file_nofollow(const std::filesystem::path& path, std::string_view bytes,
                                                        mode_t mode = 0666);

// The system error text as messages show it.
std::string os_error_text(const std::error_code& code);

}  // namespace quorvel::cache
