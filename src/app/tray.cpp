#include "app/tray.hpp"

#include <memory>

#include "app/exit.hpp"
#include "app/flags.hpp"
#include "app/main_window.hpp"
#include "shell/tray_icon.hpp"

namespace quorvel::app {
namespace {

// The application owns its tray for its whole life: never destroyed, so no
// toolkit call runs after the loop. Main thread.
std::shared_ptr<shell::TrayIcon>& the_tray() {
  static auto* tray = new std::shared_ptr<shell::TrayIcon>();
  return *tray;
}

void open_from_tray(const shell::AppHandle& app) {
  hidden_to_tray.exchange(false);
  exit_when_idle.exchange(false);
  (void)app.post_to_main([app] { restore_main_window(app); });
}

}  // namespace

Status create_tray(const shell::AppHandle& app, const std::optional<shell::WindowIcon>& icon) {
  shell::TrayIconSpec spec{
      .id = kTrayId,
      .title = "Quorvel",
      .items = {{kTrayOpenId, "Open Quorvel"}, {kTrayExitId, "Exit"}},
      // The panel reports no left click; its secondary activation opens the window.
      .activate_item = kTrayOpenId,
      .icon = icon,
  };
  auto tray = shell::create_tray_icon(
      std::move(spec), [app](const std::string& item_id) { on_tray_menu_event(app, item_id); });
  if (!tray) return err(tray.error());
  the_tray() = std::move(*tray);
  return {};
}

Status create_tray(const shell::AppHandle& app) {
  std::optional<shell::WindowIcon> icon;
  if (auto registered = app.try_state<shell::WindowIcon>()) icon = *registered;
  return create_tray(app, icon);
}

void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id) {
  if (item_id == kTrayOpenId) {
    open_from_tray(app);
  } else if (item_id == kTrayExitId) {
    request_exit(app);
  }
}

void on_tray_icon_event(const shell::AppHandle& app, const TrayIconEvent& event) {
  using Kind = TrayIconEvent::Kind;
  if (event.button != TrayIconEvent::Button::Left) return;
  bool released_click = event.kind == Kind::Click && event.state == TrayIconEvent::State::Up;
  if (released_click || event.kind == Kind::DoubleClick) open_from_tray(app);
}

std::string tray_tooltip_text(bool recording, std::optional<std::uint64_t> pending) {
  std::uint64_t n = pending.value_or(0);
  if (recording && n > 0)
    return "Quorvel \u2014 recording, " + std::to_string(n) + " upload(s) pending";
  if (recording) return "Quorvel \u2014 recording";
  if (n > 0) return "Quorvel \u2014 " + std::to_string(n) + " upload(s) pending";
  return "Quorvel";
}

namespace {

void set_tray_tooltip_text(const std::string& text) {
  if (auto& tray = the_tray()) tray->set_title(text);
}

}  // namespace

void update_tray_tooltip(const shell::AppHandle& app) {
  bool recording = recording_busy(app);
  set_tray_tooltip_text(tray_tooltip_text(recording, pending_jobs(app)));
}

void refresh_tray_tooltip(const shell::AppHandle& app) {
  if (app.backend().on_main_thread()) {
    update_tray_tooltip(app);
    return;
  }
  // The count reads every job file: it is taken here, so that a long queue
  // never holds up the main thread, which only gets the text.
  std::string text = tray_tooltip_text(recording_busy(app), pending_jobs(app));
  (void)app.post_to_main([text = std::move(text)] { set_tray_tooltip_text(text); });
}

std::optional<std::string> tray_tooltip() {
  auto& tray = the_tray();
  if (!tray) return std::nullopt;
  return tray->title();
}

}  // namespace quorvel::app
