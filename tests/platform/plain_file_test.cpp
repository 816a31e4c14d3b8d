// Opening a file so that what was checked is what gets used, and moving it
// by what was opened rather than by its name.
#include "platform/plain_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "support/os.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

class PlainFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p) << bytes; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::TempDir dir_;
};

// A system error reads as every other of the program's:
// "{description} (os error {code})".
TEST_F(PlainFileTest, AFailedOpenGivesTheProgramsErrorText) {
  OpenFailure why;
  auto missing = open_plain_file(at("missing.mp4"), &why);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(why.refused);
  EXPECT_EQ(missing.error(), os_error_text(why.code));
  EXPECT_NE(missing.error().find(" (os error "), std::string::npos) << missing.error();
}

// Whatever holds the old name by the time of the move, the target receives
// the opened file or nothing, and what took the name stays where it is.
// Windows refuses to replace or remove the name of a file that is open: there
// the meddling fails, and the target still receives the opened file or nothing.
TEST_F(PlainFileTest, AMoveTakesTheOpenedFileNeverWhatTookItsName) {
  struct Case {
    const char* what;
    // False when the system refused a step.
    bool (*meddle)(const fs::path& name, const fs::path& aside);
    bool moved;                           // the opened file reached the target
    enum { Nothing, File, Folder } left;  // what the old name holds afterwards
  };
  const Case cases[] = {
      {"nothing happened", [](const fs::path&, const fs::path&) { return true; }, true,
       Case::Nothing},
      {"a file took the name",
       [](const fs::path& name, const fs::path& aside) {
         write(aside, "intruder");
         std::error_code ec;
         fs::rename(aside, name, ec);
         return !ec;
       },
       false, Case::File},
      {"a folder took the name",
       [](const fs::path& name, const fs::path& aside) {
         std::error_code ec;
         fs::remove(name, ec);
         fs::create_directory(aside);
         write(aside / "inside", "intruder");
         if (!ec) fs::rename(aside, name, ec);
         return !ec;
       },
       false, Case::Folder},
      {"the file was renamed and a file took its name",
       [](const fs::path& name, const fs::path& aside) {
         std::error_code ec;
         fs::rename(name, aside, ec);
         if (!ec) write(name, "intruder");
         return !ec;
       },
       true, Case::File},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto name = at("quorvel-1.mp4"), aside = at("aside"), target = at("target.mp4");
    std::error_code ec;
    fs::remove_all(name, ec);
    fs::remove_all(aside, ec);
    fs::remove_all(target, ec);
    write(name, "own");
    bool swapped = true;
    bool meddled = false;
    Status moved;
    {
      auto file = open_plain_file(name);
      ASSERT_TRUE(file.ok()) << file.error();
      meddled = c.meddle(name, aside);
      moved = move_plain_file(*file, target, &swapped);
    }
    EXPECT_EQ(swapped, !moved.ok());
    if (moved.ok()) {
      EXPECT_EQ(read(target), "own");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    if (!meddled) {
      EXPECT_TRUE(testing::kWindows) << "only Windows keeps an open file's name";
      continue;
    }
    // Wine reaches an open file by the name it was opened with: when that
    // name holds another file, the move is refused rather than made.
    if (!testing::kWindows || moved.ok()) {
      EXPECT_EQ(moved.ok(), c.moved);
    }
    switch (c.left) {
      case Case::Nothing: EXPECT_FALSE(fs::exists(fs::symlink_status(name))); break;
      case Case::File: EXPECT_EQ(read(name), "intruder"); break;
      case Case::Folder: EXPECT_EQ(read(name / "inside"), "intruder"); break;
    }
  }
}

// A removal takes the name only while it holds the opened file: a file that
// took the name since, and the opened file under another name, both stay.
TEST_F(PlainFileTest, ARemovalTakesTheNameOnlyWhileItHoldsTheOpenedFile) {
  const auto name = at("quorvel-2.mp4"), aside = at("aside-2"), target = at("target-2.mp4");
  write(name, "own");
  {
    auto file = open_plain_file(name);
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_FALSE(remove_plain_file(*file));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(name)));

  write(name, "own");
  {
    auto file = open_plain_file(name);
    ASSERT_TRUE(file.ok()) << file.error();
    fs::rename(name, aside);
    write(name, "intruder");
    EXPECT_FALSE(remove_plain_file(*file));
  }
  EXPECT_EQ(read(name), "intruder");
  EXPECT_EQ(read(aside), "own");

  fs::remove(name);
  {
    auto file = open_plain_file(aside);
    ASSERT_TRUE(file.ok()) << file.error();
    bool swapped = true;
    ASSERT_TRUE(move_plain_file(*file, target, &swapped).ok());
    EXPECT_FALSE(remove_plain_file(*file)) << "the old name holds nothing";
  }
  EXPECT_EQ(read(target), "own");
}

}  // namespace
}  // namespace quorvel::platform
