#include "platform/session_lock.hpp"

#include <gio/gio.h>

#include <cstring>
#include <mutex>

#include "platform/bus_connection.hpp"
#include "platform/glib_handle.hpp"

namespace quorvel::platform {
namespace {

// The poll runs every 1.5 s; a bus peer that hangs must not stretch it much.
// Every question of one poll shares this limit.
constexpr int kPollLimitMs = 500;

// Screen savers that tell through GetActive whether the session is locked:
// the common interface, served at either of two paths, and the desktops' own.
// The bus name is also the interface.
struct ScreenSaver {
  const char* name;
  const char* path;
};
constexpr ScreenSaver kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
    {"org.mate.ScreenSaver", "/org/mate/ScreenSaver"},
    {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver"},
    {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver"},
};

// Which screen savers' names are on the session bus, kept by a watch on
// their owner changes: one ListNames when the watch starts, then nothing on
// the bus until a saver comes or goes. The changes queue up on a main context
// of the watch's own and are taken in at the start of each poll.
class SaverNames {
 public:
  // Fills `present` with what the bus last told of `session`.
  static void present_on(GDBusConnection* session, bool (&present)[G_N_ELEMENTS(kScreenSavers)]) {
    static std::mutex mutex;
    static SaverNames* watch = nullptr;
    std::lock_guard lock(mutex);
    if (watch && watch->bus_.get() != session) {
      delete watch;
      watch = nullptr;
    }
    if (!watch) watch = new SaverNames(session);
    watch->take_changes();
    std::memcpy(present, watch->present_, sizeof present);
  }

 private:
  explicit SaverNames(GDBusConnection* session)
      : bus_(G_DBUS_CONNECTION(g_object_ref(session))), context_(g_main_context_new()) {
    // Subscribed before the listing, so no change falls between the two; a
    // change the listing already shows sets the same owner again.
    g_main_context_push_thread_default(context_.get());
    for (std::size_t i = 0; i < G_N_ELEMENTS(kScreenSavers); ++i) {
      if (i > 0 && std::strcmp(kScreenSavers[i].name, kScreenSavers[i - 1].name) == 0) continue;
      subscriptions_[count_++] = g_dbus_connection_signal_subscribe(
          bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
          "/org/freedesktop/DBus", kScreenSavers[i].name, G_DBUS_SIGNAL_FLAGS_NONE,
          on_owner_changed, this, nullptr);
    }
    g_main_context_pop_thread_default(context_.get());
    const VariantHandle reply{g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kPollLimitMs, nullptr,
        nullptr)};
    if (!reply) return;
    const VariantHandle names{g_variant_get_child_value(reply.get(), 0)};
    GVariantIter iter;
    g_variant_iter_init(&iter, names.get());
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) set(name, true);
  }
  SaverNames(const SaverNames&) = delete;
  SaverNames& operator=(const SaverNames&) = delete;
  ~SaverNames() {
    for (int i = 0; i < count_; ++i)
      g_dbus_connection_signal_unsubscribe(bus_.get(), subscriptions_[i]);
    take_changes();
  }

  void take_changes() {
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
  }

  void set(const char* name, bool owned) {
    for (std::size_t i = 0; i < G_N_ELEMENTS(kScreenSavers); ++i)
      if (std::strcmp(name, kScreenSavers[i].name) == 0) present_[i] = owned;
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant* params, gpointer data) {
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    static_cast<SaverNames*>(data)->set(name, new_owner[0] != '\0');
  }

  // Declared in this order so the context goes before the bus.
  ObjectHandle<GDBusConnection> bus_;
  MainContextHandle context_;
  guint subscriptions_[G_N_ELEMENTS(kScreenSavers)] = {};
  int count_ = 0;
  bool present_[G_N_ELEMENTS(kScreenSavers)] = {};
};

// One poll. Its questions are all in flight together and their answers come
// in on a main context of the polls' own, so that a slow peer delays the
// others by nothing and the whole poll by the limit at most. A screen saver
// is asked only when its name is on the bus: nothing is started for the
// question, and a desktop without any asks nothing.
// That context is made once and kept: one poll at a time uses it, and a poll
// leaves nothing pending on it.
class Poll {
 public:
  Poll()
      : lock_(mutex()),
        context_(context()),
        cancellable_(g_cancellable_new()),
        deadline_us_(g_get_monotonic_time() + kPollLimitMs * G_GINT64_CONSTANT(1000)) {
    g_main_context_push_thread_default(context_);
  }
  Poll(const Poll&) = delete;
  Poll& operator=(const Poll&) = delete;
  ~Poll() {
    // Replies still out are cancelled; their callbacks must run before the
    // poll goes away.
    g_cancellable_cancel(cancellable_.get());
    while (pending_ > 0) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
  }

  void ask_screen_savers(GDBusConnection* session) {
    bool present[G_N_ELEMENTS(kScreenSavers)] = {};
    SaverNames::present_on(session, present);
    for (std::size_t i = 0; i < G_N_ELEMENTS(kScreenSavers); ++i) {
      if (!present[i]) continue;
      const ScreenSaver& saver = kScreenSavers[i];
      send(session, saver.name, saver.path, saver.name, "GetActive", nullptr,
           G_VARIANT_TYPE("(b)"));
    }
  }

  void ask_logind(GDBusConnection* system) {
    send(system, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
         "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"),
         G_VARIANT_TYPE("(v)"));
  }

  // Waits until every answer is in or one said "locked". Only a positive
  // answer counts; every error, a missing service included, is "not locked".
  bool locked() {
    while (pending_ > 0 && !locked_) g_main_context_iteration(context_, TRUE);
    return locked_;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static GMainContext* context() {
    static GMainContext* const c = g_main_context_new();
    return c;
  }

  struct Call {
    Poll* poll;
    ObjectHandle<GDBusConnection> bus;
  };

  void send(GDBusConnection* bus, const char* name, const char* path, const char* iface,
            const char* method, GVariant* params, const GVariantType* reply_type) {
    const gint64 left_ms = (deadline_us_ - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return;
    }
    ++pending_;
    auto* call =
        new Call{this, ObjectHandle<GDBusConnection>{G_DBUS_CONNECTION(g_object_ref(bus))}};
    g_dbus_connection_call(bus, name, path, iface, method, params, reply_type,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(left_ms),
                           cancellable_.get(), on_reply, call);
  }

  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    Poll* poll = call->poll;
    const VariantHandle reply{
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)};
    if (reply) {
      VariantHandle value{g_variant_get_child_value(reply.get(), 0)};
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT))
        value.reset(g_variant_get_variant(value.get()));
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
          g_variant_get_boolean(value.get()))
        poll->locked_ = true;
    }
    delete call;
    --poll->pending_;
  }

  std::lock_guard<std::mutex> lock_;
  GMainContext* context_;
  ObjectHandle<GCancellable> cancellable_;
  gint64 deadline_us_;
  int pending_ = 0;
  bool locked_ = false;
};

}  // namespace

bool input_desktop_locked() {
  const ObjectHandle<GDBusConnection> session{bus_connection(G_BUS_TYPE_SESSION)};
  const ObjectHandle<GDBusConnection> system{bus_connection(G_BUS_TYPE_SYSTEM)};
  Poll poll;
  if (session) poll.ask_screen_savers(session.get());
  if (system) poll.ask_logind(system.get());
  return poll.locked();
}

}  // namespace quorvel::platform
