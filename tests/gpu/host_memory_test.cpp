// Host memory from "/proc/meminfo" text: the three keys, MemFree as the fallback, repeated
// keys, malformed lines and an unreadable file.
#include "gpu/host_memory.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace quorvel::gpu {
namespace {

TEST(HostMemoryFromMeminfo, ReadsTheThreeKeysByTheLastLineOfEach) {
  struct Case {
    const char* name;
    const char* text;
    HostMemory expected;
  };
  // Expected values are total, used and free in GiB with one decimal. Used is taken before
  // rounding: 16384000 kB is 15.625 and 2048000 kB is 1.953, so used is 13.67 and shows as 13.7,
  // although 15.6 minus 2.0 would give 13.6.
  const Case cases[] = {
      {"MemFree stands in for a zero MemAvailable", "MemTotal: 16384000 kB\nMemAvailable: 0 kB\nMemFree: 2048000 kB\n",
       {15.6, 13.7, 2.0}},
      {"a later line replaces an earlier one",
       "MemTotal: 1048576 kB\nMemAvailable: 524288 kB\nMemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n",
       {4.0, 3.0, 1.0}},
      {"a later malformed value counts as 0", "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\nMemAvailable: lots\nMemFree: 2097152 kB",
       {4.0, 2.0, 2.0}},
      {"blanks around keys and values, no unit", "  MemTotal :\t2097152 \nMemAvailable:1048576 kB kB\n",
       {2.0, 1.0, 1.0}},
      {"lines without a colon and other keys are ignored", "garbage\nSwapTotal: 999 kB\nMemTotal: 1048576 kB\n",
       {1.0, 1.0, 0.0}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read below; trunc drops the previous case.
    std::ofstream(dir.path() / "meminfo", std::ios::trunc) << c.text;
    EXPECT_EQ(read_host_memory(dir.path() / "meminfo"), c.expected);
  }
  EXPECT_EQ(read_host_memory(dir.path() / "absent"), HostMemory{});
}

}  // namespace
}  // namespace quorvel::gpu
