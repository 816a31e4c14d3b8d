// The Windows program as a worker meets it on a Wine desktop: the main window
// that says the page cannot be shown, hide to the tray and back through the
// tray icon, the tray's menu and its Exit, and a second start that brings the
// first forward and ends with 0.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <tlhelp32.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/win/win_desktop.hpp"
#include "support/dev_backend.hpp"
#include "support/eventually.hpp"

namespace {

using quorvel::testing::eventually;
using namespace quorvel::testing::win;
namespace fs = std::filesystem;

// A port nobody holds, for the single-instance guard: the usual one is the
// machine's, and other runs may hold it.
int free_port() {
  // A zeroed address leaves port 0, so the system chooses the port and `getsockname` reports it.
  // The socket is closed before the program binds the port.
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

// `GetTempPathW` returns the length without the terminator, so only the path's own characters go
// into the result.
fs::path known_temp_dir() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  return fs::path(std::wstring(buffer, n));
}

// `GetEnvironmentVariableW` likewise returns the length copied, and that length bounds the string.
fs::path roaming_app_data() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"APPDATA", buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, n));
}

// Runs a Windows program to its end; its exit code.
DWORD run_to_end(std::wstring line) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // `CREATE_NO_WINDOW` keeps the console tool from showing a console. A failed start returns
  // DWORD(-1), which a caller expecting 0 sees as a failure.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return DWORD(-1);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

// Each test starts from nothing: no data folder and no recording files of an
// earlier test in this prefix.
class ProgramWorld : public ::testing::Test {
 protected:
  // Removes the data folder, the "quorvel" temp folder, and every temp entry whose name starts
  // with "quorvel-", such as the segment file the last test writes.
  void SetUp() override {
    std::error_code ignored;
    fs::remove_all(roaming_app_data() / "com.venno.quorvel-desktop", ignored);
    fs::remove_all(known_temp_dir() / "quorvel", ignored);
    for (const auto& entry : fs::directory_iterator(known_temp_dir(), ignored))
      if (entry.path().filename().string().rfind("quorvel-", 0) == 0)
        fs::remove_all(entry.path(), ignored);
  }
};

