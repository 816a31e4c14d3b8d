// Child processes on Windows: the command line as the child reads it back,
// the pipes, exit codes, the forced stop and the job object that ends a tied
// child with the program, also when the program is killed from outside.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/win/process_flags.hpp"

namespace quorvel::platform {
namespace {

constexpr const char* kChildVariable = "QUORVEL_WIN_PROCESS_CHILD";

std::string utf8(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string child_mode() {
  const char* mode = std::getenv(kChildVariable);
  return mode ? mode : "";
}

// Children answer on standard error: GoogleTest's own lines go to standard output.
void write_err(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

std::string read_line(HANDLE in) {
  std::string line;
  char c;
  DWORD n = 0;
  while (::ReadFile(in, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
  return line;
}

// This test program in one of the child modes below.
Result<ChildProcess> spawn_child(const std::string& mode, const SpawnOptions& options,
                                 std::vector<std::string> extra = {}) {
  ::SetEnvironmentVariableA(kChildVariable, mode.c_str());
  std::vector<std::string> args = {"--gtest_filter=WinProcessChild.Run"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = spawn_process(*current_executable(), args, options);
  ::SetEnvironmentVariableA(kChildVariable, nullptr);
  return child;
}

// The modes a test starts this program in; skipped when run as a test.
TEST(WinProcessChild, Run) {
  const std::string mode = child_mode();
  if (mode.empty()) GTEST_SKIP() << "only as a child of the tests below";
  if (mode == "echo") {
    // Each argument after the filter on a line of its own, as the C
    // runtime's parser reads the command line.
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 2; i < count; ++i) write_err(utf8(argv[i]) + "\n");
    ::LocalFree(argv);
  } else if (mode == "chatty") {
    // More than a pipe holds on both streams, then a chosen exit code.
    const std::string block(1 << 20, 'o');
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), block.data(), static_cast<DWORD>(block.size()),
                &written, nullptr);
    write_err(block);
    ::ExitProcess(static_cast<UINT>(std::strtoul(std::getenv("QUORVEL_EXIT_CODE"), nullptr, 0)));
  } else if (mode == "quit-on-q") {
    // FFmpeg's way: runs until "q" arrives on standard input.
    while (read_line(::GetStdHandle(STD_INPUT_HANDLE)) != "q") {
    }
    ::ExitProcess(0);
  } else if (mode == "sleeper") {
    ::Sleep(INFINITE);
  } else if (mode == "tied-parent") {
    // Starts a sleeper tied to itself, tells its id, then waits to be killed.
    SpawnOptions o;
    o.tied_to_program = true;
    auto sleeper = spawn_child("sleeper", o);
    if (!sleeper) ::ExitProcess(2);
    write_err(std::to_string(sleeper->pid()) + "\n");
    ::Sleep(INFINITE);
  }
  ::ExitProcess(0);
}

TEST(WinProcess, CreationFlags) {
  struct Case {
    bool below_normal;
    std::uint32_t flags;
  };
  for (const Case& c : {Case{false, 0x08000000 | kExtendedStartupInfo},
                        Case{true, 0x08004000 | kExtendedStartupInfo}}) {
    SpawnOptions o;
    o.below_normal = c.below_normal;
    EXPECT_EQ(creation_flags(o), c.flags) << c.below_normal;
  }
}

TEST(WinProcess, ArgumentsReachTheChildAsGiven) {
  const std::vector<std::string> args = {"plain",      "two words", "",
                                         "say \"hi\"", "C:\\dir\\", "C:\\dir with space\\",
                                         "a\\\\\"b",   "tab\there", "Z\xc3\xbcrich \xe2\x80\x94"};
  SpawnOptions o;
  o.err = StdStream::Pipe;
  auto run = [&] {
    ::SetEnvironmentVariableA(kChildVariable, "echo");
    std::vector<std::string> all = {"--gtest_filter=WinProcessChild.Run"};
    all.insert(all.end(), args.begin(), args.end());
    auto done = run_to_completion(*current_executable(), all, o);
    ::SetEnvironmentVariableA(kChildVariable, nullptr);
    return done;
  }();
  ASSERT_TRUE(run) << run.error();
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(run->err, expected);
  EXPECT_TRUE(run->status.success());
}

TEST(WinProcess, CollectsBothStreamsAndTheExitCode) {
  struct Case {
    const char* code;
    std::string text;
  };
  for (const Case& c : {Case{"3", "exit code: 3"}, Case{"0xc0000005", "exit code: 0xc0000005"}}) {
    SCOPED_TRACE(c.code);
    ::SetEnvironmentVariableA("QUORVEL_EXIT_CODE", c.code);
    SpawnOptions o;
    o.out = StdStream::Pipe;
    o.err = StdStream::Pipe;
    ::SetEnvironmentVariableA(kChildVariable, "chatty");
    auto run = run_to_completion(*current_executable(), {"--gtest_filter=WinProcessChild.Run"}, o);
    ::SetEnvironmentVariableA(kChildVariable, nullptr);
    ASSERT_TRUE(run) << run.error();
    EXPECT_GE(run->out.size(), 1u << 20);  // after GoogleTest's lines
    EXPECT_EQ(run->err.size(), 1u << 20);
    EXPECT_FALSE(run->status.success());
    EXPECT_EQ(run->status.text(), c.text);
  }
  ::SetEnvironmentVariableA("QUORVEL_EXIT_CODE", nullptr);
}

TEST(WinProcess, StartFailureIsTheSystemsText) {
  auto missing = spawn_process("C:\\windows\\no-such-program.exe", {}, SpawnOptions{});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(WinProcess, QuitCommandOnStandardInput) {
  SpawnOptions o;
  o.in = StdStream::Pipe;
  auto child = spawn_child("quit-on-q", o);
  ASSERT_TRUE(child) << child.error();
  auto running = child->wait_for(50);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running) << "ended before it was told to";
  ASSERT_TRUE(child->has_stdin());
  FileHandle in = child->take_stdin();
  EXPECT_FALSE(write_all(in, "q\n"));
  auto ended = child->wait();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(ended->success());
  EXPECT_FALSE(child->has_stdin()) << "handed out once";
}

TEST(WinProcess, ForcedStopEndsTheChild) {
  auto child = spawn_child("sleeper", SpawnOptions{});
  ASSERT_TRUE(child) << child.error();
  child->kill_tree();
  auto ended = child->wait_for(10000);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(*ended) << "still running after the forced stop";
  EXPECT_FALSE((*ended)->success());
  auto again = child->try_wait();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again) << "the status stays known";
}

// The program killed from outside (SIGKILL to its Wine process, so that none
// of its own code runs) takes its tied child with it: the system closes the
// job object's last handle and ends what is in it.
TEST(WinProcess, TiedChildEndsWhenTheProgramIsKilled) {
  const std::string marker = "tied-parent-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(::GetTickCount64());
  SpawnOptions o;
  o.err = StdStream::Pipe;
  auto parent = spawn_child("tied-parent", o, {marker});
  ASSERT_TRUE(parent) << parent.error();
  FileHandle out = parent->take_stderr();
  const std::string line = read_line(reinterpret_cast<HANDLE>(out.get()));
  const DWORD sleeper_id = std::strtoul(line.c_str(), nullptr, 10);
  ASSERT_NE(sleeper_id, 0u) << "the parent told no sleeper: '" << line << "'";
  HANDLE sleeper = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, sleeper_id);
  ASSERT_NE(sleeper, nullptr);

  // The parent's own Unix process, found by the marker in its command line
  // (the pattern's brackets keep the shell from finding itself).
  const std::string pattern = "[" + marker.substr(0, 1) + "]" + marker.substr(1);
  // Wine starts a Unix program without a handle to wait on: the parent's
  // end is what tells that it ran.
  auto killer =
      spawn_process("/bin/sh",
                    {"-c", "for p in /proc/[0-9]*; do grep -qa '" + pattern +
                               "' $p/cmdline 2>/dev/null && kill -KILL ${p#/proc/}; done"},
                    SpawnOptions{});
  ASSERT_TRUE(killer) << killer.error();
  auto parent_ended = parent->wait_for(30000);
  ASSERT_TRUE(parent_ended && *parent_ended) << "the parent was not killed";

  const DWORD sleeper_waited = ::WaitForSingleObject(sleeper, 30000);
  if (sleeper_waited != WAIT_OBJECT_0) ::TerminateProcess(sleeper, 1);
  ::CloseHandle(sleeper);
  EXPECT_EQ(sleeper_waited, WAIT_OBJECT_0) << "the tied child outlived the program";
}

}  // namespace
}  // namespace quorvel::platform
