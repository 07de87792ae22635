// The two artifacts a run needs: the signed benchmark tool, verified and copied for one run,
// and the run's prompt corpus, pinned by the SHA-256 the controller sent and kept in a cache.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/fs.hpp"
#include "benchmark/payloads.hpp"
#include "core/module.hpp"

namespace quorvel::benchmark {

inline constexpr std::string_view kBenchArtifact = "gpu-quorvel-bench";
inline constexpr std::string_view kDefaultBenchDir = "/usr/local/lib/gpu-quorvel";
inline constexpr std::string_view kDefaultStateDir = "/var/lib/gpu-quorvel";
inline constexpr std::uint64_t kDefaultCorpusCap = 67'108'864;

// The variable's value when it is set and not empty.
std::optional<std::string> read_env_nonempty(const char* name);

// VREL_BENCH_SIG, else the tool's path + ".minisig".
std::expected<std::string, std::string> read_bench_signature(const std::filesystem::path& tool);

// The build-specific tools of a directory listing ("gpu-quorvel-bench-*", no ".minisig"),
// sorted by name.
std::vector<std::filesystem::path> bench_build_candidates(const std::filesystem::path& dir);

// Where verified copies may go: VREL_BENCH_EXEC_DIR alone, else the state folder and then
// the runtime folder.
std::vector<std::filesystem::path> bench_exec_dirs(const std::filesystem::path& runtime_dir);

// A staged copy of the verified tool: its path (the tool's argv[0], removed after the run) and
// a read-only descriptor of that very file, found to hold the verified bytes. The tool is
// started through the descriptor, so a file put at the path afterwards is never what runs.
struct VerifiedTool {
  std::filesystem::path path;
  base::fs::UniqueFd fd;
};

// Writes `bytes` as a new executable copy (0700, created exclusively, never through a link)
// in the first candidate folder that is root-owned and not writable by group or others.
std::expected<VerifiedTool, std::string> stage_verified_tool(std::string_view bytes,
                                                             const std::vector<std::filesystem::path>& dirs);

// Finds, fetches, verifies and stages the tool; the copy, or the run's error.
boost::asio::awaitable<std::expected<VerifiedTool, std::string>> resolve_bench_tool(std::optional<std::string> key,
                                                                                    const core::ModuleContext& ctx);

// VREL_BENCH_CORPUS_DIR alone, else the state folder's and the runtime folder's "prompt-corpus".
std::vector<std::filesystem::path> corpus_roots(const std::filesystem::path& runtime_dir);

// The corpus directory of a run (cached or fetched), or the error after "corpus staging: ".
// A download gives up soon after `cancelled` turns true.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> prepare_corpus(
    const core::ModuleContext& ctx, std::string profile, CorpusSpec spec, std::function<bool()> cancelled = {});

}  // namespace quorvel::benchmark
