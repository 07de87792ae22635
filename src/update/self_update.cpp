// The self-update job.
#include "update/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async_task.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "link/registration.hpp"
#include "update/completion.hpp"
#include "update/drain.hpp"
#include "update/handover.hpp"
#include "update/marker.hpp"
#include "update/signed_release.hpp"
#include "update/systemd.hpp"

namespace quorvel::update {

using core::CommandError;
using JobResult = std::expected<Json, CommandError>;

namespace {

// Replaces the worker's executable with a signed build and gets that build running. The job takes
// a process-wide flag, checks that an update is allowed, fetches binary and signature, verifies
// them, installs the file and writes a "fresh" marker. It then either ends the process shortly
// after the reply or, when the data gateway is enabled, prepares a handover record, starts the
// replacement and leaves the rest to handover_drain. Verification has to come before installation,
// and once a handover is being prepared each failure undoes the installation before it returns.
constexpr std::string_view kStagedBinary = "gpu-quorvel-worker.incoming";
constexpr std::string_view kStagedSignature = "gpu-quorvel-worker.incoming.minisig";

// True while a job runs in this process, and for the rest of its life once a plain restart has
// been scheduled.
std::atomic<bool> job_running{false};

// Scope guard for job_running that does not wait: a second job finds the flag set and is refused
// at once.
class JobLock {
 public:
  // exchange sets the flag and returns its old value in one step. Of two jobs arriving together,
  // one reads false and holds the lock; the other reads true and does not.
  JobLock() : held_(!job_running.exchange(true)) {}
  ~JobLock() {
    // A guard that never got the flag must leave it alone, or a refused job would release the
    // running one.
    if (held_) job_running.store(false);
  }
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;
  bool held() const { return held_; }
  // The process ends holding it: no second job may overwrite the backup meanwhile.
  void keep_until_exit() { held_ = false; }

