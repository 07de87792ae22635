// The transfer clearance hook.
#include "gateway/traffic.hpp"

#include <memory>
#include <mutex>

namespace quorvel::gateway {
namespace {

// Keeps one process-wide clearance hook behind a mutex; awaiting it copies the shared pointer,
// then calls the hook unlocked.
std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const TransferClearance>& hook_cell() {
  static std::shared_ptr<const TransferClearance> cell;
  return cell;
}

}  // namespace

void install_transfer_clearance(TransferClearance hook) {
  std::lock_guard lock(hook_mutex());
  hook_cell() = hook ? std::make_shared<const TransferClearance>(std::move(hook)) : nullptr;
}

boost::asio::awaitable<std::optional<std::uint64_t>> await_transfer_clearance() {
  // This copy keeps the callable alive while its coroutine is suspended, even if another hook is
  // installed meanwhile.
  std::shared_ptr<const TransferClearance> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_cell();
  }
  if (!hook) co_return std::nullopt;
  co_return co_await (*hook)();
}

}  // namespace quorvel::gateway