DWORD pid_of(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

// Walks every top-level window of the class and keeps the last one owned by `pid`, or returns null
// if there is none.
HWND window_of(DWORD pid, const wchar_t* window_class) {
  HWND found = nullptr;
  for (HWND hwnd = FindWindowExW(nullptr, nullptr, window_class, nullptr); hwnd;
       hwnd = FindWindowExW(nullptr, hwnd, window_class, nullptr))
    if (pid_of(hwnd) == pid) found = hwnd;
  return found;
}

// A path of the Linux side as Wine's drive Z: shows it.
std::wstring on_drive_z(const std::string& unix_path) {
  std::wstring path = L"Z:" + wide(unix_path);
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

class Program {
 public:
  // The port reaches the child through this process's environment, which the child inherits
  // because no environment block is passed. A failed start records a test failure and leaves
  // `process_` null.
  explicit Program(int port, const std::string& args = "") {
    SetEnvironmentVariableW(L"QUORVEL_SINGLE_INSTANCE_PORT", std::to_wstring(port).c_str());
    std::wstring line = L"\"" + on_drive_z(QUORVEL_PROGRAM) + L"\" " + wide(args);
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
  // A child that is still running is ended with code 1, so a failed test leaves no program holding
  // the port or the tray.
  ~Program() {
    if (!process_) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
    CloseHandle(process_);
  }

  DWORD pid() const { return pid_; }
  HWND main_window() const { return window_of(pid_, L"QuorvelWindow"); }
  // Set-up ends with the tray: once it is there the guard holds the port.
  bool set_up() const {
    // Waiting stops as soon as the process ends, so an early quit fails at once rather than after
    // the whole wait. The tray counts only if the process is still alive.
    return eventually([&] { return window_of(pid_, L"QuorvelTray") != nullptr || ended(); }) &&
           !ended();
  }
  bool ended() const { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
  // Waits up to 60 s by default and returns nullopt if the process is still running by then.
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

// Visible, not minimised, not a tool window, and the foreground window.
bool shown_in_front(HWND hwnd) {
  return IsWindowVisible(hwnd) && !IsIconic(hwnd) && !is_tool_window(hwnd) &&
         GetForegroundWindow() == hwnd;
}

// The test treats a hidden window that carries the tool-window style as one hidden to the tray.
bool hidden_to_tray(HWND hwnd) { return !IsWindowVisible(hwnd) && is_tool_window(hwnd); }

// Returns the first visible window whose class name ends in "tray_icon".
HWND tray_icon_window() {
  for (HWND hwnd : all_windows()) {
    std::wstring name = class_of(hwnd);
    if (IsWindowVisible(hwnd) && name.ends_with(L"tray_icon")) return hwnd;
  }
  return nullptr;
}

// If no icon appears, the expectation fails and the centre of the empty rectangle is returned.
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

TEST_F(ProgramWorld, TheMainWindowSaysThisBuildCannotShowThePageAndClosingItHidesItToTheTray) {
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
  // Moving away first and then onto the icon makes a fresh hover, so the tooltip shows even if the
  // pointer was already on the icon.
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
  // The point three quarters of the way down the menu is the middle of its lower half, which is
  // where the second of its two items sits.
  POINT exit_item{(r.left + r.right) / 2, r.top + (r.bottom - r.top) * 3 / 4};
  ASSERT_TRUE(xdotool("mousemove " + at(exit_item) + " click 1"));
  EXPECT_EQ(program.exit_code(), std::optional<DWORD>(0));
}

TEST_F(ProgramWorld, ASecondStartBringsTheFirstForwardFromTheTrayAndFromMinimisedAndEndsWithZero) {
  const int port = free_port();
  Program first(port);
  ASSERT_TRUE(first.set_up());
  HWND main = first.main_window();
  ASSERT_NE(main, nullptr);

  PostMessageW(main, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return hidden_to_tray(main); }));
  {
    // The inner scope destroys `second` once it has ended with 0, so its destructor only closes
    // the handle.
    Program second(port);
    EXPECT_EQ(second.exit_code(), std::optional<DWORD>(0));
  }
  EXPECT_TRUE(eventually([&] { return shown_in_front(main); }));

  // The test minimises the window itself; the next start must restore it and bring it to the
  // front.
  ShowWindow(main, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return IsIconic(main) != FALSE; }));
  {
    Program second(port);
    EXPECT_EQ(second.exit_code(), std::optional<DWORD>(0));
  }
  EXPECT_TRUE(eventually([&] { return shown_in_front(main); }));
  EXPECT_FALSE(first.ended());
}

// A test driver of the program's automation: calls by WM_COPYDATA to its main
// window, answers and events back to a window of the driver's. Started with
// --automation only.
class Driver {
 public:
  // A message-only window (HWND_MESSAGE) is never shown but still receives WM_COPYDATA. The `this`
  // pointer stored in GWLP_USERDATA lets `proc` reach the queues.
  Driver() {
    WNDCLASSW driver_class{};
    driver_class.lpfnWndProc = proc;
    driver_class.hInstance = GetModuleHandleW(nullptr);
    driver_class.lpszClassName = L"QuorvelTestDriver";
    RegisterClassW(&driver_class);
    window_ = CreateWindowExW(0, L"QuorvelTestDriver", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~Driver() { DestroyWindow(window_); }

  struct Answer {
    bool ok = false;
    std::string text;
  };

  // Sends the JSON with a fixed tag, passing the driver's window in wParam so the answer can come
  // back to it. A zero result from `SendMessageW` means the call was not taken. Answers are
  // cleared before sending, so an answer delivered while the send is still waiting also counts;
  // after that the driver pumps until one arrives.
  Answer call(HWND target, const std::string& name, const nlohmann::json& payload,
              std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::string message = nlohmann::json{{"name", name}, {"payload", payload}}.dump();
    COPYDATASTRUCT data{0x51564331, DWORD(message.size()), message.data()};
    answers_.clear();
    if (!SendMessageW(target, WM_COPYDATA, reinterpret_cast<WPARAM>(window_),
                      reinterpret_cast<LPARAM>(&data)))
      return {false, "the program took no call"};
    if (!pump_until([&] { return !answers_.empty(); }, limit)) return {false, "no answer"};
    return answers_.front();
  }

  // Events of `name` arrive from now on.
  bool listen(HWND target, const std::string& name) {
    // Returns whether the program accepted the subscription.
    return call(target, "shell:event|listen", {{"event", name}, {"handler", 1}}).ok;
  }
  // Removes and returns the payload of the earliest queued event of that name, leaving other
  // events queued for later calls. Returns nullopt if none arrives in time.
  std::optional<nlohmann::json> next_event(
      const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::optional<nlohmann::json> found;
    pump_until(
        [&] {
          for (auto it = events_.begin(); it != events_.end(); ++it) {
            if ((*it)["event"] == name) {
              found = (*it)["payload"];
              events_.erase(it);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // Waits for `done` while the window takes the program's messages.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // With no handles, this sleeps up to 50 ms or until a message arrives. Every waiting message
      // is then dispatched, so `proc` runs on this thread and fills the queues that `done` checks.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    return true;
  }

 private:
  // Anything other than WM_COPYDATA, or a message arriving before the pointer is set, gets default
  // handling. The data is copied into a string straight away. The tag 0x51564556 queues an event;
  // any other tag queues an answer, which is ok only for 0x5156414F. Returning TRUE tells the
  // sender the message was taken.
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Driver*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message != WM_COPYDATA || !self) return DefWindowProcW(hwnd, message, wparam, lparam);
    auto* data = reinterpret_cast<COPYDATASTRUCT*>(lparam);
    std::string text(static_cast<const char*>(data->lpData), data->cbData);
    if (data->dwData == 0x51564556) {
      self->events_.push_back(nlohmann::json::parse(text));
    } else {
      self->answers_.push_back({data->dwData == 0x5156414F, text});
    }
    return TRUE;
  }

  HWND window_ = nullptr;
  // Filled by `proc` and drained by `call` and `next_event`.
  std::deque<Answer> answers_;
  std::deque<nlohmann::json> events_;
};

// The program's FFmpeg: its child of that name.
DWORD ffmpeg_child_of(DWORD parent) {
  // Scans a snapshot of every process and keeps the last child of `parent` whose executable name
  // matches, ignoring case. Returns 0 if there is none.
  DWORD found = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (bool more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, L"ffmpeg.exe") == 0)
      found = entry.th32ProcessID;
  CloseHandle(snapshot);
  return found;
}

std::size_t frame_strips_of(DWORD pid) {
  std::size_t n = 0;
  for (HWND hwnd : visible_windows_of_class(L"QuorvelFrame"))
    if (pid_of(hwnd) == pid) ++n;
  return n;
}

class RecordingProgram : public ProgramWorld {
 protected:
  void SetUp() override {
    ProgramWorld::SetUp();
    // The FFmpeg path is set before the program starts so the child inherits it. `--automation`
    // makes the program take the driver's calls.
    std::wstring ffmpeg = on_drive_z(std::string(QUORVEL_SOURCE_DIR) +
                                     "/tools/windows-ffmpeg/node_modules/@ffmpeg-installer/"
                                     "win32-x64/ffmpeg.exe");
    ASSERT_TRUE(fs::exists(ffmpeg)) << "scripts/install-deps --tests installs it";
    SetEnvironmentVariableW(L"QUORVEL_FFMPEG", ffmpeg.c_str());
    program_.emplace(free_port(), "--automation");
    ASSERT_TRUE(program_->set_up());
    main_ = program_->main_window();
    ASSERT_NE(main_, nullptr);
  }

  // Starts a recording that stops when the user goes idle; true once FFmpeg
  // has written its first segment and the frame is up.
  void start_recording() {
    auto started = driver_.call(main_, "start_native_recording",
                                {{"shiftId", "shift-1"}, {"allowIdleRecording", false}});
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_TRUE(eventually([&] { return frame_strips_of(program_->pid()) == 4; }))
        << "the frame's four strips on the one display";
    // FFmpeg's process id is kept so tests can wait on that process; it is looked up only after
    // the frame is up.
    ffmpeg_ = ffmpeg_child_of(program_->pid());
    ASSERT_NE(ffmpeg_, 0u);
  }

  std::optional<Program> program_;
  HWND main_ = nullptr;
  Driver driver_;
  DWORD ffmpeg_ = 0;
};

TEST_F(RecordingProgram, ALockOfTheSessionStopsTheRecordingRemovesTheFrameAndSaysSo) {
  ASSERT_TRUE(driver_.listen(main_, "recording://idle-stop"));
  start_recording();
  // Opening the handle before the lock means FFmpeg's end can still be awaited even if it exits
  // quickly.
  HANDLE ffmpeg = OpenProcess(SYNCHRONIZE, FALSE, ffmpeg_);
  ASSERT_NE(ffmpeg, nullptr);

  // What the system sends the program's window when the session is locked.
  HWND shell_window = window_of(program_->pid(), L"QuorvelShell");
  ASSERT_NE(shell_window, nullptr);
  ASSERT_TRUE(PostMessageW(shell_window, WM_WTSSESSION_CHANGE, 7 /* WTS_SESSION_LOCK */, 0));

  // The event carries the reason, the number of queued segments, and no error field when the stop
  // went well.
  auto stopped = driver_.next_event("recording://idle-stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["reason"], "screen_locked");
  EXPECT_GE((*stopped)["segmentsQueued"].get<int>(), 1) << stopped->dump();
  EXPECT_FALSE(stopped->contains("error")) << stopped->dump();
  EXPECT_EQ(WaitForSingleObject(ffmpeg, 60000), WAIT_OBJECT_0) << "FFmpeg was stopped";
  CloseHandle(ffmpeg);
  EXPECT_TRUE(eventually([&] { return frame_strips_of(program_->pid()) == 0; }));
  EXPECT_TRUE(eventually([] {
    return tooltip_shown() ==
           "Screen locked \u2014 you appear idle. Your recording was saved and queued for upload.";
  })) << "the notification: "
      << tooltip_shown();
  EXPECT_FALSE(program_->ended());
}

TEST_F(RecordingProgram, FFmpegEndsWithTheProgramWhenTheProgramIsKilled) {
  start_recording();
  HANDLE ffmpeg = OpenProcess(SYNCHRONIZE, FALSE, ffmpeg_);
  ASSERT_NE(ffmpeg, nullptr);
  // FFmpeg must still be running before the kill, so that its later end follows from the kill.
  ASSERT_EQ(WaitForSingleObject(ffmpeg, 0), DWORD(WAIT_TIMEOUT));
  // No shutdown path runs: only the job object's end takes FFmpeg with it.
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, program_->pid());
  ASSERT_TRUE(TerminateProcess(process, 9));
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
  EXPECT_EQ(WaitForSingleObject(ffmpeg, 60000), WAIT_OBJECT_0);
  CloseHandle(ffmpeg);
}

TEST_F(ProgramWorld, AStoredSessionAndASegmentLeftByAnEarlierRunReachDriveAtStartUp) {
  quorvel::testing::DevBackend backend;
  const std::wstring ffmpeg = on_drive_z(std::string(QUORVEL_SOURCE_DIR) +
                                         "/tools/windows-ffmpeg/node_modules/@ffmpeg-installer/"
                                         "win32-x64/ffmpeg.exe");
  ASSERT_TRUE(fs::exists(ffmpeg)) << "scripts/install-deps --tests installs it";
  SetEnvironmentVariableW(L"QUORVEL_FFMPEG", ffmpeg.c_str());

  // What an earlier run left: its sign-in, the back end's address and the
  // first segment of a recording it never handed over.
  const fs::path data = roaming_app_data() / "com.venno.quorvel-desktop";
  fs::create_directories(data);
  std::ofstream(data / "desktop-session.json") << nlohmann::json{
      {"accessToken", "dev-access-token"},
      {"refreshToken", "dev-refresh-token"},
      {"email", "worker@example.com"},
      {"userId", "user-0001"}}.dump();
  std::ofstream(data / "api-base.txt") << backend.base();
  // The time one minute ago in milliseconds goes into the name "quorvel-<ms>-000.mkv". With the
  // test running at 1,700,000,060,000 ms, for example, the file is
  // "quorvel-1700000000000-000.mkv".
  const auto launched_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() -
                           60000;
  const fs::path segment =
      known_temp_dir() / ("quorvel-" + std::to_string(launched_ms) + "-000.mkv");
  // Writes two seconds of a 320x240 test pattern at 10 frames per second, encoded with libx264
  // into a Matroska file, and requires exit code 0.
  ASSERT_EQ(run_to_end(L"\"" + ffmpeg + L"\" -v error -f lavfi -i testsrc=size=320x240:rate=10 " +
                       L"-t 2 -c:v libx264 -f matroska \"" + segment.wstring() + L"\""),
            0u);
  ASSERT_TRUE(fs::exists(segment));

  Program program(free_port());
  ASSERT_TRUE(program.set_up());
  nlohmann::json files;
  // The back end's control route lists the files it has received; the wait ends when exactly one
  // has arrived.
  EXPECT_TRUE(eventually([&] {
    files = backend.get("/__control/files").json();
    return files.size() == 1;
  }));
  ASSERT_EQ(files.size(), 1u) << files.dump();
  const std::string bytes = backend.file_bytes(files[0]["id"]);
  // In an MP4 file, bytes 4 to 7 hold "ftyp", so what arrived is an MP4 rather than the Matroska
  // file as it was written.
  EXPECT_EQ(bytes.substr(4, 4), "ftyp") << "an MP4";
  // The segment must be removed once it has been handed over.
  EXPECT_TRUE(eventually([&] { return !fs::exists(segment); })) << "handed over, not left";
  EXPECT_FALSE(program.ended());
}

}  // namespace
