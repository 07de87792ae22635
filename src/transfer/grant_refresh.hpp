// The transfer grant one peer source presents, shared by every request to that peer, and
// its refresh through the controller when the peer rejects it: one request per stale grant
// however many transfers saw the rejection at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"
#include "core/module.hpp"

namespace quorvel::transfer {

inline constexpr std::chrono::seconds kGrantRefreshDeadline{15};
inline constexpr std::string_view kGrantRefreshRequest = "worker:transfer_grant_refresh_request";

struct PeerGrantState {
  std::string source_node_id;
  std::string kind;  // "models" or "registry"
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;

  base::AsyncRwLock grant_lock;
  std::string grant;  // under grant_lock
  base::AsyncMutex refresh_lock;
};

std::shared_ptr<PeerGrantState> new_peer_grant_state(std::string source_node_id, std::string kind,
                                                     std::optional<std::string> hf_repo,
                                                     std::optional<std::string> revision, std::string grant);

boost::asio::awaitable<std::string> current_grant(const PeerGrantState& state);

// The request's payload (keys in wire order).
core::Json grant_refresh_payload(const PeerGrantState& state, const std::string& request_id);
// "{node}-grant-{unix ms}-{counter}".
std::string next_grant_refresh_id(std::string_view node_id);

// The grant to use next, or the error text ("controller timed out refreshing the peer
// grant", "controller closed the grant refresh response", the controller's own text).
boost::asio::awaitable<std::expected<std::string, std::string>> refresh_transfer_grant(
    PeerGrantState& state, const std::string& stale_grant, const core::ModuleContext& ctx,
    std::chrono::steady_clock::duration deadline = kGrantRefreshDeadline);

}  // namespace quorvel::transfer
