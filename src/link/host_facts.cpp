// Gathering the host facts and the small text rules of registration.
#include "link/host_facts.hpp"

#include <charconv>
#include <cstdlib>
#include <cwctype>
#include <locale>
#include <set>
#include <utility>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "core/config.hpp"
#include "gpu/host_memory.hpp"

namespace quorvel::link {
namespace {

// Collects a description of the machine (name, processor, memory, GPU, system) and turns it into
// JSON with its texts cut to a length limit. collect_host_facts fills the record from environment
// variables and files, and host_facts_to_value then serialises it. Sources that cannot be read
// leave a default or an empty field instead of failing the collection. The rest is parsing and
// limiting of text: node labels, the forwarded-host allow-list and GPU index lists, where the two
// lists share one comma splitter. Lengths are counted in UTF-16 units over UTF-8 bytes, so the
// truncating and the measuring function must count alike.
constexpr std::string_view kHostFactsLog = "gpu_quorvel_worker::link::host_facts";
constexpr std::size_t kServerInfoTextLimit = 512;

// An unreadable file and one that is not valid UTF-8 look the same to callers, which then fall
// back to their next source or default.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = base::fs::read_file(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Length in bytes of the UTF-8 sequence starting with `lead`; 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // Continuation bytes (0x80 to 0xBF) and leads from 0xF8 up end here. The result is never 0, so
  // loops that advance by it always finish.
  return 1;
}

// Unsigned decimal numbers as the environment and labels write them: one optional "+", then
// ASCII digits only.
std::optional<std::uint16_t> parse_u16(std::string_view text) { return core::parse_port(text); }

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" is empty by now. A second sign, as in "++5", fails the digit check below.
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows up here: "4294967296" is all digits but gives out_of_range, so it is refused
  // rather than wrapped.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Unicode lower case, character by character; ASCII only when no UTF-8 locale exists.
std::string to_lower(std::string_view text) {
  // Built once, on first use. The locale constructor throws when the system lacks that name, and
  // the empty optional then selects the ASCII path for the life of the process.
  static const std::optional<std::locale> utf8 = []() -> std::optional<std::locale> {
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::nullopt;
    }
  }();
  if (!utf8 || !base::is_valid_utf8(text)) return base::ascii_lowercase(text);
  std::string out;
  out.reserve(text.size());
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(*utf8);
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = base::next_code_point(text, i);
    base::append_utf8(out, static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(cp))));
  }
  return out;
}

// Calls `fn` with every piece between commas until it returns false.
template <typename F>
void for_each_piece(std::string_view text, F&& fn) {
  std::size_t pos = 0;
  while (true) {
    // Clamping npos to the text size makes the last piece end at the end of the text. "0,1,"
    // yields "0", "1" and an empty piece, and an empty text yields one empty piece, so callers
    // must handle empty pieces.
    const auto comma = std::min(text.find(',', pos), text.size());
    if (!fn(text.substr(pos, comma - pos)) || comma == text.size()) return;
    pos = comma + 1;
  }
}

// One trimmed, non-empty allow-list piece.
std::optional<docker::ForwardHostEntry> parse_forward_piece(std::string_view piece) {
  // Brackets separate an IPv6 address from its port: "[::1]:8080" gives inner "::1]:8080", close
  // 3, host "::1" and port 8080. "[::1]" gives the host alone.
  if (piece.starts_with('[')) {
    const std::string_view inner = piece.substr(1);
    if (const auto close = inner.find("]:"); close != std::string_view::npos) {
      const auto port = parse_u16(inner.substr(close + 2));
      if (!port) {
        // Taking the entry without its port would allow every port of that host.
        log::warn(kHostFactsLog, "forwarded-host entry has an invalid port; skipped", {{"entry", piece}});
        return std::nullopt;
      }
      return docker::ForwardHostEntry{to_lower(inner.substr(0, close)), port};
    }
    if (inner.ends_with(']')) return docker::ForwardHostEntry{to_lower(inner.substr(0, inner.size() - 1)), std::nullopt};
  }
  const auto colon = piece.find(':');
  // Only a single colon can introduce a port. "fe80::1" has more, so the whole piece becomes the
  // host with no port.
  if (colon != std::string_view::npos && piece.find(':', colon + 1) == std::string_view::npos) {
    if (const auto port = parse_u16(piece.substr(colon + 1))) {
      return docker::ForwardHostEntry{to_lower(piece.substr(0, colon)), port};
    }
  }
  return docker::ForwardHostEntry{to_lower(piece), std::nullopt};
}

