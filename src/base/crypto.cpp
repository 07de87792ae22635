// OpenSSL 3 backed hashes, HMAC, Base64 and randomness.
#include "base/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quorvel::base::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// One-shot hash behind sha256 and sha1. The buffer has room for the longest digest OpenSSL offers,
// and len tells how much of it md filled, so the result is 20 or 32 raw bytes. The signature has
// no way to report an error, so a failure ends the process.
std::string digest(const EVP_MD* md, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1) {
    std::fputs("EVP_Digest failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Shared encoder for both alphabets: each 3 bytes become one 24-bit number that is cut into four
// 6-bit indexes. With pad false a short last group just ends early.
std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, exact with padding and
  // an upper bound without.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte left fills 8 of the 12 bits that two characters carry; the low 4 stay zero, which
    // decode64 insists on. "A" is 65, giving the indexes 16 and 16, so "QQ==" when padded.
    std::uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded groups; rejects unused bits that are not zero so every text has one form.
std::optional<std::string> decode64(std::string_view in, const char* alphabet) {
  // Reverse lookup from character to 6-bit value. Entries left at -1 mark characters outside the
  // alphabet, and "=" is one of them, so callers must strip padding first.
  std::array<int, 256> table;
  table.fill(-1);
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  // A single character left over holds 6 bits, too few for a byte, so no encoder output has this
  // length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Older bits fall off the top of acc without harm, because at most 12 bits are pending at once
    // and only those are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // For "QQ" acc is 1040 with 4 bits left: 1040 >> 4 gave 65, "A", and the low bits are zero. "QR"
  // makes 1041, which would also give "A" but leaves a 1 behind, so it is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string sha256(std::string_view bytes) { return digest(EVP_sha256(), bytes); }
std::string sha1(std::string_view bytes) { return digest(EVP_sha1(), bytes); }
std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }
std::string sha1_hex(std::string_view bytes) { return hex_lower(sha1(bytes)); }

std::string hmac_sha256(std::string_view key, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // An empty key still needs a valid pointer for HMAC().
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
           bytes.size(), out.data(), &len) == nullptr) {
    std::fputs("HMAC failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that bytes from 0x80 up don't shift to a negative index.
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) { return encode64(bytes, kUrl, false); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode64(text, kUrl); }

std::string base64_encode(std::string_view bytes) { return encode64(bytes, kStd, true); }

std::optional<std::string> base64_decode(std::string_view text) {
  // Stripping padding below loses the original length, so "QQ=" has to be refused here; decode64
  // alone would accept the remaining "QQ".
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two "=" are removed. A third stays in the text and fails the table lookup, so "===="
  // gives nullopt, while an empty text decodes to an empty string.
  return decode64(text.substr(0, text.size() - pad), kStd);
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    std::fputs("RAND_bytes failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string random_uuid_v4() {
  std::string b = random_bytes(16);
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xa7 becomes 0x47 and 0xd5 becomes 0x95. The other 122 bits stay random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string hex = hex_lower(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

// Owns the OpenSSL context, which is ready for input from construction on. Copying duplicates the
// progress so far, so that two hashers can continue separately from a common prefix.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  State() : ctx(EVP_MD_CTX_new()) { reset(); }
  State(const State& other) : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_MD_CTX_copy_ex(ctx, other.ctx) != 1) fail();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  void reset() {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) fail();
  }
  [[noreturn]] static void fail() {
    std::fputs("SHA-256 context failed\n", stderr);
    std::abort();
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defaulted here and not in the header because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::Sha256(const Sha256& other) : state_(std::make_unique<State>(*other.state_)) {}
Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) state_ = std::make_unique<State>(*other.state_);
  return *this;
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, std::size_t size) {
  if (!state_) state_ = std::make_unique<State>();  // a moved-from hasher starts over
  // An empty piece leaves the digest unchanged and is skipped, so data may be null when size is 0.
  if (size > 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1) State::fail();
}

std::string Sha256::finish() {
  if (!state_) state_ = std::make_unique<State>();
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1) State::fail();
  // A finalized context takes no more input until it is initialized again. Without this the next
  // update would fail and abort.
  state_->reset();
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string Sha256::finish_hex() { return hex_lower(finish()); }

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return hasher.finish();
}

}  // namespace quorvel::base::crypto
