// The model import module.
#include "import/module.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "core/manifest_file.hpp"
#include "import/cleanup.hpp"
#include "import/engine.hpp"
#include "import/probe.hpp"
#include "import/validate.hpp"
#include "link/process_facts.hpp"

namespace quorvel::import {
namespace {

using core::CommandError;
using core::CommandResult;

// Answers the four model-folder commands of a worker session. Each handler decodes its payload
// first and turns a decoding failure into a bad-payload error; import, delete and cancel then
// validate before acting. Probe and delete run their file work through run_blocking, while an
// import is started in, or joined through, the session's registry and its stored result awaited.
// Cancel looks up the same registry, and the end of the session cancels whatever is still listed
// there.
constexpr std::string_view kModuleLog = "gpu_quorvel_worker::import";
constexpr std::string_view kProbe = "cmd:probe_model_folder";
constexpr std::string_view kImport = "cmd:import_model_folder";
constexpr std::string_view kDelete = "cmd:delete_model_folder_units";
constexpr std::string_view kCancel = "cmd:cancel_model_import";
constexpr std::array<std::string_view, 4> kCommands{kProbe, kImport, kDelete, kCancel};

// Any read failure becomes nullopt, so probing and cleanup go on without a manifest instead of
// failing; the reason for the failure is dropped.
std::optional<core::Manifest> load_manifest_or_none(const std::filesystem::path& path) {
  auto read = core::read_manifest(path);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Encoding runs inside the try, so an exception it throws becomes a failed command reply naming
// `what` rather than escaping the handler or the blocking job.
CommandResult encoded(std::string_view what, const std::function<Json()>& encode) {
  try {
    return encode();
  } catch (const std::exception& e) {
    return std::unexpected(CommandError::failed(fmt::format("cannot serialize {}: {}", what, e.what())));
  }
}

class ModelImportModule final : public core::WorkerModule {
 public:
  ModelImportModule(asio::any_io_executor executor, std::shared_ptr<cache::OriginServices> origin,
                    ModelImportOptions options)
      : executor_(std::move(executor)), options_(std::move(options)), registry_(std::make_shared<ImportOperationRegistry>()) {
    // The origin is captured only by the default engine; when the options bring their own engine,
    // `origin` is not used.
    if (!options_.engine) {
      options_.engine = [origin = std::move(origin)](core::SharedModuleContext ctx, SharedOperation operation) {
        return import_engine_run(std::move(ctx), origin, std::move(operation));
      };
    }
  }

  std::string_view name() const override { return "model_import"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  core::ModuleStatus status(const core::ModuleContext&) override {
    // The process runtime reports the module as unavailable, but this affects the status only:
    // handle() does not check the runtime.
    if (link::engine_runtime_kind() == "process") return {"local model import unavailable in process runtime", "model_import", false};
    return {"local model-folder import available", "model_import", true};
  }

  asio::awaitable<CommandResult> handle(std::string_view type, Json payload, const core::ModuleContext& ctx) override {
    if (type == kProbe) co_return co_await probe(payload, ctx);
    if (type == kImport) co_return co_await run_import(payload, ctx);
    if (type == kDelete) co_return co_await remove_units(payload, ctx);
    if (type == kCancel) co_return co_await cancel(payload);
    co_return std::unexpected(CommandError::unavailable(fmt::format("model_import owns no command {}", type)));
  }

  asio::awaitable<void> on_disconnect() override {
    const auto operations = registry_->list();
    // Cancel all of them before waiting on the first, so that they wind down side by side and
    // share one deadline instead of each adding its own delay.
    for (const auto& operation : operations) operation->cancel();
    auto waiting = wait_all(operations);
    // The deadline ends this wait, not the imports: each runs in its own spawned coroutine, so one
    // that is slow to stop carries on after the warning.
    const bool stopped = co_await base::with_deadline(options_.disconnect_wait, std::move(waiting));
    if (!stopped) {
      base::log::warn(kModuleLog, "model import did not stop before the session ended; leaving it to finish on its own");
    }
  }

 private:
  // Waiting one after another takes only as long as the slowest operation, because a result
  // already stored returns at once. The vector is taken by value so the coroutine keeps the
  // operations alive itself.
  static asio::awaitable<void> wait_all(std::vector<SharedOperation> operations) {
    for (const auto& operation : operations) (void)co_await operation->wait_result();
  }

  asio::awaitable<CommandResult> probe(const Json& payload, const core::ModuleContext& ctx) {
    auto decoded = decode_probe_payload(payload);
    if (!decoded) co_return std::unexpected(CommandError::bad_payload(decoded.error()));
    const std::filesystem::path& manifest_path = ctx.manifest_path;
    // The job holds references to `decoded` and the manifest path, so this coroutine must stay
    // suspended on the co_await below until the job is done; running it detached would leave them
    // dangling.
    auto job = [&decoded, &manifest_path]() -> CommandResult {
      const auto manifest = load_manifest_or_none(manifest_path);
      // A probe has no operation to cancel, hence the token that never fires.
      auto probed = probe_model_folder(manifest, decoded->path, never_canceled());
      if (!probed) return std::unexpected(probed.error());
      return encoded("preflight", [&] { return encode_probe_response(probed->response); });
    };
    co_return co_await base::run_blocking(std::move(job));
  }

  asio::awaitable<CommandResult> run_import(const Json& payload, const core::ModuleContext& ctx) {
    auto decoded = decode_import_payload(payload);
    if (!decoded) co_return std::unexpected(CommandError::bad_payload(decoded.error()));
    if (auto valid = validate_import_request(*decoded); !valid) co_return std::unexpected(valid.error());
    // The import is spawned on its own and can outlive this command, so it gets a shared copy of
    // the context instead of the caller's reference.
    auto shared = std::make_shared<const core::ModuleContext>(ctx);
    // A repeat of a running request joins it, and both commands then wait for the same result; a
    // conflicting request fails here with the registry's text.
    auto operation = start_or_join_import(registry_, *decoded, std::move(shared), executor_, options_.engine);
    if (!operation) co_return std::unexpected(CommandError::failed(operation.error()));
    SharedOperation running = std::move(*operation);
    OperationResult result = co_await running->wait_result();
    if (auto* error = std::get_if<ImportError>(&result)) co_return std::unexpected(error->to_command_error());
    co_return std::get<Json>(std::move(result));
  }

  asio::awaitable<CommandResult> remove_units(const Json& payload, const core::ModuleContext& ctx) {
    auto decoded = decode_delete_payload(payload);
    if (!decoded) co_return std::unexpected(CommandError::bad_payload(decoded.error()));
    if (auto valid = validate_delete_request(*decoded); !valid) co_return std::unexpected(valid.error());
    // Held until the coroutine ends, so deletions in this session run one at a time. The manifest
    // is read after the lock is taken and therefore reflects any earlier deletion that changed it.
    auto held = co_await cleanup_lock_.lock();
    const std::filesystem::path& manifest_path = ctx.manifest_path;
    auto job = [&decoded, &manifest_path]() -> CommandResult {
      const auto manifest = load_manifest_or_none(manifest_path);
      // The set drops repeated unit ids: {a, b, a} selects a and b once.
      const std::set<std::string> selected(decoded->selected_unit_ids.begin(), decoded->selected_unit_ids.end());
      auto lists = decoded->expected.kind == ModelFolderKind::raw_weights ? cleanup_raw_source(manifest, *decoded, selected)
                                                                         : cleanup_hub_source(manifest, *decoded, selected);
      if (!lists) return std::unexpected(lists.error());
      return encoded("model-folder source cleanup", [&] { return encode_delete_reply(lists->deleted, lists->already_absent); });
    };
    co_return co_await base::run_blocking(std::move(job));
  }

  asio::awaitable<CommandResult> cancel(const Json& payload) {
    auto decoded = decode_cancel_payload(payload);
    if (!decoded) co_return std::unexpected(CommandError::bad_payload(decoded.error()));
    if (auto valid = validate_operation_id(decoded->operation_id); !valid) co_return std::unexpected(valid.error());
    SharedOperation operation = registry_->find(decoded->operation_id);
    // An unknown or already finished operation is not an error; the reply simply carries false.
    if (!operation) co_return encoded("model import cancellation", [&] { return encode_cancel_reply(decoded->operation_id, false); });
    // The reply waits for the operation to end, not just for the request to be made. True means a
    // running operation was found; its result is ignored, so it may still have completed normally.
    operation->cancel();
    (void)co_await operation->wait_result();
    co_return encoded("model import cancellation", [&] { return encode_cancel_reply(decoded->operation_id, true); });
  }

  asio::any_io_executor executor_;
  ModelImportOptions options_;
  SharedRegistry registry_;
  base::AsyncMutex cleanup_lock_;
};

}  // namespace

std::shared_ptr<core::WorkerModule> make_model_import_module(asio::any_io_executor executor,
                                                             std::shared_ptr<cache::OriginServices> origin,
                                                             ModelImportOptions options) {
  return std::make_shared<ModelImportModule>(std::move(executor), std::move(origin), std::move(options));
}

}  // namespace quorvel::import
