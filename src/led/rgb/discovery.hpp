// RGB discovery: the GPU-owned I2C adapters found in sysfs, the GPU's PCI identifiers, the
// built-in board catalog that turns them into candidate controllers, and the walk that
// returns the first controller answering on one of the GPU's adapters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "led/rgb/factory.hpp"

namespace quorvel::led {

// Where discovery looks. Tests point the roots at a fake tree and open simulated buses.
struct RgbPlatform {
  std::filesystem::path i2c_devices_root = "/sys/bus/i2c/devices";
  std::filesystem::path pci_devices_root = "/sys/bus/pci/devices";
  std::function<RgbResult<I2cBusPtr>(std::uint32_t adapter)> open_bus;  // empty: open_i2c_device
};

// A copy of the process-wide platform.
RgbPlatform rgb_platform();
void set_rgb_platform(RgbPlatform platform);
// Opens one adapter through the platform.
RgbResult<I2cBusPtr> open_rgb_bus(const RgbPlatform& platform, std::uint32_t adapter);

struct GpuI2cAdapter {
  std::uint32_t adapter = 0;
  std::string pci_address;  // "0000:01:00.0"
  bool operator==(const GpuI2cAdapter&) const = default;
};

struct PciIds {
  std::optional<std::uint16_t> subsystem_vendor;
  std::optional<std::uint16_t> subsystem_device;
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> device;
  bool operator==(const PciIds&) const = default;
};

struct BoardCatalogEntry {
  std::string_view description;
  std::uint64_t zones = 0;
  std::uint16_t subsystem_vendor = 0;
  std::uint16_t subsystem_device = 0;  // 0: any board of the vendor
  std::uint8_t address = 0;
  RgbControllerKind kind = RgbControllerKind::EneGpu;
  bool validated = false;
};

std::span<const BoardCatalogEntry> board_catalog();
// Kinds used only on a row naming the board exactly, never probed blindly.
bool is_exact_only_kind(RgbControllerKind kind);

std::optional<std::uint16_t> read_sysfs_hex_u16(const std::filesystem::path& path);
std::vector<GpuI2cAdapter> scan_i2c_adapters(const RgbPlatform& platform);
PciIds read_pci_ids(const RgbPlatform& platform, std::string_view pci_address);
std::vector<RgbCandidate> match_board_catalog(const PciIds& ids);

// The controller of the GPU at this sysfs PCI address, or a NoController error with the reason.
RgbResult<RgbControllerPtr> discover_rgb_controller(std::string_view pci_address);
RgbResult<RgbControllerPtr> discover_rgb_controller(const RgbPlatform& platform, std::string_view pci_address);

}  // namespace quorvel::led
