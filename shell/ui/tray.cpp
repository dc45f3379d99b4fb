#include "shell/ui/tray.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "engine/util/fs.hpp"

namespace pontra::ui {
namespace {

constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr int kBusCallLimitMs = 5000;
constexpr const char* kIconName = "pontra-tray";

// The few entry points of the indicator library, by their C signatures. The indicator is a GObject; the enums
// are plain ints: category 0 is "application status", status 1 is "active".
struct IndicatorApi {
  void* (*create)(const char* id, const char* icon_name, int category, const char* icon_theme_path) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
};

template <class F>
bool resolve(void* handle, const char* name, F& out) {
  dlerror();
  void* symbol = dlsym(handle, name);
  if (!symbol) return false;
  out = reinterpret_cast<F>(symbol);
  return true;
}

// Loaded once; the library registers GObject types and is never closed.
Result<const IndicatorApi*> indicator_api() {
  static std::once_flag once;
  static std::optional<IndicatorApi> api;
  static std::string failure;
  std::call_once(once, [] {
    void* handle = dlopen(kIndicatorLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      failure = why ? why : kIndicatorLibrary;
      return;
    }
    IndicatorApi a;
    if (!resolve(handle, "app_indicator_new_with_path", a.create) ||
        !resolve(handle, "app_indicator_set_status", a.set_status) ||
        !resolve(handle, "app_indicator_set_menu", a.set_menu) ||
        !resolve(handle, "app_indicator_set_title", a.set_title)) {
      failure = std::string(kIndicatorLibrary) + ": brak funkcji biblioteki";
      return;
    }
    api = a;
  });
  if (!api) return fail(failure);
  return &*api;
}

Result<void> watcher_present() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(error ? error->message : "brak magistrali sesji");
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusCallLimitMs, nullptr, &error);
  if (!reply) return fail(error ? error->message : "NameHasOwner");
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  if (!owned) return fail("brak obszaru powiadomień (StatusNotifierWatcher)");
  return {};
}

// The icon as a file in a private folder, where the desktop's tray looks it up by name.
Result<std::filesystem::path> icon_folder(std::span<const std::uint8_t> png) {
  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "pontra-tray";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  const std::string bytes(reinterpret_cast<const char*>(png.data()), png.size());
  if (auto written = util::write_file_atomic(folder / (std::string(kIconName) + ".png"), bytes); !written) {
    return fail(std::move(written).error());
  }
  return folder;
}

struct ItemData {
  std::function<void(std::string_view)>* on_item;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (*item->on_item) (*item->on_item)(item->id);
}

}  // namespace

struct Tray::Impl {
  const IndicatorApi* api = nullptr;
  void* indicator = nullptr;
  std::function<void(std::string_view)> on_item;
};

Result<std::unique_ptr<Tray>> Tray::create(std::string_view id, std::span<const std::uint8_t> png,
                                           std::string_view tooltip, std::function<void(std::string_view)> on_item) {
  auto api = indicator_api();
  if (!api) return fail(std::move(api).error());
  if (auto present = watcher_present(); !present) return fail(std::move(present).error());
  auto folder = icon_folder(png);
  if (!folder) return fail(std::move(folder).error());
  auto impl = std::make_unique<Impl>();
  impl->api = *api;
  impl->on_item = std::move(on_item);
  impl->indicator = impl->api->create(std::string(id).c_str(), kIconName, 0, folder->c_str());
  if (!impl->indicator) return fail("nie udało się utworzyć ikony");
  impl->api->set_status(impl->indicator, 1);
  std::unique_ptr<Tray> tray(new Tray(std::move(impl)));
  tray->set_tooltip(tooltip);
  return tray;
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_ && impl_->indicator) g_object_unref(impl_->indicator);
}

Result<void> Tray::set_menu(const std::vector<TrayEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayEntry& e : entries) {
    GtkWidget* item = e.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.text.c_str());
    if (!item) {
      g_object_ref_sink(menu);
      g_object_unref(menu);
      return fail("nie udało się utworzyć pozycji menu");
    }
    if (!e.id.empty()) {
      gtk_widget_set_sensitive(item, e.enabled);
      g_signal_connect_data(
          item, "activate", G_CALLBACK(on_activate), new ItemData{&impl_->on_item, e.id},
          [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags(0));
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // The indicator takes its own reference and drops the one on the menu it replaces.
  impl_->api->set_menu(impl_->indicator, GTK_MENU(menu));
  return {};
}

void Tray::set_tooltip(std::string_view text) {
  tooltip_ = std::string(text);
  impl_->api->set_title(impl_->indicator, tooltip_.c_str());
}

}  // namespace pontra::ui
