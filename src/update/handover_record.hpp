// The handover record shared by the old generation and its replacement: its states and
// transition table, its JSON form, the error every handover operation returns, the private
// files it lives in, process identity by pid and start ticks, and the bounded poll on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/fs.hpp"
#include "core/module.hpp"
#include "core/node_lock.hpp"

namespace quorvel::update {

inline constexpr std::string_view kRecordName = "worker-handover.json";
inline constexpr std::string_view kClaimName = "worker-handover.claim";
inline constexpr std::string_view kStateLockName = core::kHandoverStateLockName;
inline constexpr std::int64_t kPreparedLifetimeMs = 600'000;

enum class HandoverState : std::uint8_t {
  prepared,
  claimed,
  replacement_ready,
  drain_authorized,
  draining,
  committing,
  complete,
  abort_requested,
  old_resumed,
  abort_finalized,
  aborted,
};

std::string_view fmt_handover_state(HandoverState state);
std::optional<HandoverState> parse_handover_state(std::string_view wire);

struct HandoverRecord {
  std::string generation;
  std::string token;
  std::string expected_artifact_sha256;
  std::uint32_t old_pid = 0;
  std::uint64_t old_start_ticks = 0;
  std::optional<std::uint32_t> replacement_pid;
  std::optional<std::uint64_t> replacement_start_ticks;
  std::uint16_t gateway_port = 0;
  std::uint16_t old_gateway_port = 0;
  std::uint64_t active_streams = 0;
  std::uint64_t systemd_barrier_failures = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  HandoverState state = HandoverState::prepared;
  bool operator==(const HandoverRecord&) const = default;
};

std::string encode_handover_record(const HandoverRecord& record);
std::expected<HandoverRecord, std::string> decode_handover_record(std::string_view text);

class HandoverError {
 public:
  enum class Kind : std::uint8_t { State, OperatorAborted, Timeout, Storage, RecordIo, RecordEncoding, Systemd, SystemdIo };

  static HandoverError state(std::string text) { return {Kind::State, std::move(text)}; }
  static HandoverError operator_aborted() { return {Kind::OperatorAborted, {}}; }
  static HandoverError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  static HandoverError systemd(std::string text) { return {Kind::Systemd, std::move(text)}; }
  static HandoverError record_encoding(std::string context, std::string cause) {
    HandoverError e{Kind::RecordEncoding, std::move(context)};
    e.cause_ = std::move(cause);
    return e;
  }
  static HandoverError timeout(std::string operation, std::string generation, std::chrono::milliseconds timeout,
                               HandoverState last_state, std::string remediation);

  Kind kind() const { return kind_; }
  // The display text.
  std::string message() const;
  bool is_storage() const { return kind_ == Kind::Storage || kind_ == Kind::RecordIo || kind_ == Kind::RecordEncoding; }

 private:
  friend HandoverError record_io_error(std::string context, std::error_code error);
  friend HandoverError systemd_io_error(std::string context, std::error_code error);
  HandoverError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;   // the text, or the context
  std::string cause_;  // the source's text for the I/O and encoding forms; the timeout's tail
};

HandoverError record_io_error(std::string context, std::error_code error);
HandoverError systemd_io_error(std::string context, std::error_code error);
// 300s, 250ms, 1500ms: whole seconds as seconds, anything else in milliseconds.
std::string short_duration(std::chrono::milliseconds d);

template <class T = void>
using HandoverResult = std::expected<T, HandoverError>;

// Storage failures become failed commands that also record a "storage.disk" error report.
core::CommandError handover_command_error(const HandoverError& error);

using core::runtime_dir;

HandoverResult<> open_private_file(const std::filesystem::path& path);
// Opens, checks and reads the record on one descriptor opened without following links.
HandoverResult<HandoverRecord> read_private_record(const std::filesystem::path& path);
HandoverResult<HandoverRecord> read_handover_record(const std::filesystem::path& path);
// The same read from a handover task, on the blocking pool.
boost::asio::awaitable<HandoverResult<HandoverRecord>> load_handover_record(std::filesystem::path path);
HandoverResult<> write_handover_record(const std::filesystem::path& path, const HandoverRecord& record);

// Opens the state lock beside a record in `dir`, checks it and takes its flock, waiting.
HandoverResult<base::fs::UniqueFd> lock_state(const std::filesystem::path& dir);

HandoverResult<> check_handover_transition(HandoverRecord& record, HandoverState target);

bool process_matches(std::uint32_t pid, std::uint64_t start_ticks);
HandoverResult<std::uint64_t> current_process_identity();

bool handover_is_live(const HandoverRecord& record, std::int64_t now_ms);
bool live_handover_recorded();

// What a poll decides of the state it read.
struct KeepWaiting {};
struct WaitDone {};
using WaitDecision = std::variant<WaitDone, KeepWaiting, HandoverError>;

std::chrono::steady_clock::time_point poll_deadline(std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::milliseconds step);

boost::asio::awaitable<HandoverResult<>> wait_for_handover_state(std::filesystem::path record_path,
                                                                 std::string generation, std::string operation,
                                                                 std::string remediation,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::chrono::milliseconds step,
                                                                 std::function<WaitDecision(HandoverState)> decide);

}  // namespace quorvel::update
