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

namespace quorvel::core {
namespace {

std::atomic<ErrorReportRecorder> g_recorder{nullptr};
std::terminate_handler g_previous_terminate = nullptr;

// Decodes one UTF-8 character at `i`; nullopt when malformed.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    len = 1;
    return c;
  }
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (!cont(i + k)) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The text without Unicode white space at either end; nullopt when it is not valid UTF-8.
std::optional<std::string_view> trimmed_utf8(std::string_view s) {
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    auto cp = decode_at(s, i, len);
    if (!cp) return std::nullopt;
    if (!is_white_space(*cp)) {
      if (first == std::string_view::npos) first = i;
      end = i + len;
    }
    i += len;
  }
  if (first == std::string_view::npos) return std::string_view();
  return s.substr(first, end - first);
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void record(std::string_view message, std::string_view file, std::uint32_t line) noexcept {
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
  if (!entered.exchange(true)) {
    if (std::current_exception()) {
      PanicInfo info = current_panic_info();
      record(info.message, info.file, info.line);
    } else {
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
    if (auto parsed = base::log::Filter::parse(*filter)) config.filter = std::move(*parsed);
  }
  config.format = base::log::Format::text;
  if (format) {
    auto trimmed = trimmed_utf8(*format);
    if (trimmed && base::equals_ascii_nocase(*trimmed, "json")) config.format = base::log::Format::json;
  }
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
  record(message, file, line);
  try {
    if (file.empty()) {
      write_stderr(fmt::format("gpu-quorvel-worker panicked: {}\n", message));
    } else {
      write_stderr(fmt::format("gpu-quorvel-worker panicked at {}:{}:\n{}\n", file, line, message));
    }
  } catch (...) {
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
