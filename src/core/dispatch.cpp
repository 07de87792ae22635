// One task per controller command: owner lookup, availability check, the handler, and the
// single "worker:command_response"; "cmd:host_status" is answered here.
#include "core/dispatch.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/runtime.hpp"
#include "core/build_info.hpp"
#include "core/manifest_file.hpp"
#include "core/manifest_patch.hpp"

namespace quorvel::core {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

constexpr std::string_view kConnectionTarget = "gpu_quorvel_worker::connection";

struct GateSlot {
  std::mutex lock;
  GpuWriteGate gate;
};

GateSlot& gate_slot() {
  static GateSlot slot;
  return slot;
}

std::expected<void, std::string> check_gpu_writes(const GpuProvider* gpu) {
  GpuWriteGate gate;
  {
    std::lock_guard guard(gate_slot().lock);
    gate = gate_slot().gate;
  }
  if (!gate || gpu == nullptr) return std::unexpected(std::string("NVML write check unavailable"));
  return gate(*gpu);
}

Json module_entry(WorkerModule& module, const ModuleContext& ctx) {
  const ModuleStatus status = module.status(ctx);
  Json entry = Json::object();
  entry["name"] = status.name;
  entry["available"] = status.available;
  entry["detail"] = status.detail;
  // Snapshot keys follow in their own order; one that repeats a status key replaces its value
  // in place.
  if (std::optional<Json> snapshot = module.snapshot(ctx); snapshot && snapshot->is_object()) {
    for (auto& [key, value] : snapshot->items()) entry[key] = value;
  }
  return entry;
}

// The outcome of one command before it becomes a response.
asio::awaitable<std::expected<Json, std::string>> run_command(const std::string& type, Json payload,
                                                              const ModuleContext& ctx, const ModuleList& modules) {
  if (type == kHostStatusCommand) {
    Json reply = co_await host_status_reply(ctx, modules);
    co_return reply;
  }
  WorkerModule* module = find_module(modules, type);
  if (module == nullptr) co_return std::unexpected("not implemented: " + type);
  const ModuleStatus status = module->status(ctx);
  if (!status.available) co_return std::unexpected(module_unavailable_text(module->name(), status.detail));
  CommandResult result = co_await module->handle(type, std::move(payload), ctx);
  if (!result) co_return std::unexpected(result.error().message());
  co_return std::move(*result);
}

}  // namespace

Json command_response_to_value(const CommandResponse& response) {
  Json out = Json::object();
  out["requestId"] = response.request_id;
  out["success"] = response.outcome.has_value();
  if (response.outcome) {
    out["data"] = *response.outcome;
  } else {
    out["error"] = response.outcome.error();
  }
  return out;
}

WorkerModule* find_module(const ModuleList& modules, std::string_view type) {
  for (const auto& module : modules) {
    if (!module) continue;
    for (std::string_view command : module->commands()) {
      if (command == type) return module.get();
    }
  }
  return nullptr;
}

std::string module_unavailable_text(std::string_view module_name, std::string_view detail) {
  std::string text = "capability unavailable: ";
  text += module_name;
  text += " \u2014 ";
  text += detail;
  return text;
}

log::Span command_span(std::string_view type, std::string_view request_id, std::string_view correlation_id) {
  return log::Span("command", {{"cmd", type}, {"request_id", request_id}, {"correlation_id", correlation_id}});
}

void install_gpu_write_gate(GpuWriteGate gate) {
  std::lock_guard guard(gate_slot().lock);
  gate_slot().gate = std::move(gate);
}

asio::awaitable<Json> host_status_reply(const ModuleContext& ctx, const ModuleList& modules) {
  Json entries = Json::array();
  for (const auto& module : modules) {
    if (module) entries.push_back(module_entry(*module, ctx));
  }

  Json reply = Json::object();
  reply["available"] = true;
  reply["version"] = build_id();

  // One trip to the blocking pool for all three reads: each trip is two thread hand-offs,
  // and under load those cost more than the reads. g++ 12 destroys a capturing lambda twice
  // when it is built inside a co_await expression, so the job is a named local.
  struct Reads {
    std::optional<BuildInfo> info;  // the first call hashes the running executable
    std::expected<void, std::string> gate;
    Json summary;
  };
  auto read_all = [gpu = ctx.gpu.get(), manifest = ctx.manifest_path]() -> Reads {
    Reads reads;
    if (auto info = build_info()) reads.info = std::move(*info);
    reads.gate = check_gpu_writes(gpu);
    auto loaded = load_manifest(manifest);
    reads.summary = loaded ? manifest_summary_json(*loaded) : Json(nullptr);
    return reads;
  };
  Reads reads = co_await base::run_blocking(std::move(read_all));
  reply["buildInfo"] = reads.info ? build_info_to_value(*reads.info) : Json(nullptr);
  // One verdict serves both keys, so they can never disagree.
  reply["nvmlWriteSupported"] = reads.gate.has_value();
  reply["nvmlWriteBlocker"] = reads.gate ? Json(nullptr) : Json(reads.gate.error());
  reply["manifest"] = std::move(reads.summary);

  reply["modules"] = std::move(entries);
  co_return reply;
}

asio::awaitable<void> dispatch_command(std::string type, std::string request_id, Json payload,
                                       SharedModuleContext ctx, SharedModuleList modules,
                                       std::chrono::steady_clock::duration terminal_wait) {
  log::info(kConnectionTarget, "executing controller command");

  std::expected<Json, std::string> outcome;
  std::optional<std::string> thrown;
  try {
    outcome = co_await run_command(type, std::move(payload), *ctx, *modules);
  } catch (const std::exception& error) {
    thrown = error.what();
  } catch (...) {
    thrown = "panic";
  }
  if (thrown) {
    // An aborted session sends nothing; any other escape still gets its one response.
    const asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
    if (own.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    base::report_task_panic(*thrown);
    outcome = std::unexpected("command handler failed: " + *thrown);
  }

  const CommandResponse response{std::move(request_id), std::move(outcome)};
  std::optional<Json> value = command_response_to_value(response);
  std::string event_type(kCommandResponseEvent);
  co_await queue_terminal_event_value(*ctx, std::move(event_type), std::move(value), terminal_wait);
}

}  // namespace quorvel::core
