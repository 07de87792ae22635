// Helpers every RGB driver shares.
#include "led/rgb/rgb_controller.hpp"

namespace quorvel::led {

// Gathers the steps that drivers would otherwise repeat: naming forms and kinds, picking colours,
// framing snapshots and wrapping register access in bus calls. A driver labels its snapshot
// through tagged_snapshot and gets the data back through snapshot_body, which refuses a different
// tag. The helpers keep no state, and bus errors pass through them unchanged.
std::string ParameterForm::name() const {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  if (speed) add("speed");
  if (brightness) add("brightness");
  if (direction) add("direction");
  return out.empty() ? std::string("none") : out;
}

std::string_view kind_name(RgbControllerKind kind) {
  // Indexed by the numeric value of the kind, so the order must match RgbControllerKind from 0 to
  // 16. A value past the end gives "?".
  static constexpr std::array<std::string_view, 17> names{
      "EneGpu",    "AuraGpuDirect", "MsiGpu",    "MsiGpuV2",  "GigabyteFusionGpu", "GigabyteFusion2Gpu",
      "GigabyteFusion2Blackwell", "EvgaGpuV1", "EvgaGpuV2", "EvgaGpuV3", "EvgaGp102", "PnyGpu",
      "PnyLovelace", "PnyArgbEpicX", "GalaxV1", "GalaxV2", "Colorful"};
  const auto i = static_cast<std::size_t>(kind);
  return i < names.size() ? names[i] : std::string_view("?");
}

PackedRgb color_at(std::span<const Rgb> colors, std::size_t index) {
  if (colors.empty()) return 0;
  // With two colours, index 1 and every higher index give the second one.
  return pack(index < colors.size() ? colors[index] : colors.back());
}

std::vector<std::uint8_t> tagged_snapshot(std::uint8_t tag, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + 1);
  out.push_back(tag);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

RgbResult<std::span<const std::uint8_t>> snapshot_body(std::span<const std::uint8_t> snapshot, std::uint8_t tag) {
  // The empty check has to come first, because front() on an empty span is undefined.
  if (snapshot.empty() || snapshot.front() != tag) {
    return std::unexpected(RgbError::unsupported("restore called with a snapshot from a different controller"));
  }
  // The result is a view into the caller's snapshot and is valid only as long as those bytes are.
  return snapshot.subspan(1);
}

RgbError unexpected_form_error(std::string_view id, const ParameterForm& form) {
  return RgbError::unsupported("effect " + std::string(id) + " has unexpected validated parameter form " + form.name());
}

namespace drv {

RgbResult<void> write_reg(I2cBus& bus, std::uint8_t address, std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t bytes[2] = {reg, value};
  return bus.write(address, bytes);
}

RgbResult<std::uint8_t> read_reg(I2cBus& bus, std::uint8_t address, std::uint8_t reg) {
  const std::uint8_t bytes[1] = {reg};
  // Selecting the register and reading it form one combined transaction, so no other transfer can
  // move the selection in between.
  auto got = bus.write_read(address, bytes, 1);
  if (!got) return std::unexpected(std::move(got.error()));
  return got->empty() ? std::uint8_t{0} : got->front();
}

RgbResult<void> write_bytes(I2cBus& bus, std::uint8_t address, std::initializer_list<std::uint8_t> bytes) {
  // The span points into the list's own array, which lives until the caller's full expression ends
  // and so outlasts this write.
  return bus.write(address, std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

}  // namespace drv
}  // namespace quorvel::led
