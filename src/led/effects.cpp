// Colours, identities, effect validation and the stored form of durable effects.
#include "led/effects.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "gpu/nvml/nvml_provider.hpp"

namespace quorvel::led {
namespace {

// Converts LED requests, saved records and inventory entries into forms that can be compared,
// stored and reported. Board identities are trimmed and lower-cased on both the saved and the
// inventory side, so matching is plain equality. On the way to storage an effect gets a normalized
// identity and hex colours; on the way back the identity and locate checks run again, along with
// range checks. A restored effect is then resolved against the current inventory to learn which
// index its GPU has now. The functions keep no state between calls, and failures come back as
// values.
std::string lower_trimmed(std::string_view text) {
  return base::ascii_lowercase(base::trim_ascii_whitespace(text));
}

// An absent value reads None and an empty one Some(""), so the two stay distinct in error text.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Works byte by byte. Bytes from 0x80 up are copied by the default case, which keeps UTF-8
  // sequences whole.
  for (const char ch : text) {
    // Without the unsigned cast, a high byte would be negative where char is signed and would pass
    // the below-0x20 test.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

RgbResult<Rgb> parse_hex_color(std::string_view text) {
  // The length is tested before decoding, so "fff" and "#ff8000" are refused at once, while
  // "ff8000" gives the bytes 255, 128 and 0.
  const auto bytes = text.size() == 6 ? base::crypto::hex_decode(text) : std::nullopt;
  if (!bytes) return std::unexpected(RgbError::invalid_color("expected 6 hex digits without '#', got " + debug_quoted(text)));
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>((*bytes)[i]); };
  return Rgb{byte(0), byte(1), byte(2)};
}

std::string format_hex_color(Rgb color) { return fmt::format("{:02x}{:02x}{:02x}", color.r, color.g, color.b); }

std::vector<std::string> format_hex_colors(std::span<const Rgb> colors) {
  std::vector<std::string> out;
  out.reserve(colors.size());
  for (const Rgb c : colors) out.push_back(format_hex_color(c));
  return out;
}

std::string_view direction_word(LedDirection direction) { return direction == LedDirection::left ? "left" : "right"; }

// The required parts are checked after trimming, so a name made of blanks counts as missing. A
// blank UUID is no error: it becomes absent, and the board is then matched by address, name and
// vendor.
std::expected<LedIdentity, std::string> normalize_led_identity(std::string_view pci_bdf, std::string_view gpu_name,
                                                               std::string_view vendor,
                                                               std::optional<std::string_view> gpu_uuid) {
  LedIdentity id{lower_trimmed(pci_bdf), lower_trimmed(gpu_name), lower_trimmed(vendor), std::nullopt};
  if (gpu_uuid) {
    std::string uuid = lower_trimmed(*gpu_uuid);
    if (!uuid.empty()) id.gpu_uuid = std::move(uuid);
  }
  if (id.pci_bdf.empty() || id.gpu_name.empty() || id.vendor.empty()) {
    return std::unexpected(std::string("LED identity requires a PCI address, GPU name and vendor"));
  }
  return id;
}

// The result holds a pointer to request, not a copy, so the request must outlive the
// ValidatedEffect.
RgbResult<ValidatedEffect> validate_effect(const LedEffectRequest& request, std::span<const EffectDescriptor> effects) {
  const auto found = std::find_if(effects.begin(), effects.end(),
                                  [&](const EffectDescriptor& d) { return d.id == request.effect; });
  const std::string id = debug_quoted(request.effect);
  if (found == effects.end()) return std::unexpected(RgbError::unsupported("unknown RGB effect " + id));
  const std::size_t n = std::min<std::size_t>(request.colors.size(), 255);
  if (n < found->colors_min || n > found->colors_max) {
    return std::unexpected(RgbError::unsupported(fmt::format("effect {} expects {}..={} colors, got {}", id,
                                                             found->colors_min, found->colors_max, n)));
  }
  // Presence must fit the descriptor both ways: a parameter the effect takes must be given, and
  // one it does not take must be absent.
  auto check = [&](bool takes, bool given, std::string_view name) -> std::optional<RgbError> {
    if (takes == given) return std::nullopt;
    return RgbError::unsupported(
        fmt::format("effect {} {} parameter {}", id, takes ? "requires" : "does not accept", name));
  };
  if (auto e = check(found->speed, request.speed.has_value(), "speed")) return std::unexpected(std::move(*e));
  if (auto e = check(found->brightness, request.brightness.has_value(), "brightness")) return std::unexpected(std::move(*e));
  if (auto e = check(found->direction, request.direction.has_value(), "direction")) return std::unexpected(std::move(*e));
  return ValidatedEffect{&request, ParameterForm{request.speed, request.brightness, request.direction}};
}

// Returns the record as a struct and as JSON built from that same struct, so the two agree. The
// identity is normalized again here, so an effect with a blank address, name or vendor is refused
// rather than stored.
std::expected<std::pair<core::PersistedLedEffect, core::Json>, std::string> durable_effect_to_persisted(
    const DurableLedEffect& effect) {
  const LedIdentity& given = effect.identity;
  auto identity = normalize_led_identity(given.pci_bdf, given.gpu_name, given.vendor,
                                         given.gpu_uuid ? std::optional<std::string_view>(*given.gpu_uuid) : std::nullopt);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Refused in whatever letter case, here and when reading back, so a locate light cannot return
  // as a durable effect.
  if (base::equals_ascii_nocase(effect.request.effect, "locate")) {
    return std::unexpected(std::string("Locate is transient and cannot be persisted"));
  }
  core::PersistedLedEffect stored{identity->gpu_uuid, identity->pci_bdf, identity->gpu_name, identity->vendor,
                                  effect.request.effect, format_hex_colors(effect.request.colors),
                                  effect.request.speed, effect.request.brightness, effect.request.direction};
  core::Json json = core::persisted_led_effect_to_json(stored);
  return std::pair{std::move(stored), std::move(json)};
}

// All or nothing: the first bad colour ends the read with its error, and the colours before it are
// dropped.
std::expected<std::vector<Rgb>, std::string> collect_persisted_colors(std::span<const std::string> colors) {
  std::vector<Rgb> out;
  for (const auto& text : colors) {
    auto c = parse_hex_color(text);
    if (!c) return std::unexpected(c.error().message());
    out.push_back(*c);
  }
  return out;
}

// Checks run in the order identity, locate, colours, percentages, and the first failure is
// reported. Whether a controller offers the effect is not decided here; validate_effect needs a
// list of effects for that.
std::expected<DurableLedEffect, std::string> durable_led_effect_from_persisted(const core::PersistedLedEffect& stored) {
  auto identity = normalize_led_identity(stored.pci_bdf, stored.gpu_name, stored.vendor,
                                         stored.gpu_uuid ? std::optional<std::string_view>(*stored.gpu_uuid) : std::nullopt);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (base::equals_ascii_nocase(stored.effect, "locate")) {
    return std::unexpected(std::string("Locate is transient and cannot be restored"));
  }
  auto colors = collect_persisted_colors(stored.colors);
  if (!colors) return std::unexpected(std::move(colors.error()));
  if ((stored.speed && *stored.speed > 100) || (stored.brightness && *stored.brightness > 100)) {
    return std::unexpected(std::string("LED speed and brightness must be between 0 and 100"));
  }
  return DurableLedEffect{std::move(*identity),
                          LedEffectRequest{stored.effect, std::move(*colors), stored.speed, stored.brightness,
                                           stored.direction}};
}

// A missing controller and a bad colour keep command error kinds of their own; the other kinds
// leave the switch and become a general failure.
core::CommandError rgb_error_to_command_error(const RgbError& error) {
  switch (error.kind()) {
    case RgbError::Kind::NoController: return core::CommandError::unavailable(error.text());
    case RgbError::Kind::InvalidColor: return core::CommandError::bad_payload(error.text());
    case RgbError::Kind::I2c:
    case RgbError::Kind::Unsupported: break;
  }
  return core::CommandError::failed(error.message());
}

std::optional<std::string> physical_gpu_uuid(const core::GpuInventoryEntry& entry) {
  // A MIG instance has its own UUID, so the parent's is used to name the physical board. Several
  // MIG entries of one board therefore give the same UUID.
  const std::optional<std::string>& raw = entry.gpu_uuid_kind == "mig" ? entry.parent_gpu_uuid : entry.gpu_uuid;
  if (!raw) return std::nullopt;
  std::string uuid = lower_trimmed(*raw);
  if (uuid.empty()) return std::nullopt;
  return uuid;
}

std::optional<std::string> entry_pci_address(const core::GpuInventoryEntry& entry) {
  if (!entry.pci_bus_id) return std::nullopt;
  return gpu::normalize_pci_bdf(std::string_view(*entry.pci_bus_id));
}

// Only the lack of a usable address makes this fail. Name and vendor are not tested for being
// empty, unlike in normalize_led_identity.
std::optional<LedIdentity> inventory_led_identity(const core::GpuInventoryEntry& entry) {
  auto address = entry_pci_address(entry);
  if (!address) return std::nullopt;
  return LedIdentity{std::move(*address), lower_trimmed(entry.name), lower_trimmed(entry.vendor), physical_gpu_uuid(entry)};
}

// Returns the index and address the board has now, not the saved ones. With a saved UUID only the
// UUID counts, so a board moved to another slot is still found, and a UUID that is not found does
// not fall back to the address.
std::expected<std::pair<std::uint32_t, std::string>, std::string> resolve_durable_effect_gpu(
    const DurableLedEffect& effect, const Inventory& inventory) {
  const LedIdentity& wanted = effect.identity;
  const core::GpuInventoryEntry* match = nullptr;
  for (const auto& entry : inventory) {
    if (wanted.gpu_uuid) {
      if (physical_gpu_uuid(entry) == wanted.gpu_uuid) match = &entry;
    } else if (auto id = inventory_led_identity(entry)) {
      // All three must agree, so a different model in the same slot does not take over the saved
      // effect.
      if (id->pci_bdf == wanted.pci_bdf && id->gpu_name == wanted.gpu_name && id->vendor == wanted.vendor) match = &entry;
    }
    // The first match wins, which matters when MIG entries share a parent UUID.
    if (match != nullptr) break;
  }
  if (match == nullptr) {
    return std::unexpected("saved GPU identity is not present (uuid=" + debug_optional(wanted.gpu_uuid) +
                           ", pciBdf=" + wanted.pci_bdf + ")");
  }
  // A match by UUID has not shown that the entry has a usable address.
  auto address = entry_pci_address(*match);
  if (!address) return std::unexpected(fmt::format("GPU {} has no usable PCI bus id", match->index));
  return std::pair{match->index, std::move(*address)};
}

// Effects whose board cannot be resolved are skipped, so the result can be shorter than effects.
// Two effects for one board give its index twice.
std::vector<std::uint32_t> durable_effect_gpu_indices(std::span<const DurableLedEffect> effects, const Inventory& inventory) {
  std::vector<std::uint32_t> out;
  for (const auto& effect : effects) {
    if (auto resolved = resolve_durable_effect_gpu(effect, inventory)) out.push_back(resolved->first);
  }
  return out;
}

// The order of addresses decides, not that of the inventory. The texts must already have the form
// entry_pci_address gives, as they are compared exactly.
std::optional<std::uint32_t> gpu_index_for_pci_address(std::span<const std::string> addresses, const Inventory& inventory) {
  for (const auto& address : addresses) {
    for (const auto& entry : inventory) {
      if (entry_pci_address(entry) == address) return entry.index;
    }
  }
  return std::nullopt;
}

// Exclusion beats selection. No selection means no restriction, while an empty one leaves nothing.
// For GPUs 0, 1 and 2 with 1 excluded and 1 and 2 selected, only 2 remains.
Inventory select_inventory_gpus(const Inventory& inventory, std::span<const std::uint32_t> excluded,
                                const std::optional<std::vector<std::uint32_t>>& selection) {
  Inventory out;
  for (const auto& entry : inventory) {
    if (std::find(excluded.begin(), excluded.end(), entry.index) != excluded.end()) continue;
    if (selection && std::find(selection->begin(), selection->end(), entry.index) == selection->end()) continue;
    out.push_back(entry);
  }
  return out;
}

}  // namespace quorvel::led
