// The engine's log body: multiplexed frames (stdout/stderr headers) or a TTY's plain bytes,
// arriving in pieces of any size. Input: one byte choosing the piece size, then the body.
#include <cstdint>
#include <string>
#include <vector>

#include "docker/log_stream.hpp"
#include "fuzz_input.hpp"

using quorvel::docker::LogFrameReader;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const auto body = quorvel::fuzz::as_text(data + 1, size - 1);

  LogFrameReader whole;
  const std::vector<std::string> expected = whole.feed(body);

  LogFrameReader pieces;
  std::vector<std::string> got;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    for (auto& payload : pieces.feed(body.substr(at, piece))) got.push_back(std::move(payload));
  }
  std::string joined_expected;
  std::string joined_got;
  for (const auto& p : expected) joined_expected += p;
  for (const auto& p : got) joined_got += p;
  // How the body is cut into reads does not change the output.
  require(joined_got == joined_expected, "the output does not depend on read sizes");
  const bool multiplexed = body.size() >= 4 && static_cast<unsigned char>(body[0]) <= 2 && body[1] == 0 &&
                           body[2] == 0 && body[3] == 0;
  if (multiplexed) {
    require(got == expected, "frames do not depend on read sizes");
  } else if (body.size() >= 4) {
    require(joined_expected == body, "a plain body passes through unchanged");
  }
  return 0;
}
