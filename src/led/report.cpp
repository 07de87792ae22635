// Building, logging and reporting the LED discovery report.
#include "led/report.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "gpu/error_report.hpp"

namespace quorvel::led {
namespace {

// Finds out which GPU cards have an RGB controller that answers, and turns the verdicts into log
// lines, error reports and JSON. run_rgb_discovery_report locks the scan cache, has
// build_rgb_discovery_report group the I2C adapters by PCI address and try the drivers bus by bus,
// then logs each card and files those that qualify. When no driver matches, catalogued addresses
// are probed to show what does answer, and the cache spares that probing while the card looks the
// same as in the previous run. Filed cards are remembered in a process-wide set with its own lock.
constexpr std::string_view kReportLog = "gpu_quorvel_worker::modules::led_report";

std::string hex_byte(std::uint8_t v) { return fmt::format("0x{:02x}", v); }
std::optional<std::string> hex_id(std::optional<std::uint16_t> v) {
  if (!v) return std::nullopt;
  return fmt::format("0x{:04x}", *v);
}

// Addresses probed on adapters where no controller answered: every catalogued address of a
// kind that may be probed blindly.
std::vector<std::uint8_t> scan_addresses() {
  std::vector<std::uint8_t> out;
  for (const auto& row : board_catalog())
    if (!is_exact_only_kind(row.kind)) out.push_back(row.address);
  // Sorting comes first because unique drops only adjacent repeats; 0x49, for one, stands in two
  // catalog rows of different kinds.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::mutex& reported_lock() {
  static std::mutex lock;
  return lock;
}
// Hold reported_lock() for as long as the returned reference is used.
std::set<std::string>& reported_cards() {
  static std::set<std::string> cards;
  return cards;
}

// Callers name T explicitly, since it could not be deduced from a lambda passed for the
// std::function. The separator depends on the text so far, so leading empty items leave no trace:
// "", "a", "b" gives "a, b".
template <typename T>
std::string joined(const std::vector<T>& items, const std::function<std::string(const T&)>& text) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += text(item);
  }
  return out;
}

// An empty value leaves the key out instead of writing a null.
void put_if(Json& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object[std::string(key)] = *value;
}

// Flattens the findings into short texts for the error report. The card must carry debug data,
// which is dereferenced unchecked; file_report ensures this because report_message gives no
// message without it. Empty lists are left out.
Json error_report_context(const RgbCardDiagnosis& card) {
  const RgbDebugInfo& d = *card.debug;
  Json context = Json::object();
  auto put_list = [&](std::string_view key, std::string value) {
    if (!value.empty()) context[std::string(key)] = std::move(value);
  };
  put_list("answering_addresses", joined<RgbAnsweringAddress>(d.answering_addresses, [](const RgbAnsweringAddress& a) {
             // Bus 3 answering at 0x67 reads "3@0x67*" when a catalog row for this card names that
             // address, and "3@0x67" otherwise.
             return fmt::format("{}@{}{}", a.i2c_bus, hex_byte(a.address), a.expected_here ? "*" : "");
           }));
  put_list("catalog_candidates", joined<std::string>(d.catalog_candidates, [](const std::string& s) { return s; }));
  put_list("unopenable_buses", joined<RgbUnopenableBus>(d.unopenable_buses, [](const RgbUnopenableBus& u) {
             return fmt::format("{}: {}", u.i2c_bus, u.error);
           }));
  put_list("i2c_buses", joined<std::uint32_t>(d.i2c_buses, [](const std::uint32_t& b) { return std::to_string(b); }));
  context["discovery_code"] = discovery_code_word(card.code);
  if (card.matched_by) context["matched_by"] = match_source_word(*card.matched_by);
  if (card.identified_by) context["identified_by"] = identification_word(*card.identified_by);
  if (card.vendor && card.chip) context["driver"] = *card.vendor + " / " + *card.chip;
  put_if(context, "subsystem_vendor", hex_id(d.ids.subsystem_vendor));
  put_if(context, "subsystem_device", hex_id(d.ids.subsystem_device));
  put_if(context, "pci_vendor", hex_id(d.ids.vendor));
  put_if(context, "pci_device", hex_id(d.ids.device));
  return context;
}

