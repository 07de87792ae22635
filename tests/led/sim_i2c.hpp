// A simulated I2C adapter behind the I2cBus interface: per-address device models (a plain
// register file, the ENE index/data chip, a frame sink with scripted reads, an always-ACK
// device), a log of every transfer, and fault injection (a missing device NACKs; a transfer
// number can be made to fail).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "led/rgb/i2c_bus.hpp"

namespace quorvel::led::sim {

using Bytes = std::vector<std::uint8_t>;

struct Transfer {
  enum class Op { write, read, write_read } op;
  std::uint8_t address;
  Bytes bytes;             // what was written
  std::size_t length = 0;  // what was asked to be read
  bool ok = true;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual void on_write(const Bytes& bytes) = 0;
  virtual Bytes on_read(std::size_t length) = 0;
  virtual Bytes on_write_read(const Bytes& bytes, std::size_t length) {
    on_write(bytes);
    return on_read(length);
  }
};

// 256 8-bit registers; a write sets the pointer to its first byte and stores the rest.
class RegisterFile : public Device {
 public:
  std::array<std::uint8_t, 256> regs{};
  void on_write(const Bytes& bytes) override {
    if (bytes.empty()) return;
    pointer_ = bytes[0];
    for (std::size_t i = 1; i < bytes.size(); ++i) regs[(pointer_ + i - 1) & 0xFF] = bytes[i];
  }
  Bytes on_read(std::size_t length) override {
    Bytes out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(regs[(pointer_ + i) & 0xFF]);
    return out;
  }

 private:
  std::uint8_t pointer_ = 0;
};

// The ENE chip: [0x00, hi, lo] selects a 16-bit register, [0x01, v] writes it, [0x03, 0x03,
// a, b, c] writes three from it, write_read [0x81] reads it; registers 0xA0-0xAF answer the
// signature (value + 0x60).
class EneChip : public Device {
 public:
  std::map<std::uint16_t, std::uint8_t> regs;
  bool signature = true;

  void set_name(std::string_view name) {
    for (std::size_t i = 0; i < 16; ++i) regs[0x1000 + i] = i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0;
  }
  void on_write(const Bytes& b) override {
    if (b.size() == 3 && b[0] == 0x00) selected_ = static_cast<std::uint16_t>((b[1] << 8) | b[2]);
    if (b.size() == 2 && b[0] == 0x01) regs[selected_] = b[1];
    if (b.size() == 5 && b[0] == 0x03)
      for (int i = 0; i < 3; ++i) regs[selected_ + i] = b[2 + i];
  }
  Bytes on_read(std::size_t length) override { return Bytes(length, 0); }
  Bytes on_write_read(const Bytes& b, std::size_t length) override {
    if (b.size() == 1 && b[0] == 0x81) return Bytes(length, regs.count(selected_) ? regs[selected_] : 0);
    if (b.size() == 1 && b[0] >= 0xA0 && b[0] <= 0xAF) {
      return Bytes(length, signature ? static_cast<std::uint8_t>(b[0] + 0x60) : 0);
    }
    return Bytes(length, 0);
  }

 private:
  std::uint16_t selected_ = 0;
};

// Keeps what is written; reads answer the scripted replies in turn, then zeros.
class FrameSink : public Device {
 public:
  std::vector<Bytes> frames;
  std::deque<Bytes> replies;
  void on_write(const Bytes& bytes) override { frames.push_back(bytes); }
  Bytes on_read(std::size_t length) override {
    if (replies.empty()) return Bytes(length, 0);
    Bytes r = replies.front();
    replies.pop_front();
    return r;
  }
};

// Acknowledges everything and reads back `fill`.
class AlwaysAck : public Device {
 public:
  std::uint8_t fill = 0;
  void on_write(const Bytes&) override {}
  Bytes on_read(std::size_t length) override { return Bytes(length, fill); }
};

// The adapter's devices and its transfer log; shared by the buses opened on it.
struct Adapter {
  std::mutex mutex;
  std::map<std::uint8_t, std::shared_ptr<Device>> devices;
  std::vector<Transfer> log;
  std::optional<std::size_t> fail_transfer;  // this transfer number (from 0) and later ones fail
  int open_buses = 0;

