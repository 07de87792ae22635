// The process-wide log subscriber: filtering, text and JSON line formatting, whole-line
// writes to standard output, and the per-task span cells.
#include "base/log.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

namespace quorvel::base::log {
namespace {

// Turns a log event into one line of text or JSON when a configuration is installed and its filter
// lets the event through. event() loads the configuration through an atomic pointer without a
// lock, takes the current span stack, formats the line and passes it to write_line(), which writes
// under a mutex. Spans live in a cell, either the one a task has made current on this thread or
// the thread's own, and each stack is an immutable linked list that can be shared. Before an
// install, events are dropped.
constexpr int kOff = 5;

// ---- span cells ----

thread_local SpanCell t_thread_cell;
// Null means that no task cell is active and the thread's own cell is used. Holding a pointer lets
// a task's spans follow the task when it resumes on another thread.
thread_local SpanCell* t_cell = nullptr;

SpanCell* cell_or_thread() { return t_cell != nullptr ? t_cell : &t_thread_cell; }

// ---- subscriber state ----

std::atomic<const Config*> g_config{nullptr};
// Serializes the writers of g_config and guards the retired() list; readers never take it.
std::mutex g_install_mutex;
// Replaced configurations stay alive: readers hold plain pointers without a lock.
std::vector<std::unique_ptr<Config>>& retired() {
  static std::vector<std::unique_ptr<Config>> list;
  return list;
}

// Guards both the sink and the whole output loop, so lines from different threads cannot mix. The
// sink runs with it held and must not log or replace the sink, as the mutex is not recursive.
std::mutex g_write_mutex;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> fn;
  return fn;
}

void store_config(Config config) {
  auto owned = std::make_unique<Config>(std::move(config));
  // The release store pairs with the acquire loads, so a reader that sees the pointer also sees a
  // fully built Config.
  g_config.store(owned.get(), std::memory_order_release);
  // The list owns the active configuration too. Moving the unique_ptr leaves the Config at the
  // address just published.
  retired().push_back(std::move(owned));
}

// ---- formatting helpers ----

std::string timestamp_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  ::gmtime_r(&ts.tv_sec, &utc);
  // Microseconds are cut, not rounded, and padded to six digits: 1234567 ns gives .001234.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ts.tv_nsec / 1000);
}

// Keeps a text line one line and free of terminal control sequences.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test, so
    // UTF-8 text would come out as escapes.
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
}

// Visits both the borrowed values of an event's Field and the owned ones of a span's OwnedField,
// hence the two string overloads.
struct TextValue {
  std::string& out;
  void operator()(std::string_view s) const { append_escaped(out, s); }
  void operator()(const std::string& s) const { append_escaped(out, s); }
  void operator()(std::int64_t i) const { out += fmt::to_string(i); }
  void operator()(std::uint64_t i) const { out += fmt::to_string(i); }
  void operator()(double d) const { out += fmt::to_string(d); }
  void operator()(bool b) const { out += b ? "true" : "false"; }
};

// Keeps numbers and booleans as JSON types instead of strings. A double that is not finite is
// dumped as null.
struct JsonValue {
  nlohmann::ordered_json operator()(std::string_view s) const { return std::string(s); }
  nlohmann::ordered_json operator()(const std::string& s) const { return s; }
  nlohmann::ordered_json operator()(std::int64_t i) const { return i; }
  nlohmann::ordered_json operator()(std::uint64_t i) const { return i; }
  nlohmann::ordered_json operator()(double d) const { return d; }
  nlohmann::ordered_json operator()(bool b) const { return b; }
};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

// With sep " " each field gets a leading space, giving " a=1 b=2" after a message. With an empty
// sep only the later ones do, giving "a=1 b=2" inside a span's braces.
template <typename Fields, typename KeyOf, typename ValueOf>
void append_text_fields(std::string& out, const Fields& fields, bool ansi, std::string_view sep, KeyOf key_of,
                        ValueOf value_of) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first || sep == " ") out += ' ';
    first = false;
    if (ansi) {
      out += kItalic;
      out += key_of(f);
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += key_of(f);
      out += '=';
    }
    value_of(f);
  }
}

