// A fake sysfs tree in a temporary folder: PCI devices with their identifier files and I2C
// adapters linked into the devices tree below their parent PCI device, as the kernel does;
// plus the simulated adapters that "/dev/i2c-N" would open.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "led/rgb/discovery.hpp"
#include "sim_i2c.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::led::sim {

class SysfsTree {
 public:
  SysfsTree() {
    std::filesystem::create_directories(i2c_root());
    std::filesystem::create_directories(pci_root());
  }

  std::filesystem::path i2c_root() const { return dir_.path() / "sys/bus/i2c/devices"; }
  std::filesystem::path pci_root() const { return dir_.path() / "sys/bus/pci/devices"; }

  // A PCI device below `parent_path` (bridges in between) with its identifier files.
  void add_pci(const std::string& address, const std::string& parent_path, std::uint16_t vendor, std::uint16_t device,
               std::optional<std::uint16_t> subsystem_vendor, std::optional<std::uint16_t> subsystem_device) {
    const auto real = dir_.path() / "sys/devices" / parent_path / address;
    std::filesystem::create_directories(real);
    write(real / "vendor", vendor);
    write(real / "device", device);
    if (subsystem_vendor) write(real / "subsystem_vendor", *subsystem_vendor);
    if (subsystem_device) write(real / "subsystem_device", *subsystem_device);
    std::filesystem::create_symlink(real, pci_root() / address);
    devices_[address] = real;
  }

  // Adapter i2c-N below the PCI device; returns the simulated adapter its node opens.
  std::shared_ptr<Adapter> add_adapter(std::uint32_t number, const std::string& pci_address, bool openable = true) {
    const auto real = devices_.at(pci_address) / ("i2c-" + std::to_string(number));
    std::filesystem::create_directories(real);
    std::filesystem::create_symlink(real, i2c_root() / ("i2c-" + std::to_string(number)));
    auto adapter = std::make_shared<Adapter>();
    if (openable) adapters_[number] = adapter;
    return adapter;
  }

  // An entry of the i2c devices folder pointing anywhere in the tree.
  void add_i2c_entry(const std::string& name, const std::filesystem::path& target) {
    std::filesystem::create_directories(target);
    std::filesystem::create_symlink(target, i2c_root() / name);
  }

  std::filesystem::path root() const { return dir_.path(); }

  RgbPlatform platform() const {
    RgbPlatform p;
    p.i2c_devices_root = i2c_root();
    p.pci_devices_root = pci_root();
    auto adapters = adapters_;
    p.open_bus = [adapters](std::uint32_t n) -> RgbResult<I2cBusPtr> {
      const auto found = adapters.find(n);
      if (found == adapters.end()) {
        return std::unexpected(RgbError::i2c("open /dev/i2c-" + std::to_string(n) + ": No such file or directory"));
      }
      return open(found->second);
    };
    return p;
  }

 private:
  static void write(const std::filesystem::path& file, std::uint16_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x\n", value);
    std::ofstream(file) << text;
  }

  testing::TempDir dir_;
  std::map<std::string, std::filesystem::path> devices_;
  std::map<std::uint32_t, std::shared_ptr<Adapter>> adapters_;
};

// Installs the tree's platform for the test and puts the real one back afterwards.
class PlatformScope {
 public:
  explicit PlatformScope(const SysfsTree& tree) : saved_(rgb_platform()) { set_rgb_platform(tree.platform()); }
  ~PlatformScope() { set_rgb_platform(saved_); }

 private:
  RgbPlatform saved_;
};

}  // namespace quorvel::led::sim
