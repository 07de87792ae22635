// Handover record I/O, transitions, process identity and the bounded poll.
#include "update/handover_record.hpp"
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/proc.hpp"
#include "base/runtime.hpp"
#include "core/node_lock.hpp"
#include "gpu/error_report.hpp"
#include "update/json_fields.hpp"
#include "update/marker.hpp"

namespace quorvel::update {

using base::fs::UniqueFd;

namespace {

// Keeps the handover record on disk and decides what may happen to it. A record passes from file
// to text to struct through one field table, and back again through a temporary file and a rename;
// check_handover_transition admits a state change in memory before the caller writes it. Whether a
// recorded handover still counts as running is judged from its state, its expiry and the start
// ticks of both processes. wait_for_handover_state polls the file, since the other process can
// signal progress only by rewriting it. Callers that read, change and write must hold lock_state
// throughout.
constexpr std::array<std::string_view, 11> kStateNames = {
    "prepared",    "claimed",         "replacement_ready", "drain_authorized", "draining", "committing",
    "complete",    "abort_requested", "old_resumed",       "abort_finalized",  "aborted"};

using base::fs::last_error;

// The state machine for both generations. The main path runs from prepared through draining and
// committing to complete, the abort path from abort_requested through old_resumed and
// abort_finalized to aborted. A state that lists itself may be written again, for instance to
// update the stream count while draining.
bool allowed(HandoverState from, HandoverState to) {
  using S = HandoverState;
  switch (from) {
    case S::prepared: return to == S::claimed;
    // No abort from here: an operator can request one only from replacement_ready,
    // drain_authorized or draining.
    case S::claimed: return to == S::replacement_ready || to == S::complete;
    case S::replacement_ready: return to == S::drain_authorized || to == S::complete || to == S::abort_requested;
    case S::drain_authorized:
      return to == S::drain_authorized || to == S::draining || to == S::complete || to == S::abort_requested;
    case S::draining: return to == S::draining || to == S::committing || to == S::complete || to == S::abort_requested;
    // The point of no return: once committing is recorded, an abort request is refused and
    // complete is the only way on.
    case S::committing: return to == S::complete;
    case S::complete: return false;
    // Nothing but old_resumed leads out, so the replacement cannot finalize an abort before the
    // old generation has recorded that it took over again.
    case S::abort_requested: return to == S::abort_requested || to == S::old_resumed;
    case S::old_resumed: return to == S::abort_finalized;
    case S::abort_finalized: return to == S::abort_finalized || to == S::aborted;
    case S::aborted: return false;
  }
  // Reached only by a value outside the enum; the switch has no default, which lets the compiler
  // warn when a new state is not handled.
  return false;
}

// Collects short reads until end of file and repeats a read that a signal interrupted.
HandoverResult<std::string> read_fd(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(record_io_error("read handover record", last_error()));
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

HandoverResult<HandoverRecord> parse_record(std::string_view text) {
  auto record = decode_handover_record(text);
  if (!record) return std::unexpected(HandoverError::record_encoding("parse handover record", record.error()));
  return std::move(*record);
}

}  // namespace

// Uses the enum value as an index, so kStateNames must keep the order of HandoverState; inserting
// a state in only one of them would shift the names after it.
std::string_view fmt_handover_state(HandoverState state) { return kStateNames[static_cast<std::size_t>(state)]; }

// The inverse lookup, exact and case-sensitive: "draining" is found at index 4 and cast back to
// the enum, "Draining" gives nullopt.
std::optional<HandoverState> parse_handover_state(std::string_view wire) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == wire) return static_cast<HandoverState>(i);
  }
  return std::nullopt;
}

namespace {

// A word outside the state table is refused with the list of words.
base::json::Result<HandoverState> read_state(const Json& v) {
  auto word = base::json::decode<std::string>(v);
  if (!word) return std::unexpected(std::move(word.error()));
  if (auto state = parse_handover_state(*word)) return *state;
  return std::unexpected(base::json::unknown_variant(*word, kStateNames));
}

// Writes the word and not the number, so the file does not depend on the numeric values of the
// enum.
Json write_state(HandoverState state) { return Json(fmt_handover_state(state)); }

// One table serves encoding and decoding, so the two cannot drift apart. The two generations may
// run different executables, which makes these keys a contract between builds: unknown keys are
// ignored, and a record without systemdBarrierFailures still loads, while a new required key would
// make records from an older build unreadable. The replacement's pid and ticks are optional
// because it fills them in only with its first update.
const base::json::Record<HandoverRecord>& record_table() {
  using R = HandoverRecord;
  static const auto record =
      base::json::Record<R>("HandoverRecord")
          .required("generation", &R::generation)
          .required("token", &R::token)
          .required("expectedArtifactSha256", &R::expected_artifact_sha256)
          .required("oldPid", &R::old_pid)
          .required("oldStartTicks", &R::old_start_ticks)
          .optional("replacementPid", &R::replacement_pid)
          .optional("replacementStartTicks", &R::replacement_start_ticks)
          .required("gatewayPort", &R::gateway_port)
          .required("oldGatewayPort", &R::old_gateway_port)
          .required("activeStreams", &R::active_streams)
          .defaulted("systemdBarrierFailures", &R::systemd_barrier_failures)
          .required("createdAtMs", &R::created_at_ms)
          .required("expiresAtMs", &R::expires_at_ms)
          .required("state", &R::state, base::json::codec(read_state, write_state))
          .ignore_unknown();
  return record;
}

}  // namespace

