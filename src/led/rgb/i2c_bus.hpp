// Access to one I2C adapter from user space: the I2cBus interface every RGB driver talks
// through, its implementation on a "/dev/i2c-N" character device (one I2C_RDWR ioctl per
// operation), and RgbError, the error of the whole RGB layer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorvel::led {

class RgbError {
 public:
  enum class Kind : std::uint8_t { NoController, I2c, InvalidColor, Unsupported };

  static RgbError no_controller(std::string text) { return {Kind::NoController, std::move(text)}; }
  static RgbError i2c(std::string text) { return {Kind::I2c, std::move(text)}; }
  static RgbError invalid_color(std::string text) { return {Kind::InvalidColor, std::move(text)}; }
  static RgbError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text, without the kind's prefix.
  const std::string& text() const { return text_; }
  // The kind's fixed prefix followed by the text.
  std::string message() const;

  bool operator==(const RgbError&) const = default;

 private:
  RgbError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using RgbResult = std::expected<T, RgbError>;

// One open I2C adapter. Every message carries its own 7-bit address; nothing is retried.
class I2cBus {
 public:
  virtual ~I2cBus() = default;
  virtual RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) = 0;
  virtual RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address, std::size_t length) = 0;
  // The write and the read in one combined transaction (repeated start between them).
  virtual RgbResult<std::vector<std::uint8_t>> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                          std::size_t length) = 0;
};

using I2cBusPtr = std::unique_ptr<I2cBus>;

// The kernel's combined-transfer structures, declared here from the ABI they describe.
struct KernelI2cMessage {
  std::uint16_t addr;
  std::uint16_t flags;
  std::uint16_t len;
  std::uint8_t* buf;
};
struct KernelI2cTransfer {
  KernelI2cMessage* msgs;
  std::uint32_t nmsgs;
};
inline constexpr unsigned long kI2cRdwrRequest = 0x0707;
inline constexpr std::uint16_t kI2cReadFlag = 0x0001;

// The system call behind every operation; tests replace it to see the messages.
using I2cTransferCall = int (*)(int fd, KernelI2cTransfer* transfer);

// An open "/dev/i2c-N"; closes its descriptor when destroyed.
class I2cDevice final : public I2cBus {
 public:
  explicit I2cDevice(int fd, I2cTransferCall call = nullptr);
  ~I2cDevice() override;
  I2cDevice(const I2cDevice&) = delete;
  I2cDevice& operator=(const I2cDevice&) = delete;

  RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override;
  RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address, std::size_t length) override;
  RgbResult<std::vector<std::uint8_t>> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                  std::size_t length) override;

  int fd() const { return fd_; }

 private:
  RgbResult<void> transfer(std::span<KernelI2cMessage> messages);
  int fd_;
  I2cTransferCall call_;
};

// "/dev/i2c-" + the decimal number.
std::string i2c_device_path(std::uint32_t adapter);

// Opens the adapter's device node for reading and writing, close-on-exec.
RgbResult<std::unique_ptr<I2cDevice>> open_i2c_device(std::uint32_t adapter);
// The same for an explicit path (tests).
RgbResult<std::unique_ptr<I2cDevice>> open_i2c_device_path(const std::string& path, I2cTransferCall call = nullptr);

}  // namespace quorvel::led
