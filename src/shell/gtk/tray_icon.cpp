// The tray icon as a StatusNotifierItem (libayatana-appindicator), with the
// library's own fallback to an XEMBED tray.
#include "shell/tray_icon.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdint>

#include "shell/gtk/glib_handle.hpp"

namespace quorvel::shell {
namespace {

using gtk::Handle;
using gtk::ObjectHandle;

constexpr const char* kIconName = "quorvel-tray-icon";
constexpr int kRegistrationCheckMs = 1000;
constexpr int kMaxRebuilds = 5;

using GString = Handle<gchar, g_free>;

// The indicator takes icons by name, so the pixels go to a PNG file in a
// folder of our own. nullopt: build the tray without an icon.
std::optional<std::string> write_icon_theme(const WindowIcon& icon) {
  constexpr std::uint32_t kMaxSide = 4096;
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxSide || icon.height > kMaxSide ||
      icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
    return std::nullopt;
  }
  gtk::BytesHandle bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  ObjectHandle<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                           int(icon.width), int(icon.height),
                                                           int(icon.width) * 4));
  if (!pixbuf) return std::nullopt;
  GString dir(g_build_filename(g_get_user_runtime_dir(), "quorvel-tray", nullptr));
  GString final_path(g_strdup_printf("%s/%s.png", dir.get(), kIconName));
  GString temp_path(g_strdup_printf("%s.tmp", final_path.get()));
  bool ok = g_mkdir_with_parents(dir.get(), 0700) == 0 &&
            gdk_pixbuf_save(pixbuf.get(), temp_path.get(), "png", nullptr, nullptr) &&
            g_rename(temp_path.get(), final_path.get()) == 0;
  if (!ok) {
    g_unlink(temp_path.get());
    return std::nullopt;
  }
  return std::string(dir.get());
}

bool watcher_present() {
  ObjectHandle<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  Handle<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
  gboolean present = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &present);
  return present;
}

class IndicatorTray : public TrayIcon, public std::enable_shared_from_this<IndicatorTray> {
 public:
  IndicatorTray(TrayIconSpec spec, TrayItemHandler on_item)
      : spec_(std::move(spec)), on_item_(std::move(on_item)) {}

  ~IndicatorTray() override {
    if (check_source_ != 0) g_source_remove(check_source_);
    if (indicator_) retire();
  }

  Status build() {
    if (spec_.icon && !theme_dir_) theme_dir_ = write_icon_theme(*spec_.icon);
    ObjectHandle<GtkWidget> menu(gtk_menu_new());
    if (!menu) return err("Unable to create the tray menu.");
    g_object_ref_sink(menu.get());
    GtkWidget* activate = nullptr;
    for (const auto& item : spec_.items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      if (!widget) {
        gtk_widget_destroy(menu.get());
        return err("Unable to create the tray menu item \"" + item.id + "\".");
      }
      gtk_widget_set_sensitive(widget, TRUE);
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(on_activate), new Activation{weak_from_this(), item.id},
          [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
          GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), widget);
      if (item.id == spec_.activate_item) activate = widget;
    }
    gtk_widget_show_all(menu.get());

    AppIndicator* indicator = app_indicator_new(spec_.id.c_str(), theme_dir_ ? kIconName : "",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
      gtk_widget_destroy(menu.get());
      return err("Unable to create the tray icon.");
    }
    if (theme_dir_) {
      // Without a tray host the indicator falls back to a status icon and looks
      // for this folder in the default theme's search path, reading past the
      // end of that list when the folder is not in it. Putting it there first
      // keeps the search inside the list.
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme_dir_->c_str());
      app_indicator_set_icon_theme_path(indicator, theme_dir_->c_str());
    }
    app_indicator_set_title(indicator, spec_.title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu.get()));
    if (activate) app_indicator_set_secondary_activate_target(indicator, activate);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = indicator;
    menu_ = std::move(menu);
    return {};
  }

  // The indicator starts its bus connection and its watch for the panel's
  // watcher at once; when the watch answers first, it never registers and
  // never falls back. Such an indicator is replaced by a fresh one.
  void watch_registration() {
    auto* self = new std::weak_ptr<IndicatorTray>(weak_from_this());
    check_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kRegistrationCheckMs,
        [](gpointer data) -> gboolean {
          auto tray = static_cast<std::weak_ptr<IndicatorTray>*>(data)->lock();
          if (!tray) return G_SOURCE_REMOVE;
          if (tray->check_registration()) return G_SOURCE_CONTINUE;
          tray->check_source_ = 0;
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::weak_ptr<IndicatorTray>*>(data); });
  }

  void set_title(const std::string& title) override {
    spec_.title = title;
    if (indicator_) app_indicator_set_title(indicator_, title.c_str());
  }

  std::string title() const override {
    const gchar* title = indicator_ ? app_indicator_get_title(indicator_) : nullptr;
    return title ? title : "";
  }

 private:
  struct Activation {
    std::weak_ptr<IndicatorTray> tray;
    std::string item_id;
  };

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    auto tray = activation->tray.lock();
    if (tray && tray->on_item_) tray->on_item_(activation->item_id);
  }

  // True: look again later.
  bool check_registration() {
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    if (connected || rebuilds_ >= kMaxRebuilds || !watcher_present()) return false;
    ++rebuilds_;
    // The old item must leave its bus path before the new one takes it.
    retire();
    return build().ok();
  }

  // Takes the indicator off the bus. Something inside the library keeps a
  // reference, so it is disposed explicitly and then left alone: its dispose
  // must not run a second time.
  void retire() {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_run_dispose(G_OBJECT(indicator_));
    indicator_ = nullptr;
    gtk_widget_destroy(menu_.get());
    menu_.reset();
  }

  TrayIconSpec spec_;
  TrayItemHandler on_item_;
  std::optional<std::string> theme_dir_;
  AppIndicator* indicator_ = nullptr;
  ObjectHandle<GtkWidget> menu_;
  int rebuilds_ = 0;
  guint check_source_ = 0;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec, TrayItemHandler on_item) {
  auto tray = std::make_shared<IndicatorTray>(std::move(spec), std::move(on_item));
  if (auto built = tray->build(); !built) return err(built.error());
  tray->watch_registration();
  return std::shared_ptr<TrayIcon>(std::move(tray));
}

}  // namespace quorvel::shell
