// The start-up announcement: one "worker starting" event that names this very build, fields
// in the order operators read them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "core/build_info.hpp"
#include "core/worker_start.hpp"

namespace quorvel::core {
namespace {

// Logging is process-wide state, so the test installs it, captures what one call emits and removes
// it again before checking anything.
TEST(WorkerStart, AnnouncesTheRunningBuild) {
  std::vector<std::string> lines;
  base::log::install_for_tests({base::log::Filter::info(), base::log::Format::json, false});
  // The sink receives a view, so each line is copied into an owned string. It also refers to the
  // local vector and must not outlive it.
  base::log::set_sink_for_tests([&lines](std::string_view line) { lines.emplace_back(line); });
  const auto announced = announce_worker_start();
  // Cleared before the first assertion: a failed ASSERT leaves the function at once and would
  // leave the sink referring to a destroyed vector.
  base::log::set_sink_for_tests({});
  base::log::uninstall_for_tests();
  ASSERT_TRUE(announced) << announced.error().message();

  const auto info = build_info();
  ASSERT_TRUE(info);
  ASSERT_EQ(lines.size(), 1u);
  // ordered_json keeps the keys as they stand in the line; the default json type would sort them
  // and the order check below would fail.
  const auto event = nlohmann::ordered_json::parse(lines.front());
  EXPECT_EQ(event["level"], "INFO");
  EXPECT_EQ(event["target"], "gpu_quorvel_worker");
  const auto& fields = event["fields"];
  std::vector<std::string> keys;
  for (const auto& [key, _] : fields.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "version", "build_profile", "built_at", "commit", "dirty",
                                            "artifact_sha256", "protocol_revision"}));
  EXPECT_EQ(fields["message"], "worker starting");
  EXPECT_EQ(fields["version"], info->build_id);
  EXPECT_EQ(fields["built_at"], info->built_at);
  EXPECT_EQ(fields["commit"], info->commit);
  EXPECT_EQ(fields["dirty"], info->dirty);
  EXPECT_EQ(fields["artifact_sha256"], info->artifact_sha256);
  EXPECT_EQ(fields["protocol_revision"], info->protocol_revision);
  // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(info->artifact_sha256.size(), 64u);  // the test binary itself, hashed
}

}  // namespace
}  // namespace quorvel::core
