// Peer file serving on the model-transfer listener: the probe, grant checks, the manifest's
// permission, path-safe lookup of the snapshot file, ranges, peer sessions and pacing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"
#include "base/byte_timeline.hpp"
#include "base/fs.hpp"
#include "core/manifest.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/http_types.hpp"
#include "gateway/traffic.hpp"

namespace quorvel::gateway {

inline constexpr std::string_view kModelTransferProbePath = "/__vrel_model_transfer_probe__";

// Where the served repositories live. The model cache supplies the real roots; the default
// takes the primary cache root from the manifest and the environment.
class PeerFileSource {
 public:
  virtual ~PeerFileSource() = default;
  // The hub folder ("hub" under the primary cache root) for this manifest.
  virtual std::filesystem::path hub_dir(const core::Manifest& manifest) const = 0;
};
std::shared_ptr<const PeerFileSource> default_peer_file_source();

// An opened snapshot file, not followed outside its repository folder.
struct OpenedPeerFile {
  base::fs::UniqueFd fd;
  std::uint64_t size = 0;
};
enum class PeerFileRefusal : std::uint8_t { forbidden, not_found };

// Opens `relative` (already split into safe segments) of snapshot `revision` beneath
// `repo_dir`. Links may point anywhere inside the repository folder (the snapshot's links
// into "blobs"), never outside it; the result must be a regular file.
std::expected<OpenedPeerFile, PeerFileRefusal> open_snapshot_file(const std::filesystem::path& repo_dir,
                                                                  std::string_view revision,
                                                                  const std::vector<std::string>& relative);

struct PeerSessionKey {
  std::string dest_node_id;
  std::string kind;
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  bool operator==(const PeerSessionKey&) const = default;
};

class PeerSessionRegistry : public std::enable_shared_from_this<PeerSessionRegistry> {
 public:
  class Guard {
   public:
    Guard(std::shared_ptr<PeerSessionRegistry> registry, PeerSessionKey key)
        : registry_(std::move(registry)), key_(std::move(key)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (registry_) registry_->release(key_);
    }

   private:
    std::shared_ptr<PeerSessionRegistry> registry_;
    PeerSessionKey key_;
  };

  // Admits a request of an existing session at once, a new session while fewer than
  // `limit` (0 counts as 1) are open.
  std::optional<Guard> admit(const PeerSessionKey& key, std::uint32_t limit);
  std::size_t session_count() const;

 private:
  void release(const PeerSessionKey& key);
  struct Entry {
    PeerSessionKey key;
    std::uint64_t count = 0;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Waits until `n` bytes may be sent under `aggregate_mibps` (0: no cap of its own) and the
// traffic gate's `clearance` (empty: none): until the end of their span on the listener run's
// timeline, every served chunk reserving its span on it.
boost::asio::awaitable<void> pace_served_bytes(base::ByteTimeline& pacer, std::uint64_t n, std::uint32_t aggregate_mibps,
                                               const TransferClearance& clearance);

// What every request of one listener run shares.
struct PeerFilesState {
  std::filesystem::path manifest_path;
  std::shared_ptr<base::AsyncRwLock> token_lock = std::make_shared<base::AsyncRwLock>();
  std::shared_ptr<std::string> token;  // guarded by token_lock
  std::shared_ptr<base::AsyncRwLock> worker_id_lock = std::make_shared<base::AsyncRwLock>();
  std::shared_ptr<std::string> worker_id;  // guarded by worker_id_lock
  std::shared_ptr<PeerSessionRegistry> sessions = std::make_shared<PeerSessionRegistry>();
  std::shared_ptr<base::ByteTimeline> pacer = std::make_shared<base::ByteTimeline>();
  std::shared_ptr<const PeerFileSource> source = default_peer_file_source();
  TransferClearance transfer_clearance;  // what served bytes wait for (empty: nothing)
};

boost::asio::awaitable<HttpResponse> peer_files_router(HttpRequest request, std::shared_ptr<PeerFilesState> state);

}  // namespace quorvel::gateway
