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
    if (!root_) return;
    group_dropped_ = ::setegid(kNobody) == 0;
    user_dropped_ = group_dropped_ && ::seteuid(kNobody) == 0;
  }
  ~Unprivileged() {
    if (user_dropped_) (void)::seteuid(0);
    if (group_dropped_) (void)::setegid(0);
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;
  bool ok() const { return !root_ || user_dropped_; }

 private:
  bool root_ = ::geteuid() == 0;
  bool group_dropped_ = false;
  bool user_dropped_ = false;
};

}  // namespace quorvel::testing
