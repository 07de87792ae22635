// Handover flags, preparation, and the locked updates of both generations.
#include "update/handover.hpp"
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "core/config.hpp"
#include "update/marker.hpp"

namespace quorvel::update {

using base::fs::UniqueFd;

namespace {

using base::fs::last_error;

// Moves a handover forward through one record file shared by two processes, with in-process flags
// that wake waiting coroutines. The old side proves that it holds the node lock, creates the
// record under the state lock and then raises the in-progress flag; its later steps go through
// advance_old_handover. The replacement takes its generation, token, port and predecessor pid from
// the environment, which capture_handover_env reads once and clears. Both sides compare generation
// and token with the record before changing it, and the read, check and rewrite must happen under
// one hold of the state lock, or one process could overwrite the other's step.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Accepts only a whole, nonzero decimal that fits T. For uint16_t, "8302" passes, while "8302x"
// leaves a rest, "70000" overflows, and "0", "" and " 8302" are refused as well.
template <class T>
std::optional<T> parse_nonzero(std::string_view text) {
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

// ---- flags ----

HandoverSignals& HandoverSignals::process() {
  static HandoverSignals signals;
  return signals;
}

// Asks core instead of a flag kept here, so clear() has no effect on it.
bool HandoverSignals::committed() const { return core::handover_finished(); }

// The store comes before the wake-up, so a woken waiter that tests the flag sees the new value.
void HandoverSignals::set_in_progress() {
  in_progress_.store(true, std::memory_order_release);
  changed_.notify_all();
}

// Both flags drop before the single notification, so a waiter woken by it does not find one
// cleared and the other still set. abort_requested_ keeps its value.
void HandoverSignals::clear() {
  in_progress_.store(false, std::memory_order_release);
  yield_requested_.store(false, std::memory_order_release);
  changed_.notify_all();
}

// Ignored while no handover runs: set_in_progress does not reset this flag, so a request stored
// early would make the next handover look as if it had already been asked to yield.
void HandoverSignals::request_yield() {
  if (!in_progress()) return;
  yield_requested_.store(true, std::memory_order_release);
  changed_.notify_all();
}

asio::awaitable<void> HandoverSignals::wait_handover_idle() {
  for (;;) {
    // The change count is taken before the flag is tested. A clear() that lands between the two
    // moves the count past `seen`, so the wait ends at once instead of missing the wake-up.
    const auto seen = changed_.generation();
    if (!in_progress()) co_return;
    co_await changed_.wait_changed(seen);
  }
}

// Ends only on a yield request. A handover that finishes through clear() wakes the loop, which
// then goes back to waiting, so callers that care about both must watch both.
asio::awaitable<void> HandoverSignals::wait_yield_requested() {
  for (;;) {
    const auto seen = changed_.generation();
    if (yield_requested()) co_return;
    co_await changed_.wait_changed(seen);
  }
}

// The count is sampled when the coroutine starts running, which for an awaitable is when it is
// awaited. A caller that tests flags first should use change_count() before the test and
// wait_changed() after it, or a change in between goes unnoticed.
asio::awaitable<void> HandoverSignals::changed() {
  const auto seen = changed_.generation();
  co_await changed_.wait_changed(seen);
}

// ---- environment and ports ----

namespace {
// Guards captured_env: the value is written first and this flag is stored with release, so a
// reader that sees true with acquire also sees the finished value.
std::atomic<bool> env_captured{false};
std::optional<core::HandoverEnv> captured_env;

// All or nothing: one variable that is absent, blank or malformed yields no hand-off, and the
// process counts as an ordinary worker. Generation and token are trimmed, the two numbers are not.
std::optional<core::HandoverEnv> read_env_variables() {
  auto generation = env_text("VREL_HANDOVER_GENERATION");
  auto token = env_text("VREL_HANDOVER_TOKEN");
  auto port = env_text("VREL_HANDOVER_GATEWAY_PORT");
  auto pid = env_text("VREL_HANDOVER_OLD_PID");
  if (!generation || !token || !port || !pid) return std::nullopt;
  if (!base::is_valid_utf8(*generation) || !base::is_valid_utf8(*token)) return std::nullopt;
  core::HandoverEnv env;
  env.generation = std::string(base::trim_unicode_whitespace(*generation));
  env.token = std::string(base::trim_unicode_whitespace(*token));
  if (env.generation.empty() || env.token.empty()) return std::nullopt;
  auto gateway = parse_nonzero<std::uint16_t>(*port);
  auto old = parse_nonzero<std::uint32_t>(*pid);
  if (!gateway || !old) return std::nullopt;
  env.gateway_port = *gateway;
  env.old_pid = *old;
  return env;
}
}  // namespace

std::optional<core::HandoverEnv> read_handover_env() {
  if (env_captured.load(std::memory_order_acquire)) return captured_env;
  return read_env_variables();
}

std::optional<core::HandoverEnv> capture_handover_env() {
  if (!env_captured.load(std::memory_order_acquire)) {
    // Must precede the unsetenv loop, which destroys the source. Later calls skip this block and
    // return the stored result, even when that result is none.
    captured_env = read_env_variables();
    for (const char* name :
         {"VREL_HANDOVER_GENERATION", "VREL_HANDOVER_TOKEN", "VREL_HANDOVER_GATEWAY_PORT", "VREL_HANDOVER_OLD_PID"}) {
      ::unsetenv(name);
    }
    env_captured.store(true, std::memory_order_release);
  }
  return captured_env;
}

// Goes empty once the handover is committed, although the captured environment itself is still
// there.
std::optional<std::string> current_handover_env() {
  if (HandoverSignals::process().committed()) return std::nullopt;
  auto env = read_handover_env();
  if (!env) return std::nullopt;
  return env->generation;
}

std::uint16_t handover_data_port() { return core::env_listener_port("VREL_HANDOVER_DATA_PORT", kDefaultHandoverDataPort); }

std::uint16_t gateway_listen_port() { return core::data_gateway_listen_port(read_handover_env()); }

// ---- node lock ownership ----

bool is_node_lock_owner(const std::filesystem::path& lock_path) {
  // Opening the file again gives a separate open file description. flock treats it as a rival even
  // to a lock held by this same process, which is what the probe below relies on.
  UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  // Root may accept a file of any owner; other users must own it.
  if (::geteuid() != 0 && st.st_uid != ::geteuid()) return false;
  std::string text;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // A pid needs at most ten digits, so longer content is not a pid file and reading stops early.
    if (text.size() > 64) return false;
  }
  auto pid = parse_nonzero<std::uint32_t>(base::trim_ascii_whitespace(text));
  if (!pid || *pid != static_cast<std::uint32_t>(::getpid())) return false;
  // Getting the lock means that nobody held it, so the pid in the file is stale even if it equals
  // ours. The probe lock is given back at once.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  // Only a refusal because of a conflicting lock counts as proof; any other flock error means not
  // the owner.
  return errno == EWOULDBLOCK;
}

// The text is twice as long as `bytes`, two hex digits for each: 16 gives 32 characters, 32 gives
// 64.
HandoverResult<std::string> generate_handover_secret(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return std::unexpected(HandoverError::state(fmt::format("generate handover secret: {}", text)));
  }
  return base::crypto::hex_lower(raw);
}

// ---- preparation ----

HandoverResult<PreparedHandover> prepare_handover(const std::string& expected_sha256, std::uint16_t current_port,
                                                  const std::filesystem::path& lock_path) {
  if (!is_node_lock_owner(lock_path)) {
    return std::unexpected(HandoverError::state("self-update handover must be prepared by the kernel lock owner"));
  }
  const auto dir = runtime_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(record_io_error("create handover directory " + dir.string(), ec));
  const std::uint16_t data = data_port();
  const std::uint16_t handover = handover_data_port();
  if (data == handover) return std::unexpected(HandoverError::state("VREL_HANDOVER_DATA_PORT must differ from VREL_DATA_PORT"));
  // The two ports alternate, since both gateways listen during the handover. With the gateway on
  // the data port the replacement gets the handover port, 8302 by default; the next handover,
  // starting from 8302, goes back to the data port.
  const std::uint16_t replacement_port = current_port == data ? handover : data;
  auto generation = generate_handover_secret(16);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto token = generate_handover_secret(32);
  if (!token) return std::unexpected(std::move(token.error()));
  const std::int64_t now = unix_now_ms();
  // The start ticks are stored beside the pid so that a later process reusing the number is not
  // taken for this one.
  auto ticks = current_process_identity();
  if (!ticks) return std::unexpected(std::move(ticks.error()));

  PreparedHandover prepared;
  HandoverRecord& r = prepared.record;
  r.generation = std::move(*generation);
  r.token = std::move(*token);
  r.expected_artifact_sha256 = expected_sha256;
  r.old_pid = static_cast<std::uint32_t>(::getpid());
  r.old_start_ticks = *ticks;
  r.gateway_port = replacement_port;
  r.old_gateway_port = current_port;
  r.created_at_ms = now;
  r.expires_at_ms = now + kPreparedLifetimeMs;
  r.state = HandoverState::prepared;
  prepared.record_path = dir / kRecordName;
  prepared.claim_path = dir / kClaimName;

  // Held from the look at the existing record until the new one is on disk, so two preparations
  // cannot both find the place free.
  auto lock = lock_state(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // exists() follows links and reports false for a dangling one, hence the second test. A symlink
  // then fails in read_private_record, which does not follow it.
  if (std::filesystem::exists(prepared.record_path, ec) || std::filesystem::is_symlink(prepared.record_path, ec)) {
    auto existing = read_private_record(prepared.record_path);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (handover_is_live(*existing, now)) {
      return std::unexpected(HandoverError::state(fmt::format("worker handover generation {} is still {}",
                                                              existing->generation, fmt_handover_state(existing->state))));
    }
    if (::unlink(prepared.record_path.c_str()) != 0) {
      return std::unexpected(record_io_error("remove stale handover record", last_error()));
    }
    std::filesystem::remove(prepared.claim_path, ec);
  }
  const std::string bytes = encode_handover_record(r);
  // O_EXCL insists on a new file, so this succeeds only if the path is free after the clean-up
  // above.
  UniqueFd file(::open(prepared.record_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(record_io_error("create handover record", last_error()));
  if (!base::fs::write_all(file.get(), bytes) || ::fsync(file.get()) != 0) {
    // The half-written record is ours: left behind it would refuse every later preparation.
    auto failed = record_io_error("persist handover record", last_error());
    ::unlink(prepared.record_path.c_str());
    return std::unexpected(std::move(failed));
  }
  file.reset();
  lock->reset();
  // Raised last: each failure above returns with the flag untouched, so no waiter is held up by a
  // handover that never began.
  HandoverSignals::process().set_in_progress();
  return prepared;
}

HandoverResult<> advance_old_handover(const PreparedHandover& prepared, HandoverState target, std::uint64_t active_streams) {
  if (!prepared.record_path.has_parent_path()) return std::unexpected(HandoverError::state("handover record has no parent"));
  auto lock = lock_state(prepared.record_path.parent_path());
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_handover_record(prepared.record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  // A later preparation may have replaced the file; its new random generation and token stop this
  // process from editing a record that is not its own.
  if (record->generation != prepared.record.generation || record->token != prepared.record.token) {
    return std::unexpected(HandoverError::state("handover record no longer belongs to the old generation"));
  }
  // Checked ahead of the transition table so that the caller receives the distinct operator-abort
  // error, which the drain answers by resuming, and not a plain refusal. Only the step to
  // old_resumed passes.
  if (record->state == HandoverState::abort_requested && target != HandoverState::old_resumed) {
    return std::unexpected(HandoverError::operator_aborted());
  }
  if (auto checked = check_handover_transition(*record, target); !checked) return checked;
  // Also how the count is refreshed: draining to draining is an allowed step, so repeated calls
  // can store 5, then 3, then 0 open streams.
  record->active_streams = active_streams;
  return write_handover_record(prepared.record_path, *record);
}

// ---- the replacement's side ----

HandoverResult<> update_record_as_replacement(const std::filesystem::path& dir, const core::HandoverEnv& env,
                                              HandoverState target) {
  auto record = read_handover_record(dir / kRecordName);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->generation != env.generation || record->token != env.token) {
    return std::unexpected(HandoverError::state("handover record no longer belongs to this replacement"));
  }
  if (auto checked = check_handover_transition(*record, target); !checked) return checked;
  auto ticks = current_process_identity();
  if (!ticks) return std::unexpected(std::move(ticks.error()));
  // Stamped on every update, so handover_is_live can still recognise a running handover by the
  // replacement after the old process has gone.
  record->replacement_pid = static_cast<std::uint32_t>(::getpid());
  record->replacement_start_ticks = *ticks;
  // These states end the replacement's use of the claim file. A failed removal is ignored and does
  // not block the state change.
  if (target == HandoverState::complete || target == HandoverState::abort_finalized || target == HandoverState::aborted) {
    std::error_code ignored;
    std::filesystem::remove(dir / kClaimName, ignored);
  }
  return write_handover_record(dir / kRecordName, *record);
}

// Takes the state lock that update_record_as_replacement expects; it is released when `lock`
// leaves scope, after the write.
HandoverResult<> advance_replacement_locked(const core::HandoverEnv& env, HandoverState target) {
  const auto dir = runtime_dir();
  auto lock = lock_state(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return update_record_as_replacement(dir, env, target);
}

HandoverResult<> advance_replacement_handover(HandoverState target) {
  auto env = read_handover_env();
  if (!env) return std::unexpected(HandoverError::state("this worker is not a handover replacement"));
  return advance_replacement_locked(*env, target);
}

}  // namespace quorvel::update
