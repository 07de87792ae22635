// sysfs scanning, the board catalog and the discovery walk.
#include "led/rgb/discovery.hpp"

#include <array>
#include <cctype>
#include <charconv>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "led/locked_value.hpp"

namespace quorvel::led {
namespace {

using K = RgbControllerKind;

// Maps GPU I2C adapters to the RGB controllers that may sit behind them. scan_i2c_adapters finds
// the adapters in sysfs, read_pci_ids reads a card's ids, and match_board_catalog turns these into
// candidates from this table, which discover_rgb_controller tries on each bus of the card until
// one matches. A row with subsystem device 0 stands for the whole vendor, any other for a single
// board. The platform setting supplies the sysfs roots and can replace the way a bus is opened.
constexpr std::array<BoardCatalogEntry, 26> kCatalog{{
    {"ASUS ROG STRIX RTX 4090 Gaming OC", 0, 0x1043, 0x889C, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 4090 Gaming OC", 0, 0x1043, 0x889A, 0x67, K::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 4090", 0, 0x1043, 0x8934, 0x67, K::EneGpu, false},
    {"ASUS ROG STRIX RTX 4080 Gaming OC", 0, 0x1043, 0x88BF, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 4080 SUPER Gaming OC", 0, 0x1043, 0x8962, 0x67, K::EneGpu, false},
    {"ASUS ROG ASTRAL RTX 5090 OC", 0, 0x1043, 0x89E3, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 5090 Gaming OC", 0, 0x1043, 0x89EE, 0x67, K::EneGpu, false},
    {"ASUS ROG ASTRAL RTX 5080 OC", 0, 0x1043, 0x89DE, 0x67, K::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 5090", 0, 0x1043, 0x8A61, 0x67, K::EneGpu, false},
    {"ASUS ROG STRIX RTX 3090 Gaming OC", 0, 0x1043, 0x87AF, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 3090 Ti Gaming OC", 0, 0x1043, 0x8874, 0x67, K::EneGpu, false},
    {"ASUS ROG STRIX RTX 4070 Ti SUPER Gaming OC", 0, 0x1043, 0x896D, 0x67, K::EneGpu, false},
    {"ASUS Aura ENE GPU (RTX 30/40/50) \u2014 read-only probe + self-describing config table", 0, 0x1043, 0, 0x67,
     K::EneGpu, false},
    {"ASUS Aura GPU direct-register (Pascal, addr 0x29), magic 0x1589", 1, 0x1043, 0, 0x29, K::AuraGpuDirect, false},
    {"ASUS Aura GPU direct-register (Turing+, addr 0x2A), magic 0x1589", 1, 0x1043, 0, 0x2A, K::AuraGpuDirect, false},
    {"MSI GPU at 0x68 \u2014 v1 (RTX 20/30, readback) or ITE9 v2 (RTX 40/50), by generation.", 1, 0x1462, 0, 0x68,
     K::MsiGpu, false},
    {"Gigabyte GeForce RTX 3090 Vision OC \u2014 exact board row, Fusion 2 at 0x63", 5, 0x1458, 0x4044, 0x63,
     K::GigabyteFusion2Gpu, false},
    {"Gigabyte RGB Fusion 2 Blackwell (RTX 50). SINGLE_ZONE layout by default.", 1, 0x1458, 0, 0x75,
     K::GigabyteFusion2Blackwell, false},
    {"Gigabyte RGB Fusion 2 (RTX 20/30/40, RX 6000/7000). Address varies per model.", 5, 0x1458, 0, 0x50,
     K::GigabyteFusion2Gpu, false},
    {"EVGA Ampere (RTX 30). 6-byte firmware read confirms.", 1, 0x3842, 0, 0x2D, K::EvgaGpuV3, false},
    {"EVGA Turing (RTX 20). Pascal uses EvgaGpuV1 at the same address.", 1, 0x3842, 0, 0x49, K::EvgaGpuV2, false},
    {"PNY XLR8 VERTO Lovelace (RTX 40). RTX 50 ARGB Epic-X uses PnyArgbEpicX at 0x60.", 3, 0x196E, 0, 0x60,
     K::PnyLovelace, false},
    {"PNY / Palit Turing-Ada register controller.", 1, 0x196E, 0, 0x49, K::PnyGpu, false},
    {"Galax/KFA2 v2 Xtreme Tuner (RTX 50). Confirms via read reg 0x00 == 0x80.", 1, 0x10DE, 0, 0x51, K::GalaxV2, false},
    {"Galax/KFA2 v1 (RTX 20/30). Confirms via read reg 0x00 in {0x27,0x30}.", 1, 0x10DE, 0, 0x23, K::GalaxV1, false},
    {"Colorful iGame. Handshake reply starts AA EF 81.", 1, 0x7377, 0, 0x61, K::Colorful, false},
}};

// Kinds that may be tried on a card whose ids match none of their rows.
bool is_slot_fallback_kind(K kind) {
  return kind == K::EneGpu || kind == K::AuraGpuDirect || kind == K::EvgaGp102 || kind == K::GalaxV1 ||
         kind == K::GalaxV2;
}

// isxdigit is undefined for negative values, which a plain char can hold, hence the cast.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// domain:bus:slot.function, 4:2:2.1 hexadecimal digits.
bool has_pci_address_shape(std::string_view s) {
  if (s.size() != 12) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 4 || i == 7) {
      if (s[i] != ':') return false;
    } else if (i == 10) {
      if (s[i] != '.') return false;
    } else if (!is_hex(s[i])) {
      return false;
    }
  }
  return true;
}

// Takes "i2c-7" and "i2c-+7" as 7. A name with no digits, with trailing text such as "i2c-7x", or
// with a number too large for 32 bits gives none.
std::optional<std::uint32_t> adapter_number(std::string_view name) {
  if (!name.starts_with("i2c-")) return std::nullopt;
  name.remove_prefix(4);
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

LockedValue<RgbPlatform>& platform_slot() {
  static LockedValue<RgbPlatform> platform;
  return platform;
}

}  // namespace

// Returns a copy, so a scan in progress keeps its settings when set_rgb_platform is called
// meanwhile.
RgbPlatform rgb_platform() { return platform_slot().get(); }

void set_rgb_platform(RgbPlatform platform) { platform_slot().set(std::move(platform)); }

RgbResult<I2cBusPtr> open_rgb_bus(const RgbPlatform& platform, std::uint32_t adapter) {
  // A set open_bus takes over completely; the real device is opened only when it is empty.
  if (platform.open_bus) return platform.open_bus(adapter);
  auto device = open_i2c_device(adapter);
  if (!device) return std::unexpected(std::move(device.error()));
  return I2cBusPtr(std::move(*device));
}

std::span<const BoardCatalogEntry> board_catalog() { return kCatalog; }

// These kinds are tried only on a board named by its subsystem device. match_board_catalog drops
// their vendor-wide rows, and the report's address scan leaves out their addresses.
bool is_exact_only_kind(RgbControllerKind kind) {
  return kind == K::GigabyteFusionGpu || kind == K::GigabyteFusion2Gpu || kind == K::GigabyteFusion2Blackwell ||
         kind == K::Colorful;
}

std::optional<std::uint16_t> read_sysfs_hex_u16(const std::filesystem::path& path) {
  auto text = base::fs::read_file(path);
  if (!text) return std::nullopt;
  std::string_view v = base::trim_ascii_whitespace(*text);
  // from_chars does not accept the prefix in base 16, so "0x10de" is read as "10de". Trailing text
  // or a value above 0xFFFF gives none.
  if (v.starts_with("0x")) v.remove_prefix(2);
  if (v.empty()) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 16);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return value;
}

std::vector<GpuI2cAdapter> scan_i2c_adapters(const RgbPlatform& platform) {
  std::vector<GpuI2cAdapter> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(platform.i2c_devices_root, ec);
  // A root that can't be read gives an empty list, the same as a machine without adapters.
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (base::utf8_lossy(name) != name) continue;
    const auto number = adapter_number(name);
    if (!number) continue;
    std::error_code canonical_ec;
    // The entries are links; the resolved path shows which PCI device the adapter hangs from.
    const auto real = std::filesystem::canonical(it->path(), canonical_ec);
    if (canonical_ec) continue;
    std::vector<std::string> components;
    for (const auto& part : real) components.push_back(part.string());
    std::optional<std::string> parent;
    // Searched from the end to get the nearest PCI device: in
    // /sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/i2c-3 that is 0000:01:00.0, the card, and
    // not the bridge above it.
    for (auto c = components.rbegin(); c != components.rend(); ++c) {
      if (has_pci_address_shape(*c)) {
        parent = *c;
        break;
      }
    }
    if (!parent) continue;
    const auto vendor = read_sysfs_hex_u16(platform.pci_devices_root / *parent / "vendor");
    // Keeps AMD (0x1002) and NVIDIA (0x10DE) devices. An unreadable vendor differs from both and
    // is skipped too, which keeps mainboard adapters out.
    if (vendor != 0x1002 && vendor != 0x10DE) continue;
    out.push_back(GpuI2cAdapter{*number, std::move(*parent)});
  }
  return out;
}

// Each id is read on its own, so one missing file leaves just that field empty.
PciIds read_pci_ids(const RgbPlatform& platform, std::string_view pci_address) {
  const auto base = platform.pci_devices_root / std::string(pci_address);
  return PciIds{read_sysfs_hex_u16(base / "subsystem_vendor"), read_sysfs_hex_u16(base / "subsystem_device"),
                read_sysfs_hex_u16(base / "vendor"), read_sysfs_hex_u16(base / "device")};
}

// Builds the list in two passes, first the rows that fit the ids, then the fallback kinds. An ASUS
// board 0x1043:0x889C gets its own row, the three vendor-wide ASUS rows and the two Galax
// fallbacks, six in all.
std::vector<RgbCandidate> match_board_catalog(const PciIds& ids) {
  std::vector<RgbCandidate> out;
  for (const auto& row : kCatalog) {
    if (row.subsystem_vendor == 0 || ids.subsystem_vendor != row.subsystem_vendor) continue;
    const bool names_board = row.subsystem_device != 0;
    if (names_board && ids.subsystem_device != row.subsystem_device) continue;
    // A Gigabyte board other than 0x4044 therefore gets no Gigabyte candidate, only the fallbacks.
    if (is_exact_only_kind(row.kind) && !names_board) continue;
    RgbControllerKind kind = row.kind;
    if (kind == K::MsiGpu || kind == K::MsiGpuV2) {
      // Picks the MSI variant by GPU device id: NVIDIA 0x2204 is below 0x2600 and gives MsiGpu,
      // 0x2684 gives MsiGpuV2. A missing vendor is taken as NVIDIA, a missing NVIDIA device id
      // gives MsiGpuV2, and other vendors give MsiGpu.
      const bool nvidia = !ids.vendor || *ids.vendor == 0x10DE;
      const bool first_generation = !nvidia || (ids.device && *ids.device < 0x2600);
      kind = first_generation ? K::MsiGpu : K::MsiGpuV2;
    }
    out.push_back(RgbCandidate{names_board && row.validated,
                               names_board ? RgbMatchSource::ExactBoard : RgbMatchSource::VendorCatalog, kind,
                               row.address});
  }
  std::vector<std::pair<K, std::uint8_t>> fallback;
  for (const auto& row : kCatalog) {
    if (!is_slot_fallback_kind(row.kind)) continue;
    const std::pair pair{row.kind, row.address};
    // Many rows share a kind and address; the thirteen EneGpu rows at 0x67 become one pair.
    if (std::find(fallback.begin(), fallback.end(), pair) == fallback.end()) fallback.push_back(pair);
  }
  // Fixed before the loop appends, so each pair is compared with the first pass only; the pairs
  // are already distinct among themselves.
  const std::size_t primary = out.size();
  for (const auto& [kind, address] : fallback) {
    bool taken = false;
    for (std::size_t i = 0; i < primary; ++i) taken = taken || (out[i].kind == kind && out[i].address == address);
    if (!taken) out.push_back(RgbCandidate{false, RgbMatchSource::PciSlotFallback, kind, address});
  }
  return out;
}

RgbResult<RgbControllerPtr> discover_rgb_controller(std::string_view pci_address) {
  return discover_rgb_controller(rgb_platform(), pci_address);
}

// The first bus with a match wins, and the caller gets the controller. A bus that can't be opened
// does not end the search, as the card may have others.
RgbResult<RgbControllerPtr> discover_rgb_controller(const RgbPlatform& platform, std::string_view pci_address) {
  bool tried = false;
  bool unopenable = false;
  for (const auto& adapter : scan_i2c_adapters(platform)) {
    if (adapter.pci_address != pci_address) continue;
    auto bus = open_rgb_bus(platform, adapter.adapter);
    if (!bus) {
      unopenable = true;
      continue;
    }
    const PciIds ids = read_pci_ids(platform, pci_address);
    const auto candidates = match_board_catalog(ids);
    auto made = make_rgb_controller(std::move(*bus), ids.subsystem_device ? 1 : 0, candidates);
    if (made.match) return std::move(made.match->controller);
    tried = true;
  }
  std::string reason;
  // A bus that was opened and tried outranks one that could not be opened: with one of each, the
  // message says that no known controller answered.
  if (tried) {
    reason = "i2c bus present but no known RGB controller answered";
  } else if (unopenable) {
    reason = "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, run the worker as root)";
  } else {
    reason = "no GPU i2c bus found in sysfs";
  }
  return std::unexpected(RgbError::no_controller(std::string(pci_address) + ": " + reason));
}

}  // namespace quorvel::led
