// The origin services of a worker that speaks NFS: plain-path origins as the cache serves
// them, NFS origins through the client of this library, seeding for both.
#pragma once

#include "cache/origin.hpp"
#include "nfs/seed.hpp"

namespace quorvel::nfs {

// Lets code that holds a cache::OriginServices work with NFS origins through virtual calls. The
// methods are coroutines that keep their reference parameters as references, so those arguments
// must live until the awaitable has finished.
class NfsOriginServices : public cache::OriginServices {
 public:
  // Seeding is paced and announced through `seed_hooks` (unset members: the seed's own).
  explicit NfsOriginServices(SeedHooks seed_hooks = {}) : seed_hooks_(std::move(seed_hooks)) {}

  boost::asio::awaitable<std::expected<std::vector<cache::OriginEntry>, std::string>> list_inventory(
      const core::SharedOrigin& origin, std::size_t limit) override;
  boost::asio::awaitable<std::expected<void, std::string>> probe(const core::SharedOrigin& origin) override;
  // There is no std::expected around this result, so a failure that is to be reported as a value
  // has to be carried inside NfsStatusProbe.
  boost::asio::awaitable<cache::NfsStatusProbe> probe_nfs_status(const core::SharedOriginNfs& origin) override;
  boost::asio::awaitable<std::expected<cache::OriginRepoPresence, std::string>> lookup_origin_repo(
      const core::SharedOrigin& origin, std::string repo_id) override;
  // An empty optional carries no reason, unlike the error strings of the other methods.
  boost::asio::awaitable<std::optional<double>> measure_read_mbps(const core::SharedOrigin& origin) override;
  boost::asio::awaitable<std::expected<bool, std::string>> delete_origin_model(const core::SharedOrigin& origin,
                                                                              std::string repo_id) override;
  boost::asio::awaitable<std::expected<std::optional<cache::OriginSnapshot>, std::string>> fetch_origin_snapshot(
      const core::SharedOrigin& origin, std::string repo_id) override;
  boost::asio::awaitable<std::expected<cache::OriginRepoListing, std::string>> list_origin_repo(
      const core::SharedOriginNfs& origin, std::string repo_id) override;
  boost::asio::awaitable<std::expected<cache::OriginResolvedFile, std::string>> resolve_origin_file(
      const core::SharedOriginNfs& origin, std::string repo_id, std::string revision, std::string rel_path) override;
  // Default arguments follow the static type: the empty `beneath` given here applies to calls
  // through this class, not to calls through a base reference.
  boost::asio::awaitable<std::expected<void, std::string>> copy_origin_file(
      const core::SharedOriginNfs& origin, cache::OriginFileHandle handle, std::filesystem::path destination,
      std::uint64_t start, std::uint64_t end, cache::ByteLimiter limiter, cache::OriginBytesSink progress,
      std::filesystem::path beneath = {}) override;
  boost::asio::awaitable<core::CommandResult> seed_model_to_origin(core::Json payload,
                                                                   const core::ModuleContext& ctx) override;

 private:
  // Set in the constructor and not reassigned by the methods of this class, so successive seeds on
  // one object use the same hooks.
  SeedHooks seed_hooks_;
};

}  // namespace quorvel::nfs
