// The failure of a model import: nine forms, each with its display text and the error
// category a failed import command carries beside that text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cache/weights.hpp"
#include "core/module.hpp"

namespace quorvel::import {

inline constexpr std::string_view kImportCanceledText = "Model folder import canceled by the operator";

// Error categories in the numbering of the worker's error reports.
inline constexpr std::uint8_t kCategoryUnhandled = 0;
inline constexpr std::uint8_t kCategoryModelTransfer = 8;
inline constexpr std::uint8_t kCategoryStorageDisk = 10;

class ImportError {
 public:
  enum class Kind : std::uint8_t { invalid, storage, integrity, canceled, io, internal, serialize, command, weights };

  static ImportError invalid(std::string text) { return {Kind::invalid, std::move(text), std::nullopt}; }
  static ImportError storage(std::string text) { return {Kind::storage, std::move(text), kCategoryStorageDisk}; }
  static ImportError integrity(std::string text) { return {Kind::integrity, std::move(text), kCategoryModelTransfer}; }
  static ImportError canceled() { return {Kind::canceled, std::string(kImportCanceledText), std::nullopt}; }
  // "{context}: {cause}".
  static ImportError io(std::string_view context, std::string_view cause);
  static ImportError internal(std::string text) { return {Kind::internal, std::move(text), kCategoryUnhandled}; }
  static ImportError serialize(std::string_view cause);
  // A command error keeps its text; cancellation of the walks comes back as `canceled`.
  static ImportError command(const core::CommandError& error);
  static ImportError weights(const cache::WeightsError& error);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::optional<std::uint8_t> category() const { return category_; }

  // The command error a failed import command answers with (only the text reaches the reply).
  core::CommandError to_command_error() const;

  bool operator==(const ImportError&) const = default;

 private:
  ImportError(Kind kind, std::string text, std::optional<std::uint8_t> category)
      : kind_(kind), text_(std::move(text)), category_(category) {}
  Kind kind_;
  std::string text_;
  std::optional<std::uint8_t> category_;
};

template <typename T>
using ImportResult = std::expected<T, ImportError>;

// The category of a weights error: input/output 10, a failed verification task 0, a
// mismatch 8, none otherwise.
std::optional<std::uint8_t> weights_error_category(const cache::WeightsError& error);

}  // namespace quorvel::import