void log_card(const RgbCardDiagnosis& card) {
  // The replace handler keeps dump from throwing on text that is not valid UTF-8, such as an odd
  // error message.
  const std::string debug = card.debug ? rgb_debug_json(*card.debug).dump(-1, ' ', false, Json::error_handler_t::replace)
                                       : std::string();
  // An empty matched_by compares unequal, so a card without a match is not a fallback.
  const bool fallback = card.matched_by == RgbMatchSource::PciSlotFallback;
  switch (card.code) {
    case RgbDiscoveryCode::Controllable:
      // A controllable card matched through its own catalog row is the normal case and logs
      // nothing.
      if (fallback) {
        log::warn(kReportLog,
                  "led: RGB controller found on this card's PCI slot but no catalog row names this board \u2014 "
                  "locate works; please report these ids so a row can be added",
                  {{"pci_bdf", card.pci_bdf},
                   {"vendor", card.vendor.value_or("?")},
                   {"chip", card.chip.value_or("?")},
                   {"led_debug", debug}});
      }
      break;
    case RgbDiscoveryCode::DeviceNodeUnavailable:
      log::warn(kReportLog, "led: this card's i2c adapters cannot be opened",
                {{"pci_bdf", card.pci_bdf}, {"detail", discovery_code_detail(card.code)}, {"led_debug", debug}});
      break;
    default:
      log::debug(kReportLog, "led: no controllable RGB controller on this card",
                 {{"pci_bdf", card.pci_bdf},
                  {"code", discovery_code_name(card.code)},
                  {"detail", discovery_code_detail(card.code)},
                  {"led_debug", debug}});
  }
}

// The error-report message for this card, when it qualifies for one.
std::optional<std::string_view> report_message(const RgbCardDiagnosis& card) {
  if (!card.debug) return std::nullopt;
  const RgbDebugInfo& d = *card.debug;
  if (card.code == RgbDiscoveryCode::BoardNotCatalogued || card.code == RgbDiscoveryCode::ControllerNoAck) {
    // With candidates, an answer counts only at an address one of them names: a card expected at
    // 0x67 that answers just at 0x49 is not reported. Without candidates, an answer at any probed
    // address is enough.
    const bool relevant = d.catalog_candidates.empty()
                              ? !d.answering_addresses.empty()
                              : std::any_of(d.answering_addresses.begin(), d.answering_addresses.end(),
                                            [](const RgbAnsweringAddress& a) { return a.expected_here; });
    if (relevant) return "a device answered at a catalogued RGB address but no driver could identify it";
    return std::nullopt;
  }
  if (card.code == RgbDiscoveryCode::Controllable && card.matched_by == RgbMatchSource::PciSlotFallback) {
    return "RGB locate works on this card, but no catalog row names this board";
  }
  return std::nullopt;
}

void file_report(const RgbCardDiagnosis& card) {
  const auto message = report_message(card);
  if (!message) return;
  // The code is part of the key, so a card whose verdict changes to another reportable one is
  // filed again, while a repeat of the same verdict is not.
  const std::string key = card.pci_bdf + "|" + std::string(discovery_code_name(card.code));
  {
    std::lock_guard hold(reported_lock());
    // insert tests and marks in one step under the lock, so two concurrent runs can't both file
    // the card. The lock is released before the report is recorded.
    if (!reported_cards().insert(key).second) return;
  }
  const PciIds& ids = card.debug->ids;
  auto text = [](std::optional<std::uint16_t> v) { return hex_id(v).value_or("?"); };
  // Ids that could not be read show as "?", for example "UnsupportedRgbCard(subsys=0x1043:?
  // dev=0x10de:0x2204)".
  const std::string name = "UnsupportedRgbCard(subsys=" + text(ids.subsystem_vendor) + ":" + text(ids.subsystem_device) +
                           " dev=" + text(ids.vendor) + ":" + text(ids.device) + ")";
  gpu::record_error_report(gpu::ErrorReportKind::hardware_rgb, name, *message, {}, error_report_context(card));
}

}  // namespace