// The first source with non-blank text wins, in the order below; a blank one counts as missing.
std::string host_name(const HostFactSources& sources) {
  if (auto name = non_empty_trimmed(core::env_text("HOST_HOSTNAME"))) return std::move(*name);
  if (auto name = non_empty_trimmed(read_text_file(sources.hostname_file))) return std::move(*name);
  if (auto name = non_empty_trimmed(core::env_text("HOSTNAME"))) return std::move(*name);
  return "unknown";
}

}  // namespace

std::uint32_t logical_cpu_count() { return static_cast<std::uint32_t>(std::max<std::size_t>(1, base::available_cpus())); }

// Counts physical cores as distinct (physical id, core id) pairs, because core ids repeat across
// sockets and hyperthreads repeat the same pair. Four blocks with (0,0), (0,1), (0,0), (0,1) give
// 2 cores. If the file cannot be read, just the given logical count is returned.
HostCpuInfo read_host_cpu_info(std::uint32_t logical, const std::filesystem::path& cpuinfo) {
  HostCpuInfo info{std::nullopt, logical};
  const auto text = base::fs::read_file(cpuinfo);
  if (!text) return info;
  std::set<std::pair<std::string, std::string>> cores;
  std::optional<std::string> physical_id;
  std::size_t pos = 0;
  while (pos <= text->size()) {
    const auto end = std::min(text->find('\n', pos), text->size());
    const std::string_view line = std::string_view(*text).substr(pos, end - pos);
    pos = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (base::trim_blanks(line).empty()) physical_id.reset();  // a blank line ends one processor's block
      continue;
    }
    const std::string_view key = base::trim_blanks(line.substr(0, colon));
    const std::string value(base::trim_blanks(line.substr(colon + 1)));
    if (key == "model name" && !info.model) {
      info.model = value;
    } else if (key == "physical id") {
      physical_id = value;
    } else if (key == "core id" && physical_id) {
      // Relies on "physical id" coming before "core id" within a block; a core id without one is
      // not counted.
      cores.emplace(*physical_id, value);
    }
    if (end == text->size()) break;
  }
  // With no pairs found the count stays empty, which keeps "unknown" distinct from zero.
  if (!cores.empty()) info.physical_cores = static_cast<std::uint32_t>(cores.size());
  return info;
}

HostFacts collect_host_facts(std::optional<std::string> gpu_vendor, std::optional<std::string> gpu_driver,
                             const HostFactSources& sources) {
  HostFacts facts;
  facts.hostname = host_name(sources);
  facts.cpu_cores_logical = sources.logical_cpus.value_or(logical_cpu_count());
  const HostCpuInfo cpu = read_host_cpu_info(facts.cpu_cores_logical, sources.cpuinfo_file);
  facts.cpu_model = cpu.model.value_or("");
  facts.cpu_cores_physical = cpu.physical_cores;
  const gpu::HostMemory memory = gpu::read_host_memory(sources.meminfo_file);
  facts.ram_total_gb = memory.total_gb;
  facts.ram_used_gb = memory.used_gb;
  facts.ram_free_gb = memory.available_gb;
  // The vendor is reported only together with a driver; without a driver both stay empty.
  if (gpu_driver) {
    facts.gpu_driver = std::move(gpu_driver);
    facts.gpu_vendor = std::move(gpu_vendor);
  }
  const std::string release(base::trim_blanks(read_text_file(sources.osrelease_file).value_or("")));
  // The outer trim removes the trailing space when the release is missing, leaving "Linux".
  facts.os = std::string(base::trim_blanks("Linux " + release));
  facts.arch = "x86_64";
  return facts;
}

