// One task per controller command: owner lookup, availability check, the handler, and the
// single "worker:command_response"; "cmd:host_status" is answered here.
#include "core/dispatch.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/runtime.hpp"
#include "core/build_info.hpp"
#include "core/logging.hpp"
#include "core/manifest_cache.hpp"
#include "core/manifest_file.hpp"
#include "core/manifest_patch.hpp"

namespace quorvel::core {

namespace {

constexpr std::string_view kConnectionTarget = "gpu_quorvel_worker::connection";

std::expected<void, std::string> check_gpu_writes(const GpuWriteGate& gate, const GpuProvider* gpu) {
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

// What the host status reads from outside the process, kept while it has not changed: the
// build information once it was produced (it never changes after that) and the summary of
// the manifest as last read.
struct HostFactsCache {
  std::mutex lock;
  std::optional<Json> build_info;
  std::shared_ptr<const ManifestRead> summarized;  // what `manifest_summary` was made from
  Json manifest_summary;
};

HostFactsCache& host_facts_cache() {
  static HostFactsCache cache;
  return cache;
}

struct HostFacts {
  std::optional<Json> build_info;
  std::optional<Json> manifest;  // none: the manifest must be read (again)
};

Json summary_of(const ManifestRead& read) { return read ? manifest_summary_json(*read) : Json(nullptr); }

// The facts known without reading a file: a stat tells whether the manifest changed.
HostFacts known_host_facts(const std::filesystem::path& manifest) {
  const std::shared_ptr<const ManifestRead> read = fresh_manifest(manifest);
  HostFactsCache& cache = host_facts_cache();
  std::lock_guard guard(cache.lock);
  HostFacts facts;
  facts.build_info = cache.build_info;
  if (read) {
    if (cache.summarized != read) {
      cache.manifest_summary = summary_of(*read);
      cache.summarized = read;
    }
    facts.manifest = cache.manifest_summary;
  }
  return facts;
}

// Blocking: produces what known_host_facts lacks and keeps it.
void refresh_host_facts(const std::filesystem::path& manifest) {
  HostFactsCache& cache = host_facts_cache();
  bool need_build = false;
  {
    std::lock_guard guard(cache.lock);
    need_build = !cache.build_info;
  }
  if (need_build) {
    // A failure is not kept: the next command tries again.
    if (auto info = build_info()) {
      Json value = build_info_to_value(*info);
      std::lock_guard guard(cache.lock);
      cache.build_info = std::move(value);
    }
  }
  (void)current_manifest(manifest);
}

Json assemble_host_status(const ModuleContext& ctx, const ModuleList& modules, const GpuWriteGate& gpu_write_gate,
                          Json build, Json manifest) {
  Json entries = Json::array();
  for (const auto& module : modules) {
    if (module) entries.push_back(module_entry(*module, ctx));
  }
  Json reply = Json::object();
  reply["available"] = true;
  reply["version"] = build_id();
  reply["buildInfo"] = std::move(build);
  // One verdict serves both keys, so they can never disagree.
  const std::expected<void, std::string> gate = check_gpu_writes(gpu_write_gate, ctx.gpu.get());
  reply["nvmlWriteSupported"] = gate.has_value();
  reply["nvmlWriteBlocker"] = gate ? Json(nullptr) : Json(gate.error());
  reply["manifest"] = std::move(manifest);
  reply["modules"] = std::move(entries);
  return reply;
}

// The outcome of one command before it becomes a response.
asio::awaitable<std::expected<Json, std::string>> run_command(const std::string& type, Json payload,
                                                              const ModuleContext& ctx, const ModuleList& modules,
                                                              const GpuWriteGate& gpu_write_gate) {
  if (type == kHostStatusCommand) {
    Json reply = co_await host_status_reply(ctx, modules, gpu_write_gate);
    co_return reply;
  }
  WorkerModule* module = find_module(modules, type);
  if (module == nullptr) co_return std::unexpected("not implemented: " + type);
  // A status may ask NVML or the file system (a hung driver call, a dead mount): it is read on
  // the blocking pool, never on a runtime thread. A named local job, as in host_status_reply.
  auto read_status = [module, &ctx] { return module->status(ctx); };
  const ModuleStatus status = co_await base::run_blocking(std::move(read_status));
  if (!status.available) co_return std::unexpected(module_unavailable_text(module->name(), status.detail));
  CommandResult result = co_await module->handle(type, std::move(payload), ctx);
  if (!result) {
    // A failure of the node also reaches the controller's error reports, under the command.
    if (const auto kind = result.error().report_kind()) file_error_report(*kind, type, result.error().text());
    co_return std::unexpected(result.error().message());
  }
  co_return std::move(*result);
}

}  // namespace

Json command_response_to_value(CommandResponse response) {
  Json out = Json::object();
  out["requestId"] = std::move(response.request_id);
  out["success"] = response.outcome.has_value();
  if (response.outcome) {
    out["data"] = std::move(*response.outcome);
  } else {
    out["error"] = std::move(response.outcome.error());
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

asio::awaitable<Json> host_status_reply(const ModuleContext& ctx, const ModuleList& modules,
                                        const GpuWriteGate& gpu_write_gate) {
  // Module statuses and snapshots ask NVML and the file system (a hung driver call, a dead
  // mount), and what is not known yet is read from files: the whole reply is made on the
  // blocking pool, never on a runtime thread. g++ 12 destroys a capturing lambda twice when
  // it is built inside a co_await expression, so the job is a named local.
  auto gather = [&ctx, &modules, &gpu_write_gate] {
    if (std::optional<Json> now = host_status_reply_now(ctx, modules, gpu_write_gate)) return std::move(*now);
    // What is not known yet: the build information (the first call hashes the running
    // executable) and a manifest that changed.
    refresh_host_facts(ctx.manifest_path);
    HostFacts facts = known_host_facts(ctx.manifest_path);
    return assemble_host_status(ctx, modules, gpu_write_gate, facts.build_info.value_or(Json(nullptr)),
                                facts.manifest.value_or(Json(nullptr)));
  };
  co_return co_await base::run_blocking(std::move(gather));
}

std::optional<Json> host_status_reply_now(const ModuleContext& ctx, const ModuleList& modules,
                                          const GpuWriteGate& gpu_write_gate) {
  HostFacts facts = known_host_facts(ctx.manifest_path);
  if (!facts.build_info || !facts.manifest) return std::nullopt;
  return assemble_host_status(ctx, modules, gpu_write_gate, std::move(*facts.build_info), std::move(*facts.manifest));
}

asio::awaitable<void> dispatch_command(std::string type, std::string request_id, Json payload,
                                       SharedModuleContext ctx, SharedModuleList modules, GpuWriteGate gpu_write_gate,
                                       std::chrono::steady_clock::duration terminal_wait) {
  log::info(kConnectionTarget, "executing controller command");

  std::expected<Json, std::string> outcome;
  std::optional<std::string> thrown;
  try {
    outcome = co_await run_command(type, std::move(payload), *ctx, *modules, gpu_write_gate);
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

  std::optional<Json> value = command_response_to_value({std::move(request_id), std::move(outcome)});
  std::string event_type(kCommandResponseEvent);
  co_await queue_terminal_event_value(*ctx, std::move(event_type), std::move(value), terminal_wait);
}

}  // namespace quorvel::core
