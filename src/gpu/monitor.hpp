// The "monitor" command module: live GPU statistics on and off, the GPU crash diagnostic and
// Xid journal reads; its background tasks are the heartbeat, the error-report sender and the
// GPU timeline. Also the JSON forms the GPU reports share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "core/module.hpp"
#include "gpu/timeline.hpp"
#include "gpu/xid_journal.hpp"

namespace quorvel::gpu {

inline constexpr std::string_view kGpuStatsMessage = "worker:gpu_stats";
inline constexpr std::string_view kHeartbeatMessage = "worker:heartbeat";

struct MonitorOptions {
  std::chrono::steady_clock::duration stats_period = std::chrono::seconds(2);
  std::chrono::steady_clock::duration heartbeat_period = std::chrono::seconds(10);
  std::chrono::steady_clock::duration error_report_period = std::chrono::seconds(30);
  TimelineOptions timeline;
  // The digest of the last staging inventory report; empty function or none: "".
  std::function<std::optional<std::string>()> cache_digest;
  // The Xid journal view for (UUIDs, events since); empty: the process journal.
  std::function<XidJournalView(const std::vector<std::string>&, std::int64_t)> xid_snapshot;
  // Boot id and driver version for the crash diagnostic; empty: read_boot_id / the provider.
  std::function<std::optional<std::string>()> boot_id;
};

// The payload of one "worker:gpu_stats": samples merged with their throttle states (the
// time only when above 0), ours marked, and the latest engine samples.
base::json::Json gpu_stats_payload(const core::ModuleContext& ctx);

// The live-statistics task: one "worker:gpu_stats" at once and every period after, until
// aborted or the outbound queue is found closed.
boost::asio::awaitable<void> send_gpu_stats(core::SharedModuleContext ctx, std::chrono::steady_clock::duration period);
boost::asio::awaitable<void> send_heartbeat(core::SharedModuleContext ctx, MonitorOptions options);
boost::asio::awaitable<void> send_error_reports(core::SharedModuleContext ctx, std::chrono::steady_clock::duration period);

class MonitorModule final : public core::WorkerModule {
 public:
  // Tasks are spawned on `ex` (the session's runtime).
  MonitorModule(core::SharedModuleContext ctx, boost::asio::any_io_executor ex, MonitorOptions options);
  ~MonitorModule() override;

  std::string_view name() const override { return "monitor"; }
  std::span<const std::string_view> commands() const override;
  boost::asio::awaitable<core::CommandResult> handle(std::string_view type, core::Json payload,
                                                     const core::ModuleContext& ctx) override;
  // Heartbeat, error reports, timeline, in this order.
  std::vector<base::TaskHandle> start(core::SharedModuleContext ctx) override;
  core::ModuleStatus status(const core::ModuleContext& ctx) override;

 private:
  boost::asio::awaitable<core::CommandResult> live_start();
  core::CommandResult live_stop();
  boost::asio::awaitable<core::CommandResult> crash_diagnostic(const core::Json& payload, const core::ModuleContext& ctx);
  boost::asio::awaitable<core::CommandResult> xid_journal(const core::Json& payload);

  core::SharedModuleContext ctx_;
  boost::asio::any_io_executor ex_;
  MonitorOptions options_;
  std::mutex live_mutex_;
  base::TaskHandle live_;
};

std::shared_ptr<core::WorkerModule> make_monitor_module(core::SharedModuleContext ctx, boost::asio::any_io_executor ex,
                                                        MonitorOptions options = {});

}  // namespace quorvel::gpu
