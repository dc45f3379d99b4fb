#include "shell/ui/notify.hpp"

#include <gio/gio.h>

#include <atomic>
#include <string>

#include "engine/log/log.hpp"

namespace pontra::ui {
namespace {

constexpr int kCallLimitMs = 5000;
std::atomic<bool> g_enabled{false};

void on_reply(GObject* source, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) log::warn("app", "powiadomienie: {}", error ? error->message : "brak odpowiedzi");
}

}  // namespace

void enable_notifications() { g_enabled.store(true); }

void notify(std::string_view title, std::string_view body) {
  if (!g_enabled.load()) return;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log::warn("app", "powiadomienie: {}", error ? error->message : "brak magistrali sesji");
    return;
  }
  const std::string summary(title);
  const std::string text(body);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Pontra", 0u, "", summary.c_str(), text.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, on_reply, nullptr);
}

}  // namespace pontra::ui
