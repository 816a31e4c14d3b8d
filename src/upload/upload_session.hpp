// What the upload side keeps in memory to reach the back end for the signed-in
// user, and the state it shares with the commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace quorvel::upload {

// The values the worker needs; stored as handed over, not validated.
struct UploadSession {
  std::string apiBase;
  std::string accessToken;
  std::string refreshToken;
  // The worker the tokens belong to; empty when the page did not say.
  std::string userId;

  bool operator==(const UploadSession&) const = default;
};

// A renewal the token owner has redeemed, as the stored session takes it.
struct RenewedTokens {
  std::string userId;
  std::string spentRefreshToken;
  std::string accessToken;
  std::string refreshToken;
  std::optional<std::int64_t> expiresAt;  // the back end's, when it gave one
};

// Writes a renewal where a restart finds it, before anything uses the new
// tokens (app/ wires the settings file); its failure is its own to report.
using PersistRenewal = std::function<void(const RenewedTokens&)>;

namespace detail {
struct RenewalInFlight;
}

// The process's one holder of the session, and the token owner's record of
// its lineage (token_owner.hpp): the tokens one sign-in has led to. Only the
// operations here and in token_owner.hpp touch the members; `mutex` is held
// just for a copy, a replace or a clear, never across file or network work.
// (std::mutex cannot be left poisoned, so those operations never fail.)
struct UploadSessionSlot {
  std::mutex mutex;
  std::optional<UploadSession> session;
  // Changes at every sign-out and at every session of another worker (or into
  // an empty slot): a client that began under an earlier one stops.
  std::uint64_t lineage = 0;
  // Refresh tokens the current lineage has redeemed, and those the back end
  // refused (asked again, it refuses again).
  std::set<std::string> spent;
  std::map<std::string, std::string> refused;  // with the refusal's text
  // The one refresh of the lineage under way, if any.
  std::shared_ptr<detail::RenewalInFlight> in_flight;
  std::condition_variable renewed;
  // Held by a renewal while it stores its tokens and by every sign-in and
  // sign-out while they change the session: the file and the slot follow
  // one order. Never taken while `mutex` is held.
  std::mutex commit;
  // Set once at set-up, before the worker first reads the slot.
  PersistRenewal persist;
};

namespace detail {
// A new lineage: nothing spent, no refresh under way. Under the slot's mutex.
void begin_lineage(UploadSessionSlot& slot);
}  // namespace detail

// A copy of the session, or none.
std::optional<UploadSession> read_upload_session(UploadSessionSlot& slot);
// Replaces whatever the slot holds and begins a new lineage (the start-up
// fill; sign-ins go through take_session). Does not wake the worker.
void write_upload_session(UploadSessionSlot& slot, UploadSession session);
// Empties the slot and ends the lineage; emptying an empty slot is no error.
void drop_upload_session(UploadSessionSlot& slot);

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
