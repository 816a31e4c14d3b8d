// What a panel does with a tray item: read its properties, its dbusmenu
// layout, and send menu clicks and the secondary activation.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace quorvel::testing {

// Introspection XML for a watcher exposing only RegisterStatusNotifierItem; SniClient itself never
// uses it.
inline constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  </interface></node>)";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

class SniClient {
 public:
  // Opens a private session-bus connection from the bus address. Errors are cleared, so a failure
  // shows only as a null connection_ and ok() returning false.
  SniClient(std::string owner, std::string item_path)
      : owner_(std::move(owner)), item_path_(std::move(item_path)) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
  }
  ~SniClient() {
    if (connection_) g_object_unref(connection_);
  }
  SniClient(const SniClient&) = delete;
  SniClient& operator=(const SniClient&) = delete;

  bool ok() const { return connection_ != nullptr; }

  // The Get reply is unpacked as (v) holding a string. A failed call returns "" after call() has
  // already recorded a test failure.
  std::string property(const char* name) {
    GVariant* reply = call(item_path_, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemInterface, name));
    if (!reply) return "";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  // The indicator exports its menu a moment after it registers; waits for it.
  bool wait_for_menu(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each attempt re-reads the Menu property for the object path and calls GetLayout with a 2 s
      // timeout and no error out-parameter. A menu that is not yet exported therefore fails no
      // test; attempts repeat every 100 ms until the limit.
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, owner_.c_str(), property("Menu").c_str(), "com.canonical.dbusmenu",
          "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (reply) {
        g_variant_unref(reply);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The menu's top-level items: label to dbusmenu id.
  std::map<std::string, int> menu_items() {
    std::map<std::string, int> items;
    // GetLayout(parent 0, depth -1, no property filter) replies (u(ia{sv}av)). Child 1 of the
    // reply is the root layout, and child 2 of that root is its array of boxed children.
    GVariant* reply = call(property("Menu"), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      // Children without a label are skipped, and a label seen twice maps to the later id.
      if (g_variant_lookup(props, "label", "&s", &label)) items[label] = id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
  }

  void click(const std::string& label) {
    auto items = menu_items();
    // ASSERT_EQ returns from this void function early when the label is absent, so no Event is
    // sent.
    ASSERT_EQ(items.count(label), 1u) << label;
    // Sends Event(id, "clicked", int32 0 data, timestamp 0) to the menu object.
    GVariant* reply =
        call(property("Menu"), "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", items[label], "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
  }

  void secondary_activate() {
    GVariant* reply =
        call(item_path_, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0));
    if (reply) g_variant_unref(reply);
  }

 private:
  // Makes a synchronous call to owner_ with a 5 s timeout. On failure it adds a non-fatal test
  // failure naming the method and error and returns null; otherwise the caller must unref the
  // reply.
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* params) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, owner_.c_str(), path.c_str(), iface, method,
                                    params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << method << ": " << (error ? error->message : "?");
      g_clear_error(&error);
    }
    return reply;
  }

  // owner_ is the bus name every call is addressed to, and item_path_ is the item's object path.
  std::string owner_, item_path_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace quorvel::testing
