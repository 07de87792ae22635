// The confirming transfers of every controller kind and the driver each one builds.
#include "led/rgb/factory.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/utf8.hpp"
#include "led/rgb/drivers.hpp"

namespace quorvel::led {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Finds the first candidate whose chip answers as its kind should and turns it into a driver.
// make_rgb_controller walks the candidates in order, and confirm picks the transfers for each
// kind. Small helpers reduce a failed or short reply to false. A pass yields how the chip was
// identified and, for EneGpu, the layout read from it. The bus is only borrowed while confirming,
// so a rejected candidate leaves it for the next one; build then takes it over for good.
RgbResult<Bytes> wr(I2cBus& bus, std::uint8_t address, std::initializer_list<std::uint8_t> out, std::size_t n) {
  return bus.write_read(address, std::span<const std::uint8_t>(out.begin(), out.size()), n);
}

bool write_ok(I2cBus& bus, std::uint8_t address, std::span<const std::uint8_t> bytes) {
  return bus.write(address, bytes).has_value();
}

// Succeeds, and at least one byte came back equal to `expected` (when given).
bool one_byte(I2cBus& bus, std::uint8_t address, std::uint8_t reg, std::initializer_list<std::uint8_t> accepted = {}) {
  // The register number is the one byte written; the reply is requested in the same transfer.
  auto got = wr(bus, address, {reg}, 1);
  if (!got) return false;
  // With no accepted list the success of the transfer decides alone, and the reply is not looked
  // at.
  if (accepted.size() == 0) return true;
  return !got->empty() && std::find(accepted.begin(), accepted.end(), got->front()) != accepted.end();
}

// The size check must come before std::equal, which would otherwise run past the end of a short
// reply. Bytes after the prefix are ignored, so callers may read more than they compare.
bool begins_with(const RgbResult<Bytes>& got, std::initializer_list<std::uint8_t> prefix) {
  return got && got->size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), got->begin());
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The chip's name and configuration table decide its register layout and LED count.
std::optional<EneLayout> read_ene_layout(I2cBus& bus, std::uint8_t address) {
  const auto name = ene_read_registers(bus, address, 0x1000, 16);
  if (!name) return std::nullopt;
  const auto config_read = ene_read_registers(bus, address, 0x1C00, 64);
  if (!config_read) return std::nullopt;
  const std::vector<std::uint8_t>& config = *config_read;
  // The name ends at the first zero byte, or fills all 16 bytes when there is none.
  const auto end = std::find(name->begin(), name->end(), std::uint8_t{0});
  std::string text(name->begin(), end);
  // A name that is not valid UTF-8 is cleared, so it matches neither list below and the default
  // register bases stay.
  if (base::utf8_lossy(text) != text) text.clear();
  EneLayout layout;
  // Byte 2 of the table holds the LED count unless the name is in the first list, which takes it
  // from byte 3. The second list changes the bases but keeps byte 2.
  unsigned count = config[2];
  if (is_one_of(text, {"AUMA0-E6K5-0107", "AUMA0-E6K5-1110", "AUMA0-E6K5-1111", "AUMA0-E6K5-1107", "AUMA0-E6K5-0008",
                       "AUMA0-E6K5-1113", "AUMA0-E6K5-1114"})) {
    layout.direct_base = 0x8100;
    layout.effect_base = 0x8160;
    count = config[3];
  } else if (is_one_of(text, {"AUDA0-E6K5-0101", "AUMA0-E6K5-0106", "AUMA0-E6K5-0105", "AUMA0-E6K5-0104",
                              "ROG STRIX ARION"})) {
    layout.direct_base = 0x8100;
    layout.effect_base = 0x8160;
  }
  // Keeps the count in 1 to 64: a table value of 0 becomes 1, and 200 becomes 64.
  layout.led_count = std::clamp(count, 1u, 64u);
  return layout;
}

// Reads the sixteen registers 0xA0 to 0xAF, which must hold 0x00 to 0x0F in order. For example
// 0xA3 + 0x60 = 0x103, whose low byte is 0x03. The first wrong or missing byte ends the test.
bool confirm_ene(I2cBus& bus, std::uint8_t address) {
  for (unsigned v = 0xA0; v <= 0xAF; ++v) {
    auto got = wr(bus, address, {static_cast<std::uint8_t>(v)}, 1);
    if (!got || got->empty() || got->front() != static_cast<std::uint8_t>((v + 0x60) & 0xFF)) return false;
  }
  return true;
}

