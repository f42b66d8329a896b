#pragma once
// A stand-in notification server (org.freedesktop.Notifications) on a test's own bus: it
// announces the capabilities a test gives it and records every notification it is sent. It runs
// on a connection and thread of its own, so that callers blocked in a synchronous call from
// their main loop still get their answers.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/dbus/menu_bus.hpp"

namespace test_dbus {

// One Notify call as it arrived; the icon, replaces id, hints and timeout are not kept, and id is
// the value handed back to the caller.
struct ReceivedNotification {
  std::string app_name, summary, body;
  std::vector<std::string> actions;
  guint32 id = 0;
};

class NotificationServer {
 public:
  // The thread is started in the body, when every member, context_ and loop_ included, is already
  // initialised; thread_ is declared before them, so starting it in the initialiser list would let
  // run() see them unset.
  NotificationServer(std::string bus_address, std::vector<std::string> capabilities)
      : address_(std::move(bus_address)), capabilities_(std::move(capabilities)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(m_);
    // Returns once run() has set ready_, whether connecting and taking the name worked or not.
    cv_.wait(lock, [&] { return ready_; });
  }
  ~NotificationServer() {
    // A source of the server's own loop, so that the quit cannot come before the loop runs.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    // Attached to context_, the context the loop runs, so the quit is carried out on the server
    // thread.
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // Joined before the unrefs, because run() uses loop_ until it returns.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Empty when the server holds its name on the bus; the reason otherwise.
  std::string error() {
    // Settled by the time the constructor returns; it does not change afterwards.
    std::lock_guard lock(m_);
    return error_;
  }
  std::vector<ReceivedNotification> received() {
    std::lock_guard lock(m_);
    return received_;
  }
  // Only GetCapabilities calls answered after this see the new list.
  void set_capabilities(std::vector<std::string> capabilities) {
    std::lock_guard lock(m_);
    capabilities_ = std::move(capabilities);
  }
  // Emits ActionInvoked or NotificationClosed as the server would; takes `args`.
  void emit(const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus_, nullptr, kPath, kInterface, signal, args, nullptr);
    // Returns once the signal has been written out, so whatever the caller does next reaches the
    // bus after it.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = "org.freedesktop.Notifications";
  static constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

  void run() {
    GMainContext* context = context_;
    // With context_ as this thread's default, the connection made next and the object registered
    // on it dispatch their callbacks into context_, that is, into loop_ on this thread.
    g_main_context_push_thread_default(context);
    GError* failure = nullptr;
    bus_ = connect_to_bus(address_, &failure);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (bus_) {
      // A single static table serves every server; the instance comes in through the user-data
      // pointer `this`.
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<NotificationServer*>(self)->handle(method, params, invocation);
          },
          nullptr,
          nullptr,
          {}};
      // Registered before the name is requested, so the object is already answering by the time
      // the name is held.
      g_dbus_connection_register_object(bus_, kPath, info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      // 4: fail rather than queue when another server holds the name.
      GVariant* owned = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", kInterface, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
      // Stays 0 when the call fails, in which case `failure` carries the reason.
      guint32 result = 0;
      if (owned) {
        g_variant_get(owned, "(u)", &result);
        g_variant_unref(owned);
      }
      // 1 is the primary-owner reply of RequestName; any other reply, under the do-not-queue flag,
      // leaves the name with someone else.
      if (!failure && result != 1) error_ = "the name is owned by another server";
    }
    {
      std::lock_guard lock(m_);
      // A connection or call failure replaces any earlier message in error_.
      if (failure) error_ = failure->message;
      ready_ = true;
    }
    g_clear_error(&failure);
    cv_.notify_all();
    // Runs until the idle source added by the destructor quits it.
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    if (bus_) {
      // The connection is closed and released on this thread, before its context is popped.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context);
  }

  void handle(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      {
        std::lock_guard lock(m_);
        for (const auto& c : capabilities_) g_variant_builder_add(&caps, "s", c.c_str());
      }
      // The builder's contents become the single string-array argument of the reply.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    } else if (method == "Notify") {
      ReceivedNotification r;
      const char *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      // Passing nullptr skips the hints and the timeout; the icon and the replaces id are read but
      // never stored.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, nullptr, nullptr);
      r.app_name = app;
      r.summary = summary;
      r.body = body;
      const char* action;
      while (g_variant_iter_loop(actions, "&s", &action)) r.actions.push_back(action);
      g_variant_iter_free(actions);
      {
        std::lock_guard lock(m_);
        // Ids count Notify calls from 1 and ignore the replaces id; the third notification gets 3
        // even when it names 1 to replace.
        r.id = static_cast<guint32>(received_.size() + 1);
        received_.push_back(r);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", r.id));
    } else {
      // CloseNotification and any other method get an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::string address_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_ and waited on through cv_; it is set once.
  bool ready_ = false;
  std::string error_;
  std::vector<std::string> capabilities_;
  std::vector<ReceivedNotification> received_;
  // Created together with the object and freed in the destructor after the join.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  // Written by the server thread before ready_ is set; emit() reads it from the test's thread
  // after that.
  GDBusConnection* bus_ = nullptr;
};

}  // namespace test_dbus
