// The backend's life: the message loop, the main-thread task queue, the exit
// request and the session's lock notifications; and the builder that makes it.
#include <windows.h>
// After windows.h, which it needs.
#include <wtsapi32.h>

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "platform/win/session_events.hpp"
#include "shell/win/win_backend.hpp"
#include "shell/win/win_text.hpp"

namespace quorvel::shell::win {
namespace {

// Tells the loop window that tasks are queued.
constexpr UINT kTasksMessage = WM_APP + 1;

// "#rrggbb" as a colour; nullopt for anything else.
std::optional<COLORREF> parse_colour(const std::optional<std::string>& text) {
  // Exactly seven characters: '#' then six hex digits in either case. E.g. "#1a2B3c" builds
  // 0x1a2b3c and gives RGB(0x1a, 0x2b, 0x3c), while "#abc" or "#12345g" gives nullopt.
  if (!text || text->size() != 7 || (*text)[0] != '#') return std::nullopt;
  unsigned value = 0;
  for (char c : text->substr(1)) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + unsigned(digit);
  }
  return RGB((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

}  // namespace

// Builds an icon from RGBA pixels, then rescales it to the system's large or small icon size.
// Returns null for empty, oversized or mis-sized input or for a failed step; the caller owns the
// result and destroys it.
HICON icon_from_rgba(const WindowIcon& icon, bool big) {
  // The 4096 cap keeps width times height times four in range; e.g. a 16x16 icon needs exactly
  // 1024 bytes.
  if (icon.width == 0 || icon.height == 0 || icon.width > 4096 || icon.height > 4096 ||
      icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
    return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = LONG(icon.width);
  header.bV5Height = -LONG(icon.height);  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  HDC screen = GetDC(nullptr);
  void* bits = nullptr;
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // The DIB's masks put blue in the lowest byte, so each pixel is stored as B, G, R, A: red and
  // blue swap, while green and alpha stay.
  for (std::size_t i = 0; i < std::size_t(icon.width) * icon.height; ++i) {
    out[i * 4 + 0] = icon.rgba[i * 4 + 2];
    out[i * 4 + 1] = icon.rgba[i * 4 + 1];
    out[i * 4 + 2] = icon.rgba[i * 4 + 0];
    out[i * 4 + 3] = icon.rgba[i * 4 + 3];
  }
  HBITMAP mask = CreateBitmap(int(icon.width), int(icon.height), 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON made = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are deleted right after, whether or not it
  // succeeded.
  DeleteObject(mask);
  DeleteObject(colour);
  if (!made) return nullptr;
  // The system's size for the use, scaled from the one image.
  int side = GetSystemMetrics(big ? SM_CXICON : SM_CXSMICON);
  HICON sized = static_cast<HICON>(CopyImage(made, IMAGE_ICON, side, side, LR_COPYFROMRESOURCE));
  // If rescaling fails, the unscaled icon is kept; on success the original is destroyed, so only
  // one handle survives.
  if (!sized) return made;
  DestroyIcon(made);
  return sized;
}

WinBackend::WinBackend(AppContext context, Features features, CommandHandler handler,
                       std::vector<WindowEventHook> window_hooks)
    : context_(std::move(context)),
      features_(features),
      handler_(std::move(handler)),
      window_hooks_(std::move(window_hooks)),
      main_thread_(std::this_thread::get_id()),
      state_(std::make_shared<StateRegistry>()) {}

WinBackend::~WinBackend() {
  // The program ends without running this; a backend dropped before (a test's)
  // takes its windows with it, which must no longer reach it.
  for (auto& [label, rec] : windows_) {
    // The pointer in GWLP_USERDATA is cleared before each destroy, so the window procedures, which
    // read it, see null during the destroy messages instead of this half-destroyed backend.
    SetWindowLongPtrW(rec->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(rec->hwnd);
  }
  if (loop_window_) {
    SetWindowLongPtrW(loop_window_, GWLP_USERDATA, 0);
    WTSUnRegisterSessionNotification(loop_window_);
    DestroyWindow(loop_window_);
  }
  if (icon_big_) DestroyIcon(icon_big_);
  if (icon_small_) DestroyIcon(icon_small_);
  if (background_) DeleteObject(background_);
  if (font_) DeleteObject(font_);
}

Status WinBackend::init() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW loop_class{};
  loop_class.cbSize = sizeof(loop_class);
  loop_class.lpfnWndProc = loop_proc;
  loop_class.hInstance = instance;
  loop_class.lpszClassName = kLoopClass;
  // A class left registered by an earlier backend in the same process is reused rather than
  // treated as a failure.
  if (!RegisterClassExW(&loop_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return err("Unable to register the shell's window class: " + last_error_text());
  // A hidden top-level window rather than a message-only one: the session's
  // notifications reach it.
  loop_window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kLoopClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                 nullptr, instance, this);
  if (!loop_window_) return err("Unable to create the shell's window: " + last_error_text());
  // Lock and unlock of this session; the lock check counts them beside its own look.
  (void)WTSRegisterSessionNotification(loop_window_, NOTIFY_FOR_THIS_SESSION);

  if (context_.icon) {
    icon_big_ = icon_from_rgba(*context_.icon, true);
    icon_small_ = icon_from_rgba(*context_.icon, false);
  }
  std::optional<COLORREF> colour;
  for (const auto& w : context_.windows)
    if (!colour) colour = parse_colour(w.background_color);
  if (colour) {
    background_ = CreateSolidBrush(*colour);
    // Light text on a dark background, dark on a light one.
    int luma = (GetRValue(*colour) * 299 + GetGValue(*colour) * 587 + GetBValue(*colour) * 114);
    text_colour_ = luma < 128000 ? RGB(0xe6, 0xea, 0xef) : RGB(0x10, 0x14, 0x1a);
  } else {
    text_colour_ = GetSysColor(COLOR_WINDOWTEXT);
  }
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
    // Enlarges the message font by a third; scaling the height keeps its sign.
    metrics.lfMessageFont.lfHeight = metrics.lfMessageFont.lfHeight * 4 / 3;
    font_ = CreateFontIndirectW(&metrics.lfMessageFont);
  }
  return {};
}

LRESULT CALLBACK WinBackend::loop_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  // The pointer is null before WM_NCCREATE and after WM_DESTROY or the destructor clears it, so
  // each case checks self.
  auto* self = reinterpret_cast<WinBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case kTasksMessage:
      if (self) self->drain_tasks();
      return 0;
    case WM_WTSSESSION_CHANGE:
      if (wparam == WTS_SESSION_LOCK) platform::report_session_lock(true);
      if (wparam == WTS_SESSION_UNLOCK) platform::report_session_lock(false);
      return 0;
    case WM_DESTROY:
      WTSUnRegisterSessionNotification(hwnd);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      return 0;
    default: return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

int WinBackend::run(RunEventHook hook, SetupHook setup) {
  run_hook_ = std::move(hook);
  // Set before the windows and the setup hook, so an exit requested during them posts a quit
  // message that ends the loop on its first turn.
  loop_running_ = true;
  for (auto& w : context_.windows) {
    if (!w.create) continue;
    if (auto made = open_window(w); !made) {
      log::error("Failed to setup app: " + made.error());
      std::fflush(nullptr);
      // _Exit ends the process without destructors or atexit handlers, so output is flushed first.
      std::_Exit(101);
    }
  }
  if (setup) {
    if (auto done = setup(handle()); !done) {
      log::error("Failed to setup app: error encountered during setup hook: " + done.error());
      std::fflush(nullptr);
      std::_Exit(101);
    }
  }
  RunEvent ready{RunEvent::Kind::Ready};
  if (run_hook_) run_hook_(handle(), ready);

  // quit_pending_ is set only by an exit that went through while the loop was not running, as
  // before run; in that case the loop is skipped.
  if (!quit_pending_) {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  loop_running_ = false;
  {
    std::lock_guard lock(tasks_mutex_);
    // Done under the lock, so a poster on another thread either queued before this clear or sees
    // loop_ended_ and is refused; tasks still queued are dropped unrun.
    loop_ended_ = true;
    tasks_.clear();
  }
  RunEvent exit{RunEvent::Kind::Exit, exit_code_};
  if (run_hook_) run_hook_(handle(), exit);
  return exit_code_;
}

bool WinBackend::post_to_main(std::function<void()> task) {
  if (loop_ended_) return false;
  // On the main thread the task runs at once, inside the caller, rather than after it.
  if (on_main_thread()) {
    task();
    return true;
  }
  std::lock_guard lock(tasks_mutex_);
  // Checked again under the lock, since run may have ended the loop between the first check and
  // here.
  if (loop_ended_) return false;
  tasks_.push_back(std::move(task));
  // Only one wake-up message is outstanding at a time; drain_tasks clears the flag when it finds
  // the queue empty.
  if (!drain_posted_) {
    // A message to the window, not to the thread: modal loops (a menu being
    // tracked, a window being moved) dispatch it too.
    if (!PostMessageW(loop_window_, kTasksMessage, 0, 0)) {
      // Without a message nothing would drain the task, so it is taken back and the caller is
      // told.
      tasks_.pop_back();
      return false;
    }
    drain_posted_ = true;
  }
  return true;
}

void WinBackend::drain_tasks() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(tasks_mutex_);
      if (tasks_.empty()) {
        // The flag is reset under the same lock the posters take, so a task queued after this
        // point posts a new wake-up.
        drain_posted_ = false;
        return;
      }
      // Tasks run outside the lock, so a task may post more; those land in the fresh queue, and
      // the loop takes them in the next round.
      batch.swap(tasks_);
    }
    for (auto& task : batch) {
      if (loop_ended_) return;
      task();
    }
  }
}

Status WinBackend::require_main_thread(std::string_view operation) const {
  if (on_main_thread()) return {};
  // A window belongs to the thread that made it: a call from elsewhere is a
  // caller's fault, refused here.
  std::string text = std::string(operation) + " refused: called off the main thread";
  log::error(text);
  return err(std::move(text));
}

void WinBackend::request_exit(int code) {
  // The hook runs on the main thread, and the shared pointer keeps the backend alive until then.
  post_to_main([self = shared_from_this(), code] { self->exit_requested(code); });
}

void WinBackend::exit_requested(int code) {
  RunEvent event{RunEvent::Kind::ExitRequested, code};
  if (run_hook_) run_hook_(handle(), event);
  // A run hook that calls prevent_exit cancels the request and leaves the loop and the exit code
  // untouched.
  if (event.exit_prevented) return;
  exit_code_ = code;
  if (loop_running_) {
    PostQuitMessage(code);
  } else {
    quit_pending_ = true;
  }
}

namespace {

class WinApp : public App {
 public:
  WinApp(std::shared_ptr<WinBackend> backend, SetupHook setup)
      : backend_(std::move(backend)), setup_(std::move(setup)) {}
  int run(RunEventHook on_run_event) override {
    return backend_->run(std::move(on_run_event), std::move(setup_));
  }
  AppHandle handle() const override { return backend_->handle(); }

 private:
  std::shared_ptr<WinBackend> backend_;
  SetupHook setup_;
};

}  // namespace
}  // namespace quorvel::shell::win

namespace quorvel::shell {

struct Builder::Impl {
  win::Features features;
  SetupHook setup;
  CommandHandler handler;
  std::vector<WindowEventHook> window_hooks;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::url_opener(ClickedLinks clicked_links) {
  // Any call to url_opener turns the service on; OpenInDefaultHandler adds the clicked links on
  // top.
  impl_->features.url_opener = clicked_links == ClickedLinks::OpenInDefaultHandler
                                   ? win::UrlOpener::ServiceAndClickedLinks
                                   : win::UrlOpener::Service;
  return *this;
}
Builder& Builder::notifications() {
  impl_->features.notifications = true;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
Builder& Builder::command_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  // Hooks accumulate: each call adds one more rather than replacing the last.
  impl_->window_hooks.push_back(std::move(hook));
  return *this;
}
Builder& Builder::automation(Automation automation) {
  impl_->features.automation = automation;
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  // Made shared because emit, request_exit and the answers capture shared or weak pointers to it.
  auto backend =
      std::make_shared<win::WinBackend>(std::move(context), impl_->features,
                                        std::move(impl_->handler), std::move(impl_->window_hooks));
  if (auto ready = backend->init(); !ready) return std::move(ready).take_error();
  return std::unique_ptr<App>(
      std::make_unique<win::WinApp>(std::move(backend), std::move(impl_->setup)));
}

}  // namespace quorvel::shell
