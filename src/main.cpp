// Composition root of gpu-quorvel-worker: builds the multi-threaded runtime and the services
// the daemon is made of (src/app), hands them with the modes to the command line's async_main,
// runs it and exits with the status it returns.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "app/modes.hpp"
#include "app/module_factory.hpp"
#include "base/runtime.hpp"
#include "core/cli.hpp"
#include "core/daemon.hpp"
#include "core/logging.hpp"
#include "gpu/error_report.hpp"
#include "gpu/xid_journal.hpp"
#include "update/adapters.hpp"
#include "update/handover.hpp"

int main(int argc, char** argv) {
  // Writes to closed pipes and sockets fail with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Each relayed request frees buffers of some tens of KiB: with the default trim threshold
  // the lanes' arenas handed those pages back to the kernel and faulted them in again for the
  // next request (a third of the relay's throughput at 64 connections).
  mallopt(M_TRIM_THRESHOLD, 4 << 20);

  // Process-wide wiring of the subsystems, before any task runs: panics and infrastructure
  // failures of commands become error reports for the controller.
  quorvel::core::set_error_report_recorder([](quorvel::core::ErrorReportKind kind, std::string_view name,
                                               std::string_view message, std::vector<std::string> frames) {
    quorvel::gpu::record_error_report(kind, name, message, std::move(frames));
  });

  // The handover hand-off is read and removed from the environment while this is the only
  // thread: unsetenv beside another thread's getenv is a data race.
  (void)quorvel::update::capture_handover_env();

  std::optional<quorvel::base::Runtime> runtime;
  try {
    // One runtime thread per CPU unless VREL_WORKER_THREADS names a count.
    runtime.emplace(quorvel::base::parse_thread_count(std::getenv("VREL_WORKER_THREADS")));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  // The run sequence and the enroll and apply modes, with this build's services, modules and
  // session services.
  quorvel::core::ModeHandlers modes;
  {
    const quorvel::app::WorkerServices services = quorvel::app::make_worker_services();
    auto run_options = std::make_shared<quorvel::app::RunOptions>();
    run_options->cache_roots = std::make_shared<quorvel::app::WorkerCacheRoots>();
    run_options->workload_hooks = services.workload_hooks;
    run_options->connect.session_services = quorvel::app::worker_session_services(runtime->executor(), services);
    run_options->health_handover = quorvel::update::make_health_handover();
    run_options->connect.handover = quorvel::update::make_link_handover(services.gateway_port);
    run_options->connect.self_update = quorvel::update::make_self_updater(services.gateway_port);
    run_options->connect.listeners = quorvel::app::worker_link_listeners(runtime->executor(), services.gateway_port);
    modes = quorvel::app::worker_modes(std::move(run_options), std::make_shared<quorvel::app::WorkerHostAppApplier>());
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  int status = 1;
  std::exception_ptr escaped;
  boost::asio::co_spawn(runtime->executor(), quorvel::core::async_main(std::move(args), std::move(modes)),
                        [&](std::exception_ptr error, int result) {
                          escaped = error;
                          status = result;
                          runtime->stop();
                        });
  runtime->run();
  // Tasks still running end with the runtime; durable files are always replaced
  // atomically, so nothing needs flushing here.
  runtime.reset();
  quorvel::gpu::stop_xid_journal();
  if (escaped) std::rethrow_exception(escaped);  // to the terminate handler
  return status;
}