// Walks from the innermost span to the root, then reverses. The pointers borrow from the nodes, so
// the stack must outlive the result.
std::vector<const Span*> spans_outermost_first(const SpanStack& stack) {
  std::vector<const Span*> spans;
  for (const SpanNode* n = stack.get(); n != nullptr; n = n->parent.get()) spans.push_back(&n->span);
  std::reverse(spans.begin(), spans.end());
  return spans;
}

// Without colour, what follows the timestamp looks like "  INFO outer{id=7}:inner: net: started
// n=3"; the level is right-aligned to five columns.
std::string format_text(const Config& cfg, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, const SpanStack& stack) {
  const bool ansi = cfg.ansi;
  std::string out;
  out.reserve(160);
  if (ansi) out += kDim;
  out += timestamp_now();
  if (ansi) out += kReset;
  out += ' ';
  if (ansi) out += level_colour(level);
  out += fmt::format("{:>5}", level_name(level));
  if (ansi) out += kReset;
  out += ' ';
  auto spans = spans_outermost_first(stack);
  for (const Span* s : spans) {
    if (ansi) out += kBold;
    out += s->name();
    if (!s->fields().empty()) {
      out += '{';
      if (ansi) out += kReset;
      append_text_fields(
          out, s->fields(), ansi, "", [](const OwnedField& f) -> std::string_view { return f.key; },
          [&](const OwnedField& f) { std::visit(TextValue{out}, f.value); });
      // The reset before the fields, and those within them, cleared bold, so it is turned on again
      // for the closing brace.
      if (ansi) out += kBold;
      out += '}';
    }
    if (ansi) out += kReset;
    out += ':';
  }
  if (!spans.empty()) out += ' ';
  if (ansi) out += kDim;
  out += target;
  out += ':';
  if (ansi) out += kReset;
  out += ' ';
  append_escaped(out, message);
  append_text_fields(
      out, fields, ansi, " ", [](const Field& f) { return f.key; },
      [&](const Field& f) { std::visit(TextValue{out}, f.value.storage()); });
  return out;
}

nlohmann::ordered_json span_json(const Span& span) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = span.name();
  for (const auto& f : span.fields()) j[f.key] = std::visit(JsonValue{}, f.value);
  return j;
}

std::string format_json(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, const SpanStack& stack) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["timestamp"] = timestamp_now();
  j["level"] = std::string(level_name(level));
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["message"] = std::string(message);
  for (const auto& field : fields) f[std::string(field.key)] = std::visit(JsonValue{}, field.value.storage());
  j["fields"] = std::move(f);
  j["target"] = std::string(target);
  if (stack) {
    // The head of the stack is the innermost span. It appears here alone and again as the last
    // entry of "spans"; both keys are left out when no span is open.
    j["span"] = span_json(stack->span);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Span* s : spans_outermost_first(stack)) list.push_back(span_json(*s));
    j["spans"] = std::move(list);
  }
  // Indent -1 keeps the object on one line. The replace handler puts U+FFFD in place of invalid
  // UTF-8; the default one would throw, and event() would then drop the line.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_line(std::string line) {
  std::lock_guard lock(g_write_mutex);
  if (auto& fn = sink()) {
    // The sink gets the line without its newline.
    fn(line);
    return;
  }
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same remainder is tried again.
      if (errno == EINTR) continue;
      return;  // a lost log line never stops the worker
    }
    // write() may take only part of the data: if 60 of 100 bytes go out, the next pass sends the
    // other 40.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Case is ignored. The numbers must match the values of Level, since Filter::enabled() compares
// them directly; kOff lies above error, so no level reaches it.
std::optional<int> parse_level(std::string_view text) {
  const std::string lower = ascii_lowercase(text);
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
  });
}

// A Field may only view its text, while a span outlives the call that made it, so key and string
// values are copied.
OwnedField own(const Field& f) {
  OwnedField o{std::string(f.key), {}};
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          o.value = std::string(v);
        } else {
          o.value = v;
        }
      },
      f.value.storage());
  return o;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

Span::Span(std::string_view name, std::initializer_list<Field> fields) : name_(name) {
  fields_.reserve(fields.size());
  for (const auto& f : fields) fields_.push_back(own(f));
}

SpanStack current_spans() { return cell_or_thread()->stack; }

