// The process-wide error-report queue: errors the controller should see even when nobody
// reads the log. Recording never blocks or fails; a busy or full queue counts reports as
// dropped, and equal reports merge into one with an occurrence count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_report_kind.hpp"

namespace quorvel::gpu {

using core::ErrorReportKind;
// "unhandled", "gpu.unknown_model", ... "central.link".
using core::wire_tag;

inline constexpr std::size_t kErrorReportQueueCapacity = 64;
inline constexpr std::size_t kErrorReportNameBytes = 200;
inline constexpr std::size_t kErrorReportMessageBytes = 4000;
inline constexpr std::size_t kErrorReportFrames = 8;
inline constexpr std::size_t kErrorReportFrameBytes = 400;
inline constexpr std::uint32_t kErrorReportMaxSentOccurrences = 1'000'000;
inline constexpr std::uint32_t kErrorReportMaxSentDropped = 1'000'000;
inline constexpr std::string_view kErrorReportMessageType = "worker:error_report";

struct ErrorReport {
  ErrorReportKind kind = ErrorReportKind::unhandled;
  std::string name;
  std::string message;
  std::vector<std::string> frames;
  std::optional<nlohmann::ordered_json> context;
  std::uint32_t occurrences = 1;
};

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a UTF-8 character
// boundary.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// Queues or merges one report. Any thread, also from a panic hook while the queue is held.
void record_error_report(ErrorReportKind kind, std::string_view name, std::string_view message,
                         std::vector<std::string> frames = {},
                         std::optional<nlohmann::ordered_json> context = std::nullopt) noexcept;

// record_error_report without frames and context.
void report_error(ErrorReportKind kind, std::string_view name, std::string_view message) noexcept;

// Everything taken from the queue for one send: the reports oldest first and the dropped value
// that travels in the first of them (occurrences and dropped already capped for sending).
struct DrainedErrorReports {
  std::vector<ErrorReport> reports;
  std::uint32_t dropped = 0;
};

// Takes every queued report; nothing when the queue is busy or empty.
std::optional<DrainedErrorReports> drain_error_reports();

// The "worker:error_report" payload of one report.
nlohmann::ordered_json error_report_payload(const ErrorReport& report, std::string_view node_id,
                                            std::uint32_t dropped);

// Offers one payload per report, in order, to `offer` (false: the outbound queue is full or
// closed). The first unsent report and all after it go back to the queue with the dropped
// value that report carried. Returns how many were offered successfully.
std::size_t send_drained_error_reports(DrainedErrorReports batch, std::string_view node_id,
                                       const std::function<bool(nlohmann::ordered_json payload)>& offer);

// Puts unsent reports back (after the ones recorded meanwhile) and adds `count` to dropped.
void requeue_error_reports(std::vector<ErrorReport> reports, std::uint32_t count) noexcept;

// ---- test hooks ----
// Empties the queue and zeroes dropped.
void reset_error_reports_for_tests();
// Runs `fn` while holding the queue, as a panic inside the queue would.
void with_error_report_queue_held_for_tests(const std::function<void()>& fn);
// The current dropped counter.
std::uint32_t dropped_error_reports_for_tests();

}  // namespace quorvel::gpu
