#include "src/staged_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/unit/temp_folder.hpp"

namespace {

using unittest::contentOf;

class StagedFilesTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return folder_.at(name); }
  static void writeAll(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }
  // "program", "token" (nothing there before) and "rules", staged with new
  // bytes in that order.
  StagedFiles stageThree() {
    writeAll(at("program"), "previous program");
    writeAll(at("rules"), "previous rules");
    StagedFiles staged;
    for (const char* name : {"program", "token", "rules"}) {
      Result<Replacement> file = Replacement::create(at(name), 0644);
      EXPECT_TRUE(file.ok());
      EXPECT_FALSE(file->write(std::string("new ") + name));
      EXPECT_FALSE(staged.add(std::move(*file)));
    }
    return staged;
  }
  // Whatever the folder holds beside the three final paths.
  std::string leftovers() const {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      std::string name = entry.path().filename();
      if (name != "program" && name != "token" && name != "rules") names += name + " ";
    }
    return names;
  }
  unittest::TempFolder folder_;
};

}  // namespace

TEST_F(StagedFilesTest, KeptChangesLeaveTheNewFilesAlone) {
  StagedFiles staged = stageThree();
  EXPECT_EQ(contentOf(at("program")), "previous program") << "staged files stand beside their paths only";
  ASSERT_FALSE(staged.putInPlace());
  staged.keep();
  EXPECT_EQ(contentOf(at("program")), "new program");
  EXPECT_EQ(contentOf(at("token")), "new token");
  EXPECT_EQ(contentOf(at("rules")), "new rules");
  EXPECT_EQ(leftovers(), "");
}

// The last file's rename fails (its staged file gone): undo puts back each
// previous file, removes the new one that had none before it, and leaves
// nothing beside the final paths.
TEST_F(StagedFilesTest, UndoPutsBackWhatStoodBeforeAndRemovesWhatDidNot) {
  StagedFiles staged = stageThree();
  ASSERT_EQ(unlink(at("rules.new").c_str()), 0);
  Error failed = staged.putInPlace();
  EXPECT_EQ(failed.text(), "rename " + at("rules.new") + " " + at("rules") + ": no such file or directory");
  EXPECT_EQ(contentOf(at("program")), "new program");
  ASSERT_FALSE(staged.undo());
  EXPECT_EQ(contentOf(at("program")), "previous program");
  EXPECT_EQ(contentOf(at("token")), "(none)");
  EXPECT_EQ(contentOf(at("rules")), "previous rules");
  EXPECT_EQ(leftovers(), "");
}

TEST_F(StagedFilesTest, FilesNeverPutInPlaceAreRemoved) {
  { StagedFiles staged = stageThree(); }
  EXPECT_EQ(contentOf(at("program")), "previous program");
  EXPECT_EQ(leftovers(), "");
}
