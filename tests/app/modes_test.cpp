// The apply mode in process: the manifest's container is started with the configured
// runtime directory.
#include "app/modes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/manifest.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::app {
namespace {

// Records where it was asked to start the container; the runtime directory is the default's.
class RecordingApplier final : public HostAppApplier {
 public:
  // Starts nothing: it keeps the image and directory for the test to compare and reports success,
  // so the mode runs through to its exit status.
  std::expected<nlohmann::ordered_json, std::string> apply_host_app_manifest(const core::Manifest& manifest,
                                                                             const std::filesystem::path& runtime) override {
    image = manifest.image;
    runtime_dir_seen = runtime;
    return nlohmann::ordered_json{{"started", true}};
  }
  std::string image;
  std::filesystem::path runtime_dir_seen;
};

TEST(ApplyMode, StartsTheContainerInTheConfiguredRuntimeDirectory) {
  testing::TempDir dir;
  core::Manifest manifest;
  manifest.image = "registry.local/app:1";
  // The temporary stream closes at the end of this statement, so the whole manifest is on disk
  // before the mode reads it. All three cases share the file.
  std::ofstream(dir.path() / "node.json") << core::manifest_to_json(manifest).dump();
  testing::ScopedEnv manifest_path("VREL_MANIFEST_PATH", (dir.path() / "node.json").string());
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // Pairs of variable value and expected directory. An empty value counts as unset, so "" and a
  // null pointer both lead to /run/gpu-quorvel.
  const std::pair<const char*, std::string> cases[] = {
      {"/tmp/quorvel-apply-runtime", "/tmp/quorvel-apply-runtime"}, {"", "/run/gpu-quorvel"}, {nullptr, "/run/gpu-quorvel"}};
  for (const auto& [value, expected] : cases) {
    // Set anew for each case and restored at the end of the pass, so one case's directory cannot
    // leak into the next.
    testing::ScopedEnv runtime("VREL_RUNTIME_DIR", value);
    RecordingApplier applier;
    auto status = run_apply_mode(applier, out);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, core::kExitSuccess);
    EXPECT_EQ(applier.image, "registry.local/app:1");
    EXPECT_EQ(applier.runtime_dir_seen, expected) << (value ? value : "unset");
  }
  std::fclose(out);
}

}  // namespace
}  // namespace quorvel::app
