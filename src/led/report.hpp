// The LED discovery report: for every GPU board with GPU-owned I2C adapters, whether the
// worker can light it and, if not, why; logged per card and filed once as an error report
// for boards the catalog does not know.
#pragma once

#include <string>

#include "core/module.hpp"
#include "led/report_types.hpp"

namespace quorvel::led {

// Does the hardware work; replaces the cache entries. Caller holds the cache's mutex.
RgbDiscoveryReport build_rgb_discovery_report(const RgbPlatform& platform, std::map<std::string, RgbScanEntry>& cache);

// Locks the cache for the whole run, builds the report, logs and files error reports.
RgbDiscoveryReport run_rgb_discovery_report(RgbScanCache& cache);

// The compact JSON of a card's raw findings, as the log and the state views show it.
core::Json rgb_debug_json(const RgbDebugInfo& debug);
core::Json card_diagnosis_json(const RgbCardDiagnosis& card);
core::Json effect_descriptor_json(const EffectDescriptor& effect);

// Forgets which cards were reported (tests).
void reset_reported_rgb_cards_for_tests();

}  // namespace quorvel::led
