// The error-report queue behind a lock that is only ever tried, never waited for, so a panic
// raised while the queue is held (on this thread or another) only counts as dropped.
#include "gpu/error_report.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>

#include "base/saturating.hpp"

namespace quorvel::gpu {
namespace {

// Keeps a bounded, process-wide queue of error reports, in which repeats of the same kind, name
// and message merge into one entry with a count. Recording cleans the text and then adds or merges
// under the lock; draining empties the queue into a batch that is offered to a sender one payload
// at a time, and refused reports are put back. Occurrences lost to a busy lock, an eviction or
// failed memory go into an atomic counter that needs no lock and travels with the first payload of
// a later batch.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_count_add(std::uint32_t a, std::uint64_t b) {
  // The sum is formed in 64 bits and then clamped, so a count sticks at the 32-bit maximum instead
  // of wrapping to a small number.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(base::saturating_add(a, b), kMaxU32));
}

struct Queue {
  // A try-only lock: std::mutex::try_lock by its owner is undefined, this is not.
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  std::deque<ErrorReport> reports;
  std::atomic<std::uint32_t> dropped{0};

  bool try_lock() { return !busy.test_and_set(std::memory_order_acquire); }
  void unlock() { busy.clear(std::memory_order_release); }

  void add_dropped(std::uint64_t n) {
    if (n == 0) return;
    std::uint32_t cur = dropped.load(std::memory_order_relaxed);
    // A plain fetch_add could wrap, hence the compare-and-swap loop. A failed exchange reloads
    // cur, and the saturated sum is computed again from it. This works with or without the queue
    // lock.
    while (!dropped.compare_exchange_weak(cur, saturating_count_add(cur, n), std::memory_order_relaxed)) {
    }
  }

  // Needs the lock. The pointer is good only until the queue is next changed.
  ErrorReport* find(ErrorReportKind kind, std::string_view name, std::string_view message) {
    for (auto& r : reports) {
      if (r.kind == kind && r.name == name && r.message == message) return &r;
    }
    return nullptr;
  }

  void evict_if_full() {
    if (reports.size() >= kErrorReportQueueCapacity) {
      // The oldest report makes room, and all its occurrences count as lost: one seen 7 times adds
      // 7, not 1. Calling this before each push keeps the queue within its capacity.
      add_dropped(reports.front().occurrences);
      reports.pop_front();
    }
  }
};

Queue& queue() {
  // Never destroyed: reports may be recorded while static destructors run.
  static Queue* q = new Queue;
  return *q;
}

// Tries the lock once and never waits, so the caller must test the object before touching the
// reports. The destructor unlocks only what this object took; otherwise it would release another
// holder's lock.
class Held {
 public:
  explicit Held(Queue& q) : q_(q), owned_(q.try_lock()) {}
  ~Held() {
    if (owned_) q_.unlock();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  explicit operator bool() const { return owned_; }

 private:
  Queue& q_;
  bool owned_;
};

// Lengths of well-formed UTF-8 sequences by lead byte; 0 marks a byte that cannot lead.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds check is part of the test, so a sequence cut off by the end of the text counts as
  // malformed and is not read past.
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    // E0 followed by a byte below A0 would be an overlong form, and ED followed by one above 9F a
    // surrogate; neither is valid UTF-8.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    // F0 followed by a byte below 90 would be overlong, and F4 followed by one above 8F would lie
    // beyond U+10FFFF.
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// Reports travel as JSON text, which must be valid UTF-8: invalid bytes become U+FFFD.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so decoding resumes at the very next byte and a valid character
      // after a broken one is kept.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string clean(std::string_view text, std::size_t max_bytes) {
  // Repair comes before the cut because it can lengthen the text: one bad byte becomes three.
  // Cutting last makes the limit hold for the final string.
  std::string valid = valid_utf8(text);
  return std::string(cut_utf8(valid, max_bytes));
}

// Advances `next` past every report it has placed, so a failure can count the rest.
void requeue_locked(Queue& q, std::vector<ErrorReport>& reports, std::size_t& next) {
  for (; next < reports.size(); ++next) {
    ErrorReport& r = reports[next];
    if (ErrorReport* same = q.find(r.kind, r.name, r.message)) {
      // The same error may have been recorded again since the drain; the counts are then added and
      // the queued entry keeps its own frames and context.
      same->occurrences = saturating_count_add(same->occurrences, r.occurrences);
      continue;
    }
    q.evict_if_full();
    q.reports.push_back(std::move(r));
  }
}

}  // namespace

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte to be dropped. If it is a continuation byte, the cut would split a
  // character: "abcdé" is 6 bytes, so a limit of 5 steps back to 4 and gives "abcd".
  std::size_t end = max_bytes;
  // A character is at most 4 bytes: never walk back further, even over malformed input.
  for (int steps = 0; end > 0 && steps < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++steps) --end;
  // Still on a continuation byte means the input is malformed, so the cut falls back to the plain
  // byte limit.
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = max_bytes;
  return text.substr(0, end);
}

