#include "engine/platform/dbus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

namespace pontra::platform {
namespace {

struct ConnectWait {
  GDBusConnection* conn = nullptr;
  bool done = false;
};

void on_connected(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<ConnectWait*>(data);
  wait->conn = g_dbus_connection_new_for_address_finish(result, nullptr);
  wait->done = true;
}

gboolean on_connect_timeout(gpointer data) {
  g_cancellable_cancel(static_cast<GCancellable*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

DbusConnection::~DbusConnection() {
  if (conn_ == nullptr) return;
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

DbusConnection& DbusConnection::operator=(DbusConnection&& o) noexcept {
  if (this != &o) {
    DbusConnection previous(conn_);
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}

std::optional<std::string> standard_session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      g_autofree char* escaped = g_dbus_address_escape_value(socket.c_str());
      return std::string("unix:path=") + escaped;
    }
  }
  return std::nullopt;
}

std::string standard_system_bus_address() {
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return address;
  }
  return "unix:path=/var/run/dbus/system_bus_socket";
}

DbusConnection dbus_connect(const std::string& address, std::chrono::milliseconds limit) {
  // The connection is made on GDBus's own thread; this thread waits on a private context for its answer or for
  // the time limit, which cancels the attempt.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  ConnectWait wait;
  g_dbus_connection_new_for_address(address.c_str(),
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, cancel, on_connected, &wait);
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count() > 0 ? limit.count() : 1));
  g_source_set_callback(timer, on_connect_timeout, cancel, nullptr);
  g_source_attach(timer, context);
  while (!wait.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return DbusConnection(wait.conn);
}

}  // namespace pontra::platform
