// An unbounded channel of unit messages with one sender: the sender's end
// going away closes it, which the receiver sees like a message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvel::recorder {

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  int messages = 0;
  bool closed = false;
};
}  // namespace detail

class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~StopSender() { close(); }
  // False when the receiver has already gone.
  bool send() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_.use_count() < 2) return false;
    ++state_->messages;
    state_->cv.notify_all();
    return true;
  }
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->cv.notify_all();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

class StopReceiver {
 public:
  StopReceiver() = default;
  explicit StopReceiver(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {}
  // A message or a closed channel: the watcher is to end.
  bool stop_requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages > 0 || state_->closed;
  }
  // Waits at most `limit` for a message or the close.
  bool wait_for_stop(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->messages > 0 || state_->closed; });
  }

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

inline std::pair<StopSender, StopReceiver> stop_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace quorvel::recorder
