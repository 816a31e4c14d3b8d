// Posts WM_WTSSESSION_CHANGE with the change given as the argument to the
// shell's window, as the system does for a lock or an unlock of the session.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HWND shell = FindWindowW(L"QuorvelShell", nullptr);
  if (!shell) return 3;
  return PostMessageW(shell, WM_WTSSESSION_CHANGE, WPARAM(std::atoi(argv[1])), 0) ? 0 : 4;
}
