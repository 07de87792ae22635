// The Xid journal listener that cannot get a thread: the start logs an error and returns.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/log.hpp"
#include "gpu/xid_journal.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gpu {
namespace {

// Virtual memory in use now (VmSize of /proc/self/status), in bytes; 0 when unknown.
rlim_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  }
  return 0;
}

TEST(XidJournalStartFailure, AThreadThatCannotStartIsLoggedAsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#endif
  testing::TempDir dir;
  const auto manifest = dir.path() / "node-manifest.json";
  EXPECT_EXIT(
      {
        base::log::install_for_tests(base::log::Config{base::log::Filter::info(), base::log::Format::json, false});
        base::log::set_sink_for_tests([](std::string_view line) {
          std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        });
        // Room for small allocations, none for a thread's stack.
        const rlim_t in_use = address_space_in_use();
        rlimit limit;
        limit.rlim_cur = in_use + (1u << 20);
        limit.rlim_max = limit.rlim_cur;
        if (in_use == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        start_xid_journal(manifest);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\"level\":\"ERROR\".*could not start the Xid journal listener");
}

}  // namespace
}  // namespace quorvel::gpu
