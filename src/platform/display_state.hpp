// The console display state, as the idle watcher reads it: 0 off, 1 on, 2 dimmed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvel::platform {

std::atomic<std::uint32_t>& console_display_state();  // 1 until the first report
std::atomic<bool>& display_state_known();             // false until the first report
// Starts watching the display's power state; at most once per process. On
// Windows a power-setting notification reports it; its callback is
// on_display_state_change() in platform/win/session_events.hpp, which tests
// drive.
void register_display_notifications();

// Where a poller waits between reads: it reads only while someone holds the
// gate, and parks at no cost otherwise. (Linux: X's power level is polled.)
class PollGate {
 public:
  void hold();
  void release();
  // After the first read, waits `interval`; then, while nobody holds the
  // gate, parks. True when the next read is due, false once stopped.
  bool next_read(std::chrono::milliseconds interval);
  void stop();
  // Parked since the last holder let go, or never held yet.
  bool parked() const;
  // Reads granted so far.
  std::uint64_t reads() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int holders_ = 0;
  bool stopped_ = false;
  bool parked_ = false;
  std::uint64_t reads_ = 0;
};

// The gate of the display's power level: X announces no change of it, so it
// is polled, and only while a recording that may stop on it holds this.
// Windows reports every change, and this holds nothing there.
class DisplayWatch {
 public:
  DisplayWatch();
  ~DisplayWatch();
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;
};

PollGate& display_poll_gate();

}  // namespace quorvel::platform