  template <typename D>
  std::shared_ptr<D> add(std::uint8_t address) {
    auto d = std::make_shared<D>();
    std::lock_guard hold(mutex);
    devices[address] = d;
    return d;
  }
  std::vector<Transfer> transfers() {
    std::lock_guard hold(mutex);
    return log;
  }
  void clear_log() {
    std::lock_guard hold(mutex);
    log.clear();
  }
};

class Bus final : public I2cBus {
 public:
  explicit Bus(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {
    std::lock_guard hold(adapter_->mutex);
    ++adapter_->open_buses;
  }
  ~Bus() override {
    std::lock_guard hold(adapter_->mutex);
    --adapter_->open_buses;
  }

  RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    auto done = run(Transfer::Op::write, address, Bytes(bytes.begin(), bytes.end()), 0);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }
  RgbResult<Bytes> read(std::uint8_t address, std::size_t length) override {
    return run(Transfer::Op::read, address, {}, length);
  }
  RgbResult<Bytes> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes, std::size_t length) override {
    return run(Transfer::Op::write_read, address, Bytes(bytes.begin(), bytes.end()), length);
  }

 private:
  RgbResult<Bytes> run(Transfer::Op op, std::uint8_t address, Bytes bytes, std::size_t length) {
    std::lock_guard hold(adapter_->mutex);
    const std::size_t number = adapter_->log.size();
    const auto found = adapter_->devices.find(address);
    const bool injected = adapter_->fail_transfer && number >= *adapter_->fail_transfer;
    const bool ok = found != adapter_->devices.end() && !injected;
    adapter_->log.push_back(Transfer{op, address, bytes, length, ok});
    if (!ok) return std::unexpected(RgbError::i2c("I2C_RDWR ioctl failed: No such device or address"));
    Device& d = *found->second;
    switch (op) {
      case Transfer::Op::write: d.on_write(bytes); return Bytes{};
      case Transfer::Op::read: return d.on_read(length);
      case Transfer::Op::write_read: return d.on_write_read(bytes, length);
    }
    return Bytes{};
  }

  std::shared_ptr<Adapter> adapter_;
};

inline I2cBusPtr open(const std::shared_ptr<Adapter>& adapter) { return std::make_unique<Bus>(adapter); }

// The successful plain writes of the log, as byte strings.
inline std::vector<Bytes> writes(const std::vector<Transfer>& log) {
  std::vector<Bytes> out;
  for (const auto& t : log)
    if (t.op == Transfer::Op::write && t.ok) out.push_back(t.bytes);
  return out;
}

// Two-byte writes as (register, value) pairs, in order.
inline std::vector<std::pair<int, int>> reg_writes(const std::vector<Transfer>& log) {
  std::vector<std::pair<int, int>> out;
  for (const auto& t : log)
    if (t.op == Transfer::Op::write && t.ok && t.bytes.size() == 2) out.emplace_back(t.bytes[0], t.bytes[1]);
  return out;
}

// ENE writes decoded into (16-bit register, value) pairs, three-byte blocks unfolded.
inline std::vector<std::pair<int, int>> ene_writes(const std::vector<Transfer>& log) {
  std::vector<std::pair<int, int>> out;
  int selected = 0;
  for (const auto& t : log) {
    if (t.op != Transfer::Op::write || !t.ok) continue;
    const Bytes& b = t.bytes;
    if (b.size() == 3 && b[0] == 0x00) selected = (b[1] << 8) | b[2];
    if (b.size() == 2 && b[0] == 0x01) out.emplace_back(selected, b[1]);
    if (b.size() == 5 && b[0] == 0x03)
      for (int i = 0; i < 3; ++i) out.emplace_back(selected + i, b[2 + i]);
  }
  return out;
}

}  // namespace quorvel::led::sim