base::json::Json host_facts_to_value(const HostFacts& facts) {
  base::json::Json out = base::json::Json::object();
  out["hostname"] = truncate_utf16(facts.hostname, kServerInfoTextLimit);
  out["os"] = truncate_utf16(facts.os, kServerInfoTextLimit);
  out["arch"] = truncate_utf16(facts.arch, kServerInfoTextLimit);
  out["cpu_model"] = truncate_utf16(facts.cpu_model, kServerInfoTextLimit);
  out["cpu_cores_physical"] = facts.cpu_cores_physical;
  out["cpu_cores_logical"] = facts.cpu_cores_logical;
  out["ram_total_gb"] = facts.ram_total_gb;
  out["ram_used_gb"] = facts.ram_used_gb;
  out["ram_free_gb"] = facts.ram_free_gb;
  // The GPU keys are left out entirely when their values are absent.
  if (facts.gpu_vendor) out["gpu_vendor"] = truncate_utf16(*facts.gpu_vendor, kServerInfoTextLimit);
  if (facts.gpu_driver) out["gpu_driver"] = truncate_utf16(*facts.gpu_driver, kServerInfoTextLimit);
  return out;
}

std::string truncate_utf16(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // The clamp keeps a sequence cut off at the end of the text from running past it.
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::size_t width = len == 4 ? 2 : 1;
    // Stops before a character that would not fit whole, so a surrogate pair is never split: with
    // limit 3, two ASCII letters and a four-byte character need 4 units, and only the letters are
    // kept.
    if (units + width > limit) break;
    units += width;
    i += len;
  }
  return std::string(text.substr(0, i));
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

// Returns an owned copy, since the view may point into a temporary that dies with the caller's
// expression.
std::optional<std::string> non_empty_trimmed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim_blanks(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::map<std::string, std::string> filter_node_labels(const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : labels) {
    // Counts accepted labels only, and the map iterates in key order, so the smallest acceptable
    // keys are the ones kept.
    if (out.size() == kMaxNodeLabels) break;
    // Unsuitable keys are dropped, not shortened like values; shortening could make two keys
    // equal.
    if (key.empty() || utf16_length(key) >= kNodeLabelKeyLimit) continue;
    out.emplace(key, truncate_utf16(value, kNodeLabelValueLimit));
  }
  return out;
}

std::vector<docker::ForwardHostEntry> parse_forward_host_entries(std::string_view text) {
  std::vector<docker::ForwardHostEntry> entries;
  for_each_piece(text, [&](std::string_view raw) {
    const std::string_view piece = base::trim_blanks(raw);
    if (piece.empty()) return true;
    // A rejected piece is skipped alone and the remaining entries still count.
    if (auto entry = parse_forward_piece(piece)) entries.push_back(std::move(*entry));
    return true;
  });
  return entries;
}

std::vector<docker::ForwardHostEntry> forward_host_entries_from_env() {
  const auto text = core::env_text("VREL_HTTP_FORWARD_ALLOWED_HOSTS");
  if (!text || text->empty()) return {};
  return parse_forward_host_entries(*text);
}

// Unlike the host list, this is all or nothing: "0,,2" gives 0 and 2, but "0,x,2" gives no list.
// Pieces are not trimmed, so "0, 1" is refused too. An empty text gives an empty list, not a
// failure.
std::optional<std::vector<std::uint32_t>> parse_gpu_index_list(std::string_view text) {
  std::vector<std::uint32_t> out;
  bool valid = true;
  for_each_piece(text, [&](std::string_view piece) {
    if (piece.empty()) return true;
    const auto value = parse_u32(piece);
    // The assignment's value, false, also stops the walk.
    if (!value) return valid = false;
    out.push_back(*value);
    return true;
  });
  if (!valid) return std::nullopt;
  return out;
}

}  // namespace quorvel::link
