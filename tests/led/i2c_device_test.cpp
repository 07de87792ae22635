// The I2C character-device layer: our declarations of the kernel's transfer structures, the
// messages each operation hands to the one ioctl, and the open and transfer error texts.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>

#include "led/rgb/i2c_bus.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::led {
namespace {

// Runs the device wrapper against a recording function in place of the real ioctl, so a test can
// read back what each operation would have sent. The recorder copies every message into a
// SeenMessage and appends one list per call to g_calls, while g_result decides what it returns.
// Both are globals shared with the test, which resets them before its first operation. The last
// test leaves the recorder out and provokes real system errors with a missing path and a regular
// file.
struct SeenMessage {
  std::uint16_t addr, flags, len;
  std::vector<std::uint8_t> bytes;
};
std::vector<std::vector<SeenMessage>> g_calls;
int g_result = 0;

int record(int, KernelI2cTransfer* transfer) {
  std::vector<SeenMessage> call;
  // Messages are copied before a read buffer is filled, so the bytes recorded for a read are what
  // the buffer held on entry, not the 0xA0, 0xA1 pattern handed back.
  for (std::uint32_t i = 0; i < transfer->nmsgs; ++i) {
    const auto& m = transfer->msgs[i];
    call.push_back(SeenMessage{m.addr, m.flags, m.len, std::vector<std::uint8_t>(m.buf, m.buf + m.len)});
    if (m.flags & kI2cReadFlag)
      for (std::uint16_t k = 0; k < m.len; ++k) m.buf[k] = static_cast<std::uint8_t>(0xA0 + k);
  }
  g_calls.push_back(std::move(call));
  // The expected text "Remote I/O error" comes from errno, so a negative result has to set it too.
  if (g_result < 0) errno = EREMOTEIO;
  return g_result;
}

TEST(LedI2cDevice, DeclarationsMatchTheKernelAbi) {
  EXPECT_EQ(kI2cRdwrRequest, static_cast<unsigned long>(I2C_RDWR));
  EXPECT_EQ(kI2cReadFlag, I2C_M_RD);
  // Sizes and offsets must agree because the kernel reads these structures by position, not by
  // field name.
  EXPECT_EQ(sizeof(KernelI2cMessage), sizeof(i2c_msg));
  EXPECT_EQ(offsetof(KernelI2cMessage, len), offsetof(i2c_msg, len));
  EXPECT_EQ(offsetof(KernelI2cMessage, buf), offsetof(i2c_msg, buf));
  EXPECT_EQ(sizeof(KernelI2cTransfer), sizeof(i2c_rdwr_ioctl_data));
  EXPECT_EQ(offsetof(KernelI2cTransfer, nmsgs), offsetof(i2c_rdwr_ioctl_data, nmsgs));
}

TEST(LedI2cDevice, EachOperationIsOneTransferWithItsMessages) {
  g_calls.clear();
  g_result = 0;
  // The null device only supplies a valid descriptor; record ignores it.
  I2cDevice device(::open("/dev/null", O_RDWR | O_CLOEXEC), &record);
  ASSERT_TRUE(device.write(0x67, {}));
  auto empty = device.read(0x67, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::uint8_t reg[1] = {0x81};
  auto got = device.write_read(0x67, reg, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::uint8_t>{0xA0, 0xA1}));
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].size(), 1u);
  EXPECT_EQ(g_calls[0][0].addr, 0x0067);  // never shifted to 0xCE
  EXPECT_EQ(g_calls[0][0].flags, 0);
  EXPECT_EQ(g_calls[0][0].len, 0);
  EXPECT_EQ(g_calls[1][0].flags, I2C_M_RD);
  ASSERT_EQ(g_calls[2].size(), 2u);
  EXPECT_EQ(g_calls[2][0].bytes, (std::vector<std::uint8_t>{0x81}));
  EXPECT_EQ(g_calls[2][0].flags, 0);
  EXPECT_EQ(g_calls[2][1].flags, I2C_M_RD);
  EXPECT_EQ(g_calls[2][1].addr, 0x0067);

  g_result = -1;
  EXPECT_EQ(device.write_read(0x67, reg, 1).error().message(), "i2c error: I2C_RDWR ioctl failed: Remote I/O error");
  g_result = 0;
  // A message length has 16 bits, at most 65535; cut down to fit, 70000 would become 4464.
  const std::vector<std::uint8_t> huge(70000, 0);
  EXPECT_EQ(device.write(0x67, huge).error().kind(), RgbError::Kind::I2c);
  EXPECT_EQ(g_calls.size(), 4u);  // refused before the system call
}

TEST(LedI2cDevice, OpenAndIoctlFailuresNameTheirCause) {
  EXPECT_EQ(i2c_device_path(12), "/dev/i2c-12");
  testing::TempDir dir;
  const auto missing = (dir.path() / "i2c-12").string();
  EXPECT_EQ(open_i2c_device_path(missing).error().message(), "i2c error: open " + missing + ": No such file or directory");
  // A regular file opens without trouble, so the failure appears only at the first transfer.
  std::ofstream(dir.path() / "plain") << "x";
  auto device = open_i2c_device_path((dir.path() / "plain").string());
  ASSERT_TRUE(device);
  EXPECT_EQ((*device)->write(0x67, {}).error().message(),
            "i2c error: I2C_RDWR ioctl failed: Inappropriate ioctl for device");
}

}  // namespace
}  // namespace quorvel::led
