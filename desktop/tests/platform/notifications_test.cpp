// What reaches the desktop's notification server: a stand-in server owns its
// name on the test's session bus and records each notification.

#include "platform/notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace shotharbor {
namespace {

using namespace std::chrono_literals;

// GDBus checks incoming calls against these signatures before on_call sees them. In Notify,
// counting from 0, argument 3 is the summary and argument 4 the body, the two that on_call reads.
constexpr const char* INTERFACE_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Holds its own copies, because the strings read from a call belong to its message and the test
// looks at them later from another thread.
struct Shown {
  std::string summary;
  std::string body;
};

// Serves the name on its own connection and thread, as a separate program would.
class NotificationServer {
 public:
  // Returns once serve() knows whether it got the name, or after ten seconds. The thread starts in
  // the body, when the mutex and the condition variable it uses already exist.
  NotificationServer() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [this] { return owned_.has_value(); });
  }

  ~NotificationServer() {
    // The quit runs inside the loop's own context, so it is handled on the server thread.
    // G_SOURCE_REMOVE makes it run once.
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                          loop_);
    // serve() uses the loop and the context until it returns, so both are released only after the
    // join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // No answer within the constructor's wait counts as not owning the name.
  bool owns_name() {
    std::lock_guard lock(mutex_);
    return owned_.value_or(false);
  }

  // Waits for a notification and takes it out, so a second call waits for a new one. Nothing means
  // that the limit passed. Only the latest is kept: a second Notify before this call replaces the
  // first.
  std::optional<Shown> next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return shown_.has_value(); });
    return std::exchange(shown_, std::nullopt);
  }

 private:
  void serve() {
    // GDBus delivers callbacks to the context that is the thread's default when the object is
    // registered and the name requested, so this must come first for them to run in loop_.
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
    if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      // A connection of its own, not the process's shared session connection, makes the server a
      // separate peer on the bus although the code under test runs in the same process.
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    if (connection == nullptr || node == nullptr) {
      // Reports the failure at once, so the constructor need not wait out its ten seconds.
      settle_ownership(false);
    } else {
      static const GDBusInterfaceVTable VTABLE{&NotificationServer::on_call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a client that finds the name
      // also finds the object behind it.
      g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &VTABLE,
                                        this, nullptr, nullptr);
      // The second callback also runs when the name cannot be had at all, which is how another
      // server on the bus turns into false.
      g_bus_own_name_on_connection(
          connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationServer*>(self)->settle_ownership(true); },
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationServer*>(self)->settle_ownership(false); },
          this, nullptr);
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
    }
    if (connection != nullptr) g_object_unref(connection);
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  // The first answer stands: losing the name later does not change what the constructor and
  // owns_name() saw.
  void settle_ownership(bool owned) {
    std::lock_guard lock(mutex_);
    if (!owned_) owned_ = owned;
    changed_.notify_all();
  }

  // Runs on the server thread, so shown_ is written under the mutex that next() waits with.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* self = static_cast<NotificationServer*>(user_data);
    const std::string name(method);
    if (name == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // "&s" lends a pointer into parameters without copying; the Shown built below makes the
      // copy.
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      {
        std::lock_guard lock(self->mutex_);
        self->shown_ = Shown{summary, body};
        self->changed_.notify_all();
      }
      // Notify must answer with the notification's id; any nonzero number would do here.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1U));
    } else if (name == "GetCapabilities") {
      // Announcing body-markup tells clients that this server reads tags in the body, which is the
      // case where unescaped text would be taken as markup.
      const gchar* capabilities[] = {"body", "body-markup", "body-hyperlinks", "body-images", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    } else {
      // CloseNotification, the one method left in the interface, returns no values, so its reply
      // is empty.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  // Guards owned_ and shown_, which the server thread writes and the test thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  // Nothing until the bus has answered; the constructor waits for it to be filled.
  std::optional<bool> owned_;
  std::optional<Shown> shown_;
};

TEST(Notifications, TheBodyReachesTheServerAsTextNotMarkup) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus (run with run-with-keyring)";
  NotificationServer server;
  ASSERT_TRUE(server.owns_name()) << "another notification server owns the name on this bus";

  platform::notify("Upload failed", R"(<b>a.png</b> & <a href="https://x.example">more</a> <img src="y.png"/>)");
  const auto shown = server.next();
  ASSERT_TRUE(shown) << "no notification arrived";
  EXPECT_EQ(shown->summary, "Upload failed");
  // Angle brackets, ampersands and double quotes all arrive as entities, so a server that reads
  // markup shows the tags as plain characters. The summary holds none of them and is compared as
  // it is.
  EXPECT_EQ(shown->body,
            "&lt;b&gt;a.png&lt;/b&gt; &amp; &lt;a href=&quot;https://x.example&quot;&gt;more&lt;/a&gt; "
            "&lt;img src=&quot;y.png&quot;/&gt;");
}

}  // namespace
}  // namespace shotharbor
