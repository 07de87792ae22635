// Values kept while their file is unchanged: read again after a replacement, an in-place
// rewrite, a removal or a creation, and not otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/file_stamp.hpp"
#include "base/fs.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::base::fs {
namespace {

struct Counted {
  std::string text;  // "missing" when the read failed
  int read = 0;      // which read made it
};

class StampedFileTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Counted> get() {
    return kept_.get(path_, [this](const std::filesystem::path& p) {
      auto text = read_file(p);
      return Counted{text ? *text : std::string("missing"), ++reads_};
    });
  }
  void replace(const std::string& text) { ASSERT_TRUE(write_secret_file(path_, text).has_value()); }

  quorvel::testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "value";
  StampedFile<Counted> kept_;
  int reads_ = 0;
};

TEST_F(StampedFileTest, ReadsAgainOnlyWhenTheFileChanged) {
  EXPECT_EQ(kept_.fresh(path_), nullptr);  // nothing kept yet
  EXPECT_EQ(get()->text, "missing");
  EXPECT_EQ(get()->read, 1);  // still missing: the failure is kept too
  replace("one");
  EXPECT_EQ(kept_.fresh(path_), nullptr);  // created: no longer fresh, and fresh() never reads
  EXPECT_EQ(reads_, 1);
  const auto first = get();
  EXPECT_EQ(first->text, "one");
  EXPECT_EQ(get(), first);  // same object while unchanged
  EXPECT_EQ(kept_.fresh(path_), first);
  replace("two");  // replaced by rename: a new inode even at the same size
  EXPECT_EQ(get()->text, "two");
  std::ofstream(path_, std::ios::trunc) << "three, longer";  // rewritten in place
  EXPECT_EQ(get()->text, "three, longer");
  std::filesystem::remove(path_);
  EXPECT_EQ(get()->text, "missing");
  EXPECT_EQ(reads_, 5);
}

TEST_F(StampedFileTest, AnotherPathIsNeverServedTheKeptValue) {
  replace("here");
  EXPECT_EQ(get()->text, "here");
  const std::filesystem::path other = dir_ / "other";
  ASSERT_TRUE(write_secret_file(other, "there").has_value());
  EXPECT_EQ(kept_.fresh(other), nullptr);
  const auto value = kept_.get(other, [](const std::filesystem::path& p) { return Counted{*read_file(p), 0}; });
  EXPECT_EQ(value->text, "there");
}

}  // namespace
}  // namespace quorvel::base::fs
