/*
 * Turns values into the big-endian 4-byte units of XDR and back. On the writing side everything is
 * appended to out_, and the wider or variable items are built from u32 and fixed. On the reading
 * side each item comes down to u32 or fixed, which compare the bytes left with the need before
 * they move pos_. A failed u64, boolean or opaque may already have consumed its first word, so a
 * caller cannot retry from the same position.
 */
#include "nfs/xdr.hpp"

namespace quorvel::nfs {

void XdrWriter::u32(std::uint32_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 24));
  out_.push_back(static_cast<std::uint8_t>(v >> 16));
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void XdrWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

void XdrWriter::pad(std::size_t n) {
  while (n % 4 != 0) {
    out_.push_back(0);
    ++n;
  }
}

void XdrWriter::opaque(std::span<const std::uint8_t> bytes) {
  u32(static_cast<std::uint32_t>(bytes.size()));
  fixed(bytes);
}

void XdrWriter::string(std::string_view text) {
  opaque({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void XdrWriter::fixed(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  pad(bytes.size());
}

std::optional<std::uint32_t> XdrReader::u32() {
  if (remaining() < 4) return std::nullopt;
  const std::uint8_t* p = in_.data() + pos_;
  pos_ += 4;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::optional<std::uint64_t> XdrReader::u64() {
  const auto hi = u32();
  if (!hi) return std::nullopt;
  const auto lo = u32();
  if (!lo) return std::nullopt;
  return (std::uint64_t{*hi} << 32) | *lo;
}

std::optional<bool> XdrReader::boolean() {
  const auto v = u32();
  if (!v || *v > 1) return std::nullopt;
  return *v == 1;
}

std::optional<std::span<const std::uint8_t>> XdrReader::opaque(std::size_t max) {
  const auto n = u32();
  if (!n || *n > max) return std::nullopt;
  return fixed(*n);
}

std::optional<std::span<const std::uint8_t>> XdrReader::fixed(std::size_t n) {
  // Rounds up to a multiple of 4: n = 5 gives 5 + 3 = 8, n = 8 stays 8. Near the top of size_t the
  // sum wraps below n, which the next test refuses.
  const std::size_t padded = n + (4 - n % 4) % 4;
  if (padded < n || remaining() < padded) return std::nullopt;
  // The result is a view into the input buffer, not a copy, and leaves out the padding.
  auto out = in_.subspan(pos_, n);
  pos_ += padded;
  return out;
}

bool XdrReader::skip(std::size_t n) { return fixed(n).has_value(); }

}  // namespace quorvel::nfs
