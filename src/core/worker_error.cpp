// Construction and display texts of WorkerError, and the private-file writer built on the
// atomic replacement of base/fs.
#include "core/worker_error.hpp"

#include <utility>

#include "base/fs.hpp"

namespace quorvel::core {

// Builds the worker's errors through named factories and turns them into display text. An
// operating-system failure first becomes an IoError, a code plus its text, which the io and
// node_lock factories then wrap; other kinds carry a plain text, a status or a path. message()
// reads back just the fields that the matching factory filled, so a factory and its case in the
// switch have to change together. The secret-file writer at the end translates base/fs failures
// into the same error type.
IoError IoError::from_code(std::error_code code) { return IoError{code, code.message()}; }

// Takes errno as a value, so callers should read it before another call can overwrite it. The
// generic category lets the code compare equal to std::errc constants: EACCES matches
// std::errc::permission_denied.
IoError IoError::from_errno(int errno_value) {
  return from_code(std::error_code(errno_value, std::generic_category()));
}

IoError IoError::invalid_input(std::string text) {
  return IoError{std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

// Uses bad_message where invalid_input uses invalid_argument, so code can tell bad file content
// from a bad argument without reading the text.
IoError IoError::invalid_data(std::string text) {
  return IoError{std::make_error_code(std::errc::bad_message), std::move(text)};
}

// Shared by the kinds that carry only a text; status, path and I/O cause keep their empty
// defaults.
WorkerError WorkerError::with_text(Kind kind, std::string text) {
  WorkerError e(kind);
  e.text_ = std::move(text);
  return e;
}

WorkerError WorkerError::json(std::string text) { return with_text(Kind::Json, std::move(text)); }
WorkerError WorkerError::tls(std::string text) { return with_text(Kind::Tls, std::move(text)); }
WorkerError WorkerError::pin_verification(std::string text) {
  return with_text(Kind::PinVerification, std::move(text));
}
WorkerError WorkerError::token_malformed(std::string text) {
  return with_text(Kind::TokenMalformed, std::move(text));
}
WorkerError WorkerError::tokenless_refused(std::string reason) {
  return with_text(Kind::TokenlessRefused, std::move(reason));
}
WorkerError WorkerError::key_generation(std::string text) {
  return with_text(Kind::KeyGeneration, std::move(text));
}
WorkerError WorkerError::identity_store(std::string text) {
  return with_text(Kind::IdentityStore, std::move(text));
}
WorkerError WorkerError::websocket(std::string text) {
  return with_text(Kind::WebSocket, std::move(text));
}
WorkerError WorkerError::config(std::string text) {
  return with_text(Kind::Config, std::move(text));
}

// The cause's text stays in io_, not text_, so text() is empty for this kind and message() reads
// io_.text.
WorkerError WorkerError::io(IoError cause) {
  WorkerError e(Kind::Io);
  e.io_ = std::move(cause);
  return e;
}

// The one factory that sets a status; http_status() is 0 for the other kinds.
WorkerError WorkerError::enroll_http(std::uint16_t status, std::string body) {
  WorkerError e(Kind::EnrollHttp);
  e.status_ = status;
  e.text_ = std::move(body);
  return e;
}

WorkerError WorkerError::not_enrolled() { return WorkerError(Kind::NotEnrolled); }

// Carries the path but no I/O cause, because a held lock is an expected state and not a system
// failure.
WorkerError WorkerError::already_running(std::filesystem::path lock_path) {
  WorkerError e(Kind::AlreadyRunning);
  e.path_ = std::move(lock_path);
  return e;
}

// The only kind with both a path and a cause; message() prints the two together.
WorkerError WorkerError::node_lock(std::filesystem::path lock_path, IoError cause) {
  WorkerError e(Kind::NodeLock);
  e.path_ = std::move(lock_path);
  e.io_ = std::move(cause);
  return e;
}

// Each case puts its own prefix before the stored value: status 403 with body "denied" gives
// "enroll HTTP 403: denied".
std::string WorkerError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("io: {}", io_.text);
    case Kind::Json:
      return fmt::format("json: {}", text_);
    case Kind::Tls:
      return fmt::format("tls: {}", text_);
    case Kind::PinVerification:
      return fmt::format("pin verification failed: {}", text_);
    case Kind::TokenMalformed:
      return fmt::format("enrollment token malformed: {}", text_);
    case Kind::EnrollHttp:
      return fmt::format("enroll HTTP {}: {}", status_, text_);
    case Kind::TokenlessRefused:
      return fmt::format(
          "tokenless enrollment refused; an explicit enrollment token is required: {}", text_);
    case Kind::KeyGeneration:
      return fmt::format("certificate/key generation: {}", text_);
    case Kind::IdentityStore:
      return fmt::format("identity store: {}", text_);
    case Kind::NotEnrolled:
      return "not enrolled: run `gpu-quorvel-worker enroll --controller <wss-url> --token "
             "<gq_enroll_...>` first";
    case Kind::WebSocket:
      return fmt::format("websocket: {}", text_);
    case Kind::Config:
      return fmt::format("config: {}", text_);
    case Kind::AlreadyRunning:
      return fmt::format("another gpu-quorvel-worker process is already running (node lock: {})",
                         path_.string());
    case Kind::NodeLock:
      return fmt::format("cannot acquire the gpu-quorvel-worker node lock at {}: {}",
                         path_.string(), io_.text);
  }
  // Reached only for a value outside the enumerators. Having no default label lets the compiler
  // warn when a new kind has no case.
  return {};
}

// The views point at string literals, so they stay valid for the whole run and need no owner.
std::string_view kind_name(WorkerError::Kind kind) {
  using K = WorkerError::Kind;
  switch (kind) {
    case K::Io:
      return "Io";
    case K::Json:
      return "Json";
    case K::Tls:
      return "Tls";
    case K::PinVerification:
      return "PinVerification";
    case K::TokenMalformed:
      return "TokenMalformed";
    case K::EnrollHttp:
      return "EnrollHttp";
    case K::TokenlessRefused:
      return "TokenlessRefused";
    case K::KeyGeneration:
      return "KeyGeneration";
    case K::IdentityStore:
      return "IdentityStore";
    case K::NotEnrolled:
      return "NotEnrolled";
    case K::WebSocket:
      return "WebSocket";
    case K::Config:
      return "Config";
    case K::AlreadyRunning:
      return "AlreadyRunning";
    case K::NodeLock:
      return "NodeLock";
  }
  // As in message(), this is left for values that match no enumerator.
  return "?";
}

// Adds no file handling of its own: the bytes and path go straight to base/fs, and only the error
// type changes.
std::expected<void, WorkerError> write_secret_file(const std::filesystem::path& path,
                                                   std::string_view bytes) {
  auto written = base::fs::write_secret_file(path, bytes);
  if (!written) {
    // Keeps the original code for comparisons but takes the text from the file error's message()
    // in place of the code's own, so message() shows it after "io: ".
    return std::unexpected(
        WorkerError::io(IoError{written.error().code, written.error().message()}));
  }
  return {};
}

}  // namespace quorvel::core
