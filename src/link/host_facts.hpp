// What the worker tells the controller about its host: the hardware facts gathered from
// local files and the environment, the rule that bounds texts by UTF-16 length, the node
// label rule, and the small readers the session uses (forwarded-host allow-list, the GPU
// index list of an engine container's label). Everything here is synchronous and never
// fails: a source that cannot be read gives its fallback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "docker/forward_host.hpp"

namespace quorvel::link {

struct HostFacts {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string cpu_model;
  std::uint32_t cpu_cores_physical = 0;
  std::uint32_t cpu_cores_logical = 0;
  double ram_total_gb = 0;
  double ram_used_gb = 0;
  double ram_free_gb = 0;
  std::optional<std::string> gpu_vendor;
  std::optional<std::string> gpu_driver;

  bool operator==(const HostFacts&) const = default;
};

// Where the facts come from; tests point them at files of their own.
struct HostFactSources {
  std::filesystem::path hostname_file = "/proc/sys/kernel/hostname";
  std::filesystem::path osrelease_file = "/proc/sys/kernel/osrelease";
  std::filesystem::path cpuinfo_file = "/proc/cpuinfo";
  std::filesystem::path meminfo_file = "/proc/meminfo";
  std::optional<std::uint32_t> logical_cpus;  // none: the process's own
};

HostFacts collect_host_facts(std::optional<std::string> gpu_vendor, std::optional<std::string> gpu_driver,
                             const HostFactSources& sources = {});

// "serverInfo": the facts with every text bounded to 512 UTF-16 code units.
base::json::Json host_facts_to_value(const HostFacts& facts);

// Processors available to the process, at least 1.
std::uint32_t logical_cpu_count();

struct HostCpuInfo {
  std::optional<std::string> model;
  std::uint32_t physical_cores = 0;
};
// The first "model name" (trimmed) and the distinct ("physical id", "core id") pairs of
// "/proc/cpuinfo"; without pairs, or unreadable, the physical count is `logical`.
HostCpuInfo read_host_cpu_info(std::uint32_t logical, const std::filesystem::path& cpuinfo = "/proc/cpuinfo");

// The longest prefix of whole characters that is at most `limit` UTF-16 code units long.
std::string truncate_utf16(std::string_view text, std::size_t limit);
std::size_t utf16_length(std::string_view text);

// The trimmed text when it is not empty.
std::optional<std::string> non_empty_trimmed(std::optional<std::string_view> text);

inline constexpr std::size_t kMaxNodeLabels = 32;
inline constexpr std::size_t kNodeLabelKeyLimit = 64;  // keys must be shorter
inline constexpr std::size_t kNodeLabelValueLimit = 253;

// Keys empty or 64 units long or longer are skipped; values cut to 253 units; at most 32.
std::map<std::string, std::string> filter_node_labels(const std::map<std::string, std::string>& labels);

// "host", "host:port", "[v6]", "[v6]:port", comma-separated; hosts in lower case.
std::vector<docker::ForwardHostEntry> parse_forward_host_entries(std::string_view text);
// The list from VREL_HTTP_FORWARD_ALLOWED_HOSTS; empty when unset or empty.
std::vector<docker::ForwardHostEntry> forward_host_entries_from_env();

// "0,1,,3" -> {0, 1, 3}; none as soon as a piece is not a plain u32.
std::optional<std::vector<std::uint32_t>> parse_gpu_index_list(std::string_view text);

}  // namespace quorvel::link
