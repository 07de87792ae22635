// Ownership markers.
#include "cache/ownership.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/json.hpp"
#include "cache/paths.hpp"

namespace quorvel::cache {

// Names, describes, writes, tests and removes the file that marks a repository folder as placed by
// the worker. The writer, the test and the removal all take the name from this function, so they
// agree on one file: "hub/a" gives "hub/a.vrel.lock". The JSON is built separately and handed to
// the writer, and the test asks only whether the file exists.
std::filesystem::path lock_marker_path(const std::filesystem::path& folder) {
  std::filesystem::path marker = folder;
  marker += ".vrel.lock";
  return marker;
}

std::uint64_t unix_time_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string lock_marker_json(std::string_view repo, const std::optional<std::string>& revision, std::string_view node_id,
                             std::string_view source) {
  base::json::Json marker = base::json::Json::object();
  marker["repo"] = repo;
  marker["revision"] = revision ? base::json::Json(*revision) : base::json::Json(nullptr);
  marker["node_id"] = node_id;
  marker["staged_at"] = unix_time_secs();
  marker["source"] = source;
  marker["by"] = "gpu-quorvel-worker";
  // Invalid UTF-8 in an argument becomes U+FFFD here; the library's default strict handler would
  // throw instead.
  return marker.dump(-1, ' ', false, base::json::Json::error_handler_t::replace);
}

std::expected<void, std::error_code> write_lock_marker(const std::filesystem::path& folder, std::string_view json) {
  return write_file_nofollow(lock_marker_path(folder), json, 0666);
}

bool is_owned_repo(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat(lock_marker_path(folder).c_str(), &st) == 0;
}

void remove_lock_marker(const std::filesystem::path& folder) { ::unlink(lock_marker_path(folder).c_str()); }

}  // namespace quorvel::cache
