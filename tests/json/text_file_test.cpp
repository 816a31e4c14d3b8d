// Whole-file reads of the program's record files: whatever else stands in a
// file's place is refused at once, never waited on or read without end.
#include "json/text_file.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvel::json {
namespace {

namespace fs = std::filesystem;

// read_file on a thread of its own, so that a read that never returns fails
// the case in place of hanging the test.
std::optional<Result<std::string>> read_answered(const fs::path& path) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  std::thread([promise, path] { promise->set_value(read_file(path)); }).detach();
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

TEST(ReadFile, RefusesWhatIsNotAPlainFileOfItsOwn) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto outside = dir.path() / "outside.json";
  testing::write_bytes(outside, "{\"secret\":1}");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to a file outside", [&](const fs::path& p) { fs::create_symlink(outside, p); },
       "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"missing", [](const fs::path&) {}, "No such file or directory (os error 2)"},
      {"one byte over the limit",
       [](const fs::path& p) {
         testing::write_bytes(p, "");
         fs::resize_file(p, kMaxFileBytes + 1);
       },
       "File too large (os error 27)"},
      // Last: read without a limit it grows the process without end.
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    c.make(path);
    const auto read = read_answered(path);
    ASSERT_TRUE(read) << "the read waits";
    ASSERT_FALSE(read->ok());
    EXPECT_EQ(read->error(), c.error);
  }
}

TEST(ReadFile, ReadsAPlainFileUpToTheLimit) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto small = dir.path() / "job.json";
  testing::write_bytes(small, "{\"id\":\"a\"}");
  EXPECT_EQ(*read_file(small), "{\"id\":\"a\"}");
  const auto full = dir.path() / "full.json";
  testing::write_bytes(full, "");
  fs::resize_file(full, kMaxFileBytes);
  const auto read = read_file(full);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->size(), kMaxFileBytes);
}

}  // namespace
}  // namespace quorvel::json
