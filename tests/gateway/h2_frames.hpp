// HTTP/2 frames built and taken apart by hand, for clients that must see exactly which frames
// the server wrote and when.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::gateway::testing_support {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::uint8_t kH2Data = 0x0, kH2Headers = 0x1, kH2Settings = 0x4, kH2Goaway = 0x7;
inline constexpr std::uint8_t kH2EndStream = 0x1, kH2EndHeaders = 0x4;

inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

inline std::uint32_t be32(std::string_view bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

// Takes the complete frames off the front of `buffer`.
inline std::vector<H2Frame> take_frames(std::string& buffer) {
  std::vector<H2Frame> frames;
  while (buffer.size() >= 9) {
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(buffer[0])) << 16) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(buffer[1])) << 8) |
                               static_cast<unsigned char>(buffer[2]);
    if (buffer.size() < 9 + length) break;
    H2Frame frame{static_cast<std::uint8_t>(buffer[3]), static_cast<std::uint8_t>(buffer[4]),
                  be32(buffer.substr(5, 4)) & 0x7fffffffu, buffer.substr(9, length)};
    frames.push_back(std::move(frame));
    buffer.erase(0, 9 + length);
  }
  return frames;
}

// A request of `path` as an HTTP/2 header block: ":method GET" indexed or another method as a
// literal with an indexed name, ":scheme http" indexed, ":path" and ":authority" as literals
// (no Huffman coding).
inline std::string h2_request_block(std::string_view path, std::string_view method = "GET") {
  std::string block;
  if (method == "GET") {
    block += '\x82';
  } else {
    block += '\x02';
    block += static_cast<char>(method.size());
    block += method;
  }
  block += '\x86';
  block += '\x44';
  block += static_cast<char>(path.size());
  block += path;
  block += "\x41\x01x";
  return block;
}

}  // namespace quorvel::gateway::testing_support
