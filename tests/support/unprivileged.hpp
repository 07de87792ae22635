// Root passes every folder-mode check, so a test of what a mode refuses drops to "nobody" for
// a while. Only the effective ids change (for every thread of the process), so the test gets
// root back for its clean-up. Without root there is nothing to drop.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace quorvel::testing {

inline constexpr uid_t kNobody = 65534;

class Unprivileged {
 public:
  Unprivileged() {
    if (::geteuid() != 0) return;
    dropped_ = ::setegid(kNobody) == 0 && ::seteuid(kNobody) == 0;
    ok_ = dropped_;
  }
  ~Unprivileged() {
    if (!dropped_) return;
    (void)::seteuid(0);
    (void)::setegid(0);
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;
  bool ok() const { return ok_; }

 private:
  bool dropped_ = false;
  bool ok_ = ::geteuid() != 0;
};

}  // namespace quorvel::testing
