/*
 * Fills the seeding hook table with staging functions, so seeding code calls plain callables and
 * needs no staging types. The three hooks keep no state between them: each announce or clear call
 * derives its staging context from the module context it is given.
 */
#include "app/seed_hooks.hpp"

#include <optional>
#include <string>

#include "staging/activity.hpp"

namespace quorvel::app {

namespace {

constexpr std::string_view kPublishingDetail = "publishing to shared cache";

// Holds the limiter for as long as the acquisition runs.
boost::asio::awaitable<void> acquire_from(staging::SharedBandwidthLimiter limiter, std::uint64_t bytes) {
  co_await staging::acquire_bandwidth(*limiter, bytes);
}

}  // namespace

nfs::SeedHooks staging_seed_hooks(SeedLimiterFactory new_limiter) {
  if (!new_limiter) {
    new_limiter = [](std::uint64_t rate) { return staging::new_bandwidth_limiter(rate); };
  }
  nfs::SeedHooks hooks;
  // The limiter is built once per make_limiter call. Copies of the returned callable capture the
  // same limiter, so they draw on one bandwidth budget.
  hooks.make_limiter = [new_limiter = std::move(new_limiter)](std::uint64_t bytes_per_second) -> cache::ByteLimiter {
    staging::SharedBandwidthLimiter limiter = new_limiter(bytes_per_second);
    return [limiter](std::uint64_t bytes) { return acquire_from(limiter, bytes); };
  };
  hooks.announce = [](const core::ModuleContext& ctx, std::string_view repo) {
    const std::optional<std::string> detail{std::string(kPublishingDetail)};
    staging::send_stage_phase(staging::staging_context(ctx), staging::kStagingModelPhase, detail, repo, "", std::nullopt);
  };
  hooks.clear = [](const core::ModuleContext& ctx) { staging::clear_activity(staging::staging_context(ctx)); };
  return hooks;
}

}  // namespace quorvel::app
