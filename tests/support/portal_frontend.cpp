#include "support/portal_frontend.hpp"

#include <gio/gio.h>
#include <signal.h>

#include <utility>

namespace pontra::test {
namespace {

constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.pontratest";
constexpr const char* kDesktop = "pontratest";
constexpr const char* kControl = "org.pontra.Test.PortalBackend";

GDBusConnection* open_connection(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Runs on the connection's worker thread: records the calls to the frontend and drops every message meant for
// others, which a monitor must never answer.
GDBusMessage* on_monitored(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  auto* log = static_cast<PortalCallLog*>(data);
  GVariant* body = g_dbus_message_get_body(message);
  gchar* args = body ? g_variant_print(body, TRUE) : g_strdup("()");
  {
    std::lock_guard lock(log->mu);
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    log->calls.push_back({text(g_dbus_message_get_interface(message)), text(g_dbus_message_get_member(message)),
                          text(g_dbus_message_get_path(message)), args});
  }
  g_free(args);
  g_object_unref(message);
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<PortalFrontend>> PortalFrontend::start(const PortalFrontendOptions& options) {
  namespace fs = std::filesystem;
  std::unique_ptr<PortalFrontend> f(new PortalFrontend);
  fs::create_directories(f->dir_ / "home");
  fs::create_directories(f->dir_ / "portals");
  f->runtime_ = options.pipewire_runtime.value_or(f->dir_ / "run");
  fs::create_directories(f->runtime_);
  fs::permissions(f->runtime_, fs::perms::owner_all);
  std::string interfaces = "org.freedesktop.impl.portal.ScreenCast;";
  if (options.remote_desktop) interfaces += "org.freedesktop.impl.portal.RemoteDesktop;";
  put(f->dir_ / "portals" / "pontratest.portal",
      std::string("[portal]\nDBusName=") + kBackendName + "\nInterfaces=" + interfaces + "\nUseIn=" + kDesktop + "\n");

  // Nothing the frontend asks for is started by the bus: the document portal would mount a file system.
  auto bus = PrivateBus::start(std::chrono::seconds(10), BusActivation::none);
  if (!bus) return fail("session bus: " + bus.error().message);
  f->bus_ = std::move(*bus);

  f->monitor_conn_ = open_connection(f->bus_->address());
  if (f->monitor_conn_ == nullptr) return fail("cannot connect the bus monitor");
  g_dbus_connection_add_filter(f->monitor_conn_, on_monitored, f->monitored_.get(), nullptr);
  GError* error = nullptr;
  GVariant* became = g_dbus_connection_call_sync(
      f->monitor_conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
      "BecomeMonitor",
      g_variant_new_parsed("(['type=\\'method_call\\',destination=\\'org.freedesktop.portal.Desktop\\''], @u 0)"),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (became == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return fail("BecomeMonitor: " + text);
  }
  g_variant_unref(became);

  auto store = f->spawn({kPermissionStore, "--replace"}, {});
  if (!store) return fail(store.error());
  f->store_.emplace(std::move(*store));
  if (auto up = f->bus_->wait_for_name("org.freedesktop.impl.portal.PermissionStore"); !up) return fail(up.error());

  auto backend = f->spawn({"/usr/bin/python3", PONTRA_PORTAL_BACKEND, kBackendName, options.script}, {});
  if (!backend) return fail(backend.error());
  f->backend_.emplace(std::move(*backend));
  if (auto up = f->bus_->wait_for_name(kBackendName); !up) return fail(up.error());

  auto frontend = f->spawn({kFrontend, "--replace"}, {{"XDG_CURRENT_DESKTOP", kDesktop},
                                                      {"XDG_DESKTOP_PORTAL_DIR", (f->dir_ / "portals").string()}});
  if (!frontend) return fail(frontend.error());
  f->frontend_.emplace(std::move(*frontend));
  if (auto up = f->bus_->wait_for_name("org.freedesktop.portal.Desktop"); !up) return fail(up.error());
  return f;
}

PortalFrontend::~PortalFrontend() {
  resume();
  frontend_.reset();
  backend_.reset();
  store_.reset();
  if (monitor_conn_) {
    g_dbus_connection_close_sync(monitor_conn_, nullptr, nullptr);
    g_object_unref(monitor_conn_);
  }
  bus_.reset();
}

Result<util::ChildProcess> PortalFrontend::spawn(std::vector<std::string> argv,
                                                 std::vector<std::pair<std::string, std::string>> extra) const {
  const auto home = dir_ / "home";
  util::ChildSpec spec;
  spec.argv = std::move(argv);
  spec.env_set = {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                  {"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()},
                  {"XDG_RUNTIME_DIR", runtime_.string()},
                  {"HOME", home.string()},
                  {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                  {"XDG_CONFIG_HOME", (home / ".config").string()},
                  {"XDG_CACHE_HOME", (home / ".cache").string()},
                  {"XDG_STATE_HOME", (home / ".state").string()}};
  spec.env_set.insert(spec.env_set.end(), extra.begin(), extra.end());
  spec.env_unset = {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"};
  spec.out = util::ChildStdio::null;
  spec.err = util::ChildStdio::null;
  return util::ChildProcess::start(spec);
}

GDBusConnection* PortalFrontend::connect() const { return open_connection(bus_->address()); }

Result<void> PortalFrontend::configure(const std::string& json) const {
  GVariant* arg = g_variant_ref_sink(g_variant_new("(s)", json.c_str()));
  gchar* text = g_variant_print(arg, FALSE);
  g_variant_unref(arg);
  auto r = bus_->call(kBackendName, "/control", kControl, "Configure", text);
  g_free(text);
  if (!r) return fail(r.error());
  return {};
}

Result<void> PortalFrontend::release() const {
  auto r = bus_->call(kBackendName, "/control", kControl, "Release");
  if (!r) return fail(r.error());
  return {};
}

std::vector<PortalCall> PortalFrontend::backend_calls() const {
  std::vector<PortalCall> out;
  auto text = bus_->call(kBackendName, "/control", kControl, "Calls");
  if (!text) return out;
  GVariant* reply = g_variant_parse(G_VARIANT_TYPE("(a(ssss))"), text->c_str(), nullptr, nullptr, nullptr);
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  const gchar *i = nullptr, *m = nullptr, *p = nullptr, *a = nullptr;
  g_variant_get(reply, "(a(ssss))", &iter);
  while (g_variant_iter_next(iter, "(&s&s&s&s)", &i, &m, &p, &a)) out.push_back({i, m, p, a});
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

std::vector<PortalCall> PortalFrontend::frontend_calls() const {
  std::lock_guard lock(monitored_->mu);
  return monitored_->calls;
}

void PortalFrontend::pause() const {
  if (frontend_) frontend_->signal_group(SIGSTOP);
}
void PortalFrontend::resume() const {
  if (frontend_) frontend_->signal_group(SIGCONT);
}

}  // namespace pontra::test
