// Reading a stored key (RFC 7468 framing, PKCS#8 or PKCS#1) and signing a request with it.
#include "link/csr.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/utf8.hpp"
#include "identity/keys.hpp"
#include "identity/pem.hpp"

namespace quorvel::link {
namespace {

using core::WorkerError;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Where UTF-8 first goes wrong in `text`, in the words of the reader's error.
std::optional<std::string> utf8_problem(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    if (i + len > text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!base::is_valid_utf8(text.substr(i, len))) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    i += len;
  }
  return std::nullopt;
}

std::string without_ascii_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out.push_back(c);
  return out;
}

// Header lines of an encapsulated block: "Name: value" each. The reason never quotes a line,
// since a malformed block may well be key material.
std::optional<std::string> header_problem(std::string_view headers) {
  std::size_t line_no = 0;
  while (!headers.empty()) {
    const std::size_t nl = headers.find('\n');
    std::string_view line = headers.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;
    if (!line.empty() && line.find(':') == std::string_view::npos) {
      return fmt::format("header line {} has no colon", line_no);
    }
    if (nl == std::string_view::npos) break;
    headers.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// SEQUENCE { INTEGER (one byte), SEQUENCE ... } is PKCS#8; SEQUENCE { INTEGER 0|1, ... }
// is read as a PKCS#1 RSA key.
enum class KeyEncoding { Pkcs8, Pkcs1, Unknown };

KeyEncoding key_encoding(std::string_view der) {
  auto byte = [&](std::size_t i) { return i < der.size() ? static_cast<unsigned char>(der[i]) : 0x100u; };
  if (byte(0) != 0x30) return KeyEncoding::Unknown;
  std::size_t pos = 2;
  if (byte(1) & 0x80) pos += byte(1) & 0x7F;
  if (byte(1) == 0x100u) return KeyEncoding::Unknown;
  if (byte(pos) != 0x02) return KeyEncoding::Unknown;
  if (byte(pos + 1) == 0x01 && byte(pos + 3) == 0x30) return KeyEncoding::Pkcs8;
  if (byte(pos + 1) == 0x01 && (byte(pos + 2) == 0 || byte(pos + 2) == 1)) return KeyEncoding::Pkcs1;
  return KeyEncoding::Unknown;
}

std::unexpected<WorkerError> load_key_error(std::string_view reason) {
  return std::unexpected(WorkerError::key_generation("load key: " + std::string(reason)));
}

// The label of a BEGIN or END line, from `at` (just past the tag) to the closing dashes, with
// `after` set past them; none when the dashes are missing or the label runs over a line.
std::optional<std::string_view> tag_label(std::string_view text, std::size_t at, std::size_t& after) {
  const std::size_t dashes = text.find(kDashes, at);
  if (dashes == std::string_view::npos) return std::nullopt;
  const std::string_view label = text.substr(at, dashes - at);
  if (label.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  after = dashes + kDashes.size();
  return label;
}

}  // namespace

std::expected<PemDocument, std::string> read_pem_document(std::string_view text) {
  const std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::unexpected(std::string("missing BEGIN tag"));
  std::size_t body_at = 0;
  const std::optional<std::string_view> label = tag_label(text, begin + kBegin.size(), body_at);
  if (!label) return std::unexpected(std::string("malformedframing"));

  const std::size_t end = text.find(kEnd, body_at);
  if (end == std::string_view::npos) return std::unexpected(std::string("missing END tag"));
  std::size_t after_end = 0;
  const std::optional<std::string_view> end_label = tag_label(text, end + kEnd.size(), after_end);
  if (!end_label) return std::unexpected(std::string("malformedframing"));

  if (auto bad = utf8_problem(*label)) return std::unexpected("invalid utf-8 value: " + *bad);
  if (*label != *end_label) {
    if (auto bad = utf8_problem(*end_label)) return std::unexpected("invalid utf-8 value: " + *bad);
    return std::unexpected(fmt::format("mismatching BEGIN (\"{}\") and END (\"{}\") tags", *label, *end_label));
  }

  std::string_view body = text.substr(body_at, end - body_at);
  // The line break that ends the begin marker's line.
  if (body.starts_with("\r\n")) body.remove_prefix(2);
  else if (body.starts_with("\n")) body.remove_prefix(1);
  // Optional RFC 1421 style headers, separated from the data by one empty line.
  std::size_t split = body.find("\r\n\r\n");
  std::size_t gap = 4;
  if (const std::size_t lf = body.find("\n\n"); lf != std::string_view::npos && (split == std::string_view::npos || lf < split)) {
    split = lf;
    gap = 2;
  }
  if (split != std::string_view::npos) {
    const std::string_view headers = body.substr(0, split);
    if (auto bad = utf8_problem(headers)) return std::unexpected("invalid utf-8 value: " + *bad);
    if (auto bad = header_problem(headers)) return std::unexpected("invalid header: " + *bad);
    body.remove_prefix(split + gap);
  }
  const std::string data = without_ascii_whitespace(body);
  if (data.empty()) return std::unexpected(std::string("missing data"));
  std::string why;
  auto der = identity::decode_base64_strict(data, &why);
  if (!der) return std::unexpected("invalid data: " + why);
  return PemDocument{std::string(*label), std::move(*der)};
}

std::expected<std::string, WorkerError> csr_from_key_pem(std::string_view key_pem) {
  auto document = read_pem_document(key_pem);
  if (!document) return load_key_error("PEM error: " + document.error());
  std::optional<identity::KeyPair> key;
  switch (key_encoding(document->der)) {
    case KeyEncoding::Pkcs8:
      key = identity::KeyPair::from_pkcs8_der(document->der);
      break;
    case KeyEncoding::Pkcs1:
      key = identity::KeyPair::from_pkcs1_rsa_der(document->der);
      break;
    case KeyEncoding::Unknown:
      break;
  }
  if (!key) return load_key_error("Could not parse key pair");
  return identity::generate_csr(*key);
}

}  // namespace quorvel::link
