/*
 * Tests how the app data folder is picked from XDG_DATA_HOME, HOME and the registered identifier,
 * and how create_dir_all builds nested folders and reports failures. EnvOverride sets or clears
 * one environment variable for its scope and puts the earlier state back on destruction, so each
 * table case starts from a known environment. The CreateDirAll fixture owns a temporary folder
 * under /tmp, and each of its tests builds its paths there.
 */
#include "app/app_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    // The earlier value is copied before anything changes. An unset variable leaves old_ empty,
    // which tells the destructor to unset the variable rather than restore it.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvOverride() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppDataDir, FollowsXdgDataHomeThenHome) {
  // Per the table, XDG_DATA_HOME counts only when it is absolute. Empty, unset or relative values
  // fall back to HOME/.local/share, and without an absolute HOME the answer is the error "unknown
  // path".
  struct Case {
    const char* data_home;
    const char* home;
    const char* expected;  // nullptr: "unknown path"
  } cases[] = {
      {"/data", "/home/u", "/data/com.example.id"},
      {"", "/home/u", "/home/u/.local/share/com.example.id"},
      {nullptr, "/home/u", "/home/u/.local/share/com.example.id"},
      {"relative/dir", "/home/u", "/home/u/.local/share/com.example.id"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
      {"relative", "also-relative", nullptr},
  };
  for (const auto& c : cases) {
    EnvOverride data_home("XDG_DATA_HOME", c.data_home);
    EnvOverride home("HOME", c.home);
    auto dir = app_data_dir_for("com.example.id");
    if (c.expected) {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    } else {
      ASSERT_FALSE(dir) << dir->string();
      EXPECT_EQ(dir.error(), "unknown path");
    }
  }
}

TEST(AppDataDir, UsesTheRegisteredIdentifier) {
  EnvOverride data_home("XDG_DATA_HOME", "/data");
  auto [app, backend] = testing::make_fake_app();
  // With no AppIdentity managed yet there is no identifier to append, so the same error comes back
  // even though XDG_DATA_HOME is set.
  auto missing = app_data_dir(app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unknown path");

  app.manage(std::make_shared<AppIdentity>(AppIdentity{"com.venno.quorvel-desktop"}));
  auto dir = app_data_dir(app);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->string(), "/data/com.venno.quorvel-desktop");
}

class CreateDirAll : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  testing::TempDir dir_{"/tmp"};
  // root_ refers into dir_, which is declared first and so is constructed first.
  const fs::path& root_ = dir_.path();
};

TEST_F(CreateDirAll, MakesEveryParentAndAcceptsAnExistingFolder) {
  auto dir = root_ / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_all(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(create_dir_all(dir));
  EXPECT_TRUE(create_dir_all(root_ / "a" / "b" / "c" / ""));
}

TEST_F(CreateDirAll, FileInTheWayGivesTheSystemMessageAndCode) {
  std::ofstream(root_ / "taken") << "x";
  auto same = create_dir_all(root_ / "taken");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "File exists (os error 17)");

  auto below = create_dir_all(root_ / "taken" / "child");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace quorvel::app
