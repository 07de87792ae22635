// The plain-HTTP model-transfer listener: waits for the model-transfer token, binds
// VREL_MODEL_TRANSFER_PORT on all addresses with retries, publishes its state, serves peer
// files and keeps the token and the worker id current without a restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/listener.hpp"
#include "gateway/peer_files.hpp"

namespace quorvel::gateway {

// The record the model-transfer status command reports.
struct ModelTransferListenerState {
  std::string state = "waiting_for_credentials";
  std::uint16_t configured_port = 0;
  std::optional<std::uint16_t> bound_port;
  std::optional<std::string> detail;
  std::uint64_t active_connections = 0;
  std::uint64_t rejected_connections = 0;
  std::uint64_t max_connections = 0;
};

ModelTransferListenerState model_transfer_state();
void set_model_transfer_state(std::string state, std::uint16_t configured_port, std::optional<std::uint16_t> bound_port,
                              std::optional<std::string> detail);

// "model_transfer_token" of `dir`, trimmed; nothing when unreadable or blank.
std::optional<std::string> read_model_transfer_token(const std::filesystem::path& dir);

// Runs until aborted. `source` locates the served repositories (null: the default); `config`
// gives the cap and the time limits of its connections; served bytes wait for `clearance`
// (empty: nothing).
boost::asio::awaitable<void> model_transfer_listener(std::shared_ptr<const PeerFileSource> source = nullptr,
                                                     ListenerConfig config = model_transfer_listener_config(),
                                                     TransferClearance clearance = {});

}  // namespace quorvel::gateway
