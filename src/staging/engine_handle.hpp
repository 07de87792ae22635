// STABLE INTERFACE: the benchmark pipeline builds against this header; change it only together
// with its callers.
//
// One launched engine after its launch, under either runtime: watch it, inspect it, read its
// output, stop and remove it. The Docker handle talks to the Docker Engine API; the process
// handle works on the process-workload table (never on the Docker API with a "process-" id).
//
//   auto handle = staging::engine_handle(launched.runtime);
//   if (!handle) ...;                                    // e.g. "docker socket unavailable: ..."
//   auto notice = co_await (*handle)->watch(launched.workload_id);   // abort the task to stop watching
//   auto tail = co_await (*handle)->logs(launched.workload_id, 200);
//   co_await (*handle)->stop(launched.workload_id);
//   co_await (*handle)->remove(launched.workload_id);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quorvel::staging {

// An engine's state as an inspection sees it.
struct EngineState {
  bool running = false;
  std::optional<bool> oom_killed;        // when the runtime says
  std::optional<std::int64_t> exit_code;  // when it ended with one (not for a signal)

  bool operator==(const EngineState&) const = default;
};

// What a watch reports once the engine no longer runs.
struct EngineExitNotice {
  std::optional<std::int64_t> exit_code;
  bool oom_killed = false;

  bool operator==(const EngineExitNotice&) const = default;
};

inline constexpr std::chrono::milliseconds kEngineWatchPeriod{5000};

class EngineHandle {
 public:
  virtual ~EngineHandle() = default;

  // "docker" or "process".
  virtual std::string_view runtime() const = 0;
  // The engine's state; an error text when it cannot be asked (Docker: "inspect_container: ...").
  // An unknown process workload is not running, without exit code.
  virtual boost::asio::awaitable<std::expected<EngineState, std::string>> inspect(std::string workload_id) const = 0;
  // Standard output and standard error, interleaved, the last `tail` lines.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> logs(std::string workload_id,
                                                                              unsigned tail) const = 0;
  // Stops the engine (Docker: the engine's own grace period; process: SIGTERM, then SIGKILL).
  // Never fails; the record / container stays.
  virtual boost::asio::awaitable<void> stop(std::string workload_id) const = 0;
  // Stops it if needed and removes it (Docker: forced removal). Never fails.
  virtual boost::asio::awaitable<void> remove(std::string workload_id) const = 0;

  // Polls `inspect` every `period` (first after one period) until the engine no longer runs;
  // inspection errors are ignored. Runs until then: abort the task to stop watching.
  boost::asio::awaitable<EngineExitNotice> watch(std::string workload_id,
                                                 std::chrono::milliseconds period = kEngineWatchPeriod) const;
};

// The handle of the runtime named `runtime_kind` ("process", anything else: Docker). Docker:
// the error of connect_docker when there is no socket.
std::expected<std::shared_ptr<EngineHandle>, std::string> engine_handle(std::string_view runtime_kind);
// The handle of `engine_runtime_kind()`.
std::expected<std::shared_ptr<EngineHandle>, std::string> engine_handle();

}  // namespace quorvel::staging
