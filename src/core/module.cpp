// The defaults of WorkerModule and the display text of CommandError.
#include "core/module.hpp"

namespace quorvel::core {

// Builds the error text of a failed command, where only the unavailable and bad-payload kinds add
// a prefix, and supplies the do-nothing defaults for modules without background tasks, disconnect
// work or extra status keys.
std::string CommandError::message() const {
  switch (kind_) {
    case Kind::unavailable:
      return "capability unavailable: " + text_;
    case Kind::bad_payload:
      return "bad payload: " + text_;
    case Kind::failed:
    case Kind::infrastructure:
      break;
  }
  return text_;
}

std::vector<base::TaskHandle> WorkerModule::start(SharedModuleContext ctx) {
  ctx.reset();
  return {};
}

boost::asio::awaitable<void> WorkerModule::on_disconnect() { co_return; }

std::optional<Json> WorkerModule::snapshot(const ModuleContext&) { return std::nullopt; }

}  // namespace quorvel::core
