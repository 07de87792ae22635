// The RGB controller factory: tries each candidate (a controller kind at an I2C address) on
// an open adapter with its kind's confirming transfers and builds the driver of the first one
// that answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "led/rgb/i2c_bus.hpp"
#include "led/rgb/rgb_controller.hpp"

namespace quorvel::led {

enum class RgbMatchSource : std::uint8_t { ExactBoard = 0, VendorCatalog = 1, PciSlotFallback = 2 };
enum class RgbIdentification : std::uint8_t { Signature = 0, VendorPresence = 1 };

// "exact_board", "vendor_catalog", "pci_slot_fallback".
std::string_view match_source_word(RgbMatchSource source);
// "signature", "vendor_presence".
std::string_view identification_word(RgbIdentification identification);

struct RgbCandidate {
  bool validated_hw = false;
  RgbMatchSource matched_by = RgbMatchSource::VendorCatalog;
  RgbControllerKind kind = RgbControllerKind::EneGpu;
  std::uint8_t address = 0;
  bool operator==(const RgbCandidate&) const = default;
};

struct RgbFactoryMatch {
  RgbControllerPtr controller;
  RgbMatchSource matched_by = RgbMatchSource::VendorCatalog;
  RgbIdentification identified_by = RgbIdentification::Signature;
  bool validated_hw = false;
};

// Either `match` (the bus now belongs to its controller) or `bus` handed back.
struct RgbFactoryResult {
  std::optional<RgbFactoryMatch> match;
  I2cBusPtr bus;
};

// Never fails: a candidate that does not answer as its kind expects is passed over.
RgbFactoryResult make_rgb_controller(I2cBusPtr bus, std::uint8_t subsystem_device_flag,
                                     std::span<const RgbCandidate> candidates);

}  // namespace quorvel::led
