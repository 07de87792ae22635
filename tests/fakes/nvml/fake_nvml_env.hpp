// How a test process uses the fake NVML: the process re-executes itself once so that the
// dynamic loader finds the chosen fake through LD_LIBRARY_PATH (the loader reads it only at
// start), and FakeNvml writes a description and a write log for one test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quorvel::testing::fake_nvml {

inline constexpr const char* kDescriptionEnv = "QUORVEL_FAKE_NVML";
inline constexpr const char* kWriteLogEnv = "QUORVEL_FAKE_NVML_LOG";
inline constexpr const char* kReexecEnv = "QUORVEL_FAKE_NVML_REEXEC";

inline const char* full_dir() { return QUORVEL_FAKE_NVML_FULL_DIR; }
inline const char* partial_dir() { return QUORVEL_FAKE_NVML_PARTIAL_DIR; }
inline const char* nomem_dir() { return QUORVEL_FAKE_NVML_NOMEM_DIR; }

// Makes this process run with LD_LIBRARY_PATH = `library_path` (unset when empty), re-executing
// it once when needed. Call it from a namespace-scope initialiser of the test file.
inline bool run_with_library_path(const std::string& library_path) {
  const char* current = std::getenv("LD_LIBRARY_PATH");
  const char* marker = std::getenv(kReexecEnv);
  const bool matches = library_path.empty() ? current == nullptr : (current != nullptr && library_path == current);
  if (matches) return true;
  if (marker != nullptr && library_path == marker) return false;  // the loader ignored it; do not loop

  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  const std::string text = raw.str();
  std::vector<std::string> args;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  if (library_path.empty()) {
    ::unsetenv("LD_LIBRARY_PATH");
  } else {
    ::setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
  }
  ::setenv(kReexecEnv, library_path.c_str(), 1);
  ::execv("/proc/self/exe", argv.data());
  return false;  // exec failed: the tests will report the missing fake
}

// One test's fake: the description file and the write log, named in the environment until
// destroyed. A new description is read at the next nvmlInit_v2.
class FakeNvml {
 public:
  explicit FakeNvml(const nlohmann::json& description)
      : config_(dir_ / "fake-nvml.json"), log_(dir_ / "fake-nvml.log") {
    std::ofstream(config_) << description.dump();
    ::setenv(kDescriptionEnv, config_.c_str(), 1);
    ::setenv(kWriteLogEnv, log_.c_str(), 1);
  }
  ~FakeNvml() {
    ::unsetenv(kDescriptionEnv);
    ::unsetenv(kWriteLogEnv);
  }
  FakeNvml(const FakeNvml&) = delete;
  FakeNvml& operator=(const FakeNvml&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }

  // Lines of the write log, oldest first.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
  std::filesystem::path config_;
  std::filesystem::path log_;
};

}  // namespace quorvel::testing::fake_nvml
