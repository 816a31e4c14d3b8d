/*
 * Checks the session slot and the wake channel that the upload worker uses. Reads return a copy, a
 * session of empty strings still counts as stored, and a drop is repeatable. Each wake stays its
 * own queued message, a wait ends on a send from another thread, and waking a sender with no live
 * receiver is harmless.
 */
#include "upload/upload_session.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::upload {
namespace {

using namespace std::chrono_literals;

TEST(UploadSessionSlot, ReadWriteDrop) {
  UploadSessionSlot slot;
  EXPECT_FALSE(read_upload_session(slot));
  write_upload_session(slot, {"https://a", "t1", "r1"});
  auto copy = read_upload_session(slot);
  ASSERT_TRUE(copy);
  // Changing the returned copy must not reach the slot, so the next read still gives "t1".
  copy->accessToken = "changed";
  EXPECT_EQ(read_upload_session(slot)->accessToken, "t1");
  // Only a drop empties the slot; writing all-empty fields stores a session like any other.
  write_upload_session(slot, {"", "", ""});
  EXPECT_EQ(read_upload_session(slot), (UploadSession{"", "", ""}));
  drop_upload_session(slot);
  EXPECT_FALSE(read_upload_session(slot));
  // Dropping a slot that is already empty is allowed and leaves it empty.
  drop_upload_session(slot);
  EXPECT_FALSE(read_upload_session(slot));
}

TEST(WakeChannel, OneMessagePerWakeNeverMerged) {
  auto [sender, receiver] = make_wake_channel();
  EXPECT_FALSE(receiver.wait_for(10ms));
  WakeSender copy = sender;
  wake_upload_worker(sender);
  wake_upload_worker(copy);
  wake_upload_worker(sender);
  // Three wakes, one of them through a copied sender, queue three messages rather than merging
  // into one.
  EXPECT_EQ(receiver.queued(), 3u);
  EXPECT_TRUE(receiver.wait_for(0ms));
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_TRUE(receiver.wait_for(0ms));
  EXPECT_FALSE(receiver.try_receive());
}

TEST(WakeChannel, WaitEndsOnASendFromAnotherThread) {
  auto [sender, receiver] = make_wake_channel();
  std::thread t([s = sender] {
    std::this_thread::sleep_for(50ms);
    wake_upload_worker(s);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(receiver.wait_for(60s));
  // The wait ends on the send, far below both this bound and the 60s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
  t.join();
}

TEST(WakeChannel, SendAfterReceiverIsGoneDoesNothing) {
  WakeSender sender;
  wake_upload_worker(sender);  // a sender of no channel
  {
    auto [s, r] = make_wake_channel();
    sender = s;
  }
  // The channel's receiver was destroyed with the block, so this wake must neither block nor
  // throw.
  wake_upload_worker(sender);
}

}  // namespace
}  // namespace quorvel::upload
