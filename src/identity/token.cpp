// Enrollment token parsing.
#include "identity/token.hpp"

#include <algorithm>

namespace quorvel::identity {
namespace {

constexpr std::size_t kHalfLength = 43;
// Two halves and the separator: 2 * 43 + 1 = 87.
constexpr std::size_t kBodyLength = 2 * kHalfLength + 1;

// Explicit ranges keep the result independent of the locale, and "=" padding is refused. Empty
// text would pass, but the length check comes first.
bool is_base64url(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::expected<EnrollmentToken, core::WorkerError> parse_enrollment_token(std::string_view text) {
  using core::WorkerError;
  if (!text.starts_with(kEnrollmentTokenPrefix)) {
    return std::unexpected(WorkerError::token_malformed("missing " + std::string(kEnrollmentTokenPrefix) + " prefix"));
  }
  const std::string_view body = text.substr(kEnrollmentTokenPrefix.size());
  // Must precede the indexing below: with 87 bytes, position 43 exists, the secret is bytes 0 to
  // 42 and the pin bytes 44 to 86.
  if (body.size() != kBodyLength) return std::unexpected(WorkerError::token_malformed("wrong length"));
  // "_" is also a base64url character, so the separator is known by its place alone.
  if (body[kHalfLength] != '_') return std::unexpected(WorkerError::token_malformed("missing separator"));
  const std::string_view secret = body.substr(0, kHalfLength);
  const std::string_view pin = body.substr(kHalfLength + 1);
  if (!is_base64url(secret) || !is_base64url(pin)) {
    return std::unexpected(WorkerError::token_malformed("non-base64url content"));
  }
  // Copies both halves, since the views point into the caller's text.
  return EnrollmentToken{std::string(secret), std::string(pin)};
}

}  // namespace quorvel::identity
