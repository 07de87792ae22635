// Child processes started with posix_spawn: standard input from /dev/null, standard error (and
// optionally standard output) on pipes unless the child shares ours, signals at their
// defaults, and every other descriptor of ours closed in the child. Also what /proc/<pid>/stat
// says of when a process started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"

namespace quorvel::base::proc {

struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;             // after the program name
  bool search_path = false;                  // look `program` up along PATH
  bool capture_stdout = true;                // else standard output goes to /dev/null
  bool inherit_stdio = false;                // standard input, output and error are ours: nothing captured
  bool new_process_group = false;            // the child leads a group of its own
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: ours
  // When set: the file open on this descriptor is what runs, not whatever `program` names by
  // then (`program` is only argv[0]). The child gets it as descriptor kExecFd, left open so an
  // interpreter of a "#!" file can read it, and executes "/proc/self/fd/" + kExecFd.
  int exec_fd = -1;
};

inline constexpr int kExecFd = 3;

struct SpawnedChild {
  pid_t pid = -1;
  fs::UniqueFd out;  // not set when standard output is discarded or inherited
  fs::UniqueFd err;  // not set when inherited
};

// The started child, or the errno of the failed step.
std::expected<SpawnedChild, int> spawn(const SpawnRequest& request);

// The start time (clock ticks since boot, field 22) of a /proc/<pid>/stat text; the fields are
// counted after the last ") ", since the command name may hold spaces and parentheses.
std::optional<std::uint64_t> stat_start_ticks(std::string_view stat_text);
// The start time of a live process, from its /proc/<pid>/stat; none when it cannot be read.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

}  // namespace quorvel::base::proc
