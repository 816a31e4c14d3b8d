// The temporary folder as the recorder uses it: the folder TMPDIR leads to,
// every folder on the way checked in the form the program then uses, no link
// on the way another user could replace, and where it leads decided once.
#include "platform/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;

class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() { saved_ ? ::setenv("TMPDIR", saved_->c_str(), 1) : ::unsetenv("TMPDIR"); }

 private:
  std::optional<std::string> saved_;
};

std::string own_name() { return "quorvel-" + std::to_string(::geteuid()); }

void make_folder(const fs::path& p, fs::perms mode) {
  fs::create_directories(p);
  fs::permissions(p, mode);
}

std::string refusal(const std::string& tmpdir, const std::string& why) {
  return "The temporary folder " + tmpdir + " cannot hold recordings: " + why +
         ". Remove it or set TMPDIR to a folder of your own, then try again.";
}

// "a/lnk/../x" leads to the ".." of the link's target, not to "a/x": that is
// the folder to check, and the one the program's folder is made in.
TEST(TempDir, AParentStepAfterALinkIsCheckedWhereItLeads) {
  testing::TempDir root("/tmp");
  ASSERT_TRUE(root.ok());
  const auto r = root.path();
  make_folder(r / "a" / "x", fs::perms::owner_all);
  make_folder(r / "b" / "y", fs::perms::owner_all);
  make_folder(r / "b" / "x", fs::perms::owner_all);
  fs::create_directory_symlink(r / "b" / "y", r / "a" / "lnk");
  const std::string tmpdir = (r / "a" / "lnk" / ".." / "x").string();
  ScopedTmpdir env(tmpdir);

  fs::permissions(r / "b", fs::perms::all);  // open to all, no sticky bit
  auto refused = own_temp_dir();
  ASSERT_FALSE(refused.ok()) << "made " << *refused;
  EXPECT_EQ(refused.error(),
            refusal(tmpdir, "other users can rename what " + (r / "b").string() + " holds"));
  EXPECT_FALSE(fs::exists(r / "b" / "x" / own_name()));

  fs::permissions(r / "b", fs::perms::owner_all);
  auto own = own_temp_dir();
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(*own, r / "b" / "x" / own_name());
  EXPECT_EQ(own_temp_dir_path(), *own);
  EXPECT_FALSE(fs::exists(r / "a" / "x" / own_name()));
}

// In a sticky folder the owner of a link may replace it at any moment: the
// recording would go wherever it then points, and the next start's recovery
// would look elsewhere.
TEST(TempDir, ALinkAnotherUserCanReplaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  testing::TempDir root("/tmp");
  ASSERT_TRUE(root.ok());
  const auto r = root.path();
  make_folder(r / "shared", fs::perms::all | fs::perms::sticky_bit);
  make_folder(r / "mine", fs::perms::owner_all);
  const auto link = r / "shared" / "lnk";
  fs::create_directory_symlink(r / "mine", link);
  ASSERT_EQ(::lchown(link.c_str(), kOtherUid, kOtherUid), 0);
  ScopedTmpdir env(link.string());

  auto refused = own_temp_dir();
  ASSERT_FALSE(refused.ok()) << "made " << *refused;
  EXPECT_EQ(refused.error(),
            refusal(link.string(), "another user can replace the link " + link.string()));
  EXPECT_FALSE(fs::exists(r / "mine" / own_name()));

  ASSERT_EQ(::lchown(link.c_str(), ::geteuid(), ::getegid()), 0);
  auto own = own_temp_dir();
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(*own, r / "mine" / own_name());
}

// Where TMPDIR leads is decided at the first check that accepts it: a link
// turned elsewhere afterwards moves nothing of the program's.
TEST(TempDir, WhereTmpdirLeadsIsDecidedOnce) {
  testing::TempDir root("/tmp");
  ASSERT_TRUE(root.ok());
  const auto r = root.path();
  make_folder(r / "one", fs::perms::owner_all);
  make_folder(r / "two", fs::perms::owner_all);
  fs::create_directory_symlink(r / "one", r / "lnk");
  ScopedTmpdir env((r / "lnk").string());

  auto first = own_temp_dir();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, r / "one" / own_name());
  fs::remove(r / "lnk");
  fs::create_directory_symlink(r / "two", r / "lnk");
  EXPECT_EQ(own_temp_dir_path(), r / "one" / own_name());
  auto again = own_temp_dir();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, r / "one" / own_name());
  EXPECT_EQ(temp_dir(), r / "one");
  EXPECT_FALSE(fs::exists(r / "two" / own_name()));
}

}  // namespace
}  // namespace quorvel::platform
