// The stale sweeps: models and engine images unused for a number of days.
#include "staging/stale_sweeps.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "cache/models_event.hpp"
#include "cache/status.hpp"
#include "docker/api_path.hpp"
#include "docker/docker_client.hpp"
#include "docker/image_use.hpp"
#include "link/process_facts.hpp"
#include "link/session.hpp"
#include "staging/census.hpp"
#include "staging/eviction.hpp"

namespace quorvel::staging {

namespace {

// Removes cached models and engine images that have not been used for a given number of days, and
// reports how many went and how many bytes that freed. evict_stale reads one optional day count
// for each kind and turns it into a cutoff time. Models pass through the workload census, a local
// filter and the controller's advice before removal; images are checked against the containers
// Docker lists. The two counts are added up, and the cache status is refreshed once at the end if
// something was removed.
constexpr std::string_view kDockerTarget = "gpu_quorvel_worker::modules::docker";

// Seconds since the Unix epoch; a clock set before 1970 reads as 0, so the cutoff arithmetic never
// starts from a negative time.
std::int64_t unix_secs_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

asio::awaitable<void> store_fresh_cache_status(const core::ModuleContext& ctx, cache::OriginServices& origin) {
  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  co_await cache::refresh_cache_status_snapshot(roots, origin);
}

// Nothing for a payload that is not an object and for a key that is missing, not an integer,
// negative or 0. evict_stale takes nothing as "skip this sweep", so 0 days does not mean "remove
// everything".
std::optional<std::uint32_t> day_count(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto found = payload.find(std::string(key));
  // A value built in the process may hold a non-negative integer in its signed form.
  if (found == payload.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_integer() && !found->is_number_unsigned() && found->get<std::int64_t>() < 0) return std::nullopt;
  const auto days = static_cast<std::uint32_t>(found->get<std::uint64_t>() & 0xffffffffu);
  if (days == 0) return std::nullopt;
  return days;
}

// Widening `days` before the multiplication keeps the product from overflowing 32 bits. With now =
// 1700000000 and 30 days the span is 2592000 and the cutoff 1697408000; with 20000 days the span,
// 1728000000, exceeds now and the cutoff is 0.
std::int64_t cutoff_secs(std::int64_t now, std::uint32_t days) {
  const std::int64_t span = static_cast<std::int64_t>(days) * 86400;
  return now > span ? now - span : 0;
}

asio::awaitable<EvictionCount> evict_stale_models(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                  const cache::CacheRoots& roots,
                                                  const std::vector<std::string>& in_use, std::uint32_t days) {
  const std::int64_t cutoff = cutoff_secs(unix_secs_now(), days);
  // Capturing `roots` by reference is fine here, as this coroutine waits for the listing to end
  // and its caller keeps the roots until then.
  auto list = [&roots] { return list_eviction_candidates(roots); };
  std::vector<EvictionCandidate> listed = co_await base::run_blocking(std::move(list));
  std::vector<EvictionCandidate> candidates;
  // Strictly older than the cutoff, so a model changed exactly at it stays. The census names in
  // `in_use` go into the filter here, before the controller is asked.
  for (EvictionCandidate& c : listed)
    if (c.modified_secs < cutoff && offerable_candidate(roots, c, in_use)) candidates.push_back(std::move(c));
  if (candidates.empty()) co_return EvictionCount{};
  sort_oldest_first(candidates);
  std::uint64_t total = 0;
  for (const EvictionCandidate& c : candidates) total = base::saturating_add(total, c.size_bytes);
  // The request asks for room equal to all candidates together, so that each of them can be
  // allowed. Candidates that add up to 0 bytes would ask for 0 GB; the smallest positive normal
  // double keeps the figure above zero.
  const double needed_gb = std::max(static_cast<double>(total) / kGiB, std::numeric_limits<double>::min());
  const std::vector<link::EvictionAllowedModel> allowed =
      co_await request_eviction_advice(roots.primary.host_path, needed_gb, candidates, kEvictionAdviceTimeout, ctx);
  // Ties the advice back to the local list: an allowed entry that matches no candidate yields
  // nothing, so the controller cannot name a model that this sweep did not offer.
  const AllowedPick pick = [&candidates](const link::EvictionAllowedModel& entry) -> std::optional<EvictionCandidate> {
    const EvictionCandidate* c = match_allowed(candidates, entry);
    if (c == nullptr) return std::nullopt;
    return *c;
  };
  // The sweep goes by age and has no amount of space to reach, so it never reports that enough was
  // freed.
  const EvictionDone never = [] { return false; };
  const EvictionHeard evicted = [days](const EvictionCandidate& c) {
    log::info(kEvictionLog, "evicted an unused model", {{"model", c.dir_name}, {"days", days}});
  };
  const EvictionCount count = co_await evict_allowed(roots, allowed, pick, never, evicted);
  if (count.removed > 0) co_await cache::emit_models_event(ctx, origin, "evicted");
  co_return count;
}

asio::awaitable<std::expected<EvictionCount, std::string>> image_age_sweep(const core::ModuleContext& ctx,
                                                                           std::uint32_t days) {
  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(std::move(client.error()));
  EvictionCount count;
  const std::int64_t cutoff = cutoff_secs(unix_secs_now(), days);
  docker::ListContainersOptions every;
  every.all = true;
  // Stopped containers count too: their images are still needed to start them again. If the
  // listing fails, nothing is known about use, and the sweep ends with a count of zero instead of
  // an error.
  const auto containers = co_await client->list_containers(every);
  if (!containers) {
    log::warn(kDockerTarget, "cannot list containers for the age sweep — removing nothing",
              {{"error", containers.error().message()}});
    co_return count;
  }
  std::vector<std::string> in_use;
  // A container can refer to its image by name or by id, so both are collected and a match on
  // either protects the image.
  for (const docker::ContainerSummary& c : *containers) {
    in_use.push_back(c.image);
    in_use.push_back(c.image_id);
  }
  const auto used = [&in_use](const std::string& text) {
    return !text.empty() && std::find(in_use.begin(), in_use.end(), text) != in_use.end();
  };
  const auto images = co_await client->list_images();
  if (!images) {
    log::warn(kDockerTarget, "cannot list images for the age sweep", {{"error", images.error().message()}});
    co_return count;
  }
  for (const docker::ImageSummary& image : *images) {
    // One tag in use protects the whole image, whichever of its tags the removal would name.
    if (used(image.id) || std::any_of(image.repo_tags.begin(), image.repo_tags.end(), used)) continue;
    // The marker path and the removal both need a name, so an image with no tags, or only the
    // dangling one, is passed over.
    const auto named = std::find_if(image.repo_tags.begin(), image.repo_tags.end(), is_named_image_tag);
    if (named == image.repo_tags.end()) continue;
    const std::string name = *named;
    const fs::path marker = docker::image_use_marker_path(ctx.runtime_dir, name);
    std::error_code ec;
    const auto marker_time = fs::last_write_time(marker, ec);
    const bool by_marker = !ec;
    // The marker file's modification time is the last use. Without a readable marker the image's
    // creation time stands in, so an image with no recorded use ages from when it was built.
    std::int64_t last_use = image.created;
    if (by_marker) {
      // The file clock may count from another epoch than the system clock, so the time is
      // converted before it is compared with a Unix cutoff.
      const auto system = std::chrono::file_clock::to_sys(marker_time);
      last_use = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    }
    if (last_use > cutoff) continue;
    const auto removed = co_await client->request(docker::engine_request("DELETE", docker::image_path(name)));
    if (!removed) {
      // One image that cannot be removed does not end the sweep; its marker stays and it is not
      // counted.
      log::warn(kDockerTarget, "could not remove image", {{"image", name}, {"error", removed.error().message()}});
      continue;
    }
    ++count.removed;
    count.freed = base::saturating_add(count.freed, image.size > 0 ? static_cast<std::uint64_t>(image.size) : 0);
    fs::remove(marker, ec);
    log::info(kDockerTarget, "removed an unused engine image", {{"image", name}, {"days", days}, {"by_marker", by_marker}});
  }
  if (count.removed > 0) co_await report_image_inventory(ctx);
  co_return count;
}

}  // namespace

bool is_named_image_tag(std::string_view tag) { return tag != "<none>:<none>"; }

asio::awaitable<core::CommandResult> evict_stale(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                 Json payload) {
  const std::optional<std::uint32_t> model_days = day_count(payload, "modelsOlderThanDays");
  const std::optional<std::uint32_t> image_days = day_count(payload, "imagesOlderThanDays");
  std::uint32_t evicted = 0;
  std::uint64_t freed = 0;
  const bool process_runtime = link::engine_runtime_kind() == "process";

  if (model_days) {
    // Taken before any model is touched: when the census fails, what is in use is unknown and the
    // command fails without removing anything.
    const WorkloadCensus census = co_await workload_census();
    if (!census) co_return std::unexpected(core::CommandError::failed(census.error()));
    const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
    const EvictionCount models = co_await evict_stale_models(ctx, origin, roots, *census, *model_days);
    evicted += models.removed;
    freed = base::saturating_add(freed, models.freed);
  }
  // On the process runtime the image sweep is left out even when a day count was sent, and Docker
  // is not contacted.
  if (image_days && !process_runtime) {
    auto images = co_await image_age_sweep(ctx, *image_days);
    if (!images) co_return std::unexpected(core::CommandError::failed(images.error()));
    evicted += images->removed;
    freed = base::saturating_add(freed, images->freed);
  }
  if (evicted > 0) co_await store_fresh_cache_status(ctx, origin);
  Json reply = Json::object();
  reply["evicted"] = evicted;
  reply["freedBytes"] = freed;
  co_return reply;
}

asio::awaitable<void> report_image_inventory(const core::ModuleContext& ctx) {
  co_await link::report_image_inventory(ctx, link::TruncatedFlag::when_cut);
}

}  // namespace quorvel::staging
