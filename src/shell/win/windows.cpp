// Windows known by their label. This build has no web view, so a window holds
// one plain statement where its page would be.
#include <algorithm>
#include <string>

#include "shell/win/win_backend.hpp"
#include "shell/win/win_text.hpp"
#include "shell/window_fit.hpp"

namespace quorvel::shell::win {
namespace {

// Every frame control is switched on here; open_window clears the thick frame and the minimize and
// maximize boxes for each setting that turns them off. WS_CLIPCHILDREN keeps the parent's painting
// out of the statement's area.
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
// This gap in client pixels applies on every side, so lay_out_text takes it off twice from each
// dimension.
constexpr int kTextMargin = 32;

constexpr const wchar_t* kNoPageText =
    L"This build of Quorvel cannot show its page yet, so you cannot sign in or start a "
    L"recording from this window.\r\n\r\n"
    L"Recordings and uploads left from an earlier run are still uploaded. The tray icon's menu "
    L"brings this window back or ends Quorvel.";

// The outer size a client area of `client` takes with this window's frame.
SIZE outer_size(SIZE client, DWORD style, DWORD ex_style) {
  // AdjustWindowRectEx grows the client rectangle by the frame and caption of these styles (FALSE:
  // no menu bar). With a client of {0,0} the result is the frame's thickness alone, which
  // open_window relies on.
  RECT r{0, 0, client.cx, client.cy};
  AdjustWindowRectEx(&r, style, FALSE, ex_style);
  return {r.right - r.left, r.bottom - r.top};
}

// This runs once after creation and on every WM_SIZE. For example, a client 400 wide gives the
// statement 336. A client narrower than 64 clamps to 0, so MoveWindow never gets a negative size.
// It does nothing when the statement control was not created.
void lay_out_text(WindowRec* rec) {
  if (!rec->text) return;
  RECT client;
  GetClientRect(rec->hwnd, &client);
  int width = std::max<int>(0, client.right - 2 * kTextMargin);
  int height = std::max<int>(0, client.bottom - 2 * kTextMargin);
  MoveWindow(rec->text, kTextMargin, kTextMargin, width, height, TRUE);
}

}  // namespace

// The rec is stored in windows_ before CreateWindowExW because window_proc picks it up during
// creation through lpCreateParams. The label is the map key, and WM_DESTROY frees the rec by
// erasing it.
Status WinBackend::open_window(const WindowSettings& settings) {
  // A duplicate label is refused before anything is created, so an existing window's rec is never
  // replaced.
  if (windows_.count(settings.label))
    return err("a window with the label `" + settings.label + "` already exists");
  // Registration is attempted once per process and its result is kept: a class that already exists
  // counts as success, and a first failure is not retried.
  static const bool registered = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = kWindowClass;
    return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  if (!registered) return err("Unable to register the window class: " + last_error_text());

  // The configured size and minimum, cut to the primary display's work area.
  RECT area{};
  // This is the primary display's work area, that is, its screen minus the taskbar.
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  // Each turned-off setting clears its bits; a setting left on gives ~0, which keeps every bit.
  // Example: resizable but not maximizable clears only WS_MAXIMIZEBOX.
  const DWORD style = kStyle & ~(settings.resizable ? 0 : WS_THICKFRAME | WS_MAXIMIZEBOX) &
                      ~(settings.maximizable ? 0 : WS_MAXIMIZEBOX) &
                      ~(settings.minimizable ? 0 : WS_MINIMIZEBOX);
  // The tool-window and app-window pair decides the taskbar button; apply_skip_taskbar later swaps
  // the same pair.
  const DWORD ex_style = (settings.always_on_top ? WS_EX_TOPMOST : 0) |
                         (settings.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW);
  // The outer size of an empty client is the frame alone. It goes to fit_to_work_area with the
  // work area's width and height so the client size and minimum can be cut to fit.
  SIZE frame = outer_size({0, 0}, style, ex_style);
  WindowSettings fitted = fit_to_work_area(settings, area.right - area.left, area.bottom - area.top,
                                           frame.cx, frame.cy);
  SIZE outer = outer_size({fitted.width, fitted.height}, style, ex_style);
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  // The window is centred within the spare room, clamped at 0 so a window larger than the area
  // starts at its top-left corner. Example: an area 1920 wide at left 0 and an outer width of 816
  // give x = 552. Without centring, the system picks the position.
  if (settings.center) {
    x = area.left + std::max<int>(0, (area.right - area.left - outer.cx) / 2);
    y = area.top + std::max<int>(0, (area.bottom - area.top - outer.cy) / 2);
  }

  auto rec = std::make_unique<WindowRec>();
  rec->backend = this;
  rec->label = settings.label;
  rec->url = settings.url;
  rec->skip_taskbar = settings.skip_taskbar;
  // A minimum of 0 in both directions means no minimum; WM_GETMINMAXINFO checks for that.
  rec->min_client = {fitted.min_width.value_or(0), fitted.min_height.value_or(0)};
  // The raw pointer stays valid after the move into the map, because moving the unique_ptr moves
  // ownership, not the object.
  WindowRec* raw = rec.get();
  windows_.emplace(settings.label, std::move(rec));

  HINSTANCE instance = GetModuleHandleW(nullptr);
  HWND hwnd = CreateWindowExW(ex_style, kWindowClass, wide(settings.title).c_str(), style, x, y,
                              outer.cx, outer.cy, nullptr, nullptr, instance, raw);
  if (!hwnd) {
    // The error text is taken before the erase so that no later call can change the thread's last
    // error first.
    std::string failure = last_error_text();
    windows_.erase(settings.label);
    return err("Unable to create the window `" + settings.label + "`: " + failure);
  }
  // Greying Close in the system menu also disables the caption's close button.
  if (!settings.closable) EnableMenuItem(GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_GRAYED);
  if (icon_big_) SendMessageW(hwnd, WM_SETICON, ICON_BIG, LPARAM(icon_big_));
  if (icon_small_) SendMessageW(hwnd, WM_SETICON, ICON_SMALL, LPARAM(icon_small_));
  // The statement is created at zero size and sized by the lay_out_text just below. If it fails,
  // text stays null and the window has no statement.
  raw->text = CreateWindowExW(0, L"STATIC", kNoPageText, WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 0, 0,
                              0, hwnd, nullptr, instance, nullptr);
  // FALSE skips the redraw, since the window is not shown yet.
  if (raw->text && font_) SendMessageW(raw->text, WM_SETFONT, WPARAM(font_), FALSE);
  lay_out_text(raw);
  if (settings.visible) {
    // Maximized takes precedence over focus. A visible window without focus is shown without being
    // activated.
    ShowWindow(hwnd, settings.maximized ? SW_SHOWMAXIMIZED
                     : settings.focus   ? SW_SHOWNORMAL
                                        : SW_SHOWNOACTIVATE);
    UpdateWindow(hwnd);
  }
  return {};
}

Status WinBackend::create_window(const WebviewWindowOptions& options) {
  // After the thread check, this always returns an error.
  if (auto here = require_main_thread("create_window"); !here) return here;
  // The only windows made after start are pages (the fallback frame), which
  // need the web view.
  return err("This build cannot show the page \"" + options.url + "\" of the window `" +
             options.label + "`: it has no web view.");
}

// Until WM_NCCREATE stores the rec, and after WM_DESTROY clears it, messages find no rec and go to
// DefWindowProcW.
LRESULT CALLBACK WinBackend::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* rec = static_cast<WindowRec*>(create->lpCreateParams);
    rec->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(rec));
  }
  auto* rec = reinterpret_cast<WindowRec*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!rec) return DefWindowProcW(hwnd, message, wparam, lparam);
  WinBackend* self = rec->backend;
  switch (message) {
    // Returning without DefWindowProcW stops the default destroy; request_close lets the hooks
    // decide.
    case WM_CLOSE: self->request_close(rec); return 0;
    case WM_DESTROY: {
      // The pointer is cleared first so that any later message for this window never reaches the
      // freed rec.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      self->window_event(rec, WindowEvent::Kind::Destroyed, nullptr);
      // The label is copied because erase frees the rec that owns the string erase would otherwise
      // be comparing against.
      const std::string label = rec->label;
      self->windows_.erase(label);  // frees rec
      // Closing the last window ends the loop with code 0, but only once run has the loop going.
      if (self->windows_.empty() && self->loop_running_) self->request_exit(0);
      return 0;
    }
    case WM_ACTIVATE:
      self->window_event(
          rec,
          LOWORD(wparam) == WA_INACTIVE ? WindowEvent::Kind::Unfocused : WindowEvent::Kind::Focused,
          nullptr);
      // This falls through to DefWindowProcW so the default activation handling still runs.
      break;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      if (rec->min_client.cx > 0 || rec->min_client.cy > 0) {
        // The minimum is converted with the window's current styles, so a later skip-taskbar style
        // change is taken into account.
        SIZE min = outer_size(rec->min_client, DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                              DWORD(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
        info->ptMinTrackSize = {min.cx, min.cy};
      }
      return 0;
    }
    case WM_SIZE: lay_out_text(rec); break;
    case WM_ERASEBKGND:
      if (self->background_) {
        RECT client;
        GetClientRect(hwnd, &client);
        // Returning 1 reports the background as erased.
        FillRect(reinterpret_cast<HDC>(wparam), &client, self->background_);
        return 1;
      }
      break;
    case WM_CTLCOLORSTATIC: {
      // The returned brush paints the statement's background; it falls back to the system window
      // colour when there is no background brush.
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, self->text_colour_);
      SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(self->background_ ? self->background_
                                                         : GetSysColorBrush(COLOR_WINDOW));
    }
    case WM_COPYDATA: {
      auto* data = reinterpret_cast<COPYDATASTRUCT*>(lparam);
      // Only a call of this kind, with automation allowed, is taken; FALSE tells the sender the
      // data was not handled. The text is cbData bytes and need not end in NUL, hence the explicit
      // length.
      if (self->features_.automation != Automation::Allowed || !data ||
          data->dwData != kAutomationCall)
        return FALSE;
      std::string_view text(static_cast<const char*>(data->lpData), data->cbData);
      self->take_call(rec, reinterpret_cast<HWND>(wparam), text);
      return TRUE;
    }
    default: break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void WinBackend::window_event(WindowRec* rec, WindowEvent::Kind kind, bool* prevented) {
  WindowEvent event{rec->label, kind};
  // handle() uses shared_from_this, so the backend must be owned by a shared_ptr when events fire.
  auto app = handle();
  for (auto& hook : window_hooks_) hook(app, event);
  // The caller gets close_prevented as the last hook left it.
  if (prevented) *prevented = event.close_prevented;
}

void WinBackend::request_close(WindowRec* rec) {
  // A close request the hooks may refuse, whether the user or the program asks.
  bool prevented = false;
  window_event(rec, WindowEvent::Kind::CloseRequested, &prevented);
  // DestroyWindow leads to WM_DESTROY, which frees rec, so rec is not touched after this.
  if (!prevented) DestroyWindow(rec->hwnd);
}

Result<WindowRec*> WinBackend::find(std::string_view operation, const std::string& label) {
  // A call off the main thread is refused with the thread check's error, before the label is
  // looked up.
  if (auto here = require_main_thread(operation); !here) return std::move(here).take_error();
  auto it = windows_.find(label);
  if (it == windows_.end()) return err("window not found: " + label);
  return it->second.get();
}

bool WinBackend::window_exists(const std::string& label) {
  // Off the main thread this answers false, the same as for a missing window.
  if (!require_main_thread("window_exists")) return false;
  return windows_.count(label) > 0;
}

std::vector<std::string> WinBackend::window_labels() {
  std::vector<std::string> out;
  if (!require_main_thread("window_labels")) return out;
  for (auto& [label, rec] : windows_) out.push_back(label);
  return out;
}

Status WinBackend::show_window(const std::string& label) {
  auto rec = find("show_window", label);
  if (!rec) return std::move(rec).take_error();
  // A minimized window stays minimized and is not activated.
  ShowWindow((*rec)->hwnd, IsIconic((*rec)->hwnd) ? SW_SHOWMINNOACTIVE : SW_SHOW);
  return {};
}

Status WinBackend::hide_window(const std::string& label) {
  auto rec = find("hide_window", label);
  if (!rec) return std::move(rec).take_error();
  ShowWindow((*rec)->hwnd, SW_HIDE);
  return {};
}

Status WinBackend::unminimize_window(const std::string& label) {
  auto rec = find("unminimize_window", label);
  if (!rec) return std::move(rec).take_error();
  // A window that is not minimized is left as it is.
  if (IsIconic((*rec)->hwnd)) ShowWindow((*rec)->hwnd, SW_RESTORE);
  return {};
}

Status WinBackend::focus_window(const std::string& label) {
  auto rec = find("focus_window", label);
  if (!rec) return std::move(rec).take_error();
  HWND hwnd = (*rec)->hwnd;
  if (!IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_SHOW);
  BringWindowToTop(hwnd);
  // Refused when another program has the foreground; the taskbar then
  // flashes the window's button instead.
  if (!SetForegroundWindow(hwnd)) {
    FLASHWINFO flash{sizeof(flash), hwnd, FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
    FlashWindowEx(&flash);
  }
  SetFocus(hwnd);
  return {};
}

void WinBackend::apply_skip_taskbar(WindowRec* rec) {
  // The taskbar lists a window by its styles when it is shown: a tool window
  // is left out. A window already shown is shown again for the taskbar to see.
  LONG_PTR ex = GetWindowLongPtrW(rec->hwnd, GWL_EXSTYLE);
  // Example: a window with WS_EX_APPWINDOW and skip set gains WS_EX_TOOLWINDOW and loses
  // WS_EX_APPWINDOW. When nothing changes, the early return avoids hiding and reshowing the
  // window.
  LONG_PTR wanted = rec->skip_taskbar ? (ex | WS_EX_TOOLWINDOW) & ~LONG_PTR(WS_EX_APPWINDOW)
                                      : (ex | WS_EX_APPWINDOW) & ~LONG_PTR(WS_EX_TOOLWINDOW);
  if (wanted == ex) return;
  const bool visible = IsWindowVisible(rec->hwnd);
  if (visible) ShowWindow(rec->hwnd, SW_HIDE);
  SetWindowLongPtrW(rec->hwnd, GWL_EXSTYLE, wanted);
  // SWP_FRAMECHANGED makes the new extended style take effect.
  SetWindowPos(rec->hwnd, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  if (visible) ShowWindow(rec->hwnd, SW_SHOW);
}

Status WinBackend::set_skip_taskbar(const std::string& label, bool skip) {
  auto rec = find("set_skip_taskbar", label);
  if (!rec) return std::move(rec).take_error();
  (*rec)->skip_taskbar = skip;
  apply_skip_taskbar(*rec);
  return {};
}

Status WinBackend::set_always_on_top(const std::string& label, bool on_top) {
  auto rec = find("set_always_on_top", label);
  if (!rec) return std::move(rec).take_error();
  if (!SetWindowPos((*rec)->hwnd, on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                    SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE))
    return err(last_error_text());
  return {};
}

// A window on Windows is on the desktop it was opened on; no call of its own
// pins it to every virtual desktop, so there is nothing to change.
Status WinBackend::set_visible_on_all_workspaces(const std::string& label, bool) {
  // The label is still checked, so an unknown window gets the same error as in the other calls.
  auto rec = find("set_visible_on_all_workspaces", label);
  if (!rec) return std::move(rec).take_error();
  return {};
}

Status WinBackend::set_click_through(const std::string& label, bool through) {
  auto rec = find("set_click_through", label);
  if (!rec) return std::move(rec).take_error();
  HWND hwnd = (*rec)->hwnd;
  LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  LONG_PTR flags = WS_EX_LAYERED | WS_EX_TRANSPARENT;
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, through ? ex | flags : ex & ~flags);
  // A layered window shows nothing until it has its attributes.
  if (through) SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
  return {};
}

Status WinBackend::close_window(const std::string& label) {
  auto rec = find("close_window", label);
  if (!rec) return std::move(rec).take_error();
  // This reports success even when a hook refuses the close.
  request_close(*rec);
  return {};
}

Status WinBackend::destroy_window(const std::string& label) {
  auto rec = find("destroy_window", label);
  if (!rec) return std::move(rec).take_error();
  // This bypasses the close hooks, but WM_DESTROY still sends the Destroyed event and frees the
  // rec.
  if (!DestroyWindow((*rec)->hwnd)) return err(last_error_text());
  return {};
}

std::vector<Monitor> WinBackend::monitors() {
  std::vector<Monitor> out;
  if (!require_main_thread("monitors")) return out;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        MONITORINFOEXW info{};
        info.cbSize = sizeof(info);
        // A monitor whose info cannot be read is skipped, and TRUE keeps the enumeration going.
        if (!GetMonitorInfoW(monitor, &info)) return TRUE;
        Monitor m;
        m.name = utf8(info.szDevice);
        // rcMonitor is the full display in virtual-screen coordinates, including the taskbar's
        // area.
        m.x = info.rcMonitor.left;
        m.y = info.rcMonitor.top;
        m.width = info.rcMonitor.right - info.rcMonitor.left;
        m.height = info.rcMonitor.bottom - info.rcMonitor.top;
        reinterpret_cast<std::vector<Monitor>*>(data)->push_back(std::move(m));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

}  // namespace quorvel::shell::win
