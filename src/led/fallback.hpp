// The manifest's ledBinary fallback: the operator's own LED program, run with the
// controller's arguments when native I2C control is not possible.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::led {

inline constexpr std::chrono::seconds kLedBinaryTimeout{60};
inline constexpr std::size_t kLedBinaryOutputCap = 1 << 20;  // per stream

struct LedBinaryOutcome {
  std::optional<int> code;  // none when a signal ended it
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// 1 to 64 bytes of ASCII letters, digits and "#,-.=_".
bool is_allowed_led_argument(std::string_view argument);

// Runs `program` with `args` (no shell) in a process group of its own, standard input from
// /dev/null, and waits for it; killed by group after `timeout`. Each output is kept up to
// `cap` bytes. An error is the text after "failed to exec led binary: ". Blocking.
std::expected<LedBinaryOutcome, std::string> run_led_binary(const std::string& program, const std::vector<std::string>& args,
                                                            std::chrono::milliseconds timeout = kLedBinaryTimeout,
                                                            std::size_t cap = kLedBinaryOutputCap);

// The environment the program gets: the worker's own minus its configuration and
// handover variables (VREL_*) and the systemd notification socket.
std::vector<std::string> led_binary_environment(const std::vector<std::string>& host);

}  // namespace quorvel::led
