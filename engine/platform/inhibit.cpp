#include "engine/platform/inhibit.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/platform/dbus.hpp"

namespace pontra::platform {
namespace {

constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/ScreenSaver";
constexpr const char* kGnomeScreenSaver = "org.gnome.ScreenSaver";
constexpr const char* kGnomeScreenSaverPath = "/org/gnome/ScreenSaver";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

gint timeout_ms(std::chrono::milliseconds timeout) {
  return static_cast<gint>(timeout.count() > 0 ? timeout.count() : 1);
}

// A method call that waits at most `timeout`; nothing on an error reply, a reply of another type or no reply.
Variant call(GDBusConnection* conn, const char* destination, const char* path, const char* interface,
             const char* method, GVariant* params, const char* reply_type, std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, destination, path, interface, method, params,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeout), nullptr, &error);
  g_clear_error(&error);
  return Variant(reply);
}

std::optional<bool> get_active(GDBusConnection* conn, const char* destination, const char* path,
                               std::chrono::milliseconds timeout) {
  Variant reply = call(conn, destination, path, destination, "GetActive", nullptr, "(b)", timeout);
  if (!reply) return std::nullopt;
  gboolean active = FALSE;
  g_variant_get(reply.get(), "(b)", &active);
  return active != FALSE;
}

std::optional<std::uint32_t> take_cookie(GDBusConnection* session, std::chrono::milliseconds timeout) {
  const std::string who(kInhibitWho), why(kInhibitWhy);
  Variant reply = call(session, kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit",
                       g_variant_new("(ss)", who.c_str(), why.c_str()), "(u)", timeout);
  if (!reply) return std::nullopt;
  guint32 cookie = 0;
  g_variant_get(reply.get(), "(u)", &cookie);
  return cookie;
}

util::UniqueFd take_login_lock(const std::string& system_bus, std::chrono::milliseconds timeout) {
  DbusConnection conn = dbus_connect(system_bus, timeout);
  if (!conn) return {};
  const std::string who(kInhibitWho), why(kInhibitWhy);
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* raw = g_dbus_connection_call_with_unix_fd_list_sync(
      conn.get(), kLogin, kLoginPath, kLoginManager, "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeout), nullptr, &fds, nullptr, &error);
  g_clear_error(&error);
  Variant reply(raw);
  util::UniqueFd lock;
  if (reply && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    // The list keeps its own descriptors; this is a duplicate that outlives it.
    lock.reset(g_unix_fd_list_get(fds, index, &error));
    g_clear_error(&error);
  }
  if (fds != nullptr) g_object_unref(fds);
  return lock;
}

}  // namespace

InhibitState& process_inhibit_state() {
  static InhibitState* const state = new InhibitState;  // never destroyed: threads may use it at exit
  return *state;
}

void inhibit_sleep(InhibitState& state, const SessionBus& session, const std::string& system_bus,
                   std::chrono::milliseconds timeout, bool on) {
  std::lock_guard lock(state.mu);
  std::optional<InhibitRecord> previous = std::exchange(state.current, std::nullopt);
  if (previous) {
    previous->lock.reset();  // ends the login manager's lock
    if (previous->cookie) {
      if (GDBusConnection* bus = session()) {
        call(bus, kScreenSaver, kScreenSaverPath, kScreenSaver, "UnInhibit", g_variant_new("(u)", *previous->cookie),
             nullptr, timeout);
      }
    }
  }
  if (!on) return;
  InhibitRecord record;
  if (GDBusConnection* bus = session()) record.cookie = take_cookie(bus, timeout);
  record.lock = take_login_lock(system_bus, timeout);
  state.current = std::move(record);
}

void simulate_user_activity(GDBusConnection* session, std::chrono::milliseconds timeout) {
  if (session == nullptr) return;
  call(session, kScreenSaver, kScreenSaverPath, kScreenSaver, "SimulateUserActivity", nullptr, nullptr, timeout);
}

bool screensaver_active(GDBusConnection* session, std::chrono::milliseconds timeout) {
  if (session == nullptr) return false;
  if (get_active(session, kGnomeScreenSaver, kGnomeScreenSaverPath, timeout) == true) return true;
  return get_active(session, kScreenSaver, kScreenSaverPath, timeout).value_or(false);
}

std::optional<std::string> can_hibernate(const std::string& system_bus, std::chrono::milliseconds timeout) {
  DbusConnection conn = dbus_connect(system_bus, timeout);
  if (!conn) return std::nullopt;
  Variant reply = call(conn.get(), kLogin, kLoginPath, kLoginManager, "CanHibernate", nullptr, "(s)", timeout);
  if (!reply) return std::nullopt;
  const gchar* answer = nullptr;
  g_variant_get(reply.get(), "(&s)", &answer);
  return std::string(answer != nullptr ? answer : "");
}

}  // namespace pontra::platform
