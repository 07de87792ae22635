// The "model_transfer" command module: the model-transfer listener's status and a probe of
// another worker's listener.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/module.hpp"

namespace quorvel::gateway {

struct ProbeRequest {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t timeoutMs = 0;
};

// The probe reply {code, detail, latencyMs, httpStatus}; never fails.
boost::asio::awaitable<base::json::Json> probe_model_transfer(ProbeRequest request);

// The status reply from the listener's record and live counters.
base::json::Json model_transfer_status_reply();

std::shared_ptr<core::WorkerModule> make_model_transfer_module();

}  // namespace quorvel::gateway
