// Enrollment token parsing: each rule in its order, and that no message quotes the token.
#include "identity/token.hpp"

#include <gtest/gtest.h>

namespace quorvel::identity {
namespace {

const std::string kSecret = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";  // 43
const std::string kPin = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx";     // 43

TEST(EnrollmentToken, RulesApplyInOrder) {
  ASSERT_EQ(kSecret.size(), 43u);
  ASSERT_EQ(kPin.size(), 43u);
  const std::string good = "gq_enroll_" + kSecret + "_" + kPin;
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: accepted
  };
  std::string wrong_separator = good;
  wrong_separator[10 + 43] = '-';
  std::string plus_in_pin = good;
  plus_in_pin.back() = '+';
  std::string slash_in_secret = good;
  slash_in_secret[12] = '/';
  std::string padded = good;
  padded.back() = '=';
  const Case cases[] = {
      {"well formed", good, ""},
      {"halves full of _ and -", "gq_enroll_" + std::string(43, '_') + "_" + std::string(43, '-'), ""},
      {"leading blank", " " + good, "missing gq_enroll_ prefix"},
      {"other product", "xx_enroll_" + kSecret + "_" + kPin, "missing gq_enroll_ prefix"},
      {"prefix case differs", "GQ_enroll_" + kSecret + "_" + kPin, "missing gq_enroll_ prefix"},
      {"empty", "", "missing gq_enroll_ prefix"},
      {"86 after prefix", good.substr(0, good.size() - 1), "wrong length"},
      {"88 after prefix", good + "A", "wrong length"},
      {"trailing line break", good + "\n", "wrong length"},
      {"separator replaced", wrong_separator, "missing separator"},
      {"plus in pin", plus_in_pin, "non-base64url content"},
      {"slash in secret", slash_in_secret, "non-base64url content"},
      {"padding", padded, "non-base64url content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_enrollment_token(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(parsed->secret_half + "_" + parsed->pin_half, c.token.substr(10));
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), core::WorkerError::Kind::TokenMalformed);
      EXPECT_EQ(parsed.error().message(), "enrollment token malformed: " + c.error);
    }
  }
}

TEST(EnrollmentToken, HalvesAreSplitByPosition) {
  auto parsed = parse_enrollment_token("gq_enroll_" + kSecret + "_" + kPin);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->secret_half, kSecret);
  EXPECT_EQ(parsed->pin_half, kPin);
}

}  // namespace
}  // namespace quorvel::identity
