#include "platform/session_lock.hpp"

#include <gio/gio.h>

#include <initializer_list>
#include <mutex>

namespace quorvel::platform {
namespace {

// The poll runs every 1.5 s; a bus peer that hangs must not stretch it much.
constexpr int kCallTimeoutMs = 500;

// Answers true only for a reply that says "locked"; every error, a missing
// service included, is "not locked".
bool call_for_bool(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                   const char* method, GVariant* params, const GVariantType* reply_type,
                   bool reply_is_variant) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, params, reply_type,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                                                nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  bool locked = false;
  GVariant* value = nullptr;
  g_variant_get(reply, reply_is_variant ? "(v)" : "(@b)", &value);
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    locked = g_variant_get_boolean(value);
  }
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

// The bus connection is kept between polls: connecting and authenticating
// anew every 1.5 s cost far more than the calls themselves. A connection
// that closed is replaced on the next poll. The caller owns one reference.
GDBusConnection* bus_or_null(GBusType type) {
  static std::mutex mutex;
  static GDBusConnection* kept[2] = {nullptr, nullptr};
  std::lock_guard lock(mutex);
  GDBusConnection*& slot = kept[type == G_BUS_TYPE_SYSTEM ? 1 : 0];
  if (slot && g_dbus_connection_is_closed(slot)) {
    g_object_unref(slot);
    slot = nullptr;
  }
  if (!slot) {
    GError* error = nullptr;
    slot = g_bus_get_sync(type, nullptr, &error);
    g_clear_error(&error);
    if (!slot) return nullptr;
  }
  return G_DBUS_CONNECTION(g_object_ref(slot));
}

bool screensaver_active() {
  GDBusConnection* bus = bus_or_null(G_BUS_TYPE_SESSION);
  if (!bus) return false;
  // Desktops publish the interface at either of these paths.
  bool locked = false;
  for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}) {
    if (call_for_bool(bus, "org.freedesktop.ScreenSaver", path, "org.freedesktop.ScreenSaver",
                      "GetActive", nullptr, G_VARIANT_TYPE("(b)"), false)) {
      locked = true;
      break;
    }
  }
  g_object_unref(bus);
  return locked;
}

bool logind_locked_hint() {
  GDBusConnection* bus = bus_or_null(G_BUS_TYPE_SYSTEM);
  if (!bus) return false;
  bool locked = call_for_bool(bus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                              "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"),
                              G_VARIANT_TYPE("(v)"), true);
  g_object_unref(bus);
  return locked;
}

}  // namespace

bool input_desktop_locked() { return screensaver_active() || logind_locked_hint(); }

}  // namespace quorvel::platform
