// The one-shot command-line modes above the core: "enroll" gives a fresh node its identity
// with an explicit token, "apply" starts the host application container the node manifest
// declares. And these with the run sequence as the modes main.cpp hands to async_main.
#pragma once

#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/run_worker.hpp"
#include "core/cli.hpp"
#include "core/daemon.hpp"
#include "core/manifest.hpp"

namespace quorvel::app {

// What the apply mode needs of the host-application subsystem; main.cpp supplies the real one
// (WorkerHostAppApplier, module_factory.hpp). The base class, what a test that passes none
// gets, refuses: no container support.
class HostAppApplier {
 public:
  virtual ~HostAppApplier() = default;
  // Starts the manifest's container; the JSON result or the error text.
  virtual std::expected<nlohmann::ordered_json, std::string> apply_host_app_manifest(const core::Manifest& manifest,
                                                                                     const std::filesystem::path& runtime_dir) {
    (void)manifest;
    (void)runtime_dir;
    return std::unexpected(std::string("host application containers are not available in this build"));
  }
  // The worker's runtime directory (VREL_RUNTIME_DIR when set and not empty).
  virtual std::filesystem::path runtime_dir() const;
};

struct EnrollModeOptions {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  link::EnrollmentOps enrollment;  // empty members: the real ones
};

boost::asio::awaitable<core::ModeResult> run_enroll_mode(std::vector<std::string> args, EnrollModeOptions options = {});
// `crash_loop_check` runs first, as at every daemon start: false when it rolled a
// crash-looping update back (it logged why), and apply then ends with status 70.
core::ModeResult run_apply_mode(HostAppApplier& applier, std::FILE* out = stdout,
                                const std::function<bool()>& crash_loop_check = {});

// The run sequence and both modes, with the handover steps of the daemon's start-up, for
// async_main. Null options run the sequence without services; a null applier refuses.
core::ModeHandlers worker_modes(std::shared_ptr<const RunOptions> run_options = nullptr,
                                std::shared_ptr<HostAppApplier> applier = nullptr);

}  // namespace quorvel::app