namespace {

// Each discovery code's wire word, its name and the sentence the report gives it.
struct DiscoveryCodeText {
  RgbDiscoveryCode code;
  std::string_view word;
  std::string_view name;
  std::string_view detail;
};

// Rows are found by their code, not by position, so their order is free. A new enumerator needs a
// row here, or its word, name and detail come out empty.
constexpr std::array<DiscoveryCodeText, 6> kDiscoveryCodes{{
    {RgbDiscoveryCode::Controllable, "controllable", "Controllable", "controllable RGB controller detected"},
    {RgbDiscoveryCode::NoPciBusId, "no_pci_bus_id", "NoPciBusId", "GPU inventory has no usable PCI bus id"},
    {RgbDiscoveryCode::NoI2cAdapter, "no_i2c_adapter", "NoI2cAdapter", "no GPU-owned i2c adapter was found in sysfs"},
    {RgbDiscoveryCode::DeviceNodeUnavailable, "device_node_unavailable", "DeviceNodeUnavailable",
     "GPU i2c adapters exist but their device nodes are unavailable"},
    {RgbDiscoveryCode::BoardNotCatalogued, "board_not_catalogued", "BoardNotCatalogued",
     "this board has no RGB catalog row, and no self-identifying controller answered on its i2c adapters"},
    {RgbDiscoveryCode::ControllerNoAck, "controller_no_ack", "ControllerNoAck",
     "no RGB controller answered on any i2c adapter of this card"},
}};

// A value outside the enum has no row: every text of it is empty.
constexpr DiscoveryCodeText kNoCode{RgbDiscoveryCode{}, "", "", ""};

// Both possible results refer to constants with static storage, so the string views taken from
// them stay valid.
const DiscoveryCodeText& code_text(RgbDiscoveryCode code) {
  for (const auto& row : kDiscoveryCodes) {
    if (row.code == code) return row;
  }
  return kNoCode;
}

}  // namespace

std::string_view discovery_code_word(RgbDiscoveryCode code) { return code_text(code).word; }
std::string_view discovery_code_name(RgbDiscoveryCode code) { return code_text(code).name; }
std::string_view discovery_code_detail(RgbDiscoveryCode code) { return code_text(code).detail; }

// The ids are written as hex strings and left out when unknown. i2cBuses is present even when
// empty, while the other lists appear only when they hold something.
Json rgb_debug_json(const RgbDebugInfo& d) {
  Json out = Json::object();
  put_if(out, "pciVendor", hex_id(d.ids.vendor));
  put_if(out, "pciDevice", hex_id(d.ids.device));
  put_if(out, "subsystemVendor", hex_id(d.ids.subsystem_vendor));
  put_if(out, "subsystemDevice", hex_id(d.ids.subsystem_device));
  out["i2cBuses"] = d.i2c_buses;
  if (!d.unopenable_buses.empty()) {
    Json list = Json::array();
    for (const auto& u : d.unopenable_buses) list.push_back(Json{{"i2cBus", u.i2c_bus}, {"error", u.error}});
    out["unopenableBuses"] = std::move(list);
  }
  if (!d.answering_addresses.empty()) {
    Json list = Json::array();
    for (const auto& a : d.answering_addresses) {
      list.push_back(Json{{"i2cBus", a.i2c_bus}, {"address", hex_byte(a.address)}, {"expectedHere", a.expected_here}});
    }
    out["answeringAddresses"] = std::move(list);
  }
  if (!d.catalog_candidates.empty()) out["catalogCandidates"] = d.catalog_candidates;
  return out;
}

