// A folder bind-mounted on a fresh folder, unmounted at the end: a second path to the same
// files. `ok()` is false where mounting is not allowed (the test then skips).
#pragma once

#include <sys/mount.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace quorvel::testing {

class BindMount {
 public:
  explicit BindMount(const std::filesystem::path& source) {
    mounted_ = ::mount(source.c_str(), dir_.path().c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool ok() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace quorvel::testing
