// Reading "/proc/meminfo".
#include "gpu/host_memory.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace quorvel::gpu {
namespace {

// Turns the text of a meminfo file into the three GiB figures of HostMemory. The file is split
// into lines, the kB values of three keys are kept, and the used figure is worked out in kB before
// anything is rounded. A key that is absent or does not parse counts as 0, so no error leaves this
// code.
struct MeminfoValues {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t free = 0;
};

// "123 kB" as 123; anything that is not a decimal number counts as 0.
std::uint64_t kb_value(std::string_view text) {
  text = base::trim_ascii_whitespace(text);
  while (text.ends_with(" kB")) text.remove_suffix(3);
  text = base::trim_ascii_whitespace(text);
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

// "Key: value" lines; a later line with the same key replaces an earlier one.
MeminfoValues parse_meminfo(std::string_view text) {
  MeminfoValues out;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // On a last line without a newline, end is already the text size; the min keeps end + 1 from
    // running past it.
    text.remove_prefix(std::min(end + 1, text.size()));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = base::trim_ascii_whitespace(line.substr(0, colon));
    std::uint64_t* slot = key == "MemTotal" ? &out.total : key == "MemAvailable" ? &out.available
                        : key == "MemFree"  ? &out.free
                                            : nullptr;
    if (slot != nullptr) *slot = kb_value(line.substr(colon + 1));
  }
  return out;
}

// 1048576 kB make one GiB, and the factor 10 keeps one decimal: 16384000 kB is 15.625 GiB and
// gives 15.6.
double kb_to_gib(std::uint64_t kb) { return std::round(static_cast<double>(kb) / 1048576.0 * 10.0) / 10.0; }

}  // namespace

HostMemory read_host_memory(const std::filesystem::path& meminfo) {
  const auto text = base::fs::read_file(meminfo);
  if (!text) return {};
  const MeminfoValues values = parse_meminfo(*text);
  const std::uint64_t total = values.total;
  const std::uint64_t available = values.available > 0 ? values.available : values.free;
  // The comparison keeps the unsigned subtraction from wrapping, for example when MemTotal is
  // missing and total is 0.
  const std::uint64_t used = total > available ? total - available : 0;
  return HostMemory{kb_to_gib(total), kb_to_gib(used), kb_to_gib(available)};
}

}  // namespace quorvel::gpu
