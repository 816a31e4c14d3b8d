// What the Windows shell's tests use of the desktop they run on: the X side
// (the pointer through xdotool, screenshots through ImageMagick's import,
// both Linux programs that Wine starts), the windows of other processes, and
// the screen's pixels.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace quorvel::testing::win {

inline std::wstring wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

inline std::string narrow(const std::wstring& text) {
  int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A folder of the Linux side that both the test and the Linux programs it
// starts can name: the harness's run folder (Unix path) and, for the test,
// the same under Wine's drive Z:.
struct SharedDir {
  std::string unix_path;
  std::filesystem::path windows_path;
};

inline SharedDir shared_dir(const std::string& name) {
  const char* run = std::getenv("QUORVEL_WINE_HARNESS");
  std::string unix_path = std::string(run ? run : "/tmp") + "/" + name;
  std::string windows = "Z:" + unix_path;
  for (char& c : windows)
    if (c == '/') c = '\\';
  std::filesystem::create_directories(windows);
  return {unix_path, windows};
}

// Runs a Linux shell command; Wine cannot wait for a Linux process, so the
// command touches a file when it has finished, and this waits for that.
inline bool run_linux(const std::string& command) {
  static int counter = 0;
  SharedDir dir = shared_dir("linux-commands");
  std::string marker =
      "done-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
  std::wstring line = L"/bin/sh -c \"" + wide(command) + L" ; touch '" +
                      wide(dir.unix_path + "/" + marker) + L"'\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"/bin/sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return false;
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  return eventually([&] { return std::filesystem::exists(dir.windows_path / marker); });
}

inline bool xdotool(const std::string& args) { return run_linux("xdotool " + args); }

// The screen as the X server shows it, 8-bit RGB rows top to bottom.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  struct Pixel {
    int r, g, b;
  };
  Pixel at(int x, int y) const {
    std::size_t i = (std::size_t(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

inline Screenshot screenshot() {
  static int counter = 0;
  SharedDir dir = shared_dir("screenshots");
  std::string name = "shot-" + std::to_string(++counter) + ".rgb";
  Screenshot shot;
  shot.width = GetSystemMetrics(SM_CXSCREEN);
  shot.height = GetSystemMetrics(SM_CYSCREEN);
  if (!run_linux("import -window root -depth 8 rgb:'" + dir.unix_path + "/" + name + "'"))
    return shot;
  std::ifstream in(dir.windows_path / name, std::ios::binary);
  shot.rgb.assign(std::istreambuf_iterator<char>(in), {});
  if (shot.rgb.size() != std::size_t(shot.width) * shot.height * 3) shot.rgb.clear();
  return shot;
}

inline std::wstring class_of(HWND hwnd) {
  wchar_t name[256] = {};
  GetClassNameW(hwnd, name, 256);
  return name;
}

// Text of a window of any process: WM_GETTEXT is carried across processes.
inline std::string text_of(HWND hwnd) {
  wchar_t text[1024] = {};
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                           2000, &copied))
    return {};
  return narrow(std::wstring(text, copied));
}

// Every window, top-level and child, of every process on this desktop.
inline std::vector<HWND> all_windows() {
  std::vector<HWND> out;
  EnumWindows(
      [](HWND top, LPARAM data) -> BOOL {
        auto* list = reinterpret_cast<std::vector<HWND>*>(data);
        list->push_back(top);
        EnumChildWindows(
            top,
            [](HWND child, LPARAM inner) -> BOOL {
              reinterpret_cast<std::vector<HWND>*>(inner)->push_back(child);
              return TRUE;
            },
            data);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

inline std::vector<HWND> visible_windows_of_class(const std::wstring& name) {
  std::vector<HWND> out;
  for (HWND hwnd : all_windows())
    if (IsWindowVisible(hwnd) && class_of(hwnd) == name) out.push_back(hwnd);
  return out;
}

// The centre of a rectangle, where the pointer goes to act on it.
inline POINT centre(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

inline std::string at(POINT p) { return std::to_string(p.x) + " " + std::to_string(p.y); }

}  // namespace quorvel::testing::win
