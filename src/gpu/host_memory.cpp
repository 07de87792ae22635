// Reading "/proc/meminfo".
#include "gpu/host_memory.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/fs.hpp"

namespace quorvel::gpu {
namespace {

// The kB value of the line "Key:   123 kB", none when the key is not there.
std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    const auto digits = line.find_first_not_of(" \t");
    if (digits == std::string_view::npos) return std::nullopt;
    line.remove_prefix(digits);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

double kb_to_gib(std::uint64_t kb) { return std::round(static_cast<double>(kb) / 1048576.0 * 10.0) / 10.0; }

}  // namespace

HostMemory read_host_memory(const std::filesystem::path& meminfo) {
  const auto text = base::fs::read_file(meminfo);
  if (!text) return {};
  const std::uint64_t total = meminfo_value(*text, "MemTotal").value_or(0);
  const std::uint64_t available_field = meminfo_value(*text, "MemAvailable").value_or(0);
  const std::uint64_t available = available_field > 0 ? available_field : meminfo_value(*text, "MemFree").value_or(0);
  const std::uint64_t used = total > available ? total - available : 0;
  return HostMemory{kb_to_gib(total), kb_to_gib(used), kb_to_gib(available)};
}

}  // namespace quorvel::gpu
