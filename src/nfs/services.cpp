/*
 * Routes origin operations either to the NFS functions of this namespace or to the inherited
 * plain-path services. Methods taking a SharedOrigin test with std::get_if which alternative it
 * holds; an NFS origin goes to the free function, and anything else to the OriginServices method
 * of the same name. Methods taking a SharedOriginNfs have no choice to make and forward at once.
 * Results and error texts pass through unchanged, and the only state used is the seed hooks, read
 * when seeding.
 */
#include "nfs/services.hpp"

#include "nfs/origin_ops.hpp"
#include "nfs/seed.hpp"
#include "nfs/striped.hpp"

namespace quorvel::nfs {

using cache::OriginServices;

asio::awaitable<std::expected<std::vector<cache::OriginEntry>, std::string>> NfsOriginServices::list_inventory(
    const core::SharedOrigin& origin, std::size_t limit) {
  // `nfs` points into the caller's origin, and the coroutine keeps only a reference to it, so the
  // origin must live until the awaited result is there.
  if (const auto* nfs = std::get_if<core::SharedOriginNfs>(&origin)) co_return co_await nfs_origin_inventory(*nfs, limit);
  // The qualified name picks the base version; an unqualified call would dispatch back to this
  // override and recurse without end.
  co_return co_await OriginServices::list_inventory(origin, limit);
}

asio::awaitable<std::expected<void, std::string>> NfsOriginServices::probe(const core::SharedOrigin& origin) {
  if (const auto* nfs = std::get_if<core::SharedOriginNfs>(&origin)) co_return co_await probe_nfs_origin(*nfs);
  co_return co_await OriginServices::probe(origin);
}

asio::awaitable<cache::NfsStatusProbe> NfsOriginServices::probe_nfs_status(const core::SharedOriginNfs& origin) {
  co_return co_await nfs_status_probe(origin);
}

asio::awaitable<std::expected<cache::OriginRepoPresence, std::string>> NfsOriginServices::lookup_origin_repo(
    const core::SharedOrigin& origin, std::string repo_id) {
  if (const auto* nfs = std::get_if<core::SharedOriginNfs>(&origin)) {
    // Moving the id is harmless to the fallback below, because this branch always returns.
    co_return co_await lookup_nfs_origin_repo(*nfs, std::move(repo_id));
  }
  co_return co_await OriginServices::lookup_origin_repo(origin, std::move(repo_id));
}

asio::awaitable<std::optional<double>> NfsOriginServices::measure_read_mbps(const core::SharedOrigin& origin) {
  if (const auto* nfs = std::get_if<core::SharedOriginNfs>(&origin)) co_return co_await measure_nfs_read_mbps(*nfs);
  co_return co_await OriginServices::measure_read_mbps(origin);
}

asio::awaitable<std::expected<bool, std::string>> NfsOriginServices::delete_origin_model(const core::SharedOrigin& origin,
                                                                                        std::string repo_id) {
  if (const auto* nfs = std::get_if<core::SharedOriginNfs>(&origin)) {
    co_return co_await delete_nfs_origin_model(*nfs, std::move(repo_id));
  }
  co_return co_await OriginServices::delete_origin_model(origin, std::move(repo_id));
}

asio::awaitable<std::expected<std::optional<cache::OriginSnapshot>, std::string>> NfsOriginServices::fetch_origin_snapshot(
    const core::SharedOrigin& origin, std::string repo_id) {
  if (const auto* nfs = std::get_if<core::SharedOriginNfs>(&origin)) {
    co_return co_await fetch_repo_from_nfs_origin(*nfs, std::move(repo_id));
  }
  co_return co_await OriginServices::fetch_origin_snapshot(origin, std::move(repo_id));
}

asio::awaitable<std::expected<cache::OriginRepoListing, std::string>> NfsOriginServices::list_origin_repo(
    const core::SharedOriginNfs& origin, std::string repo_id) {
  co_return co_await list_nfs_origin_repo(origin, std::move(repo_id));
}

asio::awaitable<std::expected<cache::OriginResolvedFile, std::string>> NfsOriginServices::resolve_origin_file(
    const core::SharedOriginNfs& origin, std::string repo_id, std::string revision, std::string rel_path) {
  co_return co_await resolve_nfs_origin_file(origin, std::move(repo_id), std::move(revision), std::move(rel_path));
}

asio::awaitable<std::expected<void, std::string>> NfsOriginServices::copy_origin_file(
    const core::SharedOriginNfs& origin, cache::OriginFileHandle handle, std::filesystem::path destination,
    std::uint64_t start, std::uint64_t end, cache::ByteLimiter limiter, cache::OriginBytesSink progress,
    std::filesystem::path beneath) {
  // The `nfs::` qualifier is needed: inside the class the plain name finds this member, which
  // hides the free function.
  co_return co_await nfs::copy_origin_file(origin, std::move(handle), std::move(destination), start, end,
                                           std::move(limiter), std::move(progress), std::move(beneath));
}

asio::awaitable<core::CommandResult> NfsOriginServices::seed_model_to_origin(core::Json payload,
                                                                            const core::ModuleContext& ctx) {
  // The seed gets this object itself, so it can reach the overrides above. The object and its
  // hooks must outlive the awaited call.
  co_return co_await nfs::seed_model_to_origin(*this, seed_hooks_, std::move(payload), ctx);
}

}  // namespace quorvel::nfs
