// Build information: the JSON form's keys and order, the stamped constants against git, and
// the artifact hash against an independent sha256sum of the running test binary.
#include "core/build_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace quorvel::core {
namespace {

// Standard output of a shell command; nullopt when it fails.
std::optional<std::string> run(const std::string& command) {
  // The command runs through the shell, so callers can use redirections and variable assignments
  // in it.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // Output is dropped when the command did not end with status 0, so a caller does not mistake
  // partial text for a result.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Records a failure and returns empty information instead of stopping, since a fatal gtest
// assertion cannot be used in a function that returns a value.
BuildInfo info_or_fail() {
  auto info = build_info();
  if (!info) ADD_FAILURE() << info.error().text;
  return info.value_or(BuildInfo{});
}

TEST(BuildInfoTest, JsonHasTheSevenKeysInOrderCompactAndTyped) {
  auto info = info_or_fail();
  auto text = build_info_json(info);
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
  // ordered_json keeps the keys in the order of the text. The plain json type sorts them and would
  // hide a wrong order.
  auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "buildProfile", "builtAt", "commit", "dirty",
                                            "artifactSha256", "protocolRevision"}));
  EXPECT_TRUE(parsed["dirty"].is_boolean());
  EXPECT_EQ(parsed["dirty"].get<bool>(), info.dirty);
  EXPECT_EQ(parsed["buildId"], info.build_id);
  EXPECT_EQ(parsed["artifactSha256"], info.artifact_sha256);
  EXPECT_EQ(build_info_to_value(info).dump(), text);
}

TEST(BuildInfoTest, StampedConstantsAgreeWithEachOther) {
  auto info = info_or_fail();
  std::smatch id;
  // Fourteen digits, a dash and forty hex digits make the 55 characters checked below.
  ASSERT_TRUE(std::regex_match(info.build_id, id, std::regex("([0-9]{14})-([0-9a-f]{40})")))
      << info.build_id;
  EXPECT_EQ(info.build_id.size(), 55u);
  EXPECT_EQ(id[2].str(), info.commit);
  std::smatch at;
  ASSERT_TRUE(std::regex_match(
      info.built_at, at,
      std::regex("([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z")))
      << info.built_at;
  // Dropping the separators must give the digits of the build id: 2024-01-02T03:04:05Z becomes
  // 20240102030405.
  EXPECT_EQ(at[1].str() + at[2].str() + at[3].str() + at[4].str() + at[5].str() + at[6].str(),
            id[1].str());
  EXPECT_EQ(build_id(), info.build_id);
#ifdef __OPTIMIZE__
  // GCC and Clang define __OPTIMIZE__ in optimized builds, so the expected profile follows the
  // flags this test was compiled with.
  EXPECT_EQ(info.build_profile, "release");
#else
  EXPECT_EQ(info.build_profile, "debug");
#endif
  EXPECT_EQ(info.protocol_revision,
            "82a46fb3cc34cb2c76939f29d5a81ba0964328e652181ef6594378ecdb1421ca");
}

TEST(BuildInfoTest, BuildTimeIsTheCommittersTimeInUtc) {
  auto info = info_or_fail();
  // The test runs inside the build tree of the checkout the binary was built from.
  auto committed = run("TZ=UTC git show -s --format=%cd --date=format-local:%Y%m%d%H%M%S " +
                       info.commit + " 2>/dev/null");
  if (!committed) GTEST_SKIP() << "commit " << info.commit << " not in a git checkout here";
  // git ends its output with a newline, so one is added to the expected side.
  EXPECT_EQ(info.build_id.substr(0, 14) + "\n", *committed);
}

TEST(BuildInfoTest, ArtifactHashEqualsSha256sumOfTheRunningExecutable) {
  auto first = info_or_fail();
  auto second = info_or_fail();
  EXPECT_EQ(first, second);
  // Resolved in this process, because in the shell command /proc/self/exe would name sha256sum
  // itself.
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  auto summed = run("sha256sum '" + exe.string() + "'");
  ASSERT_TRUE(summed);
  // sha256sum prints the 64-digit digest first and the file name after it.
  EXPECT_EQ(summed->substr(0, 64), first.artifact_sha256);
  EXPECT_TRUE(std::regex_match(first.artifact_sha256, std::regex("[0-9a-f]{64}")));
}

}  // namespace
}  // namespace quorvel::core