// Joins two single-byte reads into one 16-bit value, so register 0x20 must give 0x15 and 0x21 must
// give 0x89. An empty first reply counts as 0 and can't reach 0x1589.
bool confirm_aura(I2cBus& bus, std::uint8_t address) {
  auto high = wr(bus, address, {0x20}, 1);
  if (!high) return false;
  auto low = wr(bus, address, {0x21}, 1);
  if (!low || low->empty()) return false;
  const unsigned first = high->empty() ? 0 : high->front();
  return ((first << 8) | low->front()) == 0x1589;
}

bool confirm_fusion1(I2cBus& bus, std::uint8_t address) {
  const std::uint8_t probe[1] = {0xAB};
  if (!write_ok(bus, address, probe)) return false;
  const std::uint8_t zero[1] = {0x00};
  // The results of these three writes are dropped on purpose: only the 0xAB write before them and
  // the reads after them decide.
  for (int k = 0; k < 3; ++k) (void)bus.write(address, zero);
  // At this address the accepted 0xAB write is enough and nothing is read back.
  if (address == 0x48) return true;
  // The reply is fetched as two separate one-byte reads, so their order matters: 0xAB first, then
  // one of four accepted values.
  auto first = bus.read(address, 1);
  if (!first || first->empty() || first->front() != 0xAB) return false;
  auto second = bus.read(address, 1);
  return second && !second->empty() &&
         (second->front() == 0x10 || second->front() == 0x11 || second->front() == 0x12 || second->front() == 0x14);
}

bool confirm_fusion2(I2cBus& bus, std::uint8_t address) {
  const std::array<std::uint8_t, 8> probe{0xAB, 0, 0, 0, 0, 0, 0, 0};
  if (!write_ok(bus, address, probe)) return false;
  return begins_with(bus.read(address, 4), {0xAB});
}

// The probe is a full 64-byte frame, zero after its first two bytes, the same length the Blackwell
// driver sends.
bool confirm_blackwell(I2cBus& bus, std::uint8_t address) {
  std::array<std::uint8_t, 64> probe{};
  probe[0] = 0x10;
  probe[1] = 0x01;
  if (!write_ok(bus, address, probe)) return false;
  return begins_with(bus.read(address, 4), {0x01, 0x01, 0x01});
}

bool confirm_colorful(I2cBus& bus, std::uint8_t address) {
  const std::array<std::uint8_t, 6> probe{0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02};
  if (!write_ok(bus, address, probe)) return false;
  // The reply must repeat the first three bytes of the probe; the fourth byte read is not
  // compared.
  return begins_with(bus.read(address, 4), {0xAA, 0xEF, 0x81});
}

// Only the length of the reply is tested, not its content, which is why confirm reports this kind
// as vendor presence.
bool confirm_evga_v3(I2cBus& bus, std::uint8_t address) {
  auto got = wr(bus, address, {0xB1}, 6);
  return got && got->size() == 6;
}

struct Confirmed {
  RgbIdentification identification;
  std::optional<EneLayout> ene;
};

// Runs the kind's confirming transfers; none when the candidate did not answer as expected.
std::optional<Confirmed> confirm(I2cBus& bus, RgbControllerKind kind, std::uint8_t address) {
  using K = RgbControllerKind;
  constexpr auto sig = RgbIdentification::Signature;
  constexpr auto presence = RgbIdentification::VendorPresence;
  // Turns a test result into a Confirmed without a layout. The transfers have already run by then,
  // as they are its argument.
  auto when = [](bool passed, RgbIdentification id) { return passed ? std::optional<Confirmed>(Confirmed{id, {}}) : std::nullopt; };
  switch (kind) {
    case K::EneGpu: {
      if (!confirm_ene(bus, address)) return std::nullopt;
      auto layout = read_ene_layout(bus, address);
      // A chip that passes the register test but whose name or table can't be read is still
      // rejected, since the driver needs the layout.
      if (!layout) return std::nullopt;
      return Confirmed{sig, layout};
    }
    case K::AuraGpuDirect: return when(confirm_aura(bus, address), sig);
    case K::MsiGpu:
    // Both kinds run the same test, so it can't tell them apart; the candidate's kind alone
    // decides which driver is built.
    case K::MsiGpuV2: return when(one_byte(bus, address, 0x22), presence);
    case K::GigabyteFusionGpu: return when(confirm_fusion1(bus, address), sig);
    case K::GigabyteFusion2Gpu: return when(confirm_fusion2(bus, address), sig);
    case K::GigabyteFusion2Blackwell: return when(confirm_blackwell(bus, address), sig);
    case K::EvgaGpuV1:
    case K::EvgaGpuV2:
    case K::PnyGpu:
    case K::PnyLovelace:
    case K::PnyArgbEpicX: return when(one_byte(bus, address, 0x00), presence);
    case K::EvgaGpuV3: return when(confirm_evga_v3(bus, address), presence);
    case K::EvgaGp102: return when(one_byte(bus, address, 0x04, {0x91, 0x1F}), sig);
    // GalaxV1 and GalaxV2 read the same register but accept different values, so one reading can't
    // satisfy both.
    case K::GalaxV1: return when(one_byte(bus, address, 0x00, {0x30, 0x27}), sig);
    case K::GalaxV2: return when(one_byte(bus, address, 0x00, {0x80}), sig);
    case K::Colorful: return when(confirm_colorful(bus, address), sig);
  }
  return std::nullopt;
}

