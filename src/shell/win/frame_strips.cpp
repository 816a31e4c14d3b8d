// The frame's strips as layered pop-up windows: painted by their class's
// brush alone, translucent through the layered alpha, and click-through by
// their transparent style and their hit-test answer. A display change reaches
// every top-level window, so the strips carry the display watch.
#include "shell/frame_strips.hpp"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "shell/win/win_text.hpp"

namespace quorvel::shell {
namespace {

constexpr DWORD kStripExStyle =
    WS_EX_TOPMOST | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE;
constexpr UINT kTopmostFlags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW;

// Main thread, like the windows that call them.
std::function<void()>& displays_changed() {
  static auto* changed = new std::function<void()>();
  return *changed;
}

LRESULT CALLBACK strip_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_NCHITTEST: return HTTRANSPARENT;
    case WM_DISPLAYCHANGE:
      // Every strip hears it; the rebuild it starts runs at once and replaces
      // them all, this one included, so the others never see it.
      if (auto& changed = displays_changed()) changed();
      return DefWindowProcW(hwnd, message, wparam, lparam);
    default: return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// The class with its brush, once per process: the first name and colour
// asked for are the frame's for good.
const std::wstring& frame_class_name(std::string_view asked) {
  static const std::wstring name = win::wide(asked);
  return name;
}

bool frame_class_registered(const std::wstring& name, COLORREF colour) {
  static const bool registered = [&name, colour] {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!instance) return false;
    WNDCLASSW frame_class{};
    frame_class.lpfnWndProc = strip_proc;
    frame_class.hInstance = instance;
    frame_class.hbrBackground = CreateSolidBrush(colour);
    frame_class.lpszClassName = name.c_str();
    return RegisterClassW(&frame_class) != 0;
  }();
  return registered;
}

std::uint8_t channel(double value) {
  return std::uint8_t(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

class LayeredStrips : public StripSet {
 public:
  ~LayeredStrips() override {
    for (HWND strip : strips_) DestroyWindow(strip);
  }

  explicit LayeredStrips(const std::wstring& class_name) : class_name_(class_name) {}

  Status add(const StripRect& rect, BYTE alpha) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!instance) return err(win::last_error_text());
    HWND strip =
        CreateWindowExW(kStripExStyle, class_name_.c_str(), nullptr, WS_POPUP, rect.x, rect.y,
                        rect.width, rect.height, nullptr, nullptr, instance, nullptr);
    if (!strip) return err(win::last_error_text());
    strips_.push_back(strip);
    if (!SetLayeredWindowAttributes(strip, 0, alpha, LWA_ALPHA)) return err(win::last_error_text());
    ShowWindow(strip, SW_SHOWNOACTIVATE);
    SetWindowPos(strip, HWND_TOPMOST, 0, 0, 0, 0, kTopmostFlags);
    return {};
  }

 private:
  const std::wstring& class_name_;
  std::vector<HWND> strips_;
};

}  // namespace

bool strips_supported() {
  // Every Windows desktop takes layered windows; the class comes with the first build.
  return true;
}

void on_displays_changed(std::function<void()> changed) { displays_changed() = std::move(changed); }

Result<std::unique_ptr<StripSet>> show_strips(std::string_view class_name,
                                              const std::vector<StripRect>& rects,
                                              StripColour colour) {
  if (class_name.empty()) return err("Recording frame class is missing.");
  const auto& name = frame_class_name(class_name);
  if (!frame_class_registered(
          name, RGB(channel(colour.red), channel(colour.green), channel(colour.blue))))
    return err("Unable to register the recording frame window class.");
  auto strips = std::make_unique<LayeredStrips>(name);
  for (const auto& rect : rects) {
    // A failure destroys the strips made so far with the set.
    if (auto added = strips->add(rect, channel(colour.opacity)); !added) return err(added.error());
  }
  return std::unique_ptr<StripSet>(std::move(strips));
}

}  // namespace quorvel::shell