 private:
  // Also false after keep_until_exit, which makes the destructor skip the release and leaves
  // job_running set.
  bool held_;
};

// A value of the wrong type counts as absent. A numeric "url", for example, does not raise an
// error but lets fetch go on to its next source.
std::optional<std::string> string_key(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Compares the resolved parent folder for equality, not as a prefix, so files in subfolders are
// refused. With /run/w as runtime folder, /run/w/new passes, while /run/w/sub/new and /run/w/ (no
// file name) do not. A bare file name has an empty parent and is taken as relative to the current
// directory.
bool in_runtime_dir(const std::filesystem::path& runtime_directory, const std::filesystem::path& path) {
  std::error_code ec;
  const auto dir = std::filesystem::weakly_canonical(runtime_directory, ec);
  const auto parent = std::filesystem::weakly_canonical(path.parent_path().empty() ? "." : path.parent_path(), ec);
  return !ec && parent == dir && !path.filename().empty();
}

// A staged file named by a payload must be a regular file directly inside the runtime
// folder, opened without following links and no larger than `cap`.
std::expected<std::string, std::string> read_staged(const std::filesystem::path& runtime_directory,
                                                    const std::filesystem::path& path, std::size_t cap) {
  if (!in_runtime_dir(runtime_directory, path)) {
    return std::unexpected(std::string("staged files must lie in the runtime directory"));
  }
  // Only the file name is used, looked up below the runtime folder, so the file opened lies in the
  // folder that was just checked, however the given path was spelled.
  auto fd = base::fs::open_beneath(runtime_directory, path.filename().string(), O_RDONLY);
  if (!fd) return std::unexpected(fd.error().message());
  // The checks use the open descriptor, not the path, so they apply to the very file that is read
  // below.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(base::fs::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Refuses an oversized file before any of it is read. The loop counts again, because the file
  // may grow after this check.
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::unexpected(fmt::format("larger than {} bytes", cap));
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    // A signal interrupted the call before any data arrived, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::fs::errno_text(errno));
    if (n == 0) break;
    if (!append_within_cap(out, std::string_view(buffer, static_cast<std::size_t>(n)), cap)) {
      return std::unexpected(fmt::format("larger than {} bytes", cap));
    }
  }
  return out;
}

struct Fetched {
  std::string bytes;
  std::string signature;
};

// The text is checked for UTF-8 here because it is later split into lines and its comment can be
// quoted in error messages.
asio::awaitable<std::expected<std::string, std::string>> fetch_signature(std::string url) {
  auto sig = co_await download_capped(url, kSignatureCap);
  if (!sig) co_return std::unexpected(std::move(sig.error()));
  if (!base::is_valid_utf8(*sig)) co_return std::unexpected(fmt::format("signature not UTF-8: {}", url));
  co_return std::move(*sig);
}

// Tries the sources in a fixed order: a URL in the payload, then staged files, then the release
// endpoint. Once a source is chosen, its failure ends the job; the next one is not tried. The
// bytes returned are not verified yet.
asio::awaitable<std::expected<Fetched, CommandError>> fetch(const std::optional<std::string>& release_base,
                                                            const std::filesystem::path& runtime_directory,
                                                            const Json& payload) {
  std::optional<std::string> url = string_key(payload, "url");
  if (!url) url = string_key(payload, "binaryUrl");
  if (url) {
    auto bytes = co_await download_capped(*url, kExecutableCap);
    if (!bytes) co_return std::unexpected(CommandError::failed(bytes.error()));
    std::string signature;
    // A signature given inline wins over "signatureUrl". With neither, the binary's URL plus
    // ".minisig" is used.
    if (auto given = string_key(payload, "signature")) {
      signature = std::move(*given);
    } else {
      auto sig_url = string_key(payload, "signatureUrl").value_or(*url + ".minisig");
      auto sig = co_await fetch_signature(sig_url);
      if (!sig) co_return std::unexpected(CommandError::failed(sig.error()));
      signature = std::move(*sig);
    }
    co_return Fetched{std::move(*bytes), std::move(signature)};
  }
  // Each path falls back to its default name on its own, so a payload may name just one of the
  // two.
  const std::filesystem::path binary = string_key(payload, "binary").value_or((runtime_directory / kStagedBinary).string());
  const std::filesystem::path sig_path =
      string_key(payload, "signaturePath").value_or((runtime_directory / kStagedSignature).string());
  std::error_code ec;
  // Both files have to exist for this source to be chosen. A binary without its signature is not
  // an error here; the job moves on to the release endpoint.
  if (std::filesystem::exists(binary, ec) && std::filesystem::exists(sig_path, ec)) {
    auto job = [runtime_directory, binary] { return read_staged(runtime_directory, binary, kExecutableCap); };
    auto bytes = co_await base::run_blocking(std::move(job));
    if (!bytes) {
      co_return std::unexpected(CommandError::bad_payload(fmt::format("cannot read new binary {}: {}", binary.string(), bytes.error())));
    }
    auto job2 = [runtime_directory, sig_path] { return read_staged(runtime_directory, sig_path, kSignatureCap); };
    auto sig = co_await base::run_blocking(std::move(job2));
    if (!sig || !base::is_valid_utf8(*sig)) {
      const std::string why = sig ? std::string("not UTF-8") : sig.error();
      co_return std::unexpected(CommandError::bad_payload(fmt::format("cannot read signature {}: {}", sig_path.string(), why)));
    }
    co_return Fetched{std::move(*bytes), std::move(*sig)};
  }
  if (!release_base) {
    co_return std::unexpected(CommandError::failed("no update source: no url/staged binary and no controller release endpoint"));
  }
  const std::string binary_url = *release_base + "/gpu-quorvel-worker";
  auto bytes = co_await download_capped(binary_url, kExecutableCap);
  if (!bytes) co_return std::unexpected(CommandError::failed(bytes.error()));
  auto sig = co_await fetch_signature(binary_url + ".minisig");
  if (!sig) co_return std::unexpected(CommandError::failed(sig.error()));
  co_return Fetched{std::move(*bytes), std::move(*sig)};
}

// Waits 250 ms so that the reply of self_update_job has time to leave, then ends the process.
// Starting the installed binary is left to whatever runs the worker.
asio::awaitable<void> restart_after_update() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
  co_await timer.async_wait(asio::use_awaitable);
  // _Exit neither flushes stdio nor runs destructors or exit handlers, so buffered output would be
  // lost without this call.
  std::fflush(nullptr);
  std::_Exit(0);
}

// Removes the marker before the old binary comes back, so that the restored build is not found
// beside a marker describing the build just withdrawn. Both steps are best effort: the caller
// already has an error to report.
void undo_install(const std::filesystem::path& executable, const std::filesystem::path& marker) {
  std::error_code ignored;
  std::filesystem::remove(marker, ignored);
  (void)restore_backup_binary(executable);
}

}  // namespace

