// Enroll and apply modes, and the modes of the daemon's command line.
#include "app/modes.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/config.hpp"
#include "core/manifest_file.hpp"
#include "identity/enroll_token.hpp"
#include "identity/identity.hpp"
#include "link/reenroll.hpp"
#include "update/adapters.hpp"
#include "update/handover.hpp"
#include "update/marker.hpp"

namespace quorvel::app {

using core::IoError;
using core::ModeResult;
using core::WorkerError;

namespace {

// Implements the one-shot enroll and apply modes and bundles them with the daemon run into the
// handlers for the command line. Enroll validates the URL, stops early if an identity exists,
// obtains a token and hands both to the enrollment operation. Apply runs the crash-loop check,
// reads the manifest and passes it to a HostAppApplier. Failures come back as WorkerError values,
// and text meant for the user goes through write_line.
constexpr std::string_view kModesLog = "gpu_quorvel_worker";

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  // Flushed at once so that a progress line shows before the long await that may follow, even when
  // the stream is a buffered pipe.
  std::fflush(stream);
}

std::expected<std::string, WorkerError> read_all(std::FILE* in) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
    text.append(buffer, n);
    // A short read means end of input or an error, told apart by ferror below. For 5000 bytes the
    // reads give 4096 and 904; for exactly 4096 a second read of 0 ends the loop.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(in)) return std::unexpected(WorkerError::io(IoError::from_errno(errno)));
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(WorkerError::io(IoError::invalid_data("stream did not contain valid UTF-8")));
  }
  return text;
}

// Takes the shared pointer by value so the coroutine frame keeps the applier alive, since
// run_apply_mode only borrows a reference.
asio::awaitable<ModeResult> apply_task(std::shared_ptr<HostAppApplier> applier) {
  // Counts this start like a daemon start: a build that cannot even apply is rolled back too.
  co_return run_apply_mode(*applier, stdout, [] { return update::crash_loop_rollback_check(); });
}

}  // namespace

asio::awaitable<ModeResult> run_enroll_mode(std::vector<std::string> args, EnrollModeOptions options) {
  options.enrollment = link::complete_enrollment_ops(std::move(options.enrollment));
  auto url = core::flag_value(args, "--controller");
  // "--controller=" names no controller either.
  if (url && base::trim_unicode_whitespace(*url).empty()) url.reset();
  if (!url) co_return std::unexpected(WorkerError::config("enroll needs --controller wss://host:port"));
  // Checked before the identity lookup, so a malformed URL is reported even on a node that is
  // already enrolled.
  if (auto checked = identity::check_controller_url(*url); !checked) co_return std::unexpected(std::move(checked.error()));
  const std::filesystem::path dir = identity::identity_dir();
  // Makes a repeated enroll harmless: it succeeds without reading standard input or needing a
  // token.
  if (identity::load_identity(dir)) {
    log::info(kModesLog, "already enrolled; keeping the persisted identity");
    co_return core::kExitSuccess;
  }
  std::string token;
  bool from_stdin = false;
  // Matches the whole argument only. When --token is given as well, standard input wins and the
  // --token value is not looked at.
  for (const auto& a : args) from_stdin = from_stdin || a == "--token-stdin";
  if (from_stdin) {
    auto text = read_all(options.in);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // Drops the newline that a shell pipe usually adds; input of whitespace alone ends as an empty
    // token and is rejected below.
    token = std::string(base::trim_unicode_whitespace(*text));
  } else {
    // A missing flag and an empty value both become "", so one check below covers them and the
    // input path.
    token = core::flag_value(args, "--token").value_or("");
    if (!token.empty()) {
      log::warn(kModesLog,
                "the enrollment token given with --token is visible to other local users while this runs; pass it "
                "on standard input with --token-stdin");
    }
  }
  if (token.empty()) {
    co_return std::unexpected(WorkerError::config("enroll needs --token-stdin (or --token for interactive compatibility)"));
  }
  write_line(options.out, fmt::format("[worker] enrolling against {} ...", *url));
  std::string address = *url;
  auto enrolled = co_await options.enrollment.enroll_with_token(std::move(address), std::move(token));
  if (!enrolled) co_return std::unexpected(std::move(enrolled.error()));
  write_line(options.out, fmt::format("[worker] enrolled. Identity persisted under {}. Start the daemon with "
                                      "`gpu-quorvel-worker`.",
                                      dir.string()));
  co_return core::kExitSuccess;
}

std::filesystem::path HostAppApplier::runtime_dir() const { return core::runtime_dir(); }

ModeResult run_apply_mode(HostAppApplier& applier, std::FILE* out, const std::function<bool()>& crash_loop_check) {
  // Comes before the manifest is read, so a rollback happens even when the manifest is unreadable;
  // an empty callable skips the check.
  if (crash_loop_check && !crash_loop_check()) return core::kExitRolledBack;
  const std::filesystem::path manifest_path = core::manifest_path();
  const std::filesystem::path runtime = applier.runtime_dir();
  auto manifest = core::read_manifest(manifest_path);
  if (!manifest) return std::unexpected(WorkerError::config(fmt::format("cannot read manifest: {}", manifest.error().message())));
  // An image of only whitespace counts as absent, and the applier is then never called.
  if (base::trim_unicode_whitespace(manifest->image).empty()) {
    return std::unexpected(
        WorkerError::config("manifest declares no app container — this is a worker node, nothing to apply"));
  }
  auto applied = applier.apply_host_app_manifest(*manifest, runtime);
  if (!applied) return std::unexpected(WorkerError::config(std::move(applied.error())));
  write_line(out, applied->dump());
  return core::kExitSuccess;
}

core::ModeHandlers worker_modes(std::shared_ptr<const RunOptions> run_options, std::shared_ptr<HostAppApplier> applier) {
  // Null arguments get defaults here, so the handlers below can dereference both pointers
  // unchecked.
  if (!run_options) run_options = std::make_shared<const RunOptions>();
  if (!applier) applier = std::make_shared<HostAppApplier>();
  core::ModeHandlers handlers;
  // The handler shares ownership of the options, which keeps them alive for as long as the handler
  // exists.
  handlers.run_worker = [run_options]() { return run_worker(*run_options); };
  handlers.enroll = [](std::vector<std::string> args) { return run_enroll_mode(std::move(args)); };
  // The apply mode ignores its command-line arguments; the manifest alone decides what is started.
  handlers.apply = [applier](std::vector<std::string>) { return apply_task(applier); };
  handlers.handover.read_handover_env = [] { return update::capture_handover_env(); };
  handlers.handover.records = update::make_handover_records();
  handlers.handover.crash_loop_check = [](const asio::any_io_executor& executor) {
    return update::daemon_crash_loop_check(executor);
  };
  return handlers;
}

}  // namespace quorvel::app
