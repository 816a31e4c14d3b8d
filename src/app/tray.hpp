// The tray icon "quorvel-tray" with its menu and tooltip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/context.hpp"

namespace quorvel::app {

inline constexpr const char* kTrayId = "quorvel-tray";
inline constexpr const char* kTrayOpenId = "tray-open";
inline constexpr const char* kTrayExitId = "tray-exit";

// Main thread. The icon is optional: one that cannot be used leaves the tray
// without an image. The one-argument form takes the shell::WindowIcon
// registered as shared state, if any.
Status create_tray(const shell::AppHandle& app, const std::optional<shell::WindowIcon>& icon);
Status create_tray(const shell::AppHandle& app);

void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id);

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};
void on_tray_icon_event(const shell::AppHandle& app, const TrayIconEvent& event);

// The text for the recording state and the pending count (nullopt while the
// upload state is not registered).
std::string tray_tooltip_text(bool recording, std::optional<std::uint64_t> pending);

// Main thread.
void update_tray_tooltip(const shell::AppHandle& app);
// Any thread; off the main thread the text is made on the calling thread
// and only set on the main thread.
void refresh_tray_tooltip(const shell::AppHandle& app);

// The tooltip the tray shows now; nullopt before create_tray. Main thread.
std::optional<std::string> tray_tooltip();

}  // namespace quorvel::app
