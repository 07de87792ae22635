// Repository write guards: while a guard for a repository folder is held, and for 2 seconds
// after the last one is released, changes inside that folder are the worker's own and the
// cache watch does not report them. Every writer of a repository folder holds one from
// before its first change until after its last rename or removal.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cache {

inline constexpr std::chrono::seconds kRepoQuietTime{2};

class RepoWriteGuard {
 public:
  RepoWriteGuard(RepoWriteGuard&& other) noexcept : folder_(std::move(other.folder_)), live_(other.live_) {
    other.live_ = false;
  }
  RepoWriteGuard& operator=(RepoWriteGuard&&) = delete;
  RepoWriteGuard(const RepoWriteGuard&) = delete;
  RepoWriteGuard& operator=(const RepoWriteGuard&) = delete;
  // end_repo_write.
  ~RepoWriteGuard();

  // The guarded folder name ("models--org--name").
  const std::string& folder() const { return folder_; }

 private:
  friend RepoWriteGuard begin_repo_write(std::string_view repo_id);
  explicit RepoWriteGuard(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
  bool live_ = true;
};

// Marks the repository's folder as being written and cancels a pending quiet time.
[[nodiscard]] RepoWriteGuard begin_repo_write(std::string_view repo_id);

// True when the paths of one notification must be reported: no repository folder is named
// (and none of the worker's staging or import folders), or one named folder is neither
// guarded nor in its quiet time. `now` is for tests.
bool is_external_change(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& hub,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace quorvel::cache
