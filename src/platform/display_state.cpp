#include "platform/display_state.hpp"
// Ahead of Xlib, whose Status macro would rename the one this declares.
#include "platform/thread.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace quorvel::platform {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(250);

// The state before the flag: a reader that sees the flag sees a real report.
void report(std::uint32_t state) {
  console_display_state().exchange(state);
  display_state_known().exchange(true);
}

enum class Source { Dpms, ScreenSaver };

std::uint32_t read_state(Display* display, Source source) {
  if (source == Source::Dpms) {
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled)) return 1;
    switch (level) {
      case DPMSModeOff: return 0;
      case DPMSModeStandby:
      case DPMSModeSuspend: return 2;
      default: return 1;
    }
  }
  XScreenSaverInfo info{};
  if (!XScreenSaverQueryInfo(display, DefaultRootWindow(display), &info)) return 1;
  return info.state == ScreenSaverOn ? 0 : 1;
}

void watch(Display* display, Source source, int event_base) {
  // The screen saver extension announces every change: the watcher sleeps
  // until one comes. Xlib offers no DPMS event, so the power level is polled,
  // only while a recording may stop on it.
  if (source == Source::Dpms) {
    auto& gate = display_poll_gate();
    while (gate.next_read(kPollInterval)) report(read_state(display, source));
    return;
  }
  XScreenSaverSelectInput(display, DefaultRootWindow(display), ScreenSaverNotifyMask);
  bool first = true;
  std::uint32_t last = 1;
  for (;;) {
    std::uint32_t state = read_state(display, source);
    if (first || state != last) {
      report(state);
      first = false;
      last = state;
    }
    XEvent event;
    do XNextEvent(display, &event);
    while (event.type != event_base + ScreenSaverNotify);
  }
}

void start_watcher() {
  // The watcher has a connection of its own; the GTK one belongs to the main thread.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  int event_base = 0, error_base = 0;
  Source source;
  if (DPMSQueryExtension(display, &event_base, &error_base) && DPMSCapable(display)) {
    source = Source::Dpms;
  } else if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    source = Source::ScreenSaver;
  } else {
    XCloseDisplay(display);
    return;
  }
  // Lives as long as the process, as the registration it stands for.
  auto started = start_thread("display-watch", watch, display, source, event_base);
  if (started) {
    started->detach();
  } else {
    XCloseDisplay(display);
  }
}

}  // namespace

void PollGate::hold() {
  std::lock_guard lock(mutex_);
  ++holders_;
  changed_.notify_all();
}

void PollGate::release() {
  std::lock_guard lock(mutex_);
  if (holders_ > 0) --holders_;
  changed_.notify_all();
}

bool PollGate::next_read(std::chrono::milliseconds interval) {
  std::unique_lock lock(mutex_);
  if (reads_ > 0 && changed_.wait_for(lock, interval, [&] { return stopped_; })) return false;
  if (holders_ == 0) {
    parked_ = true;
    // What was read before the park is no news of the display now.
    display_state_known().exchange(false);
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopped_ || holders_ > 0; });
    parked_ = false;
  }
  if (stopped_) return false;
  ++reads_;
  return true;
}

void PollGate::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool PollGate::parked() const {
  std::lock_guard lock(mutex_);
  return parked_;
}

std::uint64_t PollGate::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

PollGate& display_poll_gate() {
  static PollGate* gate = new PollGate;  // never destroyed: its poller lives as long as the process
  return *gate;
}

DisplayWatch::DisplayWatch() { display_poll_gate().hold(); }
DisplayWatch::~DisplayWatch() { display_poll_gate().release(); }

std::atomic<std::uint32_t>& console_display_state() {
  static std::atomic<std::uint32_t> state{1};
  return state;
}

std::atomic<bool>& display_state_known() {
  static std::atomic<bool> known{false};
  return known;
}

void register_display_notifications() {
  static std::once_flag once;
  std::call_once(once, start_watcher);
}

}  // namespace quorvel::platform