Json effect_descriptor_json(const EffectDescriptor& e) {
  Json out = Json::object();
  out["id"] = e.id;
  out["label"] = e.label;
  out["colorsMin"] = e.colors_min;
  out["colorsMax"] = e.colors_max;
  out["speed"] = e.speed;
  out["brightness"] = e.brightness;
  out["direction"] = e.direction;
  return out;
}

// Optional findings are left out when unset, so the keys present depend on the verdict: i2cBus,
// vendor, chip and matchedBy come with a matched controller, debug with a failed or slot-fallback
// card.
Json card_diagnosis_json(const RgbCardDiagnosis& card) {
  Json out = Json::object();
  out["pciBdf"] = card.pci_bdf;
  out["code"] = discovery_code_word(card.code);
  out["detail"] = discovery_code_detail(card.code);
  if (card.i2c_bus) out["i2cBus"] = *card.i2c_bus;
  put_if(out, "vendor", card.vendor);
  put_if(out, "chip", card.chip);
  put_if(out, "restoreCapability", card.restore_capability);
  if (!card.effects.empty()) {
    Json list = Json::array();
    for (const auto& e : card.effects) list.push_back(effect_descriptor_json(e));
    out["effects"] = std::move(list);
  }
  if (card.matched_by) out["matchedBy"] = match_source_word(*card.matched_by);
  if (card.identified_by) out["identifiedBy"] = identification_word(*card.identified_by);
  if (card.validated_hw) out["validatedHw"] = *card.validated_hw;
  if (card.debug) out["debug"] = rgb_debug_json(*card.debug);
  return out;
}

