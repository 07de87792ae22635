// Command dispatch: one task per controller command finds the module that owns the message
// type, checks that it is available, runs its handler and queues exactly one
// "worker:command_response". "cmd:host_status" is answered here from every module's status.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "core/events.hpp"
#include "core/gpu_provider.hpp"
#include "core/module.hpp"

namespace quorvel::core {

inline constexpr std::string_view kHostStatusCommand = "cmd:host_status";
inline constexpr std::string_view kCommandResponseEvent = "worker:command_response";

// The payload of "worker:command_response": "requestId", "success", then "data" on success
// or "error" on failure. Taken by value: the dispatcher hands its outcome over without a copy.
struct CommandResponse {
  std::string request_id;
  std::expected<Json, std::string> outcome;
};
Json command_response_to_value(CommandResponse response);

// The first module in list order whose `commands` holds `type` exactly; nullptr when none.
WorkerModule* find_module(const ModuleList& modules, std::string_view type);

// "capability unavailable: " + module name + " — " + detail.
std::string module_unavailable_text(std::string_view module_name, std::string_view detail);

// The span the incoming handling runs each command task in, with the fields `cmd`,
// `request_id` and `correlation_id` (empty texts when the command carried none).
base::log::Span command_span(std::string_view type, std::string_view request_id,
                             std::string_view correlation_id);

// Whether clock, power and persistence writes through NVML can work: nothing when they can,
// else the refusal text. The GPU layer supplies it (the session hands on what the composition
// root put in its services); it is asked on every "cmd:host_status", so it must be as quick
// as a module's `status`. An empty gate refuses with "NVML write check unavailable".
using GpuWriteGate = std::function<std::expected<void, std::string>(const GpuProvider& gpu)>;

// The "data" of a successful "cmd:host_status": "available", "version", "buildInfo",
// "nvmlWriteSupported", "nvmlWriteBlocker" (the verdict of `gpu_write_gate`), "manifest",
// "modules", gathered on the blocking pool. The build information and the manifest summary
// are kept between calls and read again only when not produced yet or when the manifest
// file changed.
boost::asio::awaitable<Json> host_status_reply(const ModuleContext& ctx, const ModuleList& modules,
                                               const GpuWriteGate& gpu_write_gate);
// The same reply when the build information and the manifest summary are known; none
// otherwise. Blocking: the module statuses it gathers may ask NVML or the file system.
std::optional<Json> host_status_reply_now(const ModuleContext& ctx, const ModuleList& modules,
                                          const GpuWriteGate& gpu_write_gate);

// The task spawned once per command (run it inside `command_span`). An empty `request_id`
// stands for a command without one. Aborting the task sends no response. "cmd:host_status"
// reports `gpu_write_gate`'s verdict. `terminal_wait` is how long the response waits for room
// in the outbound queue.
boost::asio::awaitable<void> dispatch_command(std::string type, std::string request_id, Json payload,
                                              SharedModuleContext ctx, SharedModuleList modules,
                                              GpuWriteGate gpu_write_gate,
                                              std::chrono::steady_clock::duration terminal_wait = kTerminalEventWait);

}  // namespace quorvel::core
