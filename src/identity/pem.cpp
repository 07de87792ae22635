// PEM block scanning, strict base64 and certificate pins.
#include "identity/pem.hpp"

#include <openssl/x509.h>

#include <array>
#include <cstdint>

#include "base/crypto.hpp"
#include "base/utf8.hpp"

namespace quorvel::identity {
namespace {

// Extracts base64 blocks from PEM text and computes the public-key pin of a certificate.
// pem_blocks cuts out the text between matching markers, strips white space and hands it to the
// strict base64 decoder; the certificate and private-key readers are thin wrappers around it. For
// a pin, OpenSSL first confirms that the DER parses as X.509, then spki_bytes walks the same bytes
// with read_tlv to find the public-key element, which is hashed with SHA-256. Failures come back
// as empty optionals or as skipped blocks.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto kValues = make_values();

// The body with every Unicode white-space character removed; other bytes, well formed or not,
// stay as they are.
std::string without_whitespace(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t start = i;
    if (!base::is_unicode_whitespace(base::next_code_point(body, i))) out.append(body.substr(start, i - start));
  }
  return out;
}

// One DER element: where its content starts and how long it is.
struct Tlv {
  unsigned char tag = 0;
  std::size_t start = 0;   // first byte of the element (its tag)
  std::size_t content = 0;  // first content byte
  std::size_t length = 0;
  std::size_t end() const { return content + length; }
};

// Reads one element header at pos and checks that the element ends within limit, the end of its
// parent. A length byte below 0x80 is the length itself; otherwise its low seven bits count the
// length bytes that follow, so 82 01 0A means two length bytes and a length of 266.
std::optional<Tlv> read_tlv(std::string_view der, std::size_t pos, std::size_t limit) {
  if (pos + 2 > limit) return std::nullopt;
  Tlv t;
  t.start = pos;
  t.tag = static_cast<unsigned char>(der[pos]);
  std::size_t len = static_cast<unsigned char>(der[pos + 1]);
  std::size_t at = pos + 2;
  if (len & 0x80) {
    const std::size_t octets = len & 0x7F;
    // Zero length bytes would be BER's indefinite form, which DER forbids; more than four is
    // refused, so the value stays within 32 bits.
    if (octets == 0 || octets > 4 || at + octets > limit) return std::nullopt;
    len = 0;
    for (std::size_t k = 0; k < octets; ++k) len = (len << 8) | static_cast<unsigned char>(der[at + k]);
    at += octets;
  }
  if (len > limit - at) return std::nullopt;
  t.content = at;
  t.length = len;
  return t;
}

// The exact bytes of the SubjectPublicKeyInfo element inside a certificate's DER.
std::optional<std::string_view> spki_bytes(std::string_view der) {
  auto cert = read_tlv(der, 0, der.size());
  if (!cert || cert->tag != 0x30) return std::nullopt;
  auto tbs = read_tlv(der, cert->content, cert->end());
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  std::size_t pos = tbs->content;
  auto next = [&]() { return read_tlv(der, pos, tbs->end()); };
  auto field = next();
  // The version is optional in X.509 and left out for version 1, so it is skipped only when its
  // tag is present; after that the count of five fields holds either way.
  if (field && field->tag == 0xA0) {  // explicit version
    pos = field->end();
    field = next();
  }
  // serial, signature algorithm, issuer, validity, subject
  for (int skip = 0; skip < 5; ++skip) {
    if (!field) return std::nullopt;
    pos = field->end();
    field = next();
  }
  if (!field || field->tag != 0x30) return std::nullopt;
  return der.substr(field->start, field->end() - field->start);
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text, std::string* why) {
  auto fail = [&](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  // At most two '=' count as padding. In Q=== the third one stays among the data and is reported
  // as invalid padding.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t data = text.size() - pad;
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int v = kValues[c];
    if (v < 0) {
      if (c == '=') return fail("Invalid padding");
      return fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = data - 1;
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                std::to_string(last) + ".");
  }
  return out;
}

std::vector<std::string> pem_blocks(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t b = text.find(begin, pos);
    if (b == std::string_view::npos) break;
    const std::size_t body = b + begin.size();
    // The body ends at the first END marker. A BEGIN marker inside it brings in '-', which is not
    // in the base64 alphabet, so the whole stretch is skipped.
    const std::size_t e = text.find(end, body);
    if (e == std::string_view::npos) break;
    if (auto bytes = decode_base64_strict(without_whitespace(text.substr(body, e - body)))) out.push_back(std::move(*bytes));
    pos = e + end.size();
  }
  return out;
}

std::vector<std::string> parse_pem_certificates(std::string_view text) { return pem_blocks(text, "CERTIFICATE"); }

std::optional<Pkcs8Key> parse_pem_private_key(std::string_view text) {
  auto blocks = pem_blocks(text, "PRIVATE KEY");
  if (blocks.empty()) return std::nullopt;
  return Pkcs8Key{std::move(blocks.front())};
}

std::optional<std::string> spki_pin_of_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return std::nullopt;
  // Parsing serves only as a validity check; the pin is taken from the original bytes, not from a
  // re-encoded key.
  X509_free(cert);
  auto spki = spki_bytes(der);
  if (!spki) return std::nullopt;
  return base::crypto::base64url_encode(base::crypto::sha256(*spki));
}

std::optional<std::string> spki_pin_from_pem(std::string_view text) {
  auto certs = parse_pem_certificates(text);
  if (certs.empty()) return std::nullopt;
  return spki_pin_of_certificate(certs.front());
}

}  // namespace quorvel::identity
