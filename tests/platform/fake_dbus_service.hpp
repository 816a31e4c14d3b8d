// A D-Bus service fake for tests: owns a name on the session bus through a
// connection of its own and answers on a thread of its own, so that the code
// under test can make blocking calls from the test thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/session_bus.hpp"

namespace quorvel::testing {

// One method call the fake received. args holds a reference taken in on_call and dropped only by
// the destructor, so copies handed out by calls() share the pointer without owning it.
struct DbusCall {
  std::string sender;
  std::string object_path;
  std::string method;
  std::string params;        // g_variant_print form
  GVariant* args = nullptr;  // owned by the fake
};

// Runs a GLib main loop with its own bus connection on its own thread; the constructor blocks
// until that thread has registered each object path and become primary owner of the name, or given
// up.
class FakeDbusService {
 public:
  // Returns the reply (floating reference) or nullptr for an error reply.
  using Handler = std::function<GVariant*(const DbusCall& call)>;
  // The same without the caller's name.
  using PlainHandler = std::function<GVariant*(const std::string& path, const std::string& method,
                                               GVariant* params)>;

  // objects: object paths that all serve the interface of introspection_xml.
  FakeDbusService(std::string bus_name, std::vector<std::string> objects,
                  std::string introspection_xml, Handler handler)
      : name_(std::move(bus_name)),
        objects_(std::move(objects)),
        xml_(std::move(introspection_xml)),
        handler_(std::move(handler)) {
    // run() ends startup through finish(), which sets state_ under mutex_ and wakes this wait.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return state_ != State::Starting; });
  }

  FakeDbusService(std::string bus_name, std::vector<std::string> objects,
                  std::string introspection_xml, PlainHandler handler)
      : FakeDbusService(std::move(bus_name), std::move(objects), std::move(introspection_xml),
                        Handler([handler = std::move(handler)](const DbusCall& call) {
                          // The sender is dropped; args stays owned by the fake.
                          return handler(call.object_path, call.method, call.args);
                        })) {}

  ~FakeDbusService() {
    // The loop runs on the fake's thread, so the quit is queued on its context. loop_ is null only
    // if startup failed, and then the thread has already returned, so join does not block.
    if (loop_) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
    // After this, the args pointers in copies from calls() are no longer valid.
    for (auto& call : calls_) {
      if (call.args) g_variant_unref(call.args);
    }
  }

  bool owned() const { return state_ == State::Owned; }

  std::vector<DbusCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

  // The connection, for signals the fake emits; valid while it runs.
  GDBusConnection* connection() const { return connection_; }
  GMainContext* context() const { return context_; }

 private:
  enum class State { Starting, Owned, Failed };

  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    auto* self = static_cast<FakeDbusService*>(self_ptr);
    DbusCall call;
    {
      std::lock_guard lock(self->mutex_);
      gchar* printed = g_variant_print(params, TRUE);
      call = {sender ? sender : "", path, method, printed, g_variant_ref(params)};
      self->calls_.push_back(call);
      g_free(printed);
    }
    // Notified before the handler runs, so wait_for_calls sees a call while its reply is still
    // pending.
    self->cv_.notify_all();
    // Called without mutex_ held, so a slow or blocking handler does not hold up calls() or
    // wait_for_calls.
    GVariant* reply = self->handler_(call);
    if (reply) {
      g_dbus_method_invocation_return_value(invocation, reply);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "fake refused");
    }
  }

  void finish(State state) {
    {
      std::lock_guard lock(mutex_);
      state_ = state;
    }
    cv_.notify_all();
  }

  void run() {
    context_ = g_main_context_new();
    // GDBus dispatches a registered object's calls on the thread-default context of the thread
    // that registered it, so this must come before registration for on_call to run in this loop.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = testing::new_session_bus_connection(&error);
    GDBusNodeInfo* node =
        connection_ ? g_dbus_node_info_new_for_xml(xml_.c_str(), &error) : nullptr;
    bool ok = node != nullptr;
    // Static because the registration keeps a pointer to the table; `this` is the user data
    // on_call receives.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    for (const auto& path : objects_) {
      if (!ok) break;
      // Only the first interface in the XML is served, on each listed path; the first failed
      // registration skips the rest and the name request.
      ok = g_dbus_connection_register_object(connection_, path.c_str(), node->interfaces[0],
                                             &vtable, this, nullptr, &error) != 0;
    }
    if (ok) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* do not queue */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      ok = result == 1;  // primary owner
    }
    g_clear_error(&error);
    if (node) g_dbus_node_info_unref(node);
    // Everything is released before finish(), so connection() and context() return null after a
    // failed start.
    if (!ok) {
      if (connection_) g_object_unref(connection_);
      connection_ = nullptr;
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
      context_ = nullptr;
      finish(State::Failed);
      return;
    }
    // Set before finish(Owned), so the destructor finds it.
    loop_ = g_main_loop_new(context_, FALSE);
    finish(State::Owned);
    g_main_loop_run(loop_);
    // Closing the connection makes the bus drop the name.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string name_;
  std::vector<std::string> objects_;
  std::string xml_;
  Handler handler_;
  // Guards state_ and calls_; cv_ is notified when startup ends and on each recorded call.
  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  std::vector<DbusCall> calls_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace quorvel::testing
