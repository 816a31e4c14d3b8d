// A window that moves and changes colour ten times a second, so that a
// desktop capture under Wine (which sees only what Wine draws) records motion.
#include <windows.h>

namespace {

// Runs a topmost popup window driven by a 100 ms timer. Each tick advances frame, moves the window
// and requests a repaint. The paint handler then fills the window with a colour computed from the
// same frame. frame is the only state shared by the timer and paint handling.
int frame = 0;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_TIMER:
      ++frame;
      // The x and y steps differ, so the path is not a line. For example, frame 100 gives x = 20 +
      // 700 % 600 = 120 and y = 20 + 300 % 300 = 20.
      SetWindowPos(window, nullptr, 20 + (frame * 7) % 600, 20 + (frame * 3) % 300, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      // Invalidating makes WM_PAINT follow, so the colour changes with each move.
      InvalidateRect(window, nullptr, TRUE);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      HBRUSH brush = CreateSolidBrush(RGB((frame * 11) % 256, (frame * 5) % 256, 200));
      FillRect(dc, &paint.rcPaint, brush);
      DeleteObject(brush);
      EndPaint(window, &paint);
      return 0;
    }
    // PostQuitMessage makes GetMessageW return 0, which ends the loop in wWinMain.
    case WM_DESTROY: PostQuitMessage(0); return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"quorvel-test-mover";
  RegisterClassW(&window_class);
  HWND window =
      CreateWindowExW(WS_EX_TOPMOST, window_class.lpszClassName, L"mover", WS_POPUP | WS_VISIBLE,
                      20, 20, 320, 200, nullptr, nullptr, instance, nullptr);
  SetTimer(window, 1, 100, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
