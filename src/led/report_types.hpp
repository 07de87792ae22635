// The records of the LED discovery report: a verdict per card with its raw findings, the
// controllable cards, and the scan cache that spares repeated address scans.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "led/rgb/discovery.hpp"

namespace quorvel::led {

// Holds the results of a discovery run as plain comparable values and the memory kept between
// runs. A report has a diagnosis for each card examined and a shorter record for each controllable
// one; raw findings are attached where a card needs explaining. A scan entry keeps the answers of
// an address scan together with the conditions they were obtained under, so a later run can tell
// whether they still hold.
enum class RgbDiscoveryCode : std::uint8_t {
  Controllable = 0,
  NoPciBusId = 1,
  NoI2cAdapter = 2,
  DeviceNodeUnavailable = 3,
  BoardNotCatalogued = 4,
  ControllerNoAck = 5,
};

std::string_view discovery_code_word(RgbDiscoveryCode code);  // "controllable", ...
std::string_view discovery_code_name(RgbDiscoveryCode code);  // "Controllable", ...
std::string_view discovery_code_detail(RgbDiscoveryCode code);

struct RgbUnopenableBus {
  std::uint32_t i2c_bus = 0;
  std::string error;
  bool operator==(const RgbUnopenableBus&) const = default;
};

struct RgbAnsweringAddress {
  std::uint32_t i2c_bus = 0;
  std::uint8_t address = 0;
  // True when a catalog row matched to this card by its ids names the address; slot-fallback
  // addresses don't count.
  bool expected_here = false;
  bool operator==(const RgbAnsweringAddress&) const = default;
};

struct RgbDebugInfo {
  std::vector<std::uint32_t> i2c_buses;
  std::vector<RgbUnopenableBus> unopenable_buses;
  std::vector<RgbAnsweringAddress> answering_addresses;
  // Kind and address, joined as in "kind@0x67"; slot-fallback candidates are left out.
  std::vector<std::string> catalog_candidates;
  PciIds ids;
  bool operator==(const RgbDebugInfo&) const = default;
};

struct RgbCardDiagnosis {
  std::string pci_bdf;
  RgbDiscoveryCode code = RgbDiscoveryCode::Controllable;
  std::optional<std::uint32_t> i2c_bus;
  std::optional<std::string> vendor;
  std::optional<std::string> chip;
  std::vector<EffectDescriptor> effects;
  std::optional<std::string> restore_capability;
  std::optional<RgbMatchSource> matched_by;
  std::optional<RgbIdentification> identified_by;
  std::optional<bool> validated_hw;
  // Set for cards without a controller and for slot-fallback matches; empty for a controllable
  // card the catalog knows.
  std::optional<RgbDebugInfo> debug;
  bool operator==(const RgbCardDiagnosis&) const = default;
};

struct RgbControllableGpu {
  std::string pci_bdf;
  std::string vendor;
  std::string chip;
  std::string restore_capability;
  std::uint32_t zones = 0;
  std::uint32_t i2c_bus = 0;
  bool operator==(const RgbControllableGpu&) const = default;
};

struct RgbDiscoveryReport {
  std::vector<RgbControllableGpu> controllable;
  std::vector<RgbCardDiagnosis> cards;
  bool operator==(const RgbDiscoveryReport&) const = default;
};

struct RgbScanEntry {
  std::vector<std::uint32_t> opened_buses;
  std::vector<RgbAnsweringAddress> answering_addresses;
  PciIds ids;
  RgbDiscoveryCode code = RgbDiscoveryCode::ControllerNoAck;
};

struct RgbScanCache {
  std::mutex mutex;
  // Keyed by PCI address; hold mutex for reading and writing alike.
  std::map<std::string, RgbScanEntry> entries;
};

}  // namespace quorvel::led
