// Start-up: the stored session and the API base refill the upload session slot.
#include "app/session_restore.hpp"

#include <gtest/gtest.h>

#include "settings/settings_files.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::app {
namespace {

// Three restores run against one slot: first with nothing saved, then with only the stored
// session, then with both. The slot stays empty and no wake is queued until both load.
TEST(SessionRestore, FillsSlotOnlyWhenBothLoad) {
  testing::TempDir dir;
  upload::UploadSessionSlot slot;
  auto [sender, receiver] = upload::make_wake_channel();
  restore_upload_session(dir.path(), slot, sender);
  EXPECT_FALSE(upload::read_upload_session(slot));
  EXPECT_EQ(receiver.queued(), 0u);

  // Of the stored session's fields, the first, second and fifth ("a", "r", "u") become the last
  // three fields of the UploadSession expected below.
  ASSERT_TRUE(settings::save_stored_session(dir.path(), {"a", "r", 1, "e", "u", {}, {}, {}}).ok());
  restore_upload_session(dir.path(), slot, sender);
  EXPECT_FALSE(upload::read_upload_session(slot));
  EXPECT_EQ(receiver.queued(), 0u);

  ASSERT_TRUE(settings::save_api_base(dir.path(), " https://api/ ").ok());
  restore_upload_session(dir.path(), slot, sender);
  EXPECT_EQ(upload::read_upload_session(slot),
            (upload::UploadSession{"https://api/", "a", "r", "u"}));
  // Filling the slot queues exactly one wake on the channel.
  EXPECT_EQ(receiver.queued(), 1u);
}

}  // namespace
}  // namespace quorvel::app
