#include "platform/session_lock.hpp"

#include <gio/gio.h>

#include <initializer_list>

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

GDBusConnection* bus_or_null(GBusType type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(type, nullptr, &error);
  g_clear_error(&error);
  return bus;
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
