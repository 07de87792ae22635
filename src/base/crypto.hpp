// Hashes, HMAC, Base64 forms, hex and randomness on OpenSSL 3. Digests are raw bytes in a
// std::string (use hex_lower for text); inputs are bytes in a string_view.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::base::crypto {

std::string sha256(std::string_view bytes);      // 32 bytes
std::string sha1(std::string_view bytes);        // 20 bytes
std::string sha256_hex(std::string_view bytes);  // 64 lower-case hex digits
std::string sha1_hex(std::string_view bytes);    // 40 lower-case hex digits
std::string hmac_sha256(std::string_view key, std::string_view bytes);  // 32 bytes

std::string hex_lower(std::string_view bytes);
// The value of one hex digit (either case); -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// nullopt on an odd length or a non-hex digit (either case accepted).
std::optional<std::string> hex_decode(std::string_view text);

// URL-safe alphabet without "=" padding.
std::string base64url_encode(std::string_view bytes);
// Accepts the unpadded URL-safe form only; nullopt on any other character or a bad length.
std::optional<std::string> base64url_decode(std::string_view text);
// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Requires correct padding; nullopt otherwise.
std::optional<std::string> base64_decode(std::string_view text);

// Cryptographically secure random bytes (aborts only if the system RNG is unusable).
std::string random_bytes(std::size_t count);
// A random version-4 UUID in lower-case canonical form, "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
std::string random_uuid_v4();

// Incremental SHA-256, e.g. for hashing files in blocks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&);
  Sha256& operator=(const Sha256&);

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The 32-byte digest; the hasher starts over afterwards.
  std::string finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of a whole file, read in 1 MiB blocks (blocking).
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

}  // namespace quorvel::base::crypto
