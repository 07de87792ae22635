// Enrollment tokens: "gq_enroll_" + 43 URL-safe base64 characters of secret + "_" + the
// 43-character pin of the controller's certificate authority. A token is a secret: nothing
// logs it or puts it into an error text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"

namespace quorvel::identity {

inline constexpr std::string_view kEnrollmentTokenPrefix = "gq_enroll_";

struct EnrollmentToken {
  std::string secret_half;  // 43 characters
  std::string pin_half;     // 43 characters, compared as text with computed pins
};

// Checks the text as given (no trimming): prefix, 87 bytes after it, "_" at position 43
// after the prefix, URL-safe base64 characters in both halves. Failures are
// `TokenMalformed` with "missing gq_enroll_ prefix", "wrong length", "missing separator" or
// "non-base64url content".
std::expected<EnrollmentToken, core::WorkerError> parse_enrollment_token(std::string_view text);

}  // namespace quorvel::identity
