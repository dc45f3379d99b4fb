#pragma once

// Blocking D-Bus over GDBus with a time limit on everything: connecting, authenticating and every call.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

typedef struct _GDBusConnection GDBusConnection;

namespace pontra::platform {

// An open message-bus connection; closed when dropped.
class DbusConnection {
 public:
  DbusConnection() = default;
  explicit DbusConnection(GDBusConnection* conn) noexcept : conn_(conn) {}
  ~DbusConnection();
  DbusConnection(DbusConnection&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  DbusConnection& operator=(DbusConnection&& o) noexcept;
  DbusConnection(const DbusConnection&) = delete;
  DbusConnection& operator=(const DbusConnection&) = delete;

  GDBusConnection* get() const noexcept { return conn_; }
  explicit operator bool() const noexcept { return conn_ != nullptr; }

 private:
  GDBusConnection* conn_ = nullptr;
};

// The standard buses: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in XDG_RUNTIME_DIR (nothing when
// neither exists; no bus is ever launched); DBUS_SYSTEM_BUS_ADDRESS, else the system socket.
std::optional<std::string> standard_session_bus_address();
std::string standard_system_bus_address();

// Connects to the bus at `address` and registers with it, within `limit`; an empty connection on any failure.
DbusConnection dbus_connect(const std::string& address, std::chrono::milliseconds limit);

}  // namespace pontra::platform
