// Machine id: the UUIDv4 text rules on existing files, creation by link, racing creators,
// and the generator.
#include "identity/machine_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::identity {
namespace {

namespace stdfs = std::filesystem;
using Kind = core::WorkerError::Kind;

using quorvel::testing::write_text;

TEST(MachineId, ExistingFileIsCheckedAndNormalisedButNeverRewritten) {
  struct Case {
    const char* content;
    const char* id;  // nullptr: refused
  };
  const Case cases[] = {
      {"3f2b8c1e-9d4a-4b7e-8c21-5a6d7e8f9012\n", "3f2b8c1e-9d4a-4b7e-8c21-5a6d7e8f9012"},
      {"  \t3F2B8C1E-9D4A-4B7E-BC21-5A6D7E8F9012\r\n\n", "3f2b8c1e-9d4a-4b7e-bc21-5a6d7e8f9012"},
      {"3f2b8c1e-9d4a-4b7e-9c21-5a6d7e8f9012", "3f2b8c1e-9d4a-4b7e-9c21-5a6d7e8f9012"},
      {"3f2b8c1e-9d4a-4b7e-ac21-5a6d7e8f9012", "3f2b8c1e-9d4a-4b7e-ac21-5a6d7e8f9012"},
      {"3f2b8c1e-9d4a-1b7e-8c21-5a6d7e8f9012\n", nullptr},  // version 1
      {"3f2b8c1e-9d4a-4b7e-cc21-5a6d7e8f9012\n", nullptr},  // variant c
      {"3f2b8c1e-9d4a-4b7e-7c21-5a6d7e8f9012\n", nullptr},  // variant 7
      {"3f2b8c1e9d4a-4b7e-8c21-5a6d7e8f90123\n", nullptr},  // dash moved
      {"3f2b8c1e-9d4a-4b7e-8c21-5a6d7e8f901g\n", nullptr},  // not hex
      {"3f2b8c1e-9d4a-4b7e-8c21-5a6d7e8f901\n", nullptr},   // 35 characters
      {"{3f2b8c1e-9d4a-4b7e-8c21-5a6d7e8f9012}", nullptr},
      {"3f2b8c1e-9d4a-4b7e-8c21-5a6d7e8f9012 x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    testing::TempDir tmp;
    const stdfs::path path = tmp / "machine-id";
    write_text(path, c.content);
    auto id = load_or_create_machine_id_at(path);
    if (c.id) {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().kind(), Kind::IdentityStore);
      EXPECT_EQ(id.error().text(), path.string() + " does not contain a valid UUIDv4");
    }
    EXPECT_EQ(base::fs::read_file(path).value(), c.content);
  }
}

TEST(MachineId, UnreadableFileNamesThePath) {
  testing::TempDir tmp;
  stdfs::create_directory(tmp / "machine-id");
  auto id = check_machine_id_uuid(tmp / "machine-id");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "identity store: " + (tmp / "machine-id").string() + ": Is a directory");
}

TEST(MachineId, MissingFileIsCreatedOnceWithParentsAndPrivateMode) {
  testing::TempDir tmp;
  const stdfs::path path = tmp / "etc/gpu-quorvel/machine-id";
  auto first = load_or_create_machine_id_at(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(is_uuid_v4_text(*first));
  EXPECT_EQ(base::fs::read_file(path).value(), *first + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary link is gone
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), stdfs::directory_iterator()), 1);

  auto again = load_or_create_machine_id_at(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
}

TEST(MachineId, RacingCreatorsAllGetTheFirstId) {
  for (int round = 0; round < 20; ++round) {
    testing::TempDir tmp;
    const stdfs::path path = tmp / "machine-id";
    constexpr int kThreads = 8;
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto id = load_or_create_machine_id_at(path);
        ids[i] = id ? *id : "error: " + id.error().message();
      });
    }
    for (auto& t : threads) t.join();
    const std::string stored = base::fs::read_file(path).value();
    for (const auto& id : ids) EXPECT_EQ(id + "\n", stored);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.path()), stdfs::directory_iterator()), 1);
  }
}

TEST(MachineId, PathComesFromTheEnvironmentAndEmptyCountsAsUnset) {
  ::setenv("VREL_MACHINE_ID_FILE", "/srv/mid", 1);
  EXPECT_EQ(machine_id_path(), stdfs::path("/srv/mid"));
  ::setenv("VREL_MACHINE_ID_FILE", "", 1);
  EXPECT_EQ(machine_id_path(), stdfs::path("/etc/gpu-quorvel/machine-id"));
  ::unsetenv("VREL_MACHINE_ID_FILE");
  EXPECT_EQ(machine_id_path(), stdfs::path("/etc/gpu-quorvel/machine-id"));

  testing::TempDir tmp;
  ::setenv("VREL_MACHINE_ID_FILE", (tmp / "mid").c_str(), 1);
  auto id = load_or_create_machine_id();
  ::unsetenv("VREL_MACHINE_ID_FILE");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(base::fs::read_file(tmp / "mid").value(), *id + "\n");
}

TEST(GenerateUuidV4, FreshCanonicalVersionFourTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = generate_uuid_v4();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(is_uuid_v4_text(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Upper case is not the canonical text.
  EXPECT_FALSE(is_uuid_v4_text("3F2B8C1E-9D4A-4B7E-8C21-5A6D7E8F9012"));
}

}  // namespace
}  // namespace quorvel::identity