// The new node points at the old stack without changing it, so holders of the old stack do not see
// the new span.
SpanStack push_span(SpanStack stack, Span span) {
  return std::make_shared<const SpanNode>(SpanNode{std::move(span), std::move(stack)});
}

// Scopes nest, each restoring the cell it found. t_cell is per thread, so a scope must end on the
// thread where it began.
CellScope::CellScope(SpanCell* cell) : previous_(t_cell) { t_cell = cell; }
CellScope::~CellScope() { t_cell = previous_; }

void set_current_cell(SpanCell* cell) { t_cell = cell; }

SpanCell* current_cell() { return cell_or_thread(); }

// saved_ is read through cell_, so the class must declare cell_ first.
Entered::Entered(Span span) : cell_(cell_or_thread()), saved_(cell_->stack) {
  cell_->stack = push_span(saved_, std::move(span));
}
// Uses the remembered cell, as another may be current by now. Nested objects must end in reverse
// order, or an older stack would overwrite a newer one.
Entered::~Entered() { cell_->stack = std::move(saved_); }

// ---- filter ----

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  std::size_t start = 0;
  bool any = false;
  for (;;) {
    std::size_t comma = directives.find(',', start);
    std::string_view part =
        trim_ascii_whitespace(directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Empty parts are skipped, so "info,,net=debug," parses like "info,net=debug".
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      Directive d;
      std::optional<int> level;
      if (eq == std::string_view::npos) {
        level = parse_level(part);
      } else {
        std::string_view target = trim_ascii_whitespace(part.substr(0, eq));
        if (!valid_target(target)) return std::nullopt;
        d.target = std::string(target);
        level = parse_level(trim_ascii_whitespace(part.substr(eq + 1)));
      }
      // One bad directive rejects the whole string; nothing is applied in part.
      if (!level) return std::nullopt;
      d.threshold = *level;
      // A later directive for the same target replaces the earlier one.
      std::erase_if(filter.directives_, [&](const Directive& x) { return x.target == d.target; });
      filter.directives_.push_back(std::move(d));
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!any) return std::nullopt;
  // Longest target first, so the first prefix match in enabled() is the most specific; a bare
  // level has an empty target and sorts last as the default.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back(Directive{"", 2});
  return f;
}

// With "info,net=debug,net::tls=off", a debug event from "net::io" passes (1 >= 1), one from
// "net::tls" fails (1 >= 5) and one from "app" fails (1 >= 2). The prefix is plain text, so "net"
// also matches "network".
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return static_cast<int>(level) >= d.threshold;
  }
  return false;
}

// ---- subscriber ----

bool install(Config config) {
  // The lock makes the check and the store one step: of several concurrent callers one wins, and
  // the others get false and change nothing.
  std::lock_guard lock(g_install_mutex);
  if (g_config.load(std::memory_order_acquire) != nullptr) return false;
  store_config(std::move(config));
  return true;
}

bool installed() { return g_config.load(std::memory_order_acquire) != nullptr; }

void install_for_tests(Config config) {
  std::lock_guard lock(g_install_mutex);
  store_config(std::move(config));
}

void uninstall_for_tests() {
  std::lock_guard lock(g_install_mutex);
  // The Config stays in retired(), so an event already using it can finish. A later install()
  // succeeds again.
  g_config.store(nullptr, std::memory_order_release);
}

void set_sink_for_tests(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(g_write_mutex);
  // An empty function sends lines back to standard output.
  sink() = std::move(fn);
}

bool enabled(Level level, std::string_view target) {
  const Config* cfg = g_config.load(std::memory_order_acquire);
  return cfg != nullptr && cfg->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // Loaded once, so filter and format come from the same configuration even if another is stored
  // meanwhile.
  const Config* cfg = g_config.load(std::memory_order_acquire);
  if (cfg == nullptr || !cfg->filter.enabled(level, target)) return;
  try {
    SpanStack stack = current_spans();
    write_line(cfg->format == Format::json ? format_json(level, target, message, fields, stack)
                                           : format_text(*cfg, level, target, message, fields, stack));
  } catch (...) {
    // Out of memory while formatting: the event is lost, the caller carries on.
  }
}

}  // namespace quorvel::base::log
