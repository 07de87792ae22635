// The "install-manifest" mode: puts the installer's freshly rendered node manifest in place,
// merging it with the values the running node owns, or with "--reset" archiving the old file
// and reporting what the node loses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/manifest.hpp"
#include "core/worker_error.hpp"

namespace quorvel::core {

struct InstallManifestOptions {
  std::optional<std::string> from;   // the rendered manifest
  std::vector<std::string> own_env;  // env keys the installer owns
  bool reset = false;
};

// Reads the arguments after "install-manifest", in order; each option is an exact argument.
std::expected<InstallManifestOptions, std::string> parse_install_manifest_args(
    const std::vector<std::string>& args);

// The default mode's result: the previous manifest with the installer's fields taken from
// the fresh one.
Manifest merge_installed_manifest(const Manifest& previous, const Manifest& fresh,
                                  const std::vector<std::string>& own_env);

// What a reset loses: entries of the previous file's bytes that the fresh manifest does not
// carry over, sorted by bytes.
std::vector<std::string> reset_loss_report(std::string_view previous_bytes, const Manifest& fresh);

// "<file name>.before-reset.<unix seconds>" beside the manifest.
std::filesystem::path reset_archive_path(const std::filesystem::path& manifest, std::int64_t unix_seconds);

struct InstallManifestOutcome {
  Json result;                            // printed compact on standard output
  std::vector<std::string> stderr_lines;  // "[worker] ..." lines, without newlines
};

// The whole mode against an explicit manifest path and clock; errors are the mode's texts.
std::expected<InstallManifestOutcome, std::string> install_manifest(const std::filesystem::path& manifest,
                                                                    const InstallManifestOptions& options,
                                                                    std::int64_t unix_seconds);

// Entry for the command line: `args` are the arguments after "install-manifest". Prints the
// outcome (stderr lines, then the result and a newline on stdout); every failure is a
// `Config` error.
std::expected<void, WorkerError> run_install_manifest(const std::vector<std::string>& args);

}  // namespace quorvel::core
