// Killing a writer at random moments of a durable write: a child process (this test binary
// re-run for one DISABLED_ helper test, or the built worker) performs the write; it is
// SIGKILLed after a seeded random delay, and the caller then checks what the write left
// behind with the product's own readers. The seed is printed on failure; setting
// QUORVEL_CRASH_SEED replays a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quorvel::testing {

struct CrashLoopOptions {
  std::string program;                 // empty: this test binary
  std::vector<std::string> args;       // for `program`; ignored for a helper test
  std::string helper_test;             // "Suite.DISABLED_Name" when `program` is empty
  std::map<std::string, std::string> env;
  // Printed by the child once the write it repeats has begun; empty: the delay counts from
  // the start of the child.
  std::string ready;
  // Each kill lands after a delay drawn evenly from [min_delay, max_delay]. A zero max_delay
  // is measured: one child runs to its end unkilled first, and its time from `ready` (or its
  // start) to its exit is the spread, so that the kills land all over the write.
  std::chrono::microseconds min_delay{0};
  std::chrono::microseconds max_delay{0};
  int kills = 30;
};

struct CrashLoopSummary {
  std::uint64_t seed = 0;
  std::chrono::microseconds spread{0};  // the max_delay used first (narrowed after a write ends unkilled)
  int killed = 0;  // rounds where the child died of the SIGKILL
  int exited = 0;  // rounds where it had finished on its own first
};

// The seed of this run: QUORVEL_CRASH_SEED when set, otherwise a fresh random one.
std::uint64_t crash_seed();

// Runs `kills` rounds; before each `prepare(round)` (may be empty), after each kill
// `check(round)`. Stops at the first round whose check records a fatal failure. The caller
// puts the seed in a SCOPED_TRACE (the summary carries it) and asserts on the counts.
CrashLoopSummary run_crash_loop(const CrashLoopOptions& options, std::uint64_t seed,
                                const std::function<void(int)>& prepare,
                                const std::function<void(int)>& check);

}  // namespace quorvel::testing
