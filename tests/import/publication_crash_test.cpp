// Imports killed at random moments: a published revision always holds all of its files
// whole, a verification marker the reader takes as current stands only over files that hash
// to its manifest, and the next run of the same import (resuming through the staging folder
// and its ".identity" file, or resetting it) completes with the source's very bytes.
#include <unistd.h>

#include <cstdlib>

#include "cache/inventory.hpp"
#include "cache/weights.hpp"
#include "import_fixture.hpp"
#include "support/crash_loop.hpp"

namespace quorvel::import {
namespace {

namespace stdfs = std::filesystem;
using testing::all_unit_ids;
using testing::import_payload;
using testing::probe_payload;
using testing::read_text;
using testing::run_async;

constexpr const char* kCrashSourceVar = "QUORVEL_CRASH_TEST_SOURCE";
constexpr const char* kCrashSlugVar = "QUORVEL_CRASH_TEST_SLUG";

// Files of a few megabytes whose bytes depend on their place.
std::map<std::string, std::string> crash_files() {
  std::map<std::string, std::string> files{{"config.json", R"({"hidden_size":2048,"n_head":"16"})"}};
  for (int f = 0; f < 3; ++f) {
    std::string content(2 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + f * 7) >> 3);
    files["shards/part-" + std::to_string(f) + ".bin"] = std::move(content);
  }
  return files;
}

// One import of the source folder by copy, as the module runs it; the node's folders come
// from the environment the parent set.
core::CommandResult import_once(const stdfs::path& source, const std::optional<std::string>& slug, bool announce) {
  auto [tx, rx] = core::make_outbound_queue(testing::test_runtime().executor(), 65536);
  const char* manifest = std::getenv("VREL_MANIFEST_PATH");
  auto context = cache::testing::make_context(std::move(tx), manifest != nullptr ? manifest : "");
  auto no_nfs = std::make_shared<cache::OriginServices>();  // a worker without NFS
  auto module = make_model_import_module(testing::test_runtime().executor(), no_nfs);
  run_async(cache::refresh_model_inventory(cache::cache_roots(std::nullopt), *no_nfs));
  auto probe = run_async(module->handle("cmd:probe_model_folder", probe_payload(source), *context));
  if (!probe) return probe;
  if (announce) (void)::write(STDOUT_FILENO, "writing\n", 8);
  return run_async(
      module->handle("cmd:import_model_folder", import_payload("op-crash", *probe, "copy", all_unit_ids(*probe), slug),
                     *context));
}

TEST(ImportCrashHelper, DISABLED_ImportOnce) {
  const char* source = std::getenv(kCrashSourceVar);
  ASSERT_NE(source, nullptr);
  const char* slug = std::getenv(kCrashSlugVar);
  auto reply = import_once(source, slug != nullptr ? std::optional<std::string>(slug) : std::nullopt, true);
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ((*reply)["status"], "completed") << reply->dump();
}

struct ImportCrashCase {
  const char* name;
  bool private_model;  // a raw folder published under a slug, or a hub repository
};

class ImportCrash : public ::testing::TestWithParam<ImportCrashCase> {
 protected:
  testing::ImportNode node;
};

TEST_P(ImportCrash, AKilledImportNeverLeavesAPartialRevisionOrAFalseMarker) {
  const auto files = crash_files();
  const bool is_private = GetParam().private_model;
  const std::optional<std::string> slug = is_private ? std::optional<std::string>("crash-model") : std::nullopt;
  stdfs::path source;
  stdfs::path dest;
  if (is_private) {
    source = node.root() / "raw";
    for (const auto& [rel, content] : files) testing::write_text(source / rel, content);
    dest = node.hub() / "models--vrel--crash-model";
  } else {
    source = node.root() / "src";
    testing::make_repo(source, "org/crash", testing::revision_of('d'), files);
    dest = node.hub() / "models--org--crash";
  }
  // A published revision: refs/main names a snapshot holding every file whole.
  auto check_published = [&](int round) {
    if (!stdfs::exists(dest / "refs" / "main")) return false;
    const std::string revision = read_text(dest / "refs" / "main");
    for (const auto& [rel, content] : files) {
      EXPECT_TRUE(read_text(dest / "snapshots" / revision / rel) == content) << "round " << round << ": " << rel;
    }
    if (auto marker = cache::read_verification_marker(dest)) {
      const auto snapshot = dest / "snapshots" / revision;
      if (cache::marker_is_current(dest, snapshot, marker->manifest)) {
        cache::VerifyOptions full;
        full.force = true;
        auto verified = cache::verify_model_weights(dest, snapshot, marker->manifest, "node-t", full);
        EXPECT_TRUE(verified.has_value()) << "round " << round << ": " << verified.error().text();
      }
    }
    return true;
  };
  auto clear = [&](int) { stdfs::remove_all(node.hub()); };

  auto first = import_once(source, slug, false);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ((*first)["status"], "completed") << first->dump();
  ASSERT_TRUE(check_published(-1));

  quorvel::testing::CrashLoopOptions options;
  options.helper_test = "ImportCrashHelper.DISABLED_ImportOnce";
  options.env[kCrashSourceVar] = source.string();
  if (slug) options.env[kCrashSlugVar] = *slug;
  options.ready = "writing\n";
  const auto seed = quorvel::testing::crash_seed();
  SCOPED_TRACE("QUORVEL_CRASH_SEED=" + std::to_string(seed));
  int published = 0;
  const auto summary = quorvel::testing::run_crash_loop(options, seed, clear, [&](int round) {
    if (check_published(round)) ++published;
    // The same import run again finishes what was left.
    auto again = import_once(source, slug, false);
    ASSERT_TRUE(again) << "round " << round << ": " << again.error().message();
    ASSERT_EQ((*again)["status"], "completed") << "round " << round << ": " << again->dump();
    EXPECT_TRUE(check_published(round)) << "round " << round;
  });
  EXPECT_EQ(summary.killed + summary.exited, 30);
  EXPECT_GE(summary.killed, 5) << "too few kills landed before the import ended";
  std::cout << "import crash rounds: " << summary.killed << " killed, " << published << " published\n";
}

INSTANTIATE_TEST_SUITE_P(Sources, ImportCrash,
                         ::testing::Values(ImportCrashCase{"HubRepository", false}, ImportCrashCase{"PrivateFolder", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::import