std::string encode_handover_record(const HandoverRecord& r) { return record_table().encode(r).dump(); }

// Three stages, each ending in a plain text error: JSON syntax, repeated keys, then the fields of
// the table. Callers here wrap that text through parse_record.
std::expected<HandoverRecord, std::string> decode_handover_record(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return std::unexpected(value.error());
  // Any repeated key is refused, also one the table does not list.
  if (auto fields = detail::object_fields(*value); !fields) return std::unexpected(fields.error());
  return record_table().decode_entries(value->get_ref<const Json::object_t&>(), nullptr);
}

// Names the last state seen, so the message tells how far the handover got, and closes with the
// advice passed in by the caller.
HandoverError HandoverError::timeout(std::string operation, std::string generation, std::chrono::milliseconds timeout,
                                     HandoverState last_state, std::string remediation) {
  HandoverError e{Kind::Timeout, fmt::format("timed out after {} waiting for {} in handover generation {} (last state: {}); {}",
                                             short_duration(timeout), operation, generation,
                                             fmt_handover_state(last_state), remediation)};
  return e;
}

// Only the three kinds that carry a separate cause append it after a colon; an operator abort has
// a fixed sentence and ignores text_.
std::string HandoverError::message() const {
  switch (kind_) {
    case Kind::OperatorAborted: return "worker handover was aborted by the operator";
    case Kind::RecordIo:
    case Kind::RecordEncoding:
    case Kind::SystemdIo: return text_ + ": " + cause_;
    default: return text_;
  }
}

// The system's wording is stored as text right away, so the error no longer depends on errno or
// the error_code.
HandoverError record_io_error(std::string context, std::error_code error) {
  HandoverError e{HandoverError::Kind::RecordIo, std::move(context)};
  e.cause_ = error.message();
  return e;
}

HandoverError systemd_io_error(std::string context, std::error_code error) {
  HandoverError e{HandoverError::Kind::SystemdIo, std::move(context)};
  e.cause_ = error.message();
  return e;
}

// Whole seconds are shortened and everything else stays in milliseconds: 300000 gives "300s", 250
// gives "250ms", 1500 gives "1500ms" and 0 gives "0s".
std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Storage errors are additionally reported as a disk problem; the command fails with the same text
// either way.
core::CommandError handover_command_error(const HandoverError& error) {
  const std::string text = error.message();
  if (error.is_storage()) gpu::report_error(gpu::ErrorReportKind::storage_disk, "handover storage", text);
  return core::CommandError::failed(text);
}

