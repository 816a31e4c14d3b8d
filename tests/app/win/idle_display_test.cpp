// The program's own start-up, set-up and commands on the shell's Windows body,
// in this process, so that the display-off report can come through the
// power-setting callback, which Wine never calls: the recording stops, the
// frame goes and the notification says why.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/app_paths.hpp"
#include "app/commands.hpp"
#include "app/exit.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "app/window_events.hpp"
#include "config/app_context.hpp"
#include "platform/display_state.hpp"
#include "platform/win/session_events.hpp"
#include "recorder/recording_state.hpp"
#include "shell/shell.hpp"
#include "shell/win/win_desktop.hpp"
#include "support/eventually.hpp"

namespace quorvel {
namespace {

using testing::eventually;
using namespace testing::win;
namespace fs = std::filesystem;

// Adds the Z: prefix and turns every slash into a backslash. For example, "/src/a.exe" becomes
// "Z:\src\a.exe".
std::wstring on_drive_z(const std::string& unix_path) {
  std::wstring path = L"Z:" + wide(unix_path);
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

// Binds a loopback socket with port 0 from the zeroed address, so the system picks an unused port.
// `getsockname` reads that port back. The socket is closed before the program takes the port.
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

// Counts only this process's visible frame windows, because here the program runs inside the
// test's own process and other processes may show windows of the same class.
std::size_t own_frame_strips() {
  std::size_t n = 0;
  for (HWND hwnd : visible_windows_of_class(L"QuorvelFrame")) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == GetCurrentProcessId()) ++n;
  }
  return n;
}

// Returns the text of the first visible tooltip window that has any text, or an empty string if
// there is none.
std::string tooltip_shown() {
  for (HWND tip : visible_windows_of_class(L"tooltips_class32")) {
    std::string text = text_of(tip);
    if (!text.empty()) return text;
  }
  return {};
}

// What Windows hands the callback for GUID_CONSOLE_DISPLAY_STATE.
void report_display_state(std::uint32_t state) {
  // The header's Data member holds one byte, so `rest` extends the zeroed block to make room for
  // the four bytes of the state.
  struct {
    POWERBROADCAST_SETTING head;
    unsigned char rest[4];
  } setting{};
  setting.head.PowerSetting = GUID_CONSOLE_DISPLAY_STATE;
  setting.head.DataLength = sizeof state;
  std::memcpy(setting.head.Data, &state, sizeof state);
  // Calls the callback directly, passing the display-state object as its context, which is the
  // call the system would make.
  platform::on_display_state_change(&platform::console_display_state(), PBT_POWERSETTINGCHANGE,
                                    &setting);
}

// Returns false both when the recording state was never managed and when its active slot is empty.
bool recording_stored(const shell::AppHandle& app) {
  auto state = app.try_state<recorder::RecordingState>();
  if (!state) return false;
  auto guard = state->active.lock();
  return guard && (*guard)->has_value();
}

TEST(IdleDisplayWin, ADisplayReportedOffStopsTheRecordingRemovesTheFrameAndSaysSo) {
  const std::wstring ffmpeg = on_drive_z(std::string(QUORVEL_SOURCE_DIR) +
                                         "/tools/windows-ffmpeg/node_modules/@ffmpeg-installer/"
                                         "win32-x64/ffmpeg.exe");
  ASSERT_TRUE(fs::exists(ffmpeg)) << "scripts/install-deps --tests installs it";
  // The C runtime's copy of the environment, which the program reads.
  _wputenv_s(L"QUORVEL_FFMPEG", ffmpeg.c_str());
  // A port of its own for the guard, which is the machine's.
  _wputenv_s(L"QUORVEL_SINGLE_INSTANCE_PORT", std::to_wstring(free_port()).c_str());

  // Wires up the program's own set-up, command dispatcher and window event handler. `build`
  // consumes the context, so its identifier is copied into `identity` first.
  shell::Builder builder;
  builder.notifications()
      .setup(app::setup_app)
      .command_handler(app::dispatch_command)
      .on_window_event(app::handle_window_event);
  auto context = config::build_app_context();
  app::AppIdentity identity{context.identifier};
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built) << built.error();
  auto app = (*built)->handle();
  app.manage(std::make_shared<app::AppIdentity>(identity));

  // `run` below keeps this thread in the main loop, so the commands come from a second thread. The
  // command is posted to the main thread, and its answer comes back through the promise.
  std::thread driver([app] {
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answered = answer->get_future();
    ASSERT_TRUE(app.post_to_main([app, answer] {
      shell::CommandCall call{"start_native_recording",
                              nlohmann::json{{"shiftId", "shift-1"}, {"allowIdleRecording", false}},
                              "main", app, shell::Responder([answer](bool ok, std::string text) {
                                answer->set_value({ok, std::move(text)});
                              })};
      EXPECT_TRUE(app::dispatch_command(call));
    }));
    auto [ok, text] = answered.get();
    ASSERT_TRUE(ok) << text;
    // The frame is four strips on the one display.
    EXPECT_TRUE(eventually([] { return own_frame_strips() == 4; }));

    report_display_state(0);  // off
    EXPECT_TRUE(eventually([&] { return !recording_stored(app); }));
    EXPECT_TRUE(eventually([] { return own_frame_strips() == 0; }));
    EXPECT_TRUE(eventually([] {
      return tooltip_shown() ==
             "Display turned off \u2014 you appear idle. Your recording was saved and queued "
             "for upload.";
    })) << "the notification: "
        << tooltip_shown();
    report_display_state(1);  // on again, for whatever runs after
    // Makes `run` return; its code must be 0, and only then is the driver joined.
    app::request_exit(app);
  });
  EXPECT_EQ((*built)->run(app::on_run_event), 0);
  driver.join();
}

}  // namespace
}  // namespace quorvel