// Takes ownership of the bus and must only run after confirm succeeded for the same kind and
// address. The flag reaches only PnyArgbEpicX, the layout only EneGpu, and EvgaGp102 is built
// without the address.
RgbControllerPtr build(I2cBusPtr bus, RgbControllerKind kind, std::uint8_t address, std::uint8_t flag,
                       const Confirmed& confirmed) {
  using K = RgbControllerKind;
  switch (kind) {
    case K::EneGpu: return make_ene_gpu(std::move(bus), address, confirmed.ene.value_or(EneLayout{}));
    case K::AuraGpuDirect: return make_aura_gpu_direct(std::move(bus), address);
    case K::MsiGpu: return make_msi_gpu(std::move(bus), address, false);
    case K::MsiGpuV2: return make_msi_gpu(std::move(bus), address, true);
    case K::GigabyteFusionGpu: return make_gigabyte_fusion_gpu(std::move(bus), address);
    case K::GigabyteFusion2Gpu: return make_gigabyte_fusion2_gpu(std::move(bus), address);
    case K::GigabyteFusion2Blackwell: return make_gigabyte_fusion2_blackwell(std::move(bus), address);
    case K::EvgaGpuV1: return make_evga_gpu_v1(std::move(bus), address);
    case K::EvgaGpuV2: return make_evga_gpu_v2(std::move(bus), address);
    case K::EvgaGpuV3: return make_evga_gpu_v3(std::move(bus), address);
    case K::EvgaGp102: return make_evga_gp102(std::move(bus));
    case K::PnyGpu: return make_pny_gpu(std::move(bus), address);
    case K::PnyLovelace: return make_pny_lovelace(std::move(bus), address);
    case K::PnyArgbEpicX: return make_pny_argb_epic_x(std::move(bus), address, flag);
    case K::GalaxV1: return make_galax_v1(std::move(bus), address);
    case K::GalaxV2: return make_galax_v2(std::move(bus), address);
    case K::Colorful: return make_colorful(std::move(bus), address);
  }
  return nullptr;
}

}  // namespace

std::string_view match_source_word(RgbMatchSource source) {
  switch (source) {
    case RgbMatchSource::ExactBoard: return "exact_board";
    case RgbMatchSource::VendorCatalog: return "vendor_catalog";
    case RgbMatchSource::PciSlotFallback: return "pci_slot_fallback";
  }
  return "";
}

std::string_view identification_word(RgbIdentification identification) {
  return identification == RgbIdentification::Signature ? "signature" : "vendor_presence";
}

RgbFactoryResult make_rgb_controller(I2cBusPtr bus, std::uint8_t subsystem_device_flag,
                                     std::span<const RgbCandidate> candidates) {
  for (const RgbCandidate& candidate : candidates) {
    // The bus is dereferenced here, so it must not be null unless the candidate list is empty.
    auto confirmed = confirm(*bus, candidate.kind, candidate.address);
    if (!confirmed) continue;
    RgbFactoryMatch match;
    // Moving the bus inside the loop is sound only because this pass always returns; no later
    // candidate could use it.
    match.controller = build(std::move(bus), candidate.kind, candidate.address, subsystem_device_flag, *confirmed);
    match.matched_by = candidate.matched_by;
    match.identified_by = confirmed->identification;
    match.validated_hw = candidate.validated_hw;
    return RgbFactoryResult{std::move(match), nullptr};
  }
  // No candidate matched, or there were none, so the caller gets its bus back for further use.
  return RgbFactoryResult{std::nullopt, std::move(bus)};
}

}  // namespace quorvel::led
