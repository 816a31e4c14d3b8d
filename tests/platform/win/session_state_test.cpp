// The lock and display state the idle watcher reads, fed as Windows feeds
// them: the power-setting callback with the system's record, and the lock
// the shell's window passes on. Wine delivers neither, so the test does.
#include <windows.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/display_state.hpp"
#include "platform/session_lock.hpp"
#include "platform/win/session_events.hpp"

namespace quorvel::platform {
namespace {

// A POWERBROADCAST_SETTING for the console display with `length` bytes of data.
std::vector<unsigned char> display_setting(std::uint32_t state, DWORD length) {
  std::vector<unsigned char> memory(sizeof(POWERBROADCAST_SETTING) + sizeof state);
  auto* setting = reinterpret_cast<POWERBROADCAST_SETTING*>(memory.data());
  setting->PowerSetting = GUID_CONSOLE_DISPLAY_STATE;
  setting->DataLength = length;
  std::memcpy(setting->Data, &state, sizeof state);
  return memory;
}

TEST(DisplayStateCallback, StoresOnlyAWholeReport) {
  auto* context = &console_display_state();
  ASSERT_FALSE(display_state_known().load()) << "no report yet";
  ASSERT_EQ(console_display_state().load(), 1u);
  struct Ignored {
    const char* what;
    void* context;
    ULONG type;
    DWORD length;
    bool setting;
  };
  for (const Ignored& c : {Ignored{"another event", context, PBT_APMRESUMEAUTOMATIC, 4, true},
                           Ignored{"short data", context, PBT_POWERSETTINGCHANGE, 3, true},
                           Ignored{"no setting", context, PBT_POWERSETTINGCHANGE, 4, false},
                           Ignored{"no context", nullptr, PBT_POWERSETTINGCHANGE, 4, true}}) {
    auto setting = display_setting(0, c.length);
    EXPECT_EQ(on_display_state_change(c.context, c.type, c.setting ? setting.data() : nullptr), 0u);
    EXPECT_FALSE(display_state_known().load()) << c.what;
    EXPECT_EQ(console_display_state().load(), 1u) << c.what;
  }
  for (std::uint32_t state : {0u, 2u, 1u}) {
    auto setting = display_setting(state, 4);
    EXPECT_EQ(on_display_state_change(context, PBT_POWERSETTINGCHANGE, setting.data()), 0u);
    EXPECT_TRUE(display_state_known().load());
    EXPECT_EQ(console_display_state().load(), state);
  }
  // The registration itself only has to succeed or fail quietly.
  register_display_notifications();
  register_display_notifications();
}

TEST(SessionLock, ReportedLockCountsBesideTheInputDesktop) {
  EXPECT_FALSE(input_desktop_locked()) << "the input desktop opens on an unlocked session";
  report_session_lock(true);
  EXPECT_TRUE(input_desktop_locked());
  report_session_lock(false);
  EXPECT_FALSE(input_desktop_locked());
}

}  // namespace
}  // namespace quorvel::platform
