// A minisign key pair made with the real minisign tool for one test, and signatures of
// files made with it, prehashed or legacy, with any trusted comment.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::update::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class MinisignKey {
 public:
  MinisignKey() {
    testing::ProcessOptions o;
    o.args = {"-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()};
    auto made = testing::run_process("/usr/bin/minisign", o);
    EXPECT_EQ(made.exit_code, 0) << made.err << made.out;
    std::istringstream lines(slurp(dir_ / "key.pub"));
    std::getline(lines, public_key_);
    std::getline(lines, public_key_);
  }

  // The 56 base64 characters of the public key.
  const std::string& public_key() const { return public_key_; }

  // The signature file's text for `bytes` with `comment` as the trusted comment.
  std::string sign(const std::string& bytes, const std::string& comment, bool legacy = false) const {
    const auto file = dir_ / ("artifact" + std::to_string(counter_++));
    spit(file, bytes);
    testing::ProcessOptions o;
    o.args = {"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-t", comment};
    if (legacy) o.args.push_back("-l");
    auto signed_ = testing::run_process("/usr/bin/minisign", o);
    EXPECT_EQ(signed_.exit_code, 0) << signed_.err << signed_.out;
    return slurp(file.string() + ".minisig");
  }

 private:
  testing::TempDir dir_;
  std::string public_key_;
  mutable int counter_ = 0;
};

inline constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
inline std::string build(const std::string& stamp, const std::string& tail = "") {
  return stamp + "-" + kCommit + tail;
}

}  // namespace quorvel::update::test
