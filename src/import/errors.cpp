// Display texts and categories of import errors.
#include "import/errors.hpp"

#include <fmt/format.h>

namespace quorvel::import {

// Folds failures from file access, JSON encoding, worker commands and weight checks into one error
// value: a kind, a display text and an optional category. A command error can enter here and leave
// again through to_command_error(), its report kind carried as a plain number in between; an
// absent category stays absent both ways.
ImportError ImportError::io(std::string_view context, std::string_view cause) {
  return {Kind::io, fmt::format("{}: {}", context, cause), kCategoryUnhandled};
}

ImportError ImportError::serialize(std::string_view cause) {
  return {Kind::serialize, fmt::format("cannot serialize model import result: {}", cause), std::nullopt};
}

ImportError ImportError::command(const core::CommandError& error) {
  std::string text = error.message();
  // Cancellation is recognised by its exact text, so any other wording would come back as an
  // ordinary command error with Kind::command.
  if (text == kImportCanceledText) return canceled();
  const auto kind = error.report_kind();
  return {Kind::command, std::move(text), kind ? std::optional(static_cast<std::uint8_t>(*kind)) : std::nullopt};
}

core::CommandError ImportError::to_command_error() const {
  // The categories are numbered as the report kinds are.
  return core::CommandError::with_kind(text_, category_.transform([](std::uint8_t c) { return static_cast<core::ErrorReportKind>(c); }));
}

ImportError ImportError::weights(const cache::WeightsError& error) {
  return {Kind::weights, error.text(), weights_error_category(error)};
}

std::optional<std::uint8_t> weights_error_category(const cache::WeightsError& error) {
  using K = cache::WeightsError::Kind;
  switch (error.kind()) {
    case K::io:
      return kCategoryStorageDisk;
    case K::task_panicked:
      return kCategoryUnhandled;
    case K::mismatch:
      return kCategoryModelTransfer;
    default:
      return std::nullopt;
  }
}

}  // namespace quorvel::import
