// Repository write guards and the classification of watch notifications.
#include "cache/write_guard.hpp"

#include <map>
#include <mutex>
#include <set>

#include "base/utf8.hpp"
#include "cache/layout.hpp"
#include "cache/paths.hpp"

namespace quorvel::cache {

namespace {

using Clock = std::chrono::steady_clock;

// Decides whether a batch of changed paths stems from this process or from outside.
// begin_repo_write counts a writer in under its folder name, the guard's destructor counts it out
// and starts the quiet time, and is_external_change reduces the paths to folder names and looks
// them up in both maps. They share one registry under its mutex, so writers and the watch may run
// on different threads.
struct GuardRegistry {
  std::mutex mutex;
  std::map<std::string, std::size_t, std::less<>> active_writes;
  std::map<std::string, Clock::time_point, std::less<>> quiet_until;
};

GuardRegistry& guard_registry() {
  // Allocated once and never freed, so a guard destroyed during static destruction still finds the
  // maps and the mutex alive.
  static GuardRegistry* r = new GuardRegistry();
  return *r;
}

enum class Touch { none, repo, own_staging };

// What the first component below the hub names.
Touch classify_component(std::string_view first, std::string& folder) {
  if (first.empty() || first == "." || first == ".." || !base::is_valid_utf8(first)) return Touch::none;
  // The worker's own staging and import folders: their writer announces the repository
  // itself once the files are verified, so they are never an outside change.
  if (first == ".staging-tmp") return Touch::own_staging;
  // Such names also pass the plain "models--" test further down, so they have to be caught before
  // it.
  if (first.starts_with("models--") && first.find(".staging-tmp") != std::string_view::npos) return Touch::own_staging;
  if (first.starts_with(".models--") && first.find(".vrel-import-") != std::string_view::npos) return Touch::own_staging;
  // A marker beside a folder counts as a change to that repository: "models--a--b.vrel.lock" gives
  // "models--a--b".
  for (const std::string_view suffix : {".vrel.lock", ".vrel.manifest.ok", ".vrel.manifest.ok.tmp"}) {
    if (first.ends_with(suffix)) {
      first.remove_suffix(suffix.size());
      break;
    }
  }
  if (!first.starts_with("models--")) return Touch::none;
  folder = std::string(first);
  return Touch::repo;
}

}  // namespace

RepoWriteGuard begin_repo_write(std::string_view repo_id) {
  std::string folder = hf_repo_dir_name(repo_id);
  auto& r = guard_registry();
  {
    std::lock_guard lock(r.mutex);
    ++r.active_writes[folder];
    if (auto it = r.quiet_until.find(folder); it != r.quiet_until.end()) r.quiet_until.erase(it);
  }
  return RepoWriteGuard(std::move(folder));
}

RepoWriteGuard::~RepoWriteGuard() {
  if (!live_) return;
  auto& r = guard_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.active_writes.find(folder_);
  if (it == r.active_writes.end()) return;
  // Guards on one folder may overlap: with two held, the first release leaves a count of 1 and
  // starts no quiet time.
  if (--it->second == 0) {
    r.active_writes.erase(it);
    r.quiet_until[folder_] = Clock::now() + kRepoQuietTime;
  }
}

bool is_external_change(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& hub,
                        Clock::time_point now) {
  const auto hub_parts = path_components(hub.native());
  std::set<std::string> touched;
  bool own_staging = false;
  for (const auto& path : paths) {
    const auto parts = path_components(path.native());
    // The size test runs first and keeps std::equal inside parts; it also drops the hub itself,
    // which has no component below it.
    if (parts.size() <= hub_parts.size() || !std::equal(hub_parts.begin(), hub_parts.end(), parts.begin())) continue;
    std::string folder;
    switch (classify_component(parts[hub_parts.size()], folder)) {
      case Touch::repo:
        touched.insert(std::move(folder));
        break;
      case Touch::own_staging:
        own_staging = true;
        break;
      case Touch::none:
        break;
    }
  }
  if (touched.empty()) return !own_staging;
  auto& r = guard_registry();
  std::lock_guard lock(r.mutex);
  // An entry ending exactly at now is dropped: released at 10 s, a folder is quiet until just
  // before 12 s.
  std::erase_if(r.quiet_until, [now](const auto& entry) { return entry.second <= now; });
  for (const auto& folder : touched) {
    if (!r.active_writes.contains(folder) && !r.quiet_until.contains(folder)) return true;
  }
  return false;
}

}  // namespace quorvel::cache
