// Opening a file so that what was checked is what gets used, and moving it
// by what was opened rather than by its name.
#include "platform/plain_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

// Whatever holds the old name by the time of the move, the target receives
// the opened file or nothing, and what took the name stays where it is.
TEST_F(PlainFileTest, AMoveTakesTheOpenedFileNeverWhatTookItsName) {
  struct Case {
    const char* what;
    void (*meddle)(const fs::path& name, const fs::path& aside);
    bool moved;                           // the opened file reached the target
    enum { Nothing, File, Folder } left;  // what the old name holds afterwards
  };
  const Case cases[] = {
      {"nothing happened", [](const fs::path&, const fs::path&) {}, true, Case::Nothing},
      {"a file took the name",
       [](const fs::path& name, const fs::path& aside) {
         write(aside, "intruder");
         fs::rename(aside, name);
       },
       false, Case::File},
      {"a folder took the name",
       [](const fs::path& name, const fs::path& aside) {
         fs::remove(name);
         fs::create_directory(aside);
         write(aside / "inside", "intruder");
         fs::rename(aside, name);
       },
       false, Case::Folder},
      {"the file was renamed and a file took its name",
       [](const fs::path& name, const fs::path& aside) {
         fs::rename(name, aside);
         write(name, "intruder");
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
    auto file = open_plain_file(name);
    ASSERT_TRUE(file.ok()) << file.error();
    c.meddle(name, aside);
    bool swapped = true;
    auto moved = move_plain_file(*file, target, &swapped);
    EXPECT_EQ(moved.ok(), c.moved);
    EXPECT_EQ(swapped, !c.moved);
    if (c.moved) {
      EXPECT_EQ(read(target), "own");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    switch (c.left) {
      case Case::Nothing: EXPECT_FALSE(fs::exists(fs::symlink_status(name))); break;
      case Case::File: EXPECT_EQ(read(name), "intruder"); break;
      case Case::Folder: EXPECT_EQ(read(name / "inside"), "intruder"); break;
    }
  }
}

}  // namespace
}  // namespace quorvel::platform
