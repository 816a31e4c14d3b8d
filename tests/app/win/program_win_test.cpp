// The Windows program as a worker meets it on a Wine desktop: the main window
// that says the page cannot be shown, hide to the tray and back through the
// tray icon, the tray's menu and its Exit, and a second start that brings the
// first forward and ends with 0.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <filesystem>
#include <string>

#include "shell/win/win_desktop.hpp"
#include "support/eventually.hpp"

namespace {

using quorvel::testing::eventually;
using namespace quorvel::testing::win;
namespace fs = std::filesystem;

// A port nobody holds, for the single-instance guard: the usual one is the
// machine's, and other runs may hold it.
int free_port() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  closesocket(s);
  return ntohs(addr.sin_port);
}

DWORD pid_of(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

HWND window_of(DWORD pid, const wchar_t* window_class) {
  HWND found = nullptr;
  for (HWND hwnd = FindWindowExW(nullptr, nullptr, window_class, nullptr); hwnd;
       hwnd = FindWindowExW(nullptr, hwnd, window_class, nullptr))
    if (pid_of(hwnd) == pid) found = hwnd;
  return found;
}

class Program {
 public:
  explicit Program(int port) {
    SetEnvironmentVariableW(L"QUORVEL_SINGLE_INSTANCE_PORT", std::to_wstring(port).c_str());
    // The build's path on the Linux side, as Wine's drive Z: shows it.
    std::wstring line = L"\"Z:" + wide(QUORVEL_PROGRAM) + L"\"";
    for (auto& c : line)
      if (c == L'/') c = L'\\';
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
      ADD_FAILURE() << "cannot start the program: " << GetLastError();
      return;
    }
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    CloseHandle(pi.hThread);
  }
  ~Program() {
    if (!process_) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
    CloseHandle(process_);
  }

  DWORD pid() const { return pid_; }
  HWND main_window() const { return window_of(pid_, L"QuorvelWindow"); }
  // Set-up ends with the tray: once it is there the guard holds the port.
  bool set_up() const {
    return eventually([&] { return window_of(pid_, L"QuorvelTray") != nullptr || ended(); }) &&
           !ended();
  }
  bool ended() const { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
  std::optional<DWORD> exit_code(DWORD wait_ms = 60000) const {
    if (WaitForSingleObject(process_, wait_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

bool is_tool_window(HWND hwnd) {
  return (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
}

bool shown_in_front(HWND hwnd) {
  return IsWindowVisible(hwnd) && !IsIconic(hwnd) && !is_tool_window(hwnd) &&
         GetForegroundWindow() == hwnd;
}

bool hidden_to_tray(HWND hwnd) { return !IsWindowVisible(hwnd) && is_tool_window(hwnd); }

HWND tray_icon_window() {
  for (HWND hwnd : all_windows()) {
    std::wstring name = class_of(hwnd);
    if (IsWindowVisible(hwnd) && name.ends_with(L"tray_icon")) return hwnd;
  }
  return nullptr;
}

POINT tray_icon_point() {
  HWND icon = nullptr;
  EXPECT_TRUE(eventually([&] { return (icon = tray_icon_window()) != nullptr; }));
  RECT r{};
  if (icon) GetWindowRect(icon, &r);
  return centre(r);
}

std::string tooltip_shown() {
  for (HWND tip : visible_windows_of_class(L"tooltips_class32")) {
    std::string text = text_of(tip);
    if (!text.empty()) return text;
  }
  return {};
}

TEST(ProgramWin, TheMainWindowSaysThisBuildCannotShowThePageAndClosingItHidesItToTheTray) {
  Program program(free_port());
  ASSERT_TRUE(program.set_up());
  HWND main = program.main_window();
  ASSERT_NE(main, nullptr);
  HWND text = FindWindowExW(main, nullptr, L"Static", nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text_of(text).find("cannot show its page yet"), std::string::npos);

  PostMessageW(main, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return hidden_to_tray(main); }));
  EXPECT_FALSE(program.ended()) << "a close hides the window; the program stays";

  // Nothing pending, nothing recording: the tooltip is the program's name.
  POINT icon = tray_icon_point();
  ASSERT_TRUE(xdotool("mousemove 640 400"));
  ASSERT_TRUE(xdotool("mousemove " + at(icon)));
  EXPECT_TRUE(eventually([&] { return tooltip_shown() == "Quorvel"; })) << tooltip_shown();

  // A left click on the icon brings the window back.
  ASSERT_TRUE(xdotool("click 1"));
  EXPECT_TRUE(eventually([&] { return shown_in_front(main); }));

  // The menu's second item, "Exit", ends the program with 0.
  ASSERT_TRUE(xdotool("mousemove " + at(icon) + " click 3"));
  HWND menu = nullptr;
  ASSERT_TRUE(eventually([&] {
    return (menu = window_of(program.pid(), L"#32768")) != nullptr && IsWindowVisible(menu);
  }));
  RECT r;
  GetWindowRect(menu, &r);
  POINT exit_item{(r.left + r.right) / 2, r.top + (r.bottom - r.top) * 3 / 4};
  ASSERT_TRUE(xdotool("mousemove " + at(exit_item) + " click 1"));
  EXPECT_EQ(program.exit_code(), std::optional<DWORD>(0));
}

TEST(ProgramWin, ASecondStartBringsTheFirstForwardFromTheTrayAndFromMinimisedAndEndsWithZero) {
  const int port = free_port();
  Program first(port);
  ASSERT_TRUE(first.set_up());
  HWND main = first.main_window();
  ASSERT_NE(main, nullptr);

  PostMessageW(main, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return hidden_to_tray(main); }));
  {
    Program second(port);
    EXPECT_EQ(second.exit_code(), std::optional<DWORD>(0));
  }
  EXPECT_TRUE(eventually([&] { return shown_in_front(main); }));

  ShowWindow(main, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return IsIconic(main) != FALSE; }));
  {
    Program second(port);
    EXPECT_EQ(second.exit_code(), std::optional<DWORD>(0));
  }
  EXPECT_TRUE(eventually([&] { return shown_in_front(main); }));
  EXPECT_FALSE(first.ended());
}

}  // namespace
