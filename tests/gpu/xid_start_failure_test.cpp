// The Xid journal listener that cannot get a thread: the start logs an error and returns.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "gpu/xid_journal.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gpu {
namespace {

TEST(XidJournalStartFailure, AThreadThatCannotStartIsLoggedAsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the start as a user without room for a thread";
  testing::TempDir dir;
  const auto manifest = dir.path() / "node-manifest.json";
  EXPECT_EXIT(
      {
        base::log::install_for_tests(base::log::Config{base::log::Filter::info(), base::log::Format::json, false});
        base::log::set_sink_for_tests([](std::string_view line) {
          std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        });
        // An unprivileged user at its process limit gets no new thread.
        rlimit none;
        none.rlim_cur = 0;
        none.rlim_max = 0;
        if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        start_xid_journal(manifest);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\"level\":\"ERROR\".*could not start the Xid journal listener");
}

}  // namespace
}  // namespace quorvel::gpu
