// Transfer grants: the controller-signed credential with which one worker fetches model
// files or images from another, and the two helpers both listeners use with them (the
// bearer token of a request, the current Unix time in milliseconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/http_types.hpp"

namespace quorvel::gateway {

struct TransferGrant {
  std::string source_node_id;
  std::string dest_node_id;
  std::string kind;  // "models" or "registry"
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  std::uint64_t expires_at = 0;  // Unix milliseconds

  bool operator==(const TransferGrant&) const = default;
};

// The grant when its signature (HMAC-SHA-256 keyed with `key` over the payload text), its
// source node and its expiry check out; nothing otherwise, without saying why.
std::optional<TransferGrant> verify_transfer_grant(std::string_view grant, std::string_view key,
                                                   std::string_view expected_source, std::uint64_t now_ms);

// Whole milliseconds since the epoch; 0 before it, saturating at the largest value.
std::uint64_t unix_time_ms();

// The Bearer token of the first Authorization header, trimmed; nothing when absent or malformed.
std::optional<std::string> bearer_token(const std::vector<HttpHeader>& headers);

// Equal in time that depends only on the length.
bool tokens_equal_ct(std::string_view presented, std::string_view expected);

}  // namespace quorvel::gateway
