// The process-wide slot of a replaceable service: a subsystem that is built later installs
// its own; until then (and after an install of nothing) whoever asks gets a default T.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quorvel::base {

template <typename T>
class ServiceSlot {
 public:
  std::shared_ptr<T> get() {
    std::lock_guard guard(lock_);
    if (!service_) service_ = std::make_shared<T>();
    return service_;
  }

  void install(std::shared_ptr<T> service) {
    std::lock_guard guard(lock_);
    service_ = std::move(service);
  }

 private:
  std::mutex lock_;
  std::shared_ptr<T> service_;
};

// The one slot of T. Never destroyed: a job still running at exit may ask for the service.
template <typename T>
ServiceSlot<T>& service_slot() {
  static auto* slot = new ServiceSlot<T>();
  return *slot;
}

}  // namespace quorvel::base
