// What the LED subsystem reads from outside: the controller's effect payloads, colours given
// as hex text, and the hex ids of PCI devices in sysfs.
#include <cstdint>

#include "base/json.hpp"
#include "fuzz_input.hpp"
#include "led/effects.hpp"
#include "led/led_module.hpp"
#include "led/rgb/discovery.hpp"

namespace led = quorvel::led;
namespace json = quorvel::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorvel::fuzz::as_text(data, size);
  if (const auto color = led::parse_hex_color(text)) {
    // A colour we accept reads back the same from the text we would write for it.
    const auto again = led::parse_hex_color(led::format_hex_color(*color));
    quorvel::fuzz::require(again && *again == *color, "hex colour round trip");
  }
  static quorvel::fuzz::InputFile file;
  (void)led::read_sysfs_hex_u16(file.hold(text));
  if (const auto parsed = json::parse(text)) {
    (void)led::parse_led_effect_request(*parsed);
    for (const char* key : {"speed", "brightness"}) {
      if (const auto percent = led::parse_led_percent(*parsed, key); percent && *percent) {
        quorvel::fuzz::require(**percent <= 100, "percent in range");
      }
    }
  }
  return 0;
}
