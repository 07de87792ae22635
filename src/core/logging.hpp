// Installs the process-wide log subscriber from the environment, and the panic hook that
// turns exceptions escaping tasks and threads (and std::terminate) into "unhandled" error
// reports before the usual output on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "core/error_report_kind.hpp"

namespace quorvel::core {

// The level filter variable and the format variable.
inline constexpr const char* kLogFilterEnv = "VREL_LOG";
inline constexpr const char* kLogFormatEnv = "VREL_LOG_FORMAT";

// The subscriber configuration for these variable values (nullopt: unset) and whether
// standard error is a terminal.
base::log::Config logging_config(std::optional<std::string_view> filter, std::optional<std::string_view> format,
                                 bool stderr_is_terminal);

// Reads the environment and installs the subscriber; a second call changes nothing.
void init_logging();

// Where error reports are recorded (panics with the kind "unhandled", failed commands with
// their own); main wires the error-report queue in. Must be safe to call from any thread and
// while a panic is being handled.
using ErrorReportRecorder = void (*)(ErrorReportKind kind, std::string_view name, std::string_view message,
                                     std::vector<std::string> frames);
void set_error_report_recorder(ErrorReportRecorder recorder);
// Records one report without frames through the recorder; nothing while none is installed.
void file_error_report(ErrorReportKind kind, std::string_view name, std::string_view message) noexcept;

// A programming error with where it happened; `panic` throws it.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::runtime_error(message), file_(where.file_name()), line_(where.line()) {}
  const char* file() const noexcept { return file_; }
  std::uint32_t line() const noexcept { return line_; }

 private:
  const char* file_;
  std::uint32_t line_;
};

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// Records an "unhandled" report named "panic" with the frame "file:line" (no frame when the
// file is unknown), then writes the panic to standard error. Never throws.
void report_panic(std::string_view message, std::string_view file, std::uint32_t line) noexcept;
inline void report_panic(std::string_view message,
                         std::source_location where = std::source_location::current()) noexcept {
  report_panic(message, where.file_name(), where.line());
}

// Reports the exception being handled (call inside a catch block): its what() or thrown text,
// "panic" for anything else; a Panic's own location, no frame for other exceptions (C++ keeps
// no throw location).
void report_current_exception() noexcept;

// Installs the hook for exceptions escaping runtime tasks, threads and blocking jobs, and a
// std::terminate handler that reports before calling the handler installed before it. Once
// per process; later calls do nothing.
void install_panic_hook();

}  // namespace quorvel::core
