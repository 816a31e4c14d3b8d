#include "platform/display_state.hpp"

#include <windows.h>

#include <cstring>
#include <mutex>

#include "platform/win/session_events.hpp"

namespace quorvel::platform {

std::atomic<std::uint32_t>& console_display_state() {
  static std::atomic<std::uint32_t> state{1};
  return state;
}

std::atomic<bool>& display_state_known() {
  static std::atomic<bool> known{false};
  return known;
}

unsigned long on_display_state_change(void* context, unsigned long type, void* setting) {
  const auto* report = static_cast<const POWERBROADCAST_SETTING*>(setting);
  if (type != PBT_POWERSETTINGCHANGE || !report || !context || report->DataLength < 4) return 0;
  std::uint32_t state;
  std::memcpy(&state, report->Data, sizeof state);
  // The state before the flag: a reader that sees the flag sees a real report.
  static_cast<std::atomic<std::uint32_t>*>(context)->exchange(state);
  display_state_known().exchange(true);
  return 0;
}

namespace {

ULONG CALLBACK display_state_callback(PVOID context, ULONG type, PVOID setting) {
  return on_display_state_change(context, type, setting);
}

// The subscription record of a callback registration, as powrprof reads it.
// mingw-w64's headers declare neither it nor the call, so the call is looked
// up in powrprof.dll; a system without it registers nothing.
struct CallbackSubscription {
  ULONG(CALLBACK* callback)(PVOID context, ULONG type, PVOID setting);
  PVOID context;
};
using RegisterFn = DWORD(WINAPI*)(LPCGUID setting, DWORD flags, HANDLE recipient,
                                  HPOWERNOTIFY* registration);
constexpr DWORD kDeviceNotifyCallback = 2;  // DEVICE_NOTIFY_CALLBACK

}  // namespace

void register_display_notifications() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The system keeps the record for the life of the registration, which is
    // never undone.
    static CallbackSubscription subscription{display_state_callback, &console_display_state()};
    HMODULE powrprof = ::LoadLibraryW(L"powrprof.dll");  // kept: the registration lives on
    if (!powrprof) return;
    auto power_setting_register_notification = reinterpret_cast<RegisterFn>(
        reinterpret_cast<void*>(::GetProcAddress(powrprof, "PowerSettingRegisterNotification")));
    if (!power_setting_register_notification) return;
    HPOWERNOTIFY registration = nullptr;
    (void)power_setting_register_notification(&GUID_CONSOLE_DISPLAY_STATE, kDeviceNotifyCallback,
                                              &subscription, &registration);
  });
}

// Windows reports the display's changes itself: nothing to poll.
DisplayWatch::DisplayWatch() = default;
DisplayWatch::~DisplayWatch() = default;

}  // namespace quorvel::platform
