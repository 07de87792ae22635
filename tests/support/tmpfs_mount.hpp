// Mounts on fresh folders, unmounted at the end: a tmpfs of a fixed size, or a bind mount of a
// folder (a second path to the same files). `ok()` is false where mounting is not allowed
// (the test then skips).
#pragma once

#include <sys/mount.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace quorvel::testing {

class ScopedMount {
 public:
  ScopedMount(const char* source, const char* type, unsigned long flags, const char* data) {
    mounted_ = ::mount(source, dir_.path().c_str(), type, flags, data) == 0;
  }
  ~ScopedMount() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool ok() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

class TmpfsMount : public ScopedMount {
 public:
  explicit TmpfsMount(std::uint64_t mib) : ScopedMount("tmpfs", "tmpfs", 0, ("size=" + std::to_string(mib) + "m").c_str()) {}
};

class BindMount : public ScopedMount {
 public:
  explicit BindMount(const std::filesystem::path& source) : ScopedMount(source.c_str(), nullptr, MS_BIND, nullptr) {}
};

}  // namespace quorvel::testing
