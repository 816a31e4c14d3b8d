// What the upload side keeps in memory to reach the back end for the signed-in
// user, and the state it shares with the commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::upload {

// The three values the worker needs; stored as handed over, not validated.
struct UploadSession {
  std::string apiBase;
  std::string accessToken;
  std::string refreshToken;

  bool operator==(const UploadSession&) const = default;
};

// The process's one holder of the session. Only the three operations below
// touch `session`; the mutex is held just for a copy, a replace or a clear.
// (std::mutex cannot be left poisoned, so those operations never fail.)
struct UploadSessionSlot {
  std::mutex mutex;
  std::optional<UploadSession> session;
  // Signalled by every write, for a client waiting on another holder's renewal.
  std::condition_variable written;
};

// A copy of the session, or none.
std::optional<UploadSession> read_upload_session(UploadSessionSlot& slot);
// Replaces whatever the slot holds. Does not wake the worker.
void write_upload_session(UploadSessionSlot& slot, UploadSession session);
// Empties the slot; emptying an empty slot is no error.
void drop_upload_session(UploadSessionSlot& slot);
// The slot's session once it holds one whose refresh token is not `spent`, waiting
// at most `limit` for a write that brings it; none when the slot is or becomes empty.
std::optional<UploadSession> wait_for_renewed_session(UploadSessionSlot& slot,
                                                      const std::string& spent,
                                                      std::chrono::milliseconds limit);

namespace detail {
struct WakeQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t messages = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// Sending end of the worker's wake channel: unbounded unit messages, any
// number of copies, a send never blocks and is never merged with another.
class WakeSender {
 public:
  WakeSender() = default;
  // One message; nothing happens once the receiver is gone.
  void send() const;
  explicit operator bool() const { return queue_ != nullptr; }

 private:
  friend std::pair<WakeSender, class WakeReceiver> make_wake_channel();
  explicit WakeSender(std::shared_ptr<detail::WakeQueue> q) : queue_(std::move(q)) {}
  std::shared_ptr<detail::WakeQueue> queue_;
};

// Receiving end; owned by the upload worker's thread.
class WakeReceiver {
 public:
  WakeReceiver() = default;
  WakeReceiver(WakeReceiver&&) = default;
  WakeReceiver& operator=(WakeReceiver&&) = default;
  ~WakeReceiver();

  // Takes one message, waiting at most `limit`. False when the time ran out.
  bool wait_for(std::chrono::milliseconds limit);
  // Takes one message if there is one.
  bool try_receive();
  // Messages sent and not yet taken.
  std::uint64_t queued() const;

 private:
  friend std::pair<WakeSender, WakeReceiver> make_wake_channel();
  explicit WakeReceiver(std::shared_ptr<detail::WakeQueue> q) : queue_(std::move(q)) {}
  std::shared_ptr<detail::WakeQueue> queue_;
};

std::pair<WakeSender, WakeReceiver> make_wake_channel();

// One unit message: one more worker pass.
void wake_upload_worker(const WakeSender& wake_sender);

// The worker's pass flag: set for the length of one pass.
struct PassRunning {
  std::mutex mutex;
  bool running = false;
};

// Shared application state of the upload side (the commands' `uploadState`).
// Copies share the channel, the flag and the slot.
struct UploadState {
  WakeSender wake_sender;
  std::shared_ptr<PassRunning> pass_running;
  std::filesystem::path app_data_dir;
  std::shared_ptr<UploadSessionSlot> session_slot;
};

}  // namespace quorvel::upload