// Only a check: the descriptor closes on return and no content is read. Use read_private_record
// when the content is needed as well.
HandoverResult<> open_private_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(record_io_error("open handover record", last_error()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(record_io_error("stat handover record", last_error()));
  if (!core::is_private_handover_file(st)) return std::unexpected(HandoverError::storage(std::string(core::kHandoverPrivateFileText)));
  return {};
}

HandoverResult<HandoverRecord> read_private_record(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(record_io_error("open handover record", last_error()));
  struct stat st {};
  // The check uses the open descriptor, not the path, so the file examined is the very one read
  // below, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(record_io_error("stat handover record", last_error()));
  if (!core::is_private_handover_file(st)) return std::unexpected(HandoverError::storage(std::string(core::kHandoverPrivateFileText)));
  auto text = read_fd(fd.get());
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_record(*text);
}

// Differs from read_private_record in leaving out the ownership and mode check. A symlink as the
// last path component makes the open fail here too.
HandoverResult<HandoverRecord> read_handover_record(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(record_io_error("read handover record", last_error()));
  auto text = read_fd(fd.get());
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_record(*text);
}

// Hands the file access to run_blocking so that the coroutine's executor is not held up by the
// disk. The job owns a copy of the path.
asio::awaitable<HandoverResult<HandoverRecord>> load_handover_record(std::filesystem::path path) {
  auto job = [path] { return read_handover_record(path); };
  co_return co_await base::run_blocking(std::move(job));
}

// Replaces the record in one step, so a reader without the lock gets either the old or the new
// content. It does not lock or check the transition; both are up to the caller.
HandoverResult<> write_handover_record(const std::filesystem::path& path, const HandoverRecord& record) {
  if (!path.has_parent_path()) return std::unexpected(HandoverError::state("handover record has no parent"));
  const auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(record_io_error("create handover directory", ec));
  const std::string bytes = encode_handover_record(record);
  // In the same directory because rename is atomic only within one filesystem. The pid keeps the
  // two processes apart: for a file named r.json and pid 4321 the name is ".r.json.4321.tmp".
  const auto temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(record_io_error("stage handover record", last_error()));
  // Synced before the rename, or a crash could leave the final name pointing at data that never
  // reached the disk.
  if (!base::fs::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    return std::unexpected(record_io_error("persist handover record", last_error()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(record_io_error("publish handover record", last_error()));
  // The mode given to open applies only to a newly created file and is narrowed by the umask. A
  // temporary file left by an earlier attempt keeps its old mode, so it is set here explicitly.
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(record_io_error("secure handover record", last_error()));
  return {};
}

// The returned descriptor is the lock: it lasts as long as the caller keeps it. An error without a
// code means that the lock file failed the privacy check, not that a system call failed.
HandoverResult<UniqueFd> lock_state(const std::filesystem::path& dir) {
  auto fd = core::open_handover_state_lock(dir);
  if (fd) return std::move(*fd);
  if (!fd.error().code) return std::unexpected(HandoverError::storage(std::string(core::kHandoverPrivateFileText)));
  return std::unexpected(record_io_error(std::move(fd.error().step), fd.error().code));
}

// On success the new state is set in the caller's copy only, and nothing is stored until
// write_handover_record runs. On refusal the record stays as it was.
HandoverResult<> check_handover_transition(HandoverRecord& record, HandoverState target) {
  if (!allowed(record.state, target)) {
    return std::unexpected(HandoverError::state(fmt::format("handover state {} cannot transition to {}",
                                                            fmt_handover_state(record.state), fmt_handover_state(target))));
  }
  record.state = target;
  return {};
}

// A pid alone can be reused after its process exits; pid and start ticks together identify one
// process. Zero ticks stand for an unknown start and match nothing.
bool process_matches(std::uint32_t pid, std::uint64_t start_ticks) {
  if (start_ticks == 0) return false;
  const auto ticks = base::proc::process_start_ticks(static_cast<pid_t>(pid));
  return ticks && *ticks == start_ticks;
}

HandoverResult<std::uint64_t> current_process_identity() {
  auto ticks = base::proc::process_start_ticks(::getpid());
  if (!ticks) return std::unexpected(HandoverError::state("read current worker process identity from /proc"));
  return *ticks;
}

// A live record blocks a new preparation. Finished states are never live; otherwise one of the two
// recorded processes must still be running, so a handover whose processes both died does not block
// the next one.
bool handover_is_live(const HandoverRecord& record, std::int64_t now_ms) {
  if (record.state == HandoverState::complete || record.state == HandoverState::aborted) return false;
  // Expiry matters only until the record is claimed. With expires_at_ms 1000 it still counts at
  // 1000 and is stale at 1001, even if the old process is running.
  if (record.state == HandoverState::prepared && record.expires_at_ms < now_ms) return false;
  if (process_matches(record.old_pid, record.old_start_ticks)) return true;
  return record.replacement_pid && record.replacement_start_ticks &&
         process_matches(*record.replacement_pid, *record.replacement_start_ticks);
}

// A missing or unreadable record counts as no live handover.
bool live_handover_recorded() {
  auto record = read_handover_record(runtime_dir() / kRecordName);
  return record && handover_is_live(*record, unix_now_ms());
}

std::chrono::steady_clock::time_point poll_deadline(std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::milliseconds step) {
  // Without this floor a zero or negative step would turn the poll into a loop that never sleeps.
  if (step <= std::chrono::milliseconds(1)) step = std::chrono::milliseconds(1);
  // Shortens the last sleep: with a 250 ms step and 100 ms left, the timer ends at the deadline
  // and not 150 ms after it.
  return std::min(deadline, std::chrono::steady_clock::now() + step);
}

asio::awaitable<HandoverResult<>> wait_for_handover_state(std::filesystem::path record_path, std::string generation,
                                                          std::string operation, std::string remediation,
                                                          std::chrono::milliseconds timeout,
                                                          std::chrono::milliseconds step,
                                                          std::function<WaitDecision(HandoverState)> decide) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto record = co_await load_handover_record(record_path);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Another preparation can reuse the same path, and its states say nothing about the handover
    // awaited here, so waiting stops with an error.
    if (record->generation != generation) {
      co_return std::unexpected(HandoverError::state("handover record was replaced by another generation"));
    }
    // Decided before the deadline is tested: the state read after the final sleep still counts,
    // and even a zero timeout gets one look at the record.
    WaitDecision decision = decide(record->state);
    if (std::holds_alternative<WaitDone>(decision)) co_return HandoverResult<>{};
    if (auto* error = std::get_if<HandoverError>(&decision)) co_return std::unexpected(std::move(*error));
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(HandoverError::timeout(operation, generation, timeout, record->state, remediation));
    }
    timer.expires_at(poll_deadline(deadline, step));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quorvel::update
