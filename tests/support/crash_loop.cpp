#include "support/crash_loop.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel::testing {

std::uint64_t crash_seed() {
  if (const char* fixed = std::getenv("QUORVEL_CRASH_SEED"); fixed != nullptr && *fixed != '\0') {
    return std::strtoull(fixed, nullptr, 10);
  }
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

CrashLoopSummary run_crash_loop(const CrashLoopOptions& options, std::uint64_t seed,
                                const std::function<void(int)>& prepare,
                                const std::function<void(int)>& check) {
  CrashLoopSummary summary;
  summary.seed = seed;
  std::mt19937_64 random(seed);

  ProcessOptions process;
  std::string program = options.program;
  if (program.empty()) {
    program = std::filesystem::read_symlink("/proc/self/exe").string();
    process.args = {"--gtest_filter=" + options.helper_test, "--gtest_also_run_disabled_tests"};
  } else {
    process.args = options.args;
  }
  process.env = options.env;
  // A killed child cannot report leaks, and one that finished first has nothing to say.
  process.env["ASAN_OPTIONS"] = "detect_leaks=0";

  summary.spread = options.max_delay;
  if (summary.spread.count() == 0) {
    if (prepare) prepare(0);
    if (::testing::Test::HasFatalFailure()) return summary;
    auto child = ChildProcess::start(program, process);
    if (!options.ready.empty() && !child.wait_for_output(options.ready, std::chrono::seconds(120))) {
      ADD_FAILURE() << "the writer never began: " << child.err();
      return summary;
    }
    const auto began = std::chrono::steady_clock::now();
    const auto result = child.wait(std::chrono::seconds(120));
    if (!result.exited || result.exit_code != 0) {
      ADD_FAILURE() << "the writer failed unkilled (exit " << result.exit_code << "): " << result.err;
      return summary;
    }
    summary.spread = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  }
  std::int64_t upper = summary.spread.count();
  std::uniform_int_distribution<std::int64_t> delay(options.min_delay.count(), upper);

  for (int round = 0; round < options.kills; ++round) {
    if (prepare) prepare(round);
    if (::testing::Test::HasFatalFailure()) return summary;
    const auto wait = std::chrono::microseconds(delay(random));
    auto child = ChildProcess::start(program, process);
    if (!options.ready.empty()) {
      if (!child.wait_for_output(options.ready, std::chrono::seconds(120))) {
        ADD_FAILURE() << "the writer never began (round " << round << "): " << child.err();
        return summary;
      }
    }
    // The delay only places the kill; what is checked does not depend on it.
    std::this_thread::sleep_for(wait);
    child.send_signal(SIGKILL);
    const auto result = child.wait(std::chrono::seconds(120));
    if (result.term_signal == SIGKILL) {
      ++summary.killed;
    } else if (result.exited && result.exit_code == 0) {
      ++summary.exited;
      // The write ran faster than the measured one (a loaded machine measures slow): draw the
      // next kills from a narrower spread so that they keep landing inside the write.
      upper = std::max(options.min_delay.count() + 1000, upper * 3 / 4);
      delay = std::uniform_int_distribution<std::int64_t>(options.min_delay.count(), upper);
    } else {
      ADD_FAILURE() << "the writer failed on its own (round " << round << ", exit " << result.exit_code
                    << ", signal " << result.term_signal << "): " << result.err;
      return summary;
    }
    check(round);
    if (::testing::Test::HasFailure()) return summary;
  }
  // What the run did, for the log of a passing run too (the seed replays it).
  std::printf("crash loop: %d rounds, %d killed inside the write, %d ended first; first spread %lld us; seed %llu\n",
              options.kills, summary.killed, summary.exited, static_cast<long long>(summary.spread.count()),
              static_cast<unsigned long long>(summary.seed));
  std::fflush(stdout);
  return summary;
}

}  // namespace quorvel::testing
