// The I2C character-device implementation of I2cBus.
#include "led/rgb/i2c_bus.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/fs.hpp"

namespace quorvel::led {
namespace {

// Turns each bus operation into one I2C_RDWR ioctl on a character device. The write, read and
// write_read methods check the lengths, build kernel messages over local buffers and hand them to
// transfer, which calls through a replaceable function pointer and turns a negative result into an
// RgbError. open_i2c_device_path supplies the descriptor, and the device owns it until it is
// destroyed.
int kernel_transfer(int fd, KernelI2cTransfer* transfer) { return ::ioctl(fd, kI2cRdwrRequest, transfer); }

// The message length field is 16 bits; the kernel itself refuses far less.
bool fits_message(std::size_t length) { return length <= std::numeric_limits<std::uint16_t>::max(); }

RgbError too_long(std::size_t length) {
  return RgbError::i2c("message of " + std::to_string(length) + " bytes exceeds the I2C message limit");
}

}  // namespace

std::string RgbError::message() const {
  switch (kind_) {
    case Kind::NoController: return "no controllable RGB controller for " + text_;
    case Kind::I2c: return "i2c error: " + text_;
    case Kind::InvalidColor: return "invalid color: " + text_;
    case Kind::Unsupported: return "unsupported: " + text_;
  }
  return text_;
}

// Takes ownership of fd. A null call selects the real ioctl, so call_ can be used without a check.
I2cDevice::I2cDevice(int fd, I2cTransferCall call) : fd_(fd), call_(call ? call : &kernel_transfer) {}

I2cDevice::~I2cDevice() {
  if (fd_ >= 0) ::close(fd_);
}

RgbResult<void> I2cDevice::transfer(std::span<KernelI2cMessage> messages) {
  KernelI2cTransfer data{messages.data(), static_cast<std::uint32_t>(messages.size())};
  // Only a negative result is a failure, because I2C_RDWR returns the number of messages on
  // success. errno has to be read before any other call can overwrite it.
  if (call_(fd_, &data) < 0) return std::unexpected(RgbError::i2c("I2C_RDWR ioctl failed: " + base::fs::errno_text(errno)));
  return {};
}

RgbResult<void> I2cDevice::write(std::uint8_t address, std::span<const std::uint8_t> bytes) {
  // The check must come before the cast to 16 bits below, where a length of 65536 would turn into
  // 0.
  if (!fits_message(bytes.size())) return std::unexpected(too_long(bytes.size()));
  // The kernel structure has a non-const buffer pointer, so the read-only input is copied first.
  // The copy only has to live until the ioctl returns.
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  KernelI2cMessage message{address, 0, static_cast<std::uint16_t>(out.size()), out.data()};
  return transfer(std::span(&message, 1));
}

RgbResult<std::vector<std::uint8_t>> I2cDevice::read(std::uint8_t address, std::size_t length) {
  if (!fits_message(length)) return std::unexpected(too_long(length));
  std::vector<std::uint8_t> in(length, 0);
  KernelI2cMessage message{address, kI2cReadFlag, static_cast<std::uint16_t>(length), in.data()};
  if (auto done = transfer(std::span(&message, 1)); !done) return std::unexpected(std::move(done.error()));
  return in;
}

RgbResult<std::vector<std::uint8_t>> I2cDevice::write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                           std::size_t length) {
  if (!fits_message(bytes.size())) return std::unexpected(too_long(bytes.size()));
  if (!fits_message(length)) return std::unexpected(too_long(length));
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  std::vector<std::uint8_t> in(length, 0);
  // Both messages go into a single ioctl. With two separate calls, another user of the adapter
  // could get in between the register selection and the read.
  KernelI2cMessage messages[2] = {
      {address, 0, static_cast<std::uint16_t>(out.size()), out.data()},
      {address, kI2cReadFlag, static_cast<std::uint16_t>(length), in.data()},
  };
  if (auto done = transfer(messages); !done) return std::unexpected(std::move(done.error()));
  return in;
}

std::string i2c_device_path(std::uint32_t adapter) { return "/dev/i2c-" + std::to_string(adapter); }

RgbResult<std::unique_ptr<I2cDevice>> open_i2c_device_path(const std::string& path, I2cTransferCall call) {
  int fd = -1;
  do {
    // A signal can interrupt open before it finishes, so EINTR means trying again and not an
    // error.
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(RgbError::i2c("open " + path + ": " + base::fs::errno_text(errno)));
  return std::make_unique<I2cDevice>(fd, call);
}

RgbResult<std::unique_ptr<I2cDevice>> open_i2c_device(std::uint32_t adapter) {
  return open_i2c_device_path(i2c_device_path(adapter));
}

}  // namespace quorvel::led
