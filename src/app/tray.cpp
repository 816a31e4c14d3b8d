#include "app/tray.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <memory>

#include "app/exit.hpp"
#include "app/flags.hpp"
#include "app/main_window.hpp"

namespace quorvel::app {
namespace {

constexpr const char* kIconName = "quorvel-tray-icon";

struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  shell::AppHandle app;
  std::optional<std::string> theme_dir;
  int rebuilds = 0;
};

// The trays by id; the application owns them for its whole life. Main thread.
std::map<std::string, Tray>& trays() {
  static std::map<std::string, Tray> registry;
  return registry;
}

Tray* find_tray(const std::string& id) {
  auto it = trays().find(id);
  return it == trays().end() ? nullptr : &it->second;
}

struct MenuHandler {
  shell::AppHandle app;
  std::string item_id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* handler = static_cast<MenuHandler*>(data);
  on_tray_menu_event(handler->app, handler->item_id);
}

Result<GtkWidget*> menu_item(const shell::AppHandle& app, const char* id, const char* text) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  if (!item) return err(std::string("Unable to create the tray menu item \"") + id + "\".");
  gtk_widget_set_sensitive(item, TRUE);
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_menu_activate), new MenuHandler{app, id},
      [](gpointer data, GClosure*) { delete static_cast<MenuHandler*>(data); }, GConnectFlags(0));
  return item;
}

// The indicator takes icons by name, so the pixels go to a PNG file in a
// folder of our own. nullopt: build the tray without an icon.
std::optional<std::string> write_icon_theme(const shell::WindowIcon& icon) {
  constexpr std::uint32_t kMaxSide = 4096;
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxSide || icon.height > kMaxSide ||
      icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
    return std::nullopt;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width) * 4);
  g_bytes_unref(bytes);
  if (!pixbuf) return std::nullopt;
  gchar* dir = g_build_filename(g_get_user_runtime_dir(), "quorvel-tray", nullptr);
  gchar* final_path = g_strdup_printf("%s/%s.png", dir, kIconName);
  gchar* temp_path = g_strdup_printf("%s.tmp", final_path);
  bool ok = g_mkdir_with_parents(dir, 0700) == 0 &&
            gdk_pixbuf_save(pixbuf, temp_path, "png", nullptr, nullptr) &&
            g_rename(temp_path, final_path) == 0;
  if (!ok) g_unlink(temp_path);
  std::optional<std::string> result;
  if (ok) result = dir;
  g_free(temp_path);
  g_free(final_path);
  g_free(dir);
  g_object_unref(pixbuf);
  return result;
}

void open_from_tray(const shell::AppHandle& app) {
  hidden_to_tray.exchange(false);
  exit_when_idle.exchange(false);
  (void)app.post_to_main([app] { restore_main_window(app); });
}

}  // namespace

namespace {

constexpr int kRegistrationCheckMs = 1000;
constexpr int kMaxRebuilds = 5;

Result<Tray> build_tray(const shell::AppHandle& app, const std::optional<std::string>& theme_dir,
                        const std::string& title) {
  auto open = menu_item(app, kTrayOpenId, "Open Quorvel");
  if (!open) return err(open.error());
  auto exit = menu_item(app, kTrayExitId, "Exit");
  if (!exit) return err(exit.error());
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return err("Unable to create the tray menu.");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), *open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), *exit);
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);

  AppIndicator* indicator = app_indicator_new(kTrayId, theme_dir ? kIconName : "",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    return err("Unable to create the tray icon.");
  }
  if (theme_dir) {
    // Without a tray host the indicator falls back to a status icon and looks
    // for this folder in the default theme's search path, reading past the
    // end of that list when the folder is not in it. Putting it there first
    // keeps the search inside the list.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme_dir->c_str());
    app_indicator_set_icon_theme_path(indicator, theme_dir->c_str());
  }
  // The indicator has no tooltip of its own; hosts show its title instead.
  app_indicator_set_title(indicator, title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The indicator reports no left click; its secondary activation opens the window.
  app_indicator_set_secondary_activate_target(indicator, *open);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Tray{indicator, menu, app, theme_dir};
}

// Takes a stuck indicator off the bus. Something inside the library keeps a
// reference, so it is disposed explicitly and then left alone: its dispose
// must not run a second time.
void retire_tray(Tray& tray) {
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_run_dispose(G_OBJECT(tray.indicator));
  gtk_widget_destroy(tray.menu);
  g_object_unref(tray.menu);
}

bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_object_unref(bus);
  gboolean present = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
  }
  return present;
}

// The indicator starts its bus connection and its watch for the panel's
// watcher at once; when the watch answers first, it never registers and
// never falls back. Such an indicator is replaced by a fresh one.
gboolean check_registration(gpointer) {
  Tray* tray = find_tray(kTrayId);
  if (!tray) return G_SOURCE_REMOVE;
  gboolean connected = FALSE;
  g_object_get(tray->indicator, "connected", &connected, nullptr);
  if (connected || tray->rebuilds >= kMaxRebuilds || !watcher_present()) return G_SOURCE_REMOVE;
  const gchar* current = app_indicator_get_title(tray->indicator);
  std::string title = current ? current : "Quorvel";
  int rebuilds = tray->rebuilds + 1;
  auto app = tray->app;
  auto theme_dir = tray->theme_dir;
  // The old item must leave its bus path before the new one takes it.
  retire_tray(*tray);
  trays().erase(kTrayId);
  auto fresh = build_tray(app, theme_dir, title);
  if (!fresh) return G_SOURCE_REMOVE;
  fresh->rebuilds = rebuilds;
  trays()[kTrayId] = *fresh;
  return G_SOURCE_CONTINUE;
}

}  // namespace

Status create_tray(const shell::AppHandle& app, const std::optional<shell::WindowIcon>& icon) {
  std::optional<std::string> theme_dir;
  if (icon) theme_dir = write_icon_theme(*icon);
  auto tray = build_tray(app, theme_dir, "Quorvel");
  if (!tray) return err(tray.error());
  trays()[kTrayId] = *tray;
  g_timeout_add(kRegistrationCheckMs, check_registration, nullptr);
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
  Tray* tray = find_tray(kTrayId);
  if (!tray) return;
  app_indicator_set_title(tray->indicator, text.c_str());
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
  Tray* tray = find_tray(kTrayId);
  if (!tray) return std::nullopt;
  const gchar* title = app_indicator_get_title(tray->indicator);
  return std::string(title ? title : "");
}

}  // namespace quorvel::app
