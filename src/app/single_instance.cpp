#include "app/single_instance.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/run.hpp"
#include "platform/thread.hpp"
#include "shell/app_hooks.hpp"

namespace quorvel::app {

std::uint16_t single_instance_port() {
  const char* text = std::getenv("QUORVEL_SINGLE_INSTANCE_PORT");
  if (text == nullptr) return kSingleInstancePort;
  std::string_view s(text);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535)
    return kSingleInstancePort;
  return static_cast<std::uint16_t>(value);
}

bool claim_single_instance(const shell::AppHandle& app) {
  const auto port = single_instance_port();
  auto listener = platform::LoopbackSocket::listen(port);
  if (!listener) {
    // A failed write changes nothing: this launch ends either way.
    if (auto running = platform::LoopbackSocket::connect(port)) (void)running->send_byte(0x01);
    return false;
  }
  auto started = platform::start_thread("", accept_second_launches, std::move(*listener), app);
  if (!started) fatal_exit("failed to spawn thread");
  started->detach();
  return true;
}

void accept_second_launches(platform::LoopbackSocket listener, const shell::AppHandle& app) {
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      // Out of descriptors and the like: pause instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // One byte or the end of the stream; its value and any error are ignored.
    (void)conn->receive_byte();
    call_hook(app_hooks().show_main_window, app);
  }
}

}  // namespace quorvel::app
