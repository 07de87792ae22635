// The log lines written while the object lives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace quorvel::testing {

class CapturedLog {
 public:
  CapturedLog() {
    base::log::install_for_tests({});
    base::log::set_sink_for_tests([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~CapturedLog() {
    base::log::set_sink_for_tests({});
    base::log::uninstall_for_tests();
  }
  std::vector<std::string> lines;
};

}  // namespace quorvel::testing
