// Tasks started together whose outcomes a waiter collects as each ends: the chunked download's
// parts and the source plan's file fetches.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async_sync.hpp"
#include "base/async_task.hpp"

namespace quorvel::transfer {

// One slot a task, filled when the task ends; `ended` wakes the waiter each time. Held by a
// shared pointer: a task may outlive the waiter by a moment after it is dropped.
template <class Outcome>
struct TaskOutcomes {
  std::mutex lock;
  std::vector<std::optional<Outcome>> outcomes;
  base::Notify ended;

  void put(std::size_t index, Outcome outcome) {
    {
      std::lock_guard guard(lock);
      outcomes[index] = std::move(outcome);
    }
    ended.notify_one();
  }
};

// The tasks, aborted when the scope that started them leaves.
struct AbortOnLeave {
  std::vector<base::TaskHandle> tasks;

  AbortOnLeave() = default;
  AbortOnLeave(const AbortOnLeave&) = delete;
  AbortOnLeave& operator=(const AbortOnLeave&) = delete;
  ~AbortOnLeave() { abort_all(); }

  void abort_all() const {
    for (const auto& task : tasks) task.abort();
  }
};

}  // namespace quorvel::transfer
