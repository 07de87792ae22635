// Grant verification: the signature is checked before the payload is decoded, so a tampered
// payload is never parsed.
#include "gateway/grant.hpp"

#include <chrono>
#include <limits>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace quorvel::gateway {
namespace {

// Checks the credentials that requests present. A grant is "payload.signature", both parts
// base64url: verify_transfer_grant compares the signature with an HMAC of the payload, then
// decodes the JSON into GrantJson and checks source, destination and expiry. Whatever fails, the
// result is the same nullopt, without a reason. The relay takes a request's token with
// bearer_token and compares it through tokens_equal_ct, which also serves the signature check.
struct GrantJson {
  std::string sourceNodeId;
  std::string destNodeId;
  std::string kind;
  std::optional<std::string> hfRepo;
  std::optional<std::string> revision;
  std::uint64_t expiresAt = 0;
};

json::Result<GrantJson> decode_grant(const Json& value) {
  // Built on the first call and reused by later ones; initialization of a local static is
  // thread-safe.
  static const auto record = json::Record<GrantJson>("TransferGrant")
                                 .required("sourceNodeId", &GrantJson::sourceNodeId)
                                 .required("destNodeId", &GrantJson::destNodeId)
                                 .required("kind", &GrantJson::kind)
                                 .optional("hfRepo", &GrantJson::hfRepo)
                                 .optional("revision", &GrantJson::revision)
                                 .required("expiresAt", &GrantJson::expiresAt)
                                 .ignore_unknown();
  return record.decode(value);
}

}  // namespace

// Collects the differing bits of all bytes and looks at them only at the end, so the time does not
// depend on where the first mismatch is: 'a' against 'c' leaves 0x02 in diff, and no later byte
// can clear it. An early exit from the loop would break this.
bool tokens_equal_ct(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
}

std::optional<TransferGrant> verify_transfer_grant(std::string_view grant, std::string_view key,
                                                   std::string_view expected_source, std::uint64_t now_ms) {
  const auto dot = grant.find('.');
  // Exactly one dot is accepted: "a.b" goes on, "ab" and "a.b.c" do not.
  if (dot == std::string_view::npos || grant.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  // The HMAC covers this encoded text as received, not the bytes it decodes to.
  const std::string_view payload_text = grant.substr(0, dot);
  const auto signature = base::crypto::base64url_decode(grant.substr(dot + 1));
  if (!signature) return std::nullopt;
  // hmac_sha256 hashes a key longer than the block first, as HMAC prescribes.
  const std::string mac = base::crypto::hmac_sha256(key, payload_text);
  if (signature->size() != 32 || !tokens_equal_ct(*signature, mac)) return std::nullopt;
  const auto payload = base::crypto::base64url_decode(payload_text);
  if (!payload) return std::nullopt;
  auto value = json::parse(*payload);
  if (!value) return std::nullopt;
  auto decoded = decode_grant(*value);
  if (!decoded) return std::nullopt;
  if (decoded->sourceNodeId != expected_source) return std::nullopt;
  // A destination of whitespace alone counts as missing; any other is returned untrimmed.
  if (base::trim_unicode_whitespace(decoded->destNodeId).empty()) return std::nullopt;
  // The expiry moment itself is already too late: with expiresAt 1000, 999 passes and 1000 does
  // not. Both values must be in the same unit.
  if (decoded->expiresAt <= now_ms) return std::nullopt;
  return TransferGrant{std::move(decoded->sourceNodeId), std::move(decoded->destNodeId), std::move(decoded->kind),
                       std::move(decoded->hfRepo),       std::move(decoded->revision),   decoded->expiresAt};
}

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would turn into a huge unsigned number below.
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const auto ms = static_cast<std::uint64_t>(ns) / 1'000'000u;
  return ms;
}

std::optional<std::string> bearer_token(const std::vector<HttpHeader>& headers) {
  const HttpHeader* auth = find_header(headers, "authorization");
  if (auth == nullptr) return std::nullopt;
  const std::string_view value = auth->value;
  // One control or non-ASCII byte anywhere in the value, tab excepted, rejects the whole header.
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!((u >= 32 && u <= 126) || u == '\t')) return std::nullopt;
  }
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = value.substr(0, space);
  if (!base::equals_ascii_nocase(scheme, "bearer")) return std::nullopt;
  // Extra blanks around the token are dropped but inner ones stay: "Bearer   abc " yields "abc".
  // Blanks alone yield no token.
  std::string_view rest = value.substr(space + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace quorvel::gateway
