// A stand-in for the program's start-up guard: claims the single instance the
// way set-up does, then reports every hand-over on standard output.
#include <unistd.h>

#include "app/single_instance.hpp"
#include "shell/app_hooks.hpp"
#include "support/fake_backend.hpp"

int main() {
  auto [app, backend] = quorvel::testing::make_fake_app();
  quorvel::app_hooks().show_main_window = [](const quorvel::shell::AppHandle&) {
    (void)!::write(1, "shown\n", 6);
  };
  if (!quorvel::app::claim_single_instance(app)) ::_exit(0);
  (void)!::write(1, "ready\n", 6);
  for (;;) ::pause();
}
