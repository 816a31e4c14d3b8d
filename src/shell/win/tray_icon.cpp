// The tray icon as a notify icon of the taskbar's notification area, with
// version 4 of its messages: the tooltip is the system's own, the menu opens
// on the context-menu message, and desktop notifications are its balloons.
#include "shell/tray_icon.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <windowsx.h>

#include <memory>

#include "platform/win/notification_presenter.hpp"
#include "shell/win/win_backend.hpp"
#include "shell/win/win_text.hpp"

namespace quorvel::shell {
namespace {

using win::copy_field;
using win::wide;

constexpr const wchar_t* kTrayClass = L"QuorvelTray";
constexpr UINT kIconId = 1;
constexpr UINT kCallbackMessage = WM_APP + 1;
// A notification handed over from another thread; lParam owns a Balloon.
constexpr UINT kBalloonMessage = WM_APP + 2;
// Menu commands are the item's index plus this.
constexpr UINT kFirstCommand = 100;

struct Balloon {
  std::wstring title, body;
};

class NotifyIconTray : public TrayIcon {
 public:
  NotifyIconTray(TrayIconSpec spec, TrayItemHandler on_item)
      : spec_(std::move(spec)), on_item_(std::move(on_item)) {}

  ~NotifyIconTray() override {
    if (window_) {
      NOTIFYICONDATAW data = base(0);
      Shell_NotifyIconW(NIM_DELETE, &data);
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
    }
    if (icon_) DestroyIcon(icon_);
  }

  Status build() {
    static const bool registered = [] {
      WNDCLASSEXW tray_class{};
      tray_class.cbSize = sizeof(tray_class);
      tray_class.lpfnWndProc = window_proc;
      tray_class.hInstance = GetModuleHandleW(nullptr);
      tray_class.lpszClassName = kTrayClass;
      return RegisterClassExW(&tray_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered)
      return err("Unable to register the tray icon's window class: " + win::last_error_text());
    // Hidden and top-level: the taskbar's restart is announced to such windows.
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, wide(spec_.id).c_str(), WS_POPUP, 0, 0,
                              0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!window_) return err("Unable to create the tray icon: " + win::last_error_text());
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    if (spec_.icon) icon_ = win::icon_from_rgba(*spec_.icon, false);
    return add();
  }

  void set_title(const std::string& title) override {
    spec_.title = title;
    NOTIFYICONDATAW data = base(NIF_TIP | NIF_SHOWTIP);
    copy_field(data.szTip, wide(title));
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  std::string title() const override { return spec_.title; }

  // Any thread: the balloon is shown from the main thread.
  Status notify(const std::string& title, const std::string& body) {
    auto balloon = std::make_unique<Balloon>(Balloon{wide(title), wide(body)});
    if (!PostMessageW(window_, kBalloonMessage, 0, reinterpret_cast<LPARAM>(balloon.get())))
      return err("Unable to show the notification: " + win::last_error_text());
    balloon.release();
    return {};
  }

 private:
  NOTIFYICONDATAW base(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = kIconId;
    data.uFlags = flags;
    return data;
  }

  Status add() {
    NOTIFYICONDATAW data = base(NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icon_ ? NIF_ICON : 0));
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = icon_;
    copy_field(data.szTip, wide(spec_.title));
    if (!Shell_NotifyIconW(NIM_ADD, &data))
      return err("Unable to add the tray icon to the notification area.");
    data.uVersion = NOTIFYICON_VERSION_4;
    if (!Shell_NotifyIconW(NIM_SETVERSION, &data))
      return err("Unable to set the tray icon's message version.");
    return {};
  }

  void show_menu(POINT at) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (std::size_t i = 0; i < spec_.items.size(); ++i)
      AppendMenuW(menu, MF_STRING | MF_ENABLED, kFirstCommand + i,
                  wide(spec_.items[i].label).c_str());
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(window_);
    UINT command = UINT(
        TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN,
                         at.x, at.y, window_, nullptr));
    PostMessageW(window_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (command >= kFirstCommand && command - kFirstCommand < spec_.items.size())
      item(spec_.items[command - kFirstCommand].id);
  }

  void item(const std::string& id) {
    if (on_item_) on_item_(id);
  }

  void show_balloon(const Balloon& balloon) {
    NOTIFYICONDATAW data = base(NIF_INFO);
    copy_field(data.szInfoTitle, balloon.title);
    copy_field(data.szInfo, balloon.body);
    data.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<NotifyIconTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == kBalloonMessage) {
      std::unique_ptr<Balloon> balloon(reinterpret_cast<Balloon*>(lparam));
      if (self) self->show_balloon(*balloon);
      return 0;
    }
    if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
    if (message == self->taskbar_created_ && message != 0) {
      // A restarted taskbar has forgotten every icon.
      (void)self->add();
      return 0;
    }
    if (message == kCallbackMessage) {
      // Version 4: the event in the low word, the anchor point in wParam.
      switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          if (!self->spec_.activate_item.empty()) self->item(self->spec_.activate_item);
          break;
        // A right click also delivers WM_RBUTTONUP: the menu opens on this one only.
        case WM_CONTEXTMENU: self->show_menu({GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)}); break;
        default: break;
      }
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  TrayIconSpec spec_;
  TrayItemHandler on_item_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec, TrayItemHandler on_item) {
  auto tray = std::make_shared<NotifyIconTray>(std::move(spec), std::move(on_item));
  if (auto built = tray->build(); !built) return err(built.error());
  // The tray lives as long as the program: its balloons are the program's
  // desktop notifications.
  std::weak_ptr<NotifyIconTray> weak = tray;
  platform::set_notification_presenter(
      [weak](const std::string&, const std::string& title, const std::string& body) -> Status {
        auto live = weak.lock();
        if (!live) return err("No tray icon to show the notification.");
        return live->notify(title, body);
      });
  return std::shared_ptr<TrayIcon>(std::move(tray));
}

}  // namespace quorvel::shell
