// The worker's general error: every fallible operation of enrollment, identity, the
// controller link and the node lock reports one of its fourteen kinds, and logs, command
// responses and the command line show its display text.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::core {

// An operating-system I/O failure: its kind as an error code and the text it displays.
// The text is the code's message unless the failure carries its own (an invalid-data
// cause such as "lock inode is not a regular file").
struct IoError {
  std::error_code code;
  std::string text;

  static IoError from_code(std::error_code code);
  static IoError from_errno(int errno_value);
  // A failure of our own making: invalid input or invalid data found in a file.
  static IoError invalid_input(std::string text);
  static IoError invalid_data(std::string text);

  const std::string& message() const { return text; }
  bool operator==(const IoError&) const = default;
};

class WorkerError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Json,
    Tls,
    PinVerification,
    TokenMalformed,
    EnrollHttp,
    TokenlessRefused,
    KeyGeneration,
    IdentityStore,
    NotEnrolled,
    WebSocket,
    Config,
    AlreadyRunning,
    NodeLock,
  };

  static WorkerError io(IoError cause);
  static WorkerError json(std::string text);
  static WorkerError tls(std::string text);
  static WorkerError pin_verification(std::string text);
  static WorkerError token_malformed(std::string text);
  static WorkerError enroll_http(std::uint16_t status, std::string body);
  static WorkerError tokenless_refused(std::string reason);
  static WorkerError key_generation(std::string text);
  static WorkerError identity_store(std::string text);
  static WorkerError not_enrolled();
  static WorkerError websocket(std::string text);
  static WorkerError config(std::string text);
  static WorkerError already_running(std::filesystem::path lock_path);
  static WorkerError node_lock(std::filesystem::path lock_path, IoError cause);

  Kind kind() const { return kind_; }
  // The display text: the kind's prefix followed by what it carries.
  std::string message() const;

  // What the kind carries; empty or zero where it carries nothing of that sort.
  const std::string& text() const { return text_; }
  std::uint16_t http_status() const { return status_; }
  const std::filesystem::path& lock_path() const { return path_; }
  // The I/O cause of `Io` and `NodeLock`.
  const IoError& io_error() const { return io_; }

 private:
  explicit WorkerError(Kind kind) : kind_(kind) {}
  static WorkerError with_text(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::filesystem::path path_;
  IoError io_;
};

// The kind's name as the code spells it ("Io", "NodeLock", ...), for tests and diagnostics.
std::string_view kind_name(WorkerError::Kind kind);

// Writes `bytes` to `path` atomically and private to the owner (mode 0600): the old file
// stays intact until the rename. Failures are `Io` naming the failed step, or
// `KeyGeneration` when no random name could be drawn.
std::expected<void, WorkerError> write_secret_file(const std::filesystem::path& path,
                                                   std::string_view bytes);

}  // namespace quorvel::core

template <>
struct fmt::formatter<quorvel::core::WorkerError> : fmt::formatter<std::string_view> {
  auto format(const quorvel::core::WorkerError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
