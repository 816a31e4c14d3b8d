// The Windows bodies of the file, folder, socket and random facilities, as
// Windows (here Wine) answers them.
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/data_dir.hpp"
#include "platform/file_handle.hpp"
#include "platform/files.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/random.hpp"
#include "platform/sched_stats.hpp"
#include "platform/temp_dir.hpp"
#include "support/os.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// Writes in binary so that no newline translation changes the bytes the tests compare; a stream
// that fails to open writes nothing and reports nothing.
void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
// Reads the whole file as bytes; a missing file gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh temporary folder, and a failed assertion in SetUp keeps the test body
// from running when that folder could not be made.
class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  testing::TempDir dir_;
};

TEST_F(WindowsFiles, ReplaceFileTakesTheNameWholeUnlessTheTargetIsHeldOpen) {
  write(at("new"), "new");
  write(at("old"), "old");
  // replace_file returns an error that is false on success; afterwards the source name is gone and
  // the target holds its bytes.
  EXPECT_FALSE(replace_file(at("new"), at("old")));
  EXPECT_EQ(read(at("old")), "new");
  EXPECT_FALSE(fs::exists(at("new")));

  // A program that holds the target open without sharing its removal keeps it.
  write(at("next"), "next");
  // The share mode is FILE_SHARE_READ alone, without FILE_SHARE_DELETE, so this open handle blocks
  // any rename over "old".
  HANDLE held = ::CreateFileW(at("old").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The handle is closed straight after the attempt, before any assertion, so no failed check can
  // return early and leave "old" held open.
  const auto refused = replace_file(at("next"), at("old"));
  ::CloseHandle(held);
  EXPECT_TRUE(refused);
  EXPECT_EQ(read(at("old")), "new");
  EXPECT_EQ(read(at("next")), "next");
}

TEST_F(WindowsFiles, RemoveFileTakesReadOnlyFilesAndLeavesFolders) {
  write(at("read-only"), "x");
  // Replacing the permissions with owner_read alone is expected to set the Windows read-only
  // attribute, which the assertion confirms before the removal.
  fs::permissions(at("read-only"), fs::perms::owner_read, fs::perm_options::replace);
  ASSERT_EQ(::GetFileAttributesW(at("read-only").c_str()) & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(remove_file(at("read-only")));
  EXPECT_FALSE(fs::exists(at("read-only")));

  fs::create_directory(at("folder"));
  const auto folder = remove_file(at("folder"));
  // A folder is refused with the raw Windows code and left in place, while a missing file below
  // compares equal to the portable errc.
  EXPECT_EQ(folder.value(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::is_directory(at("folder")));

  EXPECT_EQ(remove_file(at("missing")), std::errc::no_such_file_or_directory);
}

TEST_F(WindowsFiles, CreateFolderWithTheSystemsCodes) {
  EXPECT_FALSE(create_folder(at("made")));
  EXPECT_FALSE(create_folder(at("made"))) << "a folder already there is no error";
  // A missing parent is not created along the way, so the call fails.
  EXPECT_EQ(create_folder(at("missing") / "below"), std::errc::no_such_file_or_directory);
  write(at("file"), "x");
  const auto taken = create_folder(at("file"));
  // A file already under the name gives ERROR_ALREADY_EXISTS, which is 183, and os_error_text ends
  // with that number.
  EXPECT_EQ(taken.value(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(os_error_text(taken.value()).ends_with(" (os error 183)"))
      << os_error_text(taken.value());
}

TEST_F(WindowsFiles, CreatedFilesAndWhatANameHolds) {
  std::error_code ec;
  // Failures come back through ec rather than as exceptions; the owner-only permissions are
  // checked only after the file is closed.
  FileHandle file = create_file(at("session"), IfExists::Fail, Permissions::OwnerOnly, ec);
  ASSERT_FALSE(ec) << os_error_text(ec.value());
  EXPECT_FALSE(write_all(file, "abcdef"));
  EXPECT_FALSE(sync(file));
  EXPECT_EQ(file_size(file), 6u);
  EXPECT_FALSE(close(file));
  EXPECT_TRUE(testing::owner_only(at("session")));

  (void)create_file(at("session"), IfExists::Fail, Permissions::Shared, ec);
  // Fail refuses a name that is already taken and reports file_exists; Truncate then reuses the
  // same name and empties it to 0 bytes.
  EXPECT_EQ(ec, std::errc::file_exists);
  FileHandle again = create_file(at("session"), IfExists::Truncate, Permissions::Shared, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(file_size(again), 0u);
  again.reset();

  // This is the time before the write; the check below accepts modified_ms up to 2000 ms earlier,
  // so with before_ms at 10 000 a stored 8 000 passes and 7 999 fails.
  const auto before_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  write(at("entry"), "12345");
  auto info = entry_info(at("entry"), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(info.type, EntryType::Regular);
  EXPECT_EQ(info.size, 5u);
  EXPECT_GE(info.modified_ms + 2000, before_ms);
  EXPECT_TRUE(info.owned_by_me);
  EXPECT_TRUE(is_own_regular_file(at("entry")));
  EXPECT_EQ(entry_info(dir_.path(), ec).type, EntryType::Folder);
  EXPECT_FALSE(is_own_regular_file(dir_.path()));
  (void)entry_info(at("missing"), ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(WindowsFiles, FlushesAndReadsAtAnOffset) {
  write(at("data"), "abcdef");
  EXPECT_FALSE(sync_file(at("data")));
  EXPECT_FALSE(sync_folder(dir_.path()));
  // sync_folder on a folder that does not exist returns an error, so the result is true.
  EXPECT_TRUE(sync_folder(at("no-such-folder")));

  std::error_code ec;
  FileHandle file = open_for_reading(at("data"), Links::Refuse, ec);
  ASSERT_FALSE(ec);
  char buf[8] = {};
  // Two bytes read from offset 3 of "abcdef" are "de".
  EXPECT_EQ(read_some_at(file, buf, 2, 3, ec), 2u);
  EXPECT_EQ(std::string(buf, 2), "de");
  // The position stays where it was: at the start.
  EXPECT_EQ(read_all(file), "abcdef");
  EXPECT_EQ(read_some(file, buf, sizeof buf, ec), 0u);
  EXPECT_FALSE(ec) << "the end of the data is no error";
}

TEST_F(WindowsFiles, ErrorTextIsTheSystemsDescriptionAndCode) {
  // FormatMessage's text, without the line break it ends with.
  std::string description = error_description(ERROR_ACCESS_DENIED);
  // Trailing whitespace is trimmed, with an unsigned char cast so that bytes above 127 are valid
  // input to isspace.
  while (!description.empty() && std::isspace(static_cast<unsigned char>(description.back())))
    description.pop_back();
  ASSERT_FALSE(description.empty());
  // ERROR_ACCESS_DENIED is 5, so the expected text is the trimmed description followed by " (os
  // error 5)".
  EXPECT_EQ(os_error_text(ERROR_ACCESS_DENIED), description + " (os error 5)");
}

TEST(WindowsDataDir, IsTheRoamingApplicationDataFolder) {
  // Windows names the same folder in the environment.
  const wchar_t* app_data = ::_wgetenv(L"APPDATA");
  ASSERT_NE(app_data, nullptr);
  auto dir = user_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  // Both paths are normalised lexically, so differences only in separators or dot parts do not
  // fail the comparison.
  EXPECT_EQ(fs::path(app_data).lexically_normal(), dir->lexically_normal());
  EXPECT_TRUE(fs::is_directory(*dir));
}

// $TMP for as long as it lives.
class TmpAt {
 public:
  // Saves the old TMP before setting the new one; a TMP that is not set is saved as an empty
  // string.
  explicit TmpAt(const fs::path& folder) {
    if (const wchar_t* old = ::_wgetenv(L"TMP")) old_ = old;
    ::SetEnvironmentVariableW(L"TMP", folder.c_str());
  }
  // When nothing was saved, passing nullptr deletes TMP, which returns it to being unset.
  ~TmpAt() { ::SetEnvironmentVariableW(L"TMP", old_.empty() ? nullptr : old_.c_str()); }

 private:
  std::wstring old_;
};

TEST(WindowsTempDir, TheProgramsFolderInTheUsersTemporaryFolder) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  TmpAt at(tmp.path());
  EXPECT_EQ(temp_dir(), tmp.path());
  EXPECT_TRUE(check_temp_dir());
  auto own = own_temp_dir();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, tmp.path() / "quorvel");
  EXPECT_EQ(*own, own_temp_dir_path());
  EXPECT_TRUE(fs::is_directory(*own));
  EXPECT_TRUE(own_temp_dir()) << "a folder already there is taken";

  // A file put where the program's folder was must be refused, with text saying that it is not a
  // folder.
  fs::remove(*own);
  write(*own, "not a folder");
  auto refused = own_temp_dir();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("it is not a folder"), std::string::npos) << refused.error();
}

// The zeroed port asks the system to choose a free loopback port, which getsockname reads back;
// the socket is then closed, so the port is only likely to be still free when the test listens on
// it.
std::uint16_t free_port() {
  WSADATA data{};
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), size);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &size);
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

TEST(WindowsLoopbackSocket, OneListenerAPortAndBytesBothWays) {
  const auto port = free_port();
  auto listener = LoopbackSocket::listen(port);
  ASSERT_TRUE(listener);
  EXPECT_FALSE(LoopbackSocket::listen(port)) << "the port is ours alone";

  auto client = LoopbackSocket::connect(port);
  ASSERT_TRUE(client);
  auto server = listener->accept();
  ASSERT_TRUE(server);
  EXPECT_TRUE(client->send_byte(7));
  EXPECT_EQ(server->receive_byte(), 7);
  EXPECT_TRUE(server->send_byte(200));
  EXPECT_EQ(client->receive_byte(), 200);

  // A socket moved over another closes the one it replaces: its peer sees the end.
  auto other = LoopbackSocket::connect(port);
  ASSERT_TRUE(other);
  auto other_server = listener->accept();
  ASSERT_TRUE(other_server);
  *other_server = std::move(*server);
  EXPECT_FALSE(other->receive_byte());
  EXPECT_TRUE(client->send_byte(9));
  EXPECT_EQ(other_server->receive_byte(), 9);

  listener.reset();
  EXPECT_FALSE(LoopbackSocket::connect(port)) << "no one listens any more";
}

TEST(WindowsRandom, FillsEveryByteAndNeverTheSame) {
  std::vector<unsigned char> a(4096), b(4096);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  // 4096 bytes of a working source hold nearly every byte value.
  EXPECT_GT(std::set<unsigned char>(a.begin(), a.end()).size(), 240u);
}

// A process at work gains CPU time.
TEST(WindowsSchedStats, AProcessAtWorkGainsCpuTime) {
  // The spinner keeps this process using CPU; volatile stops the loop from being optimised away,
  // and done ends it before the join.
  std::atomic<bool> done{false};
  std::thread spinning([&] {
    volatile unsigned long n = 0;
    while (!done.load()) n = n + 1UL;
  });
  const auto pid = static_cast<ProcessId>(::GetCurrentProcessId());
  auto before = sched_stats(pid);
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before->exiting);
  EXPECT_FALSE(before->waited_ns) << "Windows does not count the waits";
  std::optional<SchedStats> later;
  // Polls every 20 ms for up to 30 s until the process has gained more than 20 000 000 ns of CPU
  // time, which is 20 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    auto now = sched_stats(pid);
    if (now && now->ran_ns > before->ran_ns + 20'000'000) {
      later = *now;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The spinner is stopped and joined before the assertion, because a failed ASSERT returns at
  // once, and a joinable std::thread that is destroyed ends the program.
  done = true;
  spinning.join();
  ASSERT_TRUE(later) << "no CPU time gained";
  // The thread states come from the system's process list; Wine's gives
  // none as ready, so only their presence is looked at here.
  EXPECT_TRUE(later->ready_threads);
  // Process id 0 has no statistics, so the call gives an error.
  EXPECT_FALSE(sched_stats(0));
}

}  // namespace
}  // namespace quorvel::platform
