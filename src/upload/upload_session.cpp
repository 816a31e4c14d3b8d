/*
 * Holds the one in-memory session behind the slot's mutex and carries the worker's wake messages.
 * A write or a drop resets the lineage under the same lock as the session change, so a reader
 * holding the mutex sees both changes or neither. The channel is one shared counter with a
 * condition variable: each send adds one and each receive takes one.
 */
#include "upload/upload_session.hpp"

namespace quorvel::upload {

std::optional<UploadSession> read_upload_session(UploadSessionSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.session;
}

namespace detail {

void begin_lineage(UploadSessionSlot& slot) {
  ++slot.lineage;
  slot.spent.clear();
  slot.refused.clear();
  // A refresh under way belongs to the lineage that ended; its waiters keep it.
  slot.in_flight.reset();
}

}  // namespace detail

void write_upload_session(UploadSessionSlot& slot, UploadSession session) {
  std::optional<UploadSession> previous;
  {
    std::lock_guard lock(slot.mutex);
    detail::begin_lineage(slot);
    previous = std::exchange(slot.session, std::move(session));
  }
  // `previous` is released outside the lock.
}

void drop_upload_session(UploadSessionSlot& slot) {
  std::optional<UploadSession> previous;
  {
    std::lock_guard lock(slot.mutex);
    // Swapping empties the slot; the old session is destroyed with `previous` after the lock is
    // released.
    previous.swap(slot.session);
    detail::begin_lineage(slot);
  }
}

void WakeSender::send() const {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_alive) return;
    ++queue_->messages;
  }
  // The count was raised under the lock, so notifying after unlocking loses no wake.
  queue_->cv.notify_one();
}

WakeReceiver::~WakeReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_alive = false;
  // From here on, every send finds the receiver gone and does nothing.
  queue_->messages = 0;
}

bool WakeReceiver::wait_for(std::chrono::milliseconds limit) {
  if (!queue_) return false;
  std::unique_lock lock(queue_->mutex);
  // On timeout nothing is taken.
  if (!queue_->cv.wait_for(lock, limit, [&] { return queue_->messages > 0; })) return false;
  --queue_->messages;
  return true;
}

bool WakeReceiver::try_receive() {
  if (!queue_) return false;
  std::lock_guard lock(queue_->mutex);
  if (queue_->messages == 0) return false;
  --queue_->messages;
  return true;
}

std::uint64_t WakeReceiver::queued() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mutex);
  return queue_->messages;
}

std::pair<WakeSender, WakeReceiver> make_wake_channel() {
  auto q = std::make_shared<detail::WakeQueue>();
  return {WakeSender(q), WakeReceiver(q)};
}

void wake_upload_worker(const WakeSender& wake_sender) { wake_sender.send(); }

}  // namespace quorvel::upload