// Each PCI address with at least one GPU-owned adapter gets one card in the report; a GPU without
// such an adapter does not appear. Cards come out in the order of their address strings, because
// they are grouped in a map.
RgbDiscoveryReport build_rgb_discovery_report(const RgbPlatform& platform, std::map<std::string, RgbScanEntry>& cache) {
  std::map<std::string, std::vector<std::uint32_t>> cards;
  for (const auto& adapter : scan_i2c_adapters(platform)) cards[adapter.pci_address].push_back(adapter.adapter);
  RgbDiscoveryReport report;
  std::map<std::string, RgbScanEntry> next;
  for (auto& [address, buses] : cards) {
    // Makes the lowest adapter number go first and gives opened_numbers a stable order, which the
    // comparison with the cache entry relies on.
    std::sort(buses.begin(), buses.end());
    RgbCardDiagnosis card;
    card.pci_bdf = address;
    RgbDebugInfo debug;
    debug.i2c_buses = buses;
    debug.ids = read_pci_ids(platform, address);
    // This iterator points into the old cache, so the cache may not be replaced before the loop
    // over the cards is done.
    const auto previous = cache.find(address);
    const auto candidates = match_board_catalog(debug.ids);
    std::vector<std::uint8_t> expected_addresses;
    for (const auto& c : candidates) {
      // Fallback candidates come from the catalog as a whole and say nothing about this board.
      // Counting them would leave catalog_candidates filled for unknown boards and turn
      // BoardNotCatalogued into ControllerNoAck.
      if (c.matched_by == RgbMatchSource::PciSlotFallback) continue;
      debug.catalog_candidates.push_back(std::string(kind_name(c.kind)) + "@" + hex_byte(c.address));
      expected_addresses.push_back(c.address);
    }

    std::vector<std::pair<std::uint32_t, I2cBusPtr>> opened;
    std::optional<RgbFactoryMatch> match;
    std::uint32_t match_bus = 0;
    for (const std::uint32_t bus_number : buses) {
      auto bus = open_rgb_bus(platform, bus_number);
      if (!bus) {
        debug.unopenable_buses.push_back(RgbUnopenableBus{bus_number, bus.error().message()});
        continue;
      }
      // The bus is handed over here. Without a match it comes back in made.bus and is kept open,
      // so the address scan below can use it without opening it again.
      auto made = make_rgb_controller(std::move(*bus), debug.ids.subsystem_device ? 1 : 0, candidates);
      if (made.match) {
        match = std::move(made.match);
        match_bus = bus_number;
        // The first bus with a match settles the card; higher adapter numbers are not tried.
        break;
      }
      opened.emplace_back(bus_number, std::move(made.bus));
    }

    if (match) {
      const RgbController& controller = *match->controller;
      card.code = RgbDiscoveryCode::Controllable;
      card.i2c_bus = match_bus;
      card.vendor = std::string(controller.vendor());
      card.chip = std::string(controller.chip());
      card.restore_capability = std::string(controller.restore_capability());
      card.effects.assign(controller.effects().begin(), controller.effects().end());
      card.matched_by = match->matched_by;
      card.identified_by = match->identified_by;
      card.validated_hw = match->validated_hw;
      // A slot-fallback match keeps its raw findings, because both the warning and the error
      // report quote the board's ids from them.
      if (match->matched_by == RgbMatchSource::PciSlotFallback) card.debug = std::move(debug);
      report.controllable.push_back(RgbControllableGpu{address, *card.vendor, *card.chip, *card.restore_capability,
                                                       controller.zones(), match_bus});
      // The controller reference above ends here, so everything taken from it has to be copied
      // before this line.
      match.reset();  // closes the adapter
    } else {
      // No bus could be opened at all. If one of two buses opens, the card gets one of the
      // verdicts below and the other bus is listed in unopenable_buses.
      if (opened.empty()) {
        card.code = RgbDiscoveryCode::DeviceNodeUnavailable;
      } else {
        card.code = debug.catalog_candidates.empty() ? RgbDiscoveryCode::BoardNotCatalogued : RgbDiscoveryCode::ControllerNoAck;
      }
      std::vector<std::uint32_t> opened_numbers;
      for (const auto& [number, bus] : opened) opened_numbers.push_back(number);
      // The old scan result is reused only if verdict, PCI ids and opened buses all match the
      // previous run. The drivers have been tried again by then, so a controller that starts to
      // answer is still found.
      const bool unchanged = previous != cache.end() && previous->second.code == card.code &&
                             previous->second.ids == debug.ids && previous->second.opened_buses == opened_numbers;
      if (unchanged) {
        debug.answering_addresses = previous->second.answering_addresses;
      } else {
        const std::uint8_t probe[1] = {0x00};
        for (auto& [number, bus] : opened) {
          for (const std::uint8_t a : scan_addresses()) {
            // One byte is written and one read back; a failed transfer counts as no answer at that
            // address.
            if (!bus->write_read(a, probe, 1)) continue;
            const bool expected = std::find(expected_addresses.begin(), expected_addresses.end(), a) != expected_addresses.end();
            debug.answering_addresses.push_back(RgbAnsweringAddress{number, a, expected});
          }
        }
      }
      opened.clear();
      // Only cards without a controller get an entry, so a card that was controllable or absent in
      // one run is scanned afresh when it next fails. The findings are copied here before debug is
      // moved into the card.
      next[address] = RgbScanEntry{opened_numbers, debug.answering_addresses, debug.ids, card.code};
      card.debug = std::move(debug);
    }
    report.cards.push_back(std::move(card));
  }
  // Replacing the whole map also drops the entries of cards that are gone.
  cache = std::move(next);
  return report;
}

// The cache mutex stays locked through logging and filing, so concurrent runs take turns on the
// hardware. file_report takes the lock of the reported cards inside it, which fixes the order of
// the two.
RgbDiscoveryReport run_rgb_discovery_report(RgbScanCache& cache) {
  std::lock_guard hold(cache.mutex);
  RgbDiscoveryReport report = build_rgb_discovery_report(rgb_platform(), cache.entries);
  for (const auto& card : report.cards) {
    log_card(card);
    file_report(card);
  }
  return report;
}

void reset_reported_rgb_cards_for_tests() {
  std::lock_guard hold(reported_lock());
  reported_cards().clear();
}

}  // namespace quorvel::led
