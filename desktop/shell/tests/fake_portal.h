// A stand-in for the desktop portal's settings on the session bus, on a thread and a bus
// connection of its own: answers Read/ReadOne for the colour scheme and signals changes.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orv::shell::testing {

// Runs its own GMainContext on its own thread. state_ is 0 while starting, 1 once the object is
// registered and the bus name obtained, and 2 if either failed.
class FakePortal {
 public:
  explicit FakePortal(guint32 scheme) : scheme_(scheme) {}
  ~FakePortal() { stop(); }

  bool start() {
    thread_ = std::thread([this] { loop(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return state_ != 0; });
    // Also false after the 10 s timeout, since state_ is then still 0.
    return state_ == 1;
  }
  void set(guint32 scheme) {
    // scheme_ is stored before the emission is queued, so the signal runs on the portal's thread
    // and carries the new value.
    scheme_ = scheme;
    g_main_context_invoke(
        ctx_,
        +[](gpointer p) -> gboolean {
          auto* self = static_cast<FakePortal*>(p);
          g_dbus_connection_emit_signal(
              self->conn_, nullptr, "/org/freedesktop/portal/desktop",
              "org.freedesktop.portal.Settings", "SettingChanged",
              g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                            g_variant_new_uint32(self->scheme_)),
              nullptr);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void stop() {
    if (!thread_.joinable()) return;
    // Only a running loop needs quitting; after a failed setup the thread ends by itself.
    if (state_ == 1)
      g_main_context_invoke(
          ctx_,
          +[](gpointer p) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(p));
            return G_SOURCE_REMOVE;
          },
          loop_);
    thread_.join();
  }

 private:
  void loop() {
    ctx_ = g_main_context_new();
    // Becomes thread default so that bus callbacks for this connection are dispatched on ctx_.
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    // A connection separate from the code under test, so the portal name is owned by this object
    // alone.
    conn_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* xml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = conn_ ? g_dbus_node_info_new_for_xml(xml, nullptr) : nullptr;
    static const GDBusInterfaceVTable vt = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant*, GDBusMethodInvocation* inv, gpointer p) {
          auto* self = static_cast<FakePortal*>(p);
          GVariant* v = g_variant_new_uint32(self->scheme_);
          // Read wraps the value once more than ReadOne.
          if (g_strcmp0(method, "Read") == 0) v = g_variant_new_variant(v);
          g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
        },
        nullptr,
        nullptr,
        {nullptr}};
    bool ok = info && g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop",
                                                        info->interfaces[0], &vt, this, nullptr,
                                                        nullptr) > 0;
    if (ok) {
      // Failure of the call leaves rc at 0, which counts as failure like any code but 1.
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 rc = 0;
      if (r) {
        g_variant_get(r, "(u)", &rc);
        g_variant_unref(r);
      }
      ok = rc == 1;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under mu_ so that start's predicate sees it after the notify.
      state_ = ok ? 1 : 2;
    }
    cv_.notify_all();
    // Blocks until stop() queues the quit; cleanup then runs on this same thread.
    if (ok) g_main_loop_run(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  std::atomic<guint32> scheme_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace orv::shell::testing
