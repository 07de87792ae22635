// Structured logging: events with a level, a fixed message, named fields and a target, inside
// spans that belong to the task rather than the thread.
//
// Usage
//   (`log::` is base::log everywhere in quorvel, see base/namespaces.hpp)
//   constexpr std::string_view kTarget = "gpu_quorvel_worker::core::health";
//   log::info(kTarget, "worker starting", {{"version", v}, {"error", ec}});
//   if (log::enabled(log::Level::debug, kTarget)) { ...expensive fields...; log::debug(...); }
//
// Field values: text (string_view, const char*, std::string), any integer, bool, double,
// std::error_code (its message) and std::filesystem::path (its text). Text from an lvalue is
// borrowed for the duration of the call; rvalue strings are moved in.
//
// Spans
//   A `Span` is a value (name + fields). The spans an event happens in are kept in a "span
//   cell" that the current task owns:
//   - Synchronous code: `log::Entered guard(span);` for the rest of the scope. Never keep one
//     across a `co_await` in a coroutine that was not started on a span executor (the thread's
//     own cell would leak the span to whatever runs next on that thread).
//   - Coroutines: `co_await log::in_span(std::move(span), op())` runs `op` inside the span, and
//     `co_spawn(log::span_executor(ex, span), task(), token)` starts a task inside the span
//     (both in base/log_task.hpp). Such a task gets its own cell that is made current each time
//     the task resumes, on whichever thread, so `Entered` is also safe across `co_await` there.
//     g++ 12 miscompiles a braced field list inside an expression that also co_awaits: build
//     the Span in a statement of its own, then co_await.
//
// Nothing is written until a subscriber is installed (core::init_logging does it once).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/namespaces.hpp"

namespace quorvel::base::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// The value of one field of an event. Borrowed text must outlive the logging call only.
class FieldValue {
 public:
  using Storage = std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool>;

  FieldValue(std::string_view text) : v_(text) {}
  FieldValue(const char* text) : v_(std::string_view(text ? text : "")) {}
  FieldValue(const std::string& text) : v_(std::string_view(text)) {}
  FieldValue(std::string&& text) : v_(std::move(text)) {}
  FieldValue(bool b) : v_(b) {}
  FieldValue(double d) : v_(d) {}
  FieldValue(float f) : v_(static_cast<double>(f)) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  FieldValue(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  FieldValue(const std::error_code& ec) : v_(ec.message()) {}
  FieldValue(const std::filesystem::path& p) : v_(p.string()) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct Field {
  std::string_view key;
  FieldValue value;
};

// A field kept by a span (owns its text).
struct OwnedField {
  std::string key;
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value;
};

class Span {
 public:
  explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
  const std::string& name() const { return name_; }
  const std::vector<OwnedField>& fields() const { return fields_; }

 private:
  std::string name_;
  std::vector<OwnedField> fields_;
};

// Immutable stack of entered spans, innermost at the head; cheap to copy.
struct SpanNode {
  Span span;
  std::shared_ptr<const SpanNode> parent;
};
using SpanStack = std::shared_ptr<const SpanNode>;

// The spans current in this task (or thread, outside span-aware tasks).
SpanStack current_spans();
// `stack` with `span` entered inside it.
SpanStack push_span(SpanStack stack, Span span);

// The mutable holder of a task's span stack. Span executors own one per task.
struct SpanCell {
  SpanStack stack;
};

// Makes `cell` the current cell for this scope (the plumbing of span executors).
class CellScope {
 public:
  explicit CellScope(SpanCell* cell);
  ~CellScope();
  CellScope(const CellScope&) = delete;
  CellScope& operator=(const CellScope&) = delete;

 private:
  SpanCell* previous_;
};

// The cell current on this thread (the thread's own cell outside span-aware tasks).
SpanCell* current_cell();

// Sets the current cell without restoring it (nullptr: the thread's own cell); only for
// coroutine plumbing that already runs inside a CellScope or restores the same value.
void set_current_cell(SpanCell* cell);

// Enters a span in the current cell until destroyed.
class Entered {
 public:
  explicit Entered(Span span);
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  SpanCell* cell_;
  SpanStack saved_;
};

// ---- events ----

bool enabled(Level level, std::string_view target);
// Writes the event when `enabled`; never fails.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::trace, target)) event(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::debug, target)) event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::info, target)) event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::warn, target)) event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::error, target)) event(Level::error, target, message, fields);
}

// ---- subscriber ----

// Directives "level" or "target_prefix=level" separated by ","; levels trace, debug, info,
// warn, error, off (any case). The longest matching target prefix wins, then the bare level;
// an event no directive matches is dropped.
class Filter {
 public:
  // nullopt when any directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  static Filter info();
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    int threshold;       // least severe Level enabled, as int (trace 0 .. error 4; 5 is off)
  };
  std::vector<Directive> directives_;  // longest target first
};

enum class Format { text, json };

struct Config {
  Filter filter = Filter::info();
  Format format = Format::text;
  bool ansi = false;  // colours in the text format
};

// Installs the process-wide subscriber; false (and nothing changes) when one is installed.
bool install(Config config);
bool installed();

// ---- test hooks ----

// Replaces the subscriber even when one is installed.
void install_for_tests(Config config);
// Removes the subscriber (events are dropped again).
void uninstall_for_tests();
// Lines go to `sink` (without the trailing newline) instead of standard output; empty
// function restores standard output.
void set_sink_for_tests(std::function<void(std::string_view line)> sink);

}  // namespace quorvel::base::log
