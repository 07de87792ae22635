// Staged copies and their errors: the wrapping level of a copy failure with the report kind
// each form carries, the copy of a repository from a referenced cache, and touch_path.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async_sync.hpp"
#include "cache/copy.hpp"
#include "gpu/error_report.hpp"

namespace quorvel::transfer {

// A failure text and how the error-report queue files it (none: the text alone).
struct CodedFailure {
  std::string text;
  std::optional<gpu::ErrorReportKind> kind;
  bool operator==(const CodedFailure&) const = default;
};

// The report kind of a copy failure of the cache's copies.
std::optional<gpu::ErrorReportKind> copy_failure_kind(const cache::StageCopyError& error);
// "copy failed: {}" with a fixed text (reported as an origin failure).
cache::StageCopyError copy_text_failure(std::string_view text);

// A staged copy's or publication's error: a copy failure, or one of the wrapping forms.
class StageError {
 public:
  enum class Form { copy, origin, disk, integrity, plain, attempts_exhausted };

  static StageError copy(cache::StageCopyError error);
  static StageError origin(std::string text) { return StageError(Form::origin, std::move(text)); }
  static StageError disk(std::string text) { return StageError(Form::disk, std::move(text)); }
  static StageError integrity(std::string text) { return StageError(Form::integrity, std::move(text)); }
  static StageError plain(std::string text) { return StageError(Form::plain, std::move(text)); }
  static StageError attempts_exhausted(std::uint32_t attempts, StageError last);

  Form form() const { return form_; }
  std::string text() const;
  std::optional<gpu::ErrorReportKind> kind() const;

 private:
  StageError(Form form, std::string text) : form_(form), text_(std::move(text)) {}
  Form form_;
  std::string text_;
  std::optional<cache::StageCopyError> copy_;
  std::uint32_t attempts_ = 0;
  std::shared_ptr<const StageError> last_;
};

CodedFailure copy_error_with_kind(const StageError& error);
CodedFailure copy_error_with_kind(const cache::StageCopyError& error);

// Copies the referenced cache's repository E into place at D through D + ".staging-tmp":
// hard links where possible, links recreated, the cancel flag checked between blocks and
// files. Blocking.
cache::CopyResult<void> copy_repo_job(const std::filesystem::path& source, const std::filesystem::path& destination,
                                      std::function<void(std::uint64_t)> progress,
                                      std::optional<base::CancelFlag> cancel);

// Sets access and modification times to now in whole seconds; failures ignored.
void touch_path(const std::filesystem::path& path);

}  // namespace quorvel::transfer
