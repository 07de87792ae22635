/*
 * Turns failures of staging copies into a text with an optional report kind, and carries out the
 * tree copy and a timestamp update. A StageError keeps the form it was built with; text() and
 * kind() go by that form, and exhausted attempts defer to the last error they hold. copy_repo_job
 * builds the new tree beside the destination and swaps it in by rename.
 */
#include "transfer/copy_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "cache/paths.hpp"

namespace quorvel::transfer {

using gpu::ErrorReportKind;

std::optional<ErrorReportKind> copy_failure_kind(const cache::StageCopyError& error) {
  using Kind = cache::StageCopyError::Kind;
  switch (error.kind()) {
    case Kind::copy_text:
    case Kind::io:
    case Kind::step:
      return ErrorReportKind::storage_origin;
    case Kind::panicked:
      return ErrorReportKind::unhandled;
    case Kind::message:
    case Kind::publish_conflict:
    case Kind::canceled:
      return std::nullopt;
  }
  return std::nullopt;
}

cache::StageCopyError copy_text_failure(std::string_view text) {
  return cache::StageCopyError::copy_text(text);
}

StageError StageError::copy(cache::StageCopyError error) {
  StageError out(Form::copy, error.text());
  out.copy_ = std::move(error);
  return out;
}

// The last error is kept whole rather than flattened to text: after 3 attempts ending in "x",
// text() gives "nfs origin: seed failed after 3 attempts: x", while kind() is still that of "x".
StageError StageError::attempts_exhausted(std::uint32_t attempts, StageError last) {
  StageError out(Form::attempts_exhausted, {});
  out.attempts_ = attempts;
  out.last_ = std::make_shared<const StageError>(std::move(last));
  return out;
}

std::string StageError::text() const {
  if (form_ == Form::attempts_exhausted) {
    return fmt::format("nfs origin: seed failed after {} attempts: {}", attempts_, last_->text());
  }
  return text_;
}

std::optional<ErrorReportKind> StageError::kind() const {
  switch (form_) {
    case Form::copy:
      return copy_failure_kind(*copy_);
    case Form::origin:
      return ErrorReportKind::storage_origin;
    case Form::disk:
      return ErrorReportKind::storage_disk;
    case Form::integrity:
      return ErrorReportKind::model_transfer;
    case Form::plain:
      return std::nullopt;
    case Form::attempts_exhausted:
      return last_->kind();
  }
  return std::nullopt;
}

CodedFailure copy_error_with_kind(const StageError& error) { return {error.text(), error.kind()}; }

CodedFailure copy_error_with_kind(const cache::StageCopyError& error) { return {error.text(), copy_failure_kind(error)}; }

cache::CopyResult<void> copy_repo_job(const fs::path& source, const fs::path& destination,
                                      std::function<void(std::uint64_t)> progress,
                                      std::optional<base::CancelFlag> cancel) {
  std::error_code ec;
  const fs::path canonical_source = fs::canonical(source, ec);
  std::error_code ec2;
  const fs::path canonical_destination = fs::canonical(destination, ec2);
  // A destination that does not exist yet sets ec2 and is copied; when both resolve to one
  // directory, going on would delete the source itself.
  if (!ec && !ec2 && canonical_source == canonical_destination) return {};
  fs::path staging = destination;
  staging += ".staging-tmp";
  // Leftovers of an interrupted run would otherwise be in the way of the new tree.
  fs::remove_all(staging, ec);
  cache::LinkContext context{cancel, std::move(progress)};
  if (auto linked = cache::hard_link_tree(source, staging, context); !linked) return linked;
  if (auto checked = cache::report_link_progress(context, 0); !checked) return checked;
  // Failures up to here return with the old destination still in place. It is removed first
  // because rename cannot replace a non-empty directory; rename then sets ec anew.
  fs::remove_all(destination, ec);
  fs::rename(staging, destination, ec);
  if (ec) return std::unexpected(cache::StageCopyError::step("rename staged dir failed", ec));
  return {};
}

void touch_path(const fs::path& path) {
  const std::string text = path.native();
  // c_str() would end at an embedded NUL and name another path.
  if (text.find('\0') != std::string::npos) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const timespec stamp{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()), 0};
  const timespec times[2] = {stamp, stamp};
  ::utimensat(AT_FDCWD, text.c_str(), times, 0);
}

}  // namespace quorvel::transfer
