// The PCIe module: AER counters from sysfs.
#include "gpu/pcie.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/async.hpp"
#include "base/utf8.hpp"
#include "gpu/engine_metrics.hpp"
#include "gpu/nvml/nvml_provider.hpp"

#if __has_include("gpu/cuda/pcie_bandwidth_command.hpp")
#include "gpu/cuda/pcie_bandwidth_command.hpp"
// Reads the PCI error counters of the provider's GPUs from sysfs and reports them as JSON. A
// request enters handle, which moves the work to a blocking thread; there collect_pcie_aer walks
// the inventory, checks each address and passes three counter files per device through
// parse_aer_counters and aer_counters_json. Missing devices and unreadable files become flags in
// the reply, not errors of the command. The macro set here adds the bandwidth command to both the
// command list and handle when its header is present.
#define QUORVEL_PCIE_BANDWIDTH 1
#endif

namespace quorvel::gpu {

namespace {

#ifdef QUORVEL_PCIE_BANDWIDTH
constexpr std::array<std::string_view, 2> kPcieCommands{"cmd:pcie_aer", "cmd:pcie_bandwidth"};
#else
constexpr std::array<std::string_view, 1> kPcieCommands{"cmd:pcie_aer"};
#endif

// Accepts 1 to 16 hex digits, colons and dots, such as 0000:01:00.0 with its 12 characters. An
// empty address is refused because joining it to the root would name the root itself, and a slash
// because the address has to be a single path component.
bool sane_bdf(std::string_view bdf) {
  if (bdf.empty() || bdf.size() > 16) return false;
  for (const char c : bdf) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

class PcieModule final : public core::WorkerModule {
 public:
  explicit PcieModule(std::filesystem::path root) : root_(std::move(root)) {}

  std::string_view name() const override { return "pcie"; }
  std::span<const std::string_view> commands() const override { return kPcieCommands; }

  boost::asio::awaitable<core::CommandResult> handle(std::string_view type, core::Json payload,
                                                     const core::ModuleContext& ctx) override {
    if (type == "cmd:pcie_aer") {
      // The job borrows the provider through a raw pointer, so ctx has to keep it alive until the
      // co_await below is over. The root is copied.
      const core::GpuProvider* provider = ctx.gpu.get();
      const std::filesystem::path root = root_;
      auto data_job = [provider, root] {
        // No provider counts as no GPUs: a successful reply with an empty list.
        if (provider == nullptr) {
          Json empty = Json::object();
          empty["available"] = true;
          empty["gpus"] = Json::array();
          return empty;
        }
        return collect_pcie_aer(*provider, root);
      };
      Json data = co_await base::run_blocking(std::move(data_job));
      co_return data;
    }
#ifdef QUORVEL_PCIE_BANDWIDTH
    if (type == "cmd:pcie_bandwidth") co_return co_await cuda::pcie_bandwidth_command(ctx, payload);
#endif
    co_return std::unexpected(core::CommandError::failed("unknown command: " + std::string(type)));
  }

  core::ModuleStatus status(const core::ModuleContext&) override {
    return core::ModuleStatus{"aer read; bandwidth in-process (libcuda)", name(), true};
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::optional<AerCounters> parse_aer_counters(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream raw;
  raw << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = raw.str();
  if (!base::is_valid_utf8(text)) return std::nullopt;
  AerCounters counters;
  std::string_view rest = text;
  // A last line without a newline is handled too, since rest then becomes empty and ends the loop.
  // Lines that lack a name and a number are skipped, so a readable file without usable lines gives
  // an empty list, not nullopt.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::array<std::string_view, 2> fields;
    std::size_t count = 0;
    std::size_t pos = 0;
    // Takes the first two fields and ignores whatever follows them.
    while (count < 2) {
      const auto start = line.find_first_not_of(" \t\r\f\v", pos);
      if (start == std::string_view::npos) break;
      const auto stop = line.find_first_of(" \t\r\f\v", start);
      fields[count++] = line.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
      if (stop == std::string_view::npos) break;
      pos = stop;
    }
    if (count < 2) continue;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), value);
    // The whole field has to be a number that fits 64 bits: 12 passes, while 12x, -1 and an
    // overflowing value drop the line.
    if (ec != std::errc() || ptr != fields[1].data() + fields[1].size()) continue;
    counters.emplace_back(std::string(fields[0]), value);
  }
  return counters;
}

Json aer_counters_json(const std::optional<AerCounters>& counters) {
  Json out = Json::object();
  if (!counters) {
    out["available"] = false;
    return out;
  }
  std::uint64_t total = 0;
  Json details = Json::object();
  // The lines A 3, B 0 and T 3 give a total of 6 and details with A and T. A repeated name adds to
  // the total each time, while details keeps its last non-zero count.
  for (const auto& [name, count] : *counters) {
    total += count;  // wraps like the 64-bit sum it is
    if (count == 0) continue;
    details[name] = count;
  }
  out["available"] = true;
  out["total"] = total;
  out["details"] = std::move(details);
  return out;
}

Json collect_pcie_aer(const core::GpuProvider& gpu, const std::filesystem::path& root) {
  std::vector<core::GpuInventoryEntry> inventory;
  // A failed listing leaves the inventory empty, so the reply has no GPUs and still says
  // available.
  if (auto listed = gpu.list_gpu_inventory()) inventory = std::move(*listed);
  Json gpus = Json::array();
  for (const auto& entry : inventory) {
    const std::optional<std::string> bdf =
        entry.pci_bus_id ? normalize_pci_bdf(std::string_view(*entry.pci_bus_id)) : std::nullopt;
    Json object = Json::object();
    // An address that is absent or cannot be normalized ends the entry here, with no exists key.
    if (!bdf) {
      object["index"] = entry.index;
      object["available"] = false;
      gpus.push_back(std::move(object));
      continue;
    }
    object["bdf"] = *bdf;
    if (!sane_bdf(*bdf)) {
      object["exists"] = false;
      object["error"] = "invalid PCI address";
    } else {
      const std::filesystem::path device = root / *bdf;
      std::error_code ec;
      // The error_code overload does not throw on a filesystem error; a path that cannot be
      // examined counts as missing.
      if (!std::filesystem::is_directory(device, ec)) {
        object["exists"] = false;
      } else {
        object["exists"] = true;
        object["correctable"] = aer_counters_json(parse_aer_counters(device / "aer_dev_correctable"));
        object["nonfatal"] = aer_counters_json(parse_aer_counters(device / "aer_dev_nonfatal"));
        object["fatal"] = aer_counters_json(parse_aer_counters(device / "aer_dev_fatal"));
      }
    }
    object["index"] = entry.index;
    object["bdf"] = *bdf;
    // Here available means that an address was known, even when exists is false.
    object["available"] = true;
    gpus.push_back(std::move(object));
  }
  Json data = Json::object();
  data["available"] = true;
  data["gpus"] = std::move(gpus);
  return data;
}

std::shared_ptr<core::WorkerModule> make_pcie_module(core::SharedModuleContext, std::filesystem::path sysfs_root) {
  return std::make_shared<PcieModule>(std::move(sysfs_root));
}

}  // namespace quorvel::gpu