// Parameters are taken by value because the coroutine suspends many times and must not depend on
// the caller's objects.
asio::awaitable<JobResult> self_update_job(std::optional<std::string> release_base, std::filesystem::path runtime_directory,
                                           Json payload, std::shared_ptr<const link::GatewayBoundPort> gateway_port) {
  JobLock lock;
  if (!lock.held()) co_return std::unexpected(CommandError::failed("a worker self-update is already being prepared"));
  const auto key = embedded_update_key();
  if (!key) co_return std::unexpected(CommandError::unavailable("self-update is not configured (no signing key embedded)"));
  // The job flag covers only the preparation. After a handover has started, this check is what
  // turns away another update.
  if (co_await base::run_blocking([] { return live_handover_recorded(); })) {
    co_return std::unexpected(CommandError::failed("a worker self-update handover is already active"));
  }
  if (!co_await base::run_blocking([] { return is_node_lock_owner(); })) {
    co_return std::unexpected(CommandError::failed("self-update is refused until this worker owns the kernel singleton lock"));
  }
  const bool handover = core::data_gateway_enabled();
  // Supervision is needed only for a handover. It is tested before the download, so an unsuitable
  // host fails with nothing fetched or installed.
  if (handover) {
    auto supervised = co_await base::run_blocking([] { return require_systemd_supervision(); });
    if (!supervised) co_return std::unexpected(handover_command_error(supervised.error()));
  }

  auto fetched = co_await fetch(release_base, runtime_directory, payload);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto info = co_await base::run_blocking([] { return core::build_info(); });
  // Falls back to the compiled-in build id when the build information cannot be read, so the age
  // check below still has something to compare with.
  const std::string running = info ? info->build_id : std::string(core::build_id());
  // The artifact can be large, and several closures need it. They share one copy instead of each
  // capturing the bytes.
  auto shared = std::make_shared<Fetched>(std::move(*fetched));
  auto job3 = [shared, k = *key, running] {
    return verify_signed_artifact(k, shared->bytes, shared->signature, kWorkerArtifact, running);
  };
  auto verified = co_await base::run_blocking(std::move(job3));
  if (!verified) co_return std::unexpected(CommandError::failed(verified.error()));
  const std::string version = verified->build_id;
  // Compared with the build id taken from the verified signature, not with a name the source
  // claims. A payload without a version accepts the signed build.
  if (auto wanted = string_key(payload, "version"); wanted && *wanted != version) {
    co_return std::unexpected(CommandError::failed(fmt::format("signed worker build {} is not the requested {}", version, *wanted)));
  }
  auto job4 = [shared] { return base::crypto::sha256_hex(shared->bytes); };
  // Digest of the same bytes that get installed; prepare_handover receives it below.
  const std::string digest = co_await base::run_blocking(std::move(job4));
  auto located = current_executable_path();
  if (!located) co_return std::unexpected(CommandError::failed(fmt::format("cannot locate exe: {}", located.error().message())));
  const std::filesystem::path executable = *located;
  auto job5 = [shared, executable] { return install_staged_binary(executable, shared->bytes); };
  auto installed = co_await base::run_blocking(std::move(job5));
  // Last use of the artifact. Dropping it here keeps the whole binary from staying in memory
  // during the handover steps.
  shared.reset();
  if (!installed) co_return std::unexpected(CommandError::failed(installed.error()));

  const std::filesystem::path marker = update_marker_path();
  // self_update_status shows this state as an update pending confirmation.
  UpdateMarker fresh{"fresh", version, unix_now_ms(), {}, false, std::nullopt};
  if (auto written = record_installed_marker(executable, marker, fresh); !written) {
    co_return std::unexpected(CommandError::failed(fmt::format("cannot persist update probation marker: {}", written.error().message())));
  }

  auto executor = co_await asio::this_coro::executor;
  if (!handover) {
    // Done before the restart is spawned, so that returning from this coroutine does not open the
    // way for another job during the 250 ms wait.
    lock.keep_until_exit();
    // Run as the worker's other tasks are: an escaped exception is reported, not dropped.
    (void)base::spawn(executor, restart_after_update());
    Json reply = Json::object();
    reply["ok"] = true;
    reply["handover"] = false;
    reply["restart"] = true;
    reply["version"] = version;
    co_return reply;
  }

  std::uint16_t current_port = gateway_port ? gateway_port->get() : 0;
  if (current_port == 0) current_port = gateway_listen_port();
  auto prepared = prepare_handover(digest, current_port);
  // From here on a failure has to take the new binary and its marker back, since this process
  // keeps running the old build.
  if (!prepared) {
    undo_install(executable, marker);
    co_return std::unexpected(handover_command_error(prepared.error()));
  }
  // Carries the record's generation, token and port to the replacement, along with the pid of this
  // process.
  std::map<std::string, std::string> extra = {
      {"VREL_HANDOVER_GENERATION", prepared->record.generation},
      {"VREL_HANDOVER_TOKEN", prepared->record.token},
      {"VREL_HANDOVER_GATEWAY_PORT", std::to_string(prepared->record.gateway_port)},
      {"VREL_HANDOVER_OLD_PID", std::to_string(prepared->record.old_pid)},
  };
  auto child = Successor::start(executable, {"run"}, environment_without_handover(extra));
  if (!child) {
    // The record goes first: as long as it exists, a later job could take it for a live handover
    // and refuse to start.
    remove_aborted_record(*prepared);
    undo_install(executable, marker);
    co_return std::unexpected(CommandError::failed(fmt::format("cannot start replacement worker: {}", child.error())));
  }
  // The pid is stored as an unsigned number below, where a negative value would turn into a large
  // one. The child is killed and awaited before its record and binary are removed.
  if ((*child)->pid() <= 0) {
    (*child)->kill();
    (void)co_await (*child)->wait_exit();
    remove_aborted_record(*prepared);
    undo_install(executable, marker);
    co_return std::unexpected(CommandError::failed("replacement worker has no process id"));
  }
  // Only files the staged source could have used: nothing outside the runtime folder.
  for (const char* key : {"binary", "signaturePath"}) {
    // Reached only once the replacement has started, so a handover that failed earlier leaves the
    // staged files in place for another try. A file that cannot be deleted does not fail the
    // update.
    if (auto named = string_key(payload, key); named && in_runtime_dir(runtime_directory, *named)) {
      std::error_code ignored;
      std::filesystem::remove(*named, ignored);
    }
  }

  Json reply = Json::object();
  reply["ok"] = true;
  reply["handover"] = true;
  reply["version"] = version;
  reply["generation"] = prepared->record.generation;
  reply["gatewayPort"] = prepared->record.gateway_port;
  // The task gets copies of the record, the child handle and both paths. It needs the paths after
  // this coroutine has ended.
  OldGenerationHandover old{*prepared, *child, static_cast<std::uint32_t>((*child)->pid()), executable, marker};
  (void)base::spawn(executor, handover_drain(std::move(old)));
  // The reply reports that the replacement was started, not that it has taken over. Returning also
  // releases the job flag.
  co_return reply;
}

// Works out the release endpoint from the context and passes plain values on, so the job itself
// holds no reference to the context.
asio::awaitable<JobResult> run_worker_self_update(const core::ModuleContext& ctx, Json payload,
                                                  std::shared_ptr<const link::GatewayBoundPort> gateway_port) {
  auto base = release_base_url(ctx.config.controller_urls);
  co_return co_await self_update_job(std::move(base), ctx.runtime_dir, std::move(payload), std::move(gateway_port));
}

}  // namespace quorvel::update
