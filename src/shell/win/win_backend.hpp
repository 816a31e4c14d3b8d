// What the Win32 backend's files share. Every window lives on the thread that
// built the application, which runs the message loop; other threads reach it
// through post_to_main.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "shell/service_name.hpp"
#include "shell/shell.hpp"

namespace quorvel::shell::win {

// The page's origin, as the access check knows it; this build shows no page.
inline constexpr std::string_view kOrigin = "quorvel://localhost";

// A test driver's calls and the answers and events sent back, by WM_COPYDATA.
// Only with automation allowed: the call's text is a page message; wParam of
// the call is the window that takes the answer.
inline constexpr ULONG_PTR kAutomationCall = 0x51564331;         // 'QVC1'
inline constexpr ULONG_PTR kAutomationAnswerOk = 0x5156414F;     // 'QVAO'
inline constexpr ULONG_PTR kAutomationAnswerError = 0x51564145;  // 'QVAE'
inline constexpr ULONG_PTR kAutomationEvent = 0x51564556;        // 'QVEV'

// Class names, which tests look windows up by.
inline constexpr const wchar_t* kWindowClass = L"QuorvelWindow";
inline constexpr const wchar_t* kLoopClass = L"QuorvelShell";

enum class UrlOpener { Off, Service, ServiceAndClickedLinks };

struct Features {
  UrlOpener url_opener = UrlOpener::Off;
  bool notifications = false;
  Automation automation = Automation::Off;
};

class WinBackend;

struct WindowRec {
  WinBackend* backend = nullptr;
  std::string label;
  std::string url;
  HWND hwnd = nullptr;
  HWND text = nullptr;  // the statement that takes the page's place
  SIZE min_client{0, 0};
  bool skip_taskbar = false;
};

class WinBackend : public Backend, public std::enable_shared_from_this<WinBackend> {
 public:
  WinBackend(AppContext context, Features features, CommandHandler handler,
             std::vector<WindowEventHook> window_hooks);
  ~WinBackend() override;

  Status init();
  AppHandle handle() { return AppHandle(shared_from_this(), state_); }
  int run(RunEventHook hook, SetupHook setup);

  // Backend, any thread.
  void emit(const std::string& event, const std::string& payload_json) override;
  bool post_to_main(std::function<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void request_exit(int code) override;

  // Backend, main thread: called from another thread, each is refused and logged.
  bool window_exists(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status set_skip_taskbar(const std::string& label, bool skip) override;
  Status set_click_through(const std::string& label, bool through) override;
  Status set_always_on_top(const std::string& label, bool on_top) override;
  Status set_visible_on_all_workspaces(const std::string& label, bool visible) override;
  Status close_window(const std::string& label) override;
  Status destroy_window(const std::string& label) override;
  Status create_window(const WebviewWindowOptions& options) override;
  std::vector<Monitor> monitors() override;

 private:
  // backend.cpp
  void exit_requested(int code);
  void drain_tasks();
  Status require_main_thread(std::string_view operation) const;
  static LRESULT CALLBACK loop_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  // windows.cpp
  Status open_window(const WindowSettings& settings);
  Result<WindowRec*> find(std::string_view operation, const std::string& label);
  void window_event(WindowRec* rec, WindowEvent::Kind kind, bool* prevented);
  void request_close(WindowRec* rec);
  void apply_skip_taskbar(WindowRec* rec);
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  // automation.cpp
  void take_call(WindowRec* rec, HWND reply_to, std::string_view text);
  void call_service(HWND reply_to, const ServiceName& service,
                    const std::optional<nlohmann::json>& payload, const Responder& responder);
  Status open_url(const std::string& url);

  AppContext context_;
  Features features_;
  CommandHandler handler_;
  std::vector<WindowEventHook> window_hooks_;
  RunEventHook run_hook_;
  std::thread::id main_thread_;
  std::shared_ptr<StateRegistry> state_;

  HWND loop_window_ = nullptr;  // takes the queued tasks and the session's notifications
  HICON icon_big_ = nullptr;
  HICON icon_small_ = nullptr;
  HBRUSH background_ = nullptr;
  COLORREF text_colour_ = 0;
  HFONT font_ = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>> windows_;

  // Automation listeners: the driver window and event name per listener id.
  struct Listener {
    HWND driver = nullptr;
    std::string event;
    std::uint64_t handler = 0;
  };
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_ = 1;

  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  bool drain_posted_ = false;
  std::atomic<bool> loop_ended_{false};
  bool loop_running_ = false;
  bool quit_pending_ = false;
  int exit_code_ = 0;
};

// An icon of the context's RGBA pixels at the system's size for `big` or small
// icons; nullptr when the pixels do not make one.
HICON icon_from_rgba(const WindowIcon& icon, bool big);

}  // namespace quorvel::shell::win
