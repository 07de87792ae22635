// How the worker introduces itself at every connection: the "worker:register" payload (who
// the node is, what it can do, what the host is, where the controller was reached, a
// certificate request for the data gateway's key, its place in a handover), then
// "worker:gpu_inventory" and the image inventory of "worker:images_event".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/events.hpp"
#include "core/gpu_provider.hpp"
#include "core/node_lock.hpp"
#include "core/worker_error.hpp"
#include "docker/image_summary.hpp"
// The process-wide facts the registration announces.
#include "link/process_facts.hpp"

namespace quorvel::link {

inline constexpr std::string_view kRegisterEvent = "worker:register";
inline constexpr std::string_view kGpuInventoryEvent = "worker:gpu_inventory";
inline constexpr std::string_view kImagesEvent = "worker:images_event";
inline constexpr std::string_view kDataGatewayKeyFile = "data_gateway_key.pem";
inline constexpr std::size_t kNameLimit = 253;
inline constexpr std::size_t kMaxImageEntries = 256;

// ---- what registration reads of other subsystems ----

// The self-update subsystem's view of a handover, supplied by the composition root.
class HandoverView {
 public:
  virtual ~HandoverView() = default;
  // This process's handover environment; none when it is not a replacement.
  virtual std::optional<core::HandoverEnv> env() const = 0;
  // The record in the runtime directory; none when missing, unreadable or undecodable.
  virtual std::optional<core::HandoverRecordView> record() const = 0;
  // The process `pid` exists and started at `start_ticks`.
  virtual bool process_matches(std::uint32_t pid, std::uint64_t start_ticks) const = 0;
};

// None once the handover finished, else the replacement's generation (none without a view).
std::optional<std::string> current_handover_generation(const HandoverView* handover);

// "data_gateway_key.pem" of `dir` as read, when it is UTF-8 and not blank.
std::optional<std::string> read_data_gateway_key(const std::filesystem::path& dir);

// ---- the three messages ----

struct RegistrationInputs {
  std::string node_id;
  std::string controller_url;
  core::WorkerConfig config;
  core::SharedGpuProvider gpu;
  bool docker_available = false;
  bool containerd_image_store = false;
  std::filesystem::path identity_dir;  // where "data_gateway_key.pem" lives
  std::shared_ptr<const HandoverView> handover;  // null: no handover facts
  std::shared_ptr<const GatewayBoundPort> gateway_port;  // null or 0: the listen port is reported
};

// The "worker:register" payload. Blocking (files, key generation, hashing the executable).
// Fails only when the installation id or the build information cannot be had.
std::expected<Json, core::WorkerError> build_register_payload(const RegistrationInputs& inputs);

// "nodeId" and "gpus" (empty when the provider cannot list them). Blocking.
Json gpu_inventory_payload(std::string_view node_id, const core::GpuProvider& gpu);

// The images event's entries: named tags in order, at most 256 ("truncated" then true).
struct ImageInventory {
  std::vector<core::ImageEntry> images;
  bool truncated = false;
};
ImageInventory image_inventory(const std::vector<docker::ImageSummary>& images);

}  // namespace quorvel::link
