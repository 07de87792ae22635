// Against the CUDA toolkit when one is installed (no driver needed): the PTX text the worker
// carries assembles with the toolkit's assembler, and the driver symbols the worker looks up
// are the ones the toolkit's header binds its entry points to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/cuda/kernels_ptx.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
#ifdef QUORVEL_CUDA_HEADER_CHECKED
std::vector<std::string> header_entry_point_symbols();  // cuda_header_check.cpp
#endif
}  // namespace quorvel::testing

namespace quorvel::gpu::cuda {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> find_ptxas() {
  std::vector<fs::path> candidates = {"/usr/local/cuda/bin/ptxas"};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/local", ec)) {
    if (entry.path().filename().string().starts_with("cuda-")) candidates.push_back(entry.path() / "bin" / "ptxas");
  }
  for (const auto& candidate : candidates) {
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(CudaToolkit, EmbeddedKernelsAssembleWithTheirNames) {
  const auto ptxas = find_ptxas();
  if (!ptxas) GTEST_SKIP() << "no CUDA toolkit: no ptxas under /usr/local/cuda*/bin";
  const std::string text = kReintegrationPtx;
  std::smatch target;
  ASSERT_TRUE(std::regex_search(text, target, std::regex(R"(\.target\s+(sm_\d+))"))) << "the text names its target";

  testing::TempDir dir;
  const fs::path source = dir / "kernels.ptx";
  std::ofstream(source, std::ios::binary) << text;

  // The text's own target first; a toolkit too new for it gets the oldest it still takes.
  std::vector<std::string> tried;
  testing::ProcessResult result;
  for (const std::string& arch : {target[1].str(), std::string("sm_75")}) {
    const fs::path cubin = dir / (arch + ".cubin");
    testing::ProcessOptions options;
    options.args = {"--verbose", "-arch=" + arch, "-o", cubin.string(), source.string()};
    result = testing::run_process(ptxas->string(), options);
    tried.push_back(arch);
    if (result.exited && result.exit_code == 0) {
      const std::string log = result.out + result.err;
      const std::string binary = read_all(cubin);
      EXPECT_FALSE(binary.empty());
      for (const char* kernel : {"vrel_fill", "vrel_check", "vrel_burn"}) {
        EXPECT_NE(log.find(std::string("Compiling entry function '") + kernel + "'"), std::string::npos) << log;
        EXPECT_NE(binary.find(std::string(kernel) + '\0'), std::string::npos) << kernel << " is a symbol of the cubin";
      }
      return;
    }
    // Only a refused target is worth another try; any other complaint is about the text.
    const std::string complaint = result.out + result.err;
    if (complaint.find(arch) == std::string::npos) break;
  }
  FAIL() << "ptxas did not assemble the kernels (tried " << tried.size() << " target(s), last exit "
         << result.exit_code << "):\n"
         << result.out << result.err;
}

#ifdef QUORVEL_CUDA_HEADER_CHECKED

// Every string a loader of ours passes to a symbol lookup, read from its source.
std::set<std::string> looked_up_symbols(const fs::path& file) {
  const std::string source = read_all(file);
  const std::regex lookup(R"re((?:need\([^,()]+|resolve_as<\w+>\(library), "(cu\w+)"\))re");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), lookup); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

TEST(CudaToolkit, DriverSymbolsAreTheHeadersVersionedNames) {
  // The types were compared at compile time; here the names, where the legacy unversioned
  // symbols (cuMemAlloc is the 32-bit one) would still resolve and corrupt the call.
  const auto header = testing::header_entry_point_symbols();
  const std::set<std::string> bound(header.begin(), header.end());
  const fs::path src = fs::path(QUORVEL_SOURCE_DIR) / "src" / "gpu" / "cuda";
  for (const char* file : {"cuda_driver.cpp", "bandwidth.cpp"}) {
    const auto names = looked_up_symbols(src / file);
    EXPECT_GE(names.size(), 14u) << file << ": the lookups were not found in the source";
    for (const auto& name : names) {
      // The older UUID entry point is the documented fallback of a driver without _v2.
      if (name == "cuDeviceGetUuid" && names.contains("cuDeviceGetUuid_v2")) continue;
      EXPECT_TRUE(bound.contains(name)) << file << " looks up " << name << ", which the header does not bind";
    }
  }
}

#else

TEST(CudaToolkit, DriverSymbolsAreTheHeadersVersionedNames) {
  GTEST_SKIP() << "the toolkit's cuda.h was not found at configure time: our declarations were not compared with it";
}

#endif

}  // namespace
}  // namespace quorvel::gpu::cuda
