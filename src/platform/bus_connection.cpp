#include "platform/bus_connection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/glib_handle.hpp"

namespace quorvel::platform {
namespace {

// Where a bus's socket is, when its address names one: "unix:path=..." in
// the environment, or the system bus's usual place. Empty when unknown.
std::string socket_path(GBusType type) {
  const char* address = std::getenv(type == G_BUS_TYPE_SYSTEM ? "DBUS_SYSTEM_BUS_ADDRESS"
                                                              : "DBUS_SESSION_BUS_ADDRESS");
  if (!address) return type == G_BUS_TYPE_SYSTEM ? "/var/run/dbus/system_bus_socket" : "";
  std::string_view rest(address);
  if (!rest.starts_with("unix:")) return {};
  rest.remove_prefix(5);
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(",;");
    const std::string_view pair = rest.substr(0, end);
    if (pair.starts_with("path=")) return std::string(pair.substr(5));
    if (end == std::string_view::npos || rest[end] == ';') break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// Which file a socket path names now: a socket that appears or is made anew
// reads differently (its change time too, as a new file may get the inode
// number of the one it replaced).
struct SocketFile {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  time_t changed_s = 0;
  long changed_ns = 0;
  bool operator==(const SocketFile&) const = default;
};
SocketFile socket_file(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

GDBusConnection* connect(GBusType type) {
  const CharsHandle address{g_dbus_address_get_for_bus_sync(type, nullptr, nullptr)};
  if (!address) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  // Off already for a connection of one's own; said so, as it is the point.
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// A bus that could not be reached (the system bus where the machine runs no
// logind, say) is not tried on every call: again as soon as its socket
// appears or is made anew, otherwise after a wait that doubles up to a bound.
constexpr gint64 kFirstRetryUs = gint64{6} * G_USEC_PER_SEC;
constexpr gint64 kLongestRetryUs = gint64{60} * G_USEC_PER_SEC;

}  // namespace

// The connection is kept between calls: connecting and authenticating anew
// for every lock poll cost far more than the calls themselves. One that
// closed (its bus went) is dropped and replaced on the next call.
GDBusConnection* bus_connection(GBusType type) {
  struct Kept {
    GDBusConnection* bus = nullptr;
    bool failed = false;
    gint64 retry_at_us = 0;
    gint64 wait_us = 0;
    SocketFile socket;
  };
  static std::mutex mutex;
  static Kept kept[2];
  std::lock_guard lock(mutex);
  Kept& slot = kept[type == G_BUS_TYPE_SYSTEM ? 1 : 0];
  if (slot.bus && g_dbus_connection_is_closed(slot.bus)) {
    g_object_unref(slot.bus);
    slot.bus = nullptr;
  }
  if (!slot.bus) {
    const std::string path = socket_path(type);
    const SocketFile socket = socket_file(path);
    const gint64 now = g_get_monotonic_time();
    if (slot.failed && now < slot.retry_at_us && socket == slot.socket) return nullptr;
    slot.bus = connect(type);
    if (!slot.bus) {
      slot.wait_us = slot.failed && socket == slot.socket
                         ? std::min(slot.wait_us * 2, kLongestRetryUs)
                         : kFirstRetryUs;
      slot.failed = true;
      slot.retry_at_us = now + slot.wait_us;
      slot.socket = socket;
      return nullptr;
    }
    slot.failed = false;
  }
  return G_DBUS_CONNECTION(g_object_ref(slot.bus));
}

}  // namespace quorvel::platform
