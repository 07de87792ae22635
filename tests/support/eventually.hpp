// Waiting for something another thread or process makes true, generously for a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace quorvel::testing {

// Polls `done` until it holds or `limit` has passed, with one last look at the end.
template <typename F>
bool eventually(F done, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace quorvel::testing
