// The command-module framework: what a command module is (WorkerModule), how it says whether
// it can run commands now (ModuleStatus), how a command fails (CommandError), and the
// per-session context every module operation receives (ModuleContext).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"
#include "base/async_task.hpp"
#include "core/config.hpp"
#include "core/error_report_kind.hpp"
#include "core/gpu_provider.hpp"
#include "core/outbound.hpp"
#include "core/ws_message.hpp"

namespace quorvel::core {

// Whether a module can run commands at the moment of asking.
struct ModuleStatus {
  std::string detail;     // a sentence about the module's state
  std::string_view name;  // static text, normally the module's own name
  bool available = false;

  bool operator==(const ModuleStatus&) const = default;
};

// The failure of one command; `message()` is the response's "error".
class CommandError {
 public:
  enum class Kind : std::uint8_t {
    unavailable,  // "capability unavailable: " + text
    bad_payload,  // "bad payload: " + the decoder's message
    failed,       // the text alone
    infrastructure,  // the text alone, and a report of `report_kind()` for the controller
  };

  static CommandError unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
  static CommandError bad_payload(std::string message) { return {Kind::bad_payload, std::move(message)}; }
  static CommandError failed(std::string text) { return {Kind::failed, std::move(text)}; }
  // A failure of the node rather than of the request; the dispatcher files it as an error report.
  static CommandError infrastructure(std::string text, ErrorReportKind report_kind) {
    CommandError error(Kind::infrastructure, std::move(text));
    error.report_kind_ = report_kind;
    return error;
  }
  // The infrastructure form when there is a kind, else the failed form.
  static CommandError with_kind(std::string text, std::optional<ErrorReportKind> report_kind) {
    return report_kind ? infrastructure(std::move(text), *report_kind) : failed(std::move(text));
  }

  Kind kind() const { return kind_; }
  // What the error carries, without its prefix.
  const std::string& text() const { return text_; }
  // The report kind of the infrastructure form; none for the others.
  std::optional<ErrorReportKind> report_kind() const { return report_kind_; }
  // The display text.
  std::string message() const;

  bool operator==(const CommandError&) const = default;

 private:
  CommandError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<ErrorReportKind> report_kind_;
};

using CommandResult = std::expected<Json, CommandError>;

// One per controller session, built before the modules start and read-only afterwards;
// shared by every module, background task and command task of the session.
struct ModuleContext {
  std::string node_id;  // the identity's worker id, reported as "nodeId"
  WorkerConfig config;
  std::filesystem::path manifest_path;
  std::filesystem::path runtime_dir;
  std::chrono::steady_clock::time_point started_at;
  SharedGpuProvider gpu;
  OutboundSender outbound;
  // Notifying it ends the session so that the connect loop reconnects.
  std::shared_ptr<base::Notify> reconnect;
};

using SharedModuleContext = std::shared_ptr<const ModuleContext>;

// One command module. The same object serves every command of a session, from several tasks
// and threads at once: keep mutable state behind the module's own locks.
class WorkerModule {
 public:
  virtual ~WorkerModule() = default;

  virtual std::string_view name() const = 0;
  // The message types ("cmd:" + name) this module owns.
  virtual std::span<const std::string_view> commands() const = 0;

  // Runs one command. The dispatcher keeps `type` and `ctx` alive until the operation
  // completes. Must not block: blocking work goes to base::run_blocking or a task.
  virtual boost::asio::awaitable<CommandResult> handle(std::string_view type, Json payload,
                                                       const ModuleContext& ctx) = 0;

  // Spawns the module's background tasks for this session; the session aborts the returned
  // handles when it ends. Default: none, and the context reference is dropped.
  virtual std::vector<base::TaskHandle> start(SharedModuleContext ctx);

  virtual ModuleStatus status(const ModuleContext& ctx) = 0;

  // Awaited when the session ends, module after module. Default: completes at once.
  virtual boost::asio::awaitable<void> on_disconnect();

  // Extra keys for the module's entry in the "cmd:host_status" reply. Default: none.
  virtual std::optional<Json> snapshot(const ModuleContext& ctx);
};

// A session's modules in their fixed order; shared read-only with every command task.
using ModuleList = std::vector<std::shared_ptr<WorkerModule>>;
using SharedModuleList = std::shared_ptr<const ModuleList>;

}  // namespace quorvel::core
