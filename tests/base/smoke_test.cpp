#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

TEST(TempDir, RemovesItsTreeOnExit) {
  std::filesystem::path kept;
  {
    quorvel::testing::TempDir dir;
    kept = dir.path();
    std::filesystem::create_directories(dir / "a/b");
    ASSERT_TRUE(std::filesystem::is_directory(dir / "a/b"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}