void record_error_report(ErrorReportKind kind, std::string_view name, std::string_view message,
                         std::vector<std::string> frames, std::optional<nlohmann::ordered_json> context) noexcept {
  Queue& q = queue();
  try {
    // Cleaning happens before the lock to keep the hold short, and because queued reports are
    // stored in cleaned form, so only cleaned text can match them.
    std::string cut_name = clean(name, kErrorReportNameBytes);
    std::string cut_message = clean(message, kErrorReportMessageBytes);
    Held held(q);
    if (!held) {
      q.add_dropped(1);
      return;
    }
    if (ErrorReport* same = q.find(kind, cut_name, cut_message)) {
      // A repeat only raises the count; its frames and context are discarded in favour of the
      // first ones.
      same->occurrences = saturating_count_add(same->occurrences, 1);
      return;
    }
    if (frames.size() > kErrorReportFrames) frames.resize(kErrorReportFrames);
    for (auto& f : frames) f = clean(f, kErrorReportFrameBytes);
    ErrorReport report{kind, std::move(cut_name), std::move(cut_message), std::move(frames), std::move(context), 1};
    q.evict_if_full();
    q.reports.push_back(std::move(report));
  } catch (...) {
    // Out of memory: the report is lost, and counted.
    q.add_dropped(1);
  }
}

void report_error(ErrorReportKind kind, std::string_view name, std::string_view message) noexcept {
  record_error_report(kind, name, message, {}, std::nullopt);
}

std::optional<DrainedErrorReports> drain_error_reports() {
  Queue& q = queue();
  DrainedErrorReports batch;
  std::uint32_t tally = 0;
  {
    Held held(q);
    // Leaving here does not touch the dropped counter, so the count waits until there is a report
    // to carry it.
    if (!held || q.reports.empty()) return std::nullopt;
    batch.reports.assign(std::make_move_iterator(q.reports.begin()), std::make_move_iterator(q.reports.end()));
    q.reports.clear();
    tally = q.dropped.exchange(0, std::memory_order_relaxed);
  }
  for (auto& r : batch.reports) {
    if (r.occurrences > kErrorReportMaxSentOccurrences) {
      // Occurrences above the sending cap move to the dropped tally: a report 30 over the cap adds
      // 30.
      tally = saturating_count_add(tally, r.occurrences - kErrorReportMaxSentOccurrences);
      r.occurrences = kErrorReportMaxSentOccurrences;
    }
  }
  batch.dropped = std::min(tally, kErrorReportMaxSentDropped);
  // Whatever exceeds the cap for one batch goes back to the counter for a later one.
  q.add_dropped(tally - batch.dropped);
  return batch;
}

nlohmann::ordered_json error_report_payload(const ErrorReport& report, std::string_view node_id,
                                            std::uint32_t dropped) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["nodeId"] = std::string(node_id);
  p["tag"] = std::string(wire_tag(report.kind));
  p["name"] = report.name;
  p["message"] = report.message;
  p["frames"] = nlohmann::ordered_json::array();
  for (const auto& f : report.frames) p["frames"].push_back(f);
  if (report.context) p["context"] = *report.context;
  p["occurrences"] = report.occurrences;
  p["dropped"] = dropped;
  return p;
}

std::size_t send_drained_error_reports(DrainedErrorReports batch, std::string_view node_id,
                                       const std::function<bool(nlohmann::ordered_json payload)>& offer) {
  std::uint32_t carried = batch.dropped;
  for (std::size_t i = 0; i < batch.reports.size(); ++i) {
    // The result is the number of payloads accepted. If the third of five is refused, reports
    // three to five are requeued and 2 is returned.
    if (!offer(error_report_payload(batch.reports[i], node_id, carried))) {
      std::vector<ErrorReport> rest(std::make_move_iterator(batch.reports.begin() + static_cast<std::ptrdiff_t>(i)),
                                    std::make_move_iterator(batch.reports.end()));
      requeue_error_reports(std::move(rest), carried);
      return i;
    }
    // The first accepted payload has delivered the dropped count, so later ones send 0; otherwise
    // the receiver would count it again.
    carried = 0;
  }
  return batch.reports.size();
}

void requeue_error_reports(std::vector<ErrorReport> reports, std::uint32_t count) noexcept {
  Queue& q = queue();
  // The counter needs no lock, so this count is kept even if the queue turns out to be busy.
  q.add_dropped(count);
  Held held(q);
  if (!held) {
    std::uint32_t sum = 0;
    for (const auto& r : reports) sum = saturating_count_add(sum, r.occurrences);
    q.add_dropped(sum);
    return;
  }
  std::size_t next = 0;
  try {
    requeue_locked(q, reports, next);
  } catch (...) {
    // Out of memory while appending: what was not put back is counted.
    std::uint32_t sum = 0;
    for (std::size_t i = next; i < reports.size(); ++i) sum = saturating_count_add(sum, reports[i].occurrences);
    q.add_dropped(sum);
  }
}

void reset_error_reports_for_tests() {
  Queue& q = queue();
  // Unlike the recording path, this spins until the lock is free, so it would never return on a
  // thread that already holds it.
  while (!q.try_lock()) {
  }
  q.reports.clear();
  q.dropped.store(0);
  q.unlock();
}

void with_error_report_queue_held_for_tests(const std::function<void()>& fn) {
  Queue& q = queue();
  while (!q.try_lock()) {
  }
  // While fn runs, any report recorded, on this thread or another, finds the lock taken and only
  // raises the dropped count.
  fn();
  q.unlock();
}

std::uint32_t dropped_error_reports_for_tests() { return queue().dropped.load(); }

}  // namespace quorvel::gpu
