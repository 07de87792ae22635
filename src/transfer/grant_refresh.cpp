/*
 * Keeps one peer's grant current by asking the controller for a new one over the event channel.
 * refresh_transfer_grant registers a oneshot sender under a fresh id, emits the request and awaits
 * the answer until the deadline. refresh_lock is taken before grant_lock and held throughout,
 * while grant_lock covers only the brief reads and the final store, so current_grant stays usable
 * during a refresh.
 */
#include "transfer/grant_refresh.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/async_oneshot.hpp"
#include "base/async_time.hpp"
#include "core/events.hpp"
#include "core/ws_message.hpp"
#include "link/incoming.hpp"

namespace quorvel::transfer {

std::shared_ptr<PeerGrantState> new_peer_grant_state(std::string source_node_id, std::string kind,
                                                     std::optional<std::string> hf_repo,
                                                     std::optional<std::string> revision, std::string grant) {
  auto state = std::make_shared<PeerGrantState>();
  state->source_node_id = std::move(source_node_id);
  state->kind = std::move(kind);
  state->hf_repo = std::move(hf_repo);
  state->revision = std::move(revision);
  state->grant = std::move(grant);
  return state;
}

// The grant is copied while the read guard is held, so a concurrent refresh can't change it
// mid-copy.
asio::awaitable<std::string> current_grant(const PeerGrantState& state) {
  auto& lock = const_cast<base::AsyncRwLock&>(state.grant_lock);
  auto guard = co_await lock.read();
  co_return state.grant;
}

core::Json grant_refresh_payload(const PeerGrantState& state, const std::string& request_id) {
  core::Json payload = core::Json::object();
  payload["requestId"] = request_id;
  payload["sourceNodeId"] = state.source_node_id;
  payload["kind"] = state.kind;
  if (state.hf_repo) payload["hfRepo"] = *state.hf_repo;
  if (state.revision) payload["revision"] = *state.revision;
  return payload;
}

// The process-wide counter keeps ids apart when several are made within one millisecond.
std::string next_grant_refresh_id(std::string_view node_id) {
  static std::atomic<std::uint64_t> counter{1};
  const std::uint64_t value = counter.fetch_add(1);
  return fmt::format("{}-grant-{}-{}", node_id, core::unix_millis_now(), value);
}

asio::awaitable<std::expected<std::string, std::string>> refresh_transfer_grant(
    PeerGrantState& state, const std::string& stale_grant, const core::ModuleContext& ctx,
    std::chrono::steady_clock::duration deadline) {
  // Callers queue here. If two saw grant A rejected and the first stored B, the second finds B
  // differs from its stale A and returns it without a request. After a failed refresh A remains,
  // so the next caller asks again.
  auto refreshing = co_await state.refresh_lock.lock();
  std::string current = co_await current_grant(state);
  if (current != stale_grant) co_return current;

  const std::string request_id = next_grant_refresh_id(ctx.node_id);
  auto [sender, receiver] = base::Oneshot<link::GrantRefreshAnswer>::channel();
  link::grant_refresh_registry().remove(request_id);
  // Registered before the event goes out, so that even an immediate answer finds its sender.
  link::grant_refresh_registry().insert(request_id, std::move(sender));
  core::emit_event_value(ctx.outbound, kGrantRefreshRequest, grant_refresh_payload(state, request_id));

  auto wait = receiver.recv();
  // The outer optional is empty when the deadline passed, the inner one when the channel closed
  // without an answer.
  std::optional<std::optional<link::GrantRefreshAnswer>> reply = co_await base::with_deadline(deadline, std::move(wait));
  if (!reply) {
    link::grant_refresh_registry().remove(request_id);
    co_return std::unexpected(std::string("controller timed out refreshing the peer grant"));
  }
  if (!*reply) co_return std::unexpected(std::string("controller closed the grant refresh response"));
  link::GrantRefreshAnswer& answer = **reply;
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  {
    auto writing = co_await state.grant_lock.write();
    // Copied, not moved, because the same answer is still returned below.
    state.grant = *answer;
  }
  co_return std::move(*answer);
}

}  // namespace quorvel::transfer
