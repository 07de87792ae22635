// The build id a worker executable carries, and a copy of an executable that is a build of its
// own: the start-up check trusts only an update marker that names the build that runs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace quorvel::update::test {

// What "--version" of `exe` names ("gpu-quorvel-worker <build id>").
inline std::string reported_build_id(const std::filesystem::path& exe) {
  testing::ProcessOptions o;
  o.args = {"--version"};
  auto ran = testing::run_process(exe.string(), o);
  constexpr std::string_view kPrefix = "gpu-quorvel-worker ";
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out.rfind(kPrefix, 0), 0u) << ran.out;
  std::string id = ran.out.size() > kPrefix.size() ? ran.out.substr(kPrefix.size()) : std::string();
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

// `image` with every copy of the build id `from` replaced by `to`, an id of the same length.
inline std::string with_build_id(std::string image, const std::string& from, const std::string& to) {
  EXPECT_EQ(from.size(), to.size()) << from << " / " << to;
  EXPECT_FALSE(from.empty());
  if (from.empty() || from.size() != to.size()) return image;
  std::size_t replaced = 0;
  for (auto at = image.find(from); at != std::string::npos; at = image.find(from, at + to.size())) {
    image.replace(at, from.size(), to);
    ++replaced;
  }
  EXPECT_GT(replaced, 0u) << "the image does not carry " << from;
  return image;
}

}  // namespace quorvel::update::test
