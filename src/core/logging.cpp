// Log subscriber set-up from the environment and the process-wide panic hook.
#include "core/logging.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/ascii.hpp"
#include "base/async_task.hpp"
#include "base/utf8.hpp"

namespace quorvel::core {
namespace {

// Builds the log configuration from two environment values and routes panics to an optional
// recorder and standard error. Task failures arrive through the runtime's hook, which reads the
// exception in flight, records it and prints it. Uncaught exceptions elsewhere arrive through the
// terminate handler, which records and leaves printing to the handler installed before it. Both
// paths share the recorder pointer, which may be null, in which case recording is skipped.
std::atomic<ErrorReportRecorder> g_recorder{nullptr};
// Filled in by install_panic_hook. While it is null, on_terminate goes straight to std::abort.
std::terminate_handler g_previous_terminate = nullptr;

// A variable set to nothing yields an empty view, not nullopt. The view points into the
// environment, so use it before the environment changes.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    // write may accept part of the text, so the loop drops what was written and continues with the
    // rest. An interrupted call is retried; on other errors the rest is given up, as there is
    // nowhere left to report them.
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void record(std::string_view message, std::string_view file, std::uint32_t line) noexcept {
  // The acquire load pairs with the release store in set_error_report_recorder.
  ErrorReportRecorder recorder = g_recorder.load(std::memory_order_acquire);
  if (recorder == nullptr) return;
  try {
    std::vector<std::string> frames;
    if (!file.empty()) frames.push_back(fmt::format("{}:{}", file, line));
    recorder(ErrorReportKind::unhandled, "panic", message, std::move(frames));
  } catch (...) {
    // Out of memory while building the frame: the panic still gets its output.
  }
}

// The text and location of the exception being handled.
struct PanicInfo {
  std::string message = "panic";
  std::string_view file;
  std::uint32_t line = 0;
};

PanicInfo current_panic_info() noexcept {
  PanicInfo info;
  try {
    try {
      // A bare throw with no exception in flight would call std::terminate, so callers check
      // std::current_exception first. Panic is caught before std::exception, its base, or its file
      // and line would be lost.
      throw;
    } catch (const Panic& p) {
      info.message = p.what();
      info.file = p.file();
      info.line = p.line();
    } catch (const std::exception& e) {
      info.message = e.what();
    } catch (const std::string& s) {
      info.message = s;
    } catch (const char* s) {
      info.message = s != nullptr ? s : "panic";
    } catch (...) {
    }
  } catch (...) {
    // Copying the message failed; "panic" stands in.
  }
  return info;
}

[[noreturn]] void on_terminate() noexcept {
  static std::atomic<bool> entered{false};
  // The first entry records. A second thread, or a terminate raised during recording, skips ahead
  // to the previous handler, so one crash is not recorded repeatedly.
  if (!entered.exchange(true)) {
    if (std::current_exception()) {
      PanicInfo info = current_panic_info();
      record(info.message, info.file, info.line);
    } else {
      // std::terminate can run without an exception, for example when a joinable std::thread is
      // destroyed.
      record("panic", {}, 0);
    }
  }
  // The previous handler prints what was thrown and aborts.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

base::log::Config logging_config(std::optional<std::string_view> filter, std::optional<std::string_view> format,
                                 bool stderr_is_terminal) {
  base::log::Config config;
  if (filter) {
    // A filter that does not parse is ignored and the configuration keeps its default one.
    if (auto parsed = base::log::Filter::parse(*filter)) config.filter = std::move(*parsed);
  }
  config.format = base::log::Format::text;
  if (format) {
    // " JSON " selects JSON, because the value is trimmed and compared without case. Other words
    // and invalid UTF-8 leave the text format.
    if (base::is_valid_utf8(*format) && base::equals_ascii_nocase(base::trim_unicode_whitespace(*format), "json"))
      config.format = base::log::Format::json;
  }
  // Colour codes are for people at a terminal, so JSON output and redirected text go without them.
  config.ansi = config.format == base::log::Format::text && stderr_is_terminal;
  return config;
}

void init_logging() {
  // A subscriber installed earlier stays, silently.
  (void)base::log::install(logging_config(env(kLogFilterEnv), env(kLogFormatEnv), ::isatty(STDERR_FILENO) == 1));
}

void set_error_report_recorder(ErrorReportRecorder recorder) { g_recorder.store(recorder, std::memory_order_release); }

void file_error_report(ErrorReportKind kind, std::string_view name, std::string_view message) noexcept {
  ErrorReportRecorder recorder = g_recorder.load(std::memory_order_acquire);
  if (recorder == nullptr) return;
  try {
    recorder(kind, name, message, {});
  } catch (...) {
    // The recorder never throws; a report lost to a failed allocation is the queue's to count.
  }
}

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

void report_panic(std::string_view message, std::string_view file, std::uint32_t line) noexcept {
  // Recording comes first, so a failure while formatting the output cannot cost the report.
  record(message, file, line);
  try {
    if (file.empty()) {
      write_stderr(fmt::format("gpu-quorvel-worker panicked: {}\n", message));
    } else {
      write_stderr(fmt::format("gpu-quorvel-worker panicked at {}:{}:\n{}\n", file, line, message));
    }
  } catch (...) {
    // This fixed text needs no allocation, so it still works when formatting ran out of memory.
    write_stderr("gpu-quorvel-worker panicked\n");
  }
}

void report_current_exception() noexcept {
  if (!std::current_exception()) {
    report_panic("panic", {}, 0);
    return;
  }
  PanicInfo info = current_panic_info();
  report_panic(info.message, info.file, info.line);
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The runtime calls its hook inside the catch block, so the exception itself is at hand.
    base::set_task_panic_hook([](std::string_view what) {
      // The exception is preferred over `what` because a Panic also carries its location.
      if (std::current_exception()) {
        report_current_exception();
      } else {
        report_panic(what, {}, 0);
      }
    });
    g_previous_terminate = std::set_terminate(on_terminate);
  });
}

}  // namespace quorvel::core
