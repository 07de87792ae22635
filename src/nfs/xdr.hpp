// XDR encoding and a bounds-checked decoder for the ONC-RPC messages the NFS client sends and
// reads. The decoder never reads past its buffer: every read reports failure instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::nfs {

class XdrWriter {
 public:
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void boolean(bool v) { u32(v ? 1 : 0); }
  // Variable-length opaque / string: length, bytes, padding to 4.
  void opaque(std::span<const std::uint8_t> bytes);
  void string(std::string_view text);
  // Fixed-length opaque: bytes and padding.
  void fixed(std::span<const std::uint8_t> bytes);

  std::vector<std::uint8_t>& bytes() { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void pad(std::size_t n);
  std::vector<std::uint8_t> out_;
};

class XdrReader {
 public:
  explicit XdrReader(std::span<const std::uint8_t> in) : in_(in) {}

  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<bool> boolean();  // only 0 and 1 are booleans
  // Variable-length opaque of at most `max` bytes.
  std::optional<std::span<const std::uint8_t>> opaque(std::size_t max);
  std::optional<std::span<const std::uint8_t>> fixed(std::size_t n);
  bool skip(std::size_t n);

  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace quorvel::nfs
