// Preloaded into the program under test: one line on standard error when the
// process tears down its static objects at exit, which the program must not
// do while its detached threads may still use them.
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void keep_to_this_process() {
  // The program's own children (the web view's processes, FFmpeg) load nothing.
  unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) static void on_teardown() {
  static const char line[] = "exit-probe: static objects destroyed\n";
  ssize_t written = write(2, line, sizeof line - 1);
  (void)written;
}
