// Child processes started with posix_spawn: standard input from /dev/null, standard error (and
// optionally standard output) on pipes, signals at their defaults, and every other descriptor
// of ours closed in the child.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace quorvel::base::proc {

struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;             // after the program name
  bool search_path = false;                  // look `program` up along PATH
  bool capture_stdout = true;                // else standard output goes to /dev/null
  bool new_process_group = false;            // the child leads a group of its own
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: ours
};

struct SpawnedChild {
  pid_t pid = -1;
  fs::UniqueFd out;  // not set when standard output is discarded
  fs::UniqueFd err;
};

// The started child, or the errno of the failed step.
std::expected<SpawnedChild, int> spawn(const SpawnRequest& request);

}  // namespace quorvel::base::proc
