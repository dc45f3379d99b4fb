// The real tray icon on a private session bus with a mock StatusNotifierWatcher and a mock notification service:
// the item registers, its menu (as the desktop's tray reads it over dbusmenu) lists the session's items, a click
// on "Disconnect" ends the session at the host service, and a quit right after remote input is refused with one
// notification while a later one quits.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <regex>

#include "engine/rt/channel.hpp"
#include "engine/rt/watch.hpp"
#include "shell/app/run_events.hpp"
#include "shell/core/app.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/tray_actions.hpp"
#include "shell/ui/main_thread.hpp"
#include "support/dbus_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\n"
         "leak:libpango\nleak:libcairo\nleak:libX11\nleak:libdbusmenu\nleak:libayatana\nleak:libatk\n";
}

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Xvfb> g_xvfb;
std::unique_ptr<PrivateBus> g_bus;

class TrayOnBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xvfb = Xvfb::start(1280, 1024);
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    g_xvfb = std::move(*xvfb);
    ::setenv("DISPLAY", g_xvfb->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    auto bus = PrivateBus::start(10s, BusActivation::none);
    ASSERT_TRUE(bus) << bus.error().message;
    g_bus = std::move(*bus);
    // The toolkit and the tray take the session bus from here; nothing in this process connected before.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", g_bus->address().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ui::mark_main_thread();
  }

  // Turns the main loop until `done` holds.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
      }
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  // A bus call to this process's own objects: made from another thread while the main loop answers it.
  static Result<std::string> call_self(const std::string& path, const std::string& interface, const std::string& method,
                                       const std::string& args) {
    g_autoptr(GDBusConnection) own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::string name = own ? g_dbus_connection_get_unique_name(own) : "";
    auto answer = std::async(std::launch::async, [&] { return g_bus->call(name, path, interface, method, args); });
    pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; });
    return answer.get();
  }
};

// The menu items of a dbusmenu layout in its text form: id and label, in order.
std::vector<std::pair<int, std::string>> menu_labels(const std::string& layout) {
  std::vector<std::pair<int, std::string>> out;
  static const std::regex item(R"(<\((\d+), \{([^}]*)\})");
  static const std::regex label(R"('label': <['"]([^'"]*)['"]>)");
  for (auto it = std::sregex_iterator(layout.begin(), layout.end(), item); it != std::sregex_iterator(); ++it) {
    const std::string props = (*it)[2];
    std::smatch m;
    out.emplace_back(std::stoi((*it)[1]), std::regex_search(props, m, label) ? m[1].str() : std::string("---"));
  }
  return out;
}

int id_of(const std::vector<std::pair<int, std::string>>& items, const std::string& label) {
  for (const auto& [id, text] : items) {
    if (text == label) return id;
  }
  return -1;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST_F(TrayOnBus, MenuOverDbusEndsSessionsAndGuardsTheQuit) {
  TempDir dir;
  appconfig::AppContext context;
  app::App app({"pontra"}, context);
  auto& state = app.manage(
      std::make_unique<app::AppState>(dir.path(), trust::TrustStore(dir.path()), config::Config{}, std::nullopt));
  app::SessionInfo anna;
  anna.session = "s-1";
  anna.from_id = "123456789";
  anna.from_name = "Anna";
  state.sessions.with([&](auto& s) { s.emplace("s-1", anna); });
  auto [tx, rx] = rt::Channel<host::HostCmd>();
  auto stopped = rt::Watch<bool>(false);
  state.host.set(host::HostHandle(std::move(tx), std::move(stopped.rx), std::make_shared<session::ServiceCell>()));
  std::optional<int> quit_code;
  app.set_loop_quit([&] { quit_code = app.exit_code(); });

  // Without a tray on the desktop there is no icon, and nothing to refresh.
  auto none = app::create_tray(app);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("StatusNotifierWatcher"), std::string::npos) << none.error().message;
  app::refresh_tray(app);
  EXPECT_EQ(app::tray_tooltip_text(), "");

  auto watcher = DbusMock::start(
      *g_bus, {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"});
  ASSERT_TRUE(watcher) << watcher.error().message;
  ASSERT_TRUE((*watcher)->add_method("RegisterStatusNotifierItem", "s", "", ""));
  ASSERT_TRUE((*watcher)->add_method("RegisterStatusNotifierHost", "s", "", ""));
  for (const char* prop : {"('org.kde.StatusNotifierWatcher', 'IsStatusNotifierHostRegistered', <true>)",
                           "('org.kde.StatusNotifierWatcher', 'ProtocolVersion', <0>)",
                           "('org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems', <@as []>)"}) {
    ASSERT_TRUE(g_bus->call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock",
                            "AddProperty", prop));
  }
  auto notices = DbusMock::start(
      *g_bus, {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications"});
  ASSERT_TRUE(notices) << notices.error().message;
  ASSERT_TRUE((*notices)->add_method("Notify", "susssasa{sv}i", "u", "ret = 7"));
  app::enable_notifications(app);

  ASSERT_TRUE(app::create_tray(app));
  EXPECT_EQ(app::tray_tooltip_text(), "Pontra");
  app::refresh_tray(app);
  EXPECT_EQ(app::tray_tooltip_text(), "Connected: Anna");
  std::string item_path;
  ASSERT_TRUE(pump_until([&] {
    auto calls = (*watcher)->calls();
    if (!calls || calls->empty()) return false;
    const std::string& args = calls->front().second;
    const auto quote = args.find('\'');
    item_path = args.substr(quote + 1, args.find('\'', quote + 1) - quote - 1);
    return true;
  }));
  ASSERT_TRUE(item_path.starts_with("/")) << item_path;

  auto title =
      call_self(item_path, "org.freedesktop.DBus.Properties", "Get", "('org.kde.StatusNotifierItem', 'Title')");
  ASSERT_TRUE(title) << title.error().message;
  EXPECT_EQ(*title, "(<'Connected: Anna'>,)");
  auto menu = call_self(item_path, "org.freedesktop.DBus.Properties", "Get", "('org.kde.StatusNotifierItem', 'Menu')");
  ASSERT_TRUE(menu) << menu.error().message;
  const std::smatch path = [&] {
    std::smatch m;
    static const std::regex object(R"(objectpath '([^']+)')");
    std::regex_search(*menu, m, object);
    return m;
  }();
  ASSERT_FALSE(path.empty()) << *menu;
  const std::string menu_path = path[1];

  std::vector<std::pair<int, std::string>> items;
  ASSERT_TRUE(pump_until([&] {
    auto layout = call_self(menu_path, "com.canonical.dbusmenu", "GetLayout", "(0, -1, @as [])");
    if (!layout) return false;
    items = menu_labels(*layout);
    return id_of(items, "Disconnect") >= 0;
  })) << menu_path;
  std::vector<std::string> labels;
  for (const auto& [id, text] : items) labels.push_back(text);
  EXPECT_EQ(labels, (std::vector<std::string>{"Connected: Anna", "Show session window", "Disconnect", "---",
                                              "Open Pontra", "Quit"}));

  auto click = [&](const std::string& label) {
    const int id = id_of(items, label);
    ASSERT_GE(id, 0) << label;
    ASSERT_TRUE(call_self(menu_path, "com.canonical.dbusmenu", "Event",
                          fmt::format("({}, 'clicked', <int32 0>, uint32 0)", id)));
  };
  click("Disconnect");
  std::optional<host::HostCmd> sent;
  ASSERT_TRUE(pump_until([&] {
    sent = rx.try_recv();
    return sent.has_value();
  }));
  const auto* end = std::get_if<host::cmd::End>(&*sent);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->session, "s-1");

  // A quit one second after remote input during the session is the viewer's: refused, with one notification.
  commands::control_cells().last_remote_input_ms->store(now_ms() - 1000);
  click("Quit");
  std::vector<std::pair<std::string, std::string>> notified;
  ASSERT_TRUE(pump_until([&] {
    notified = (*notices)->calls().value_or(notified);
    return !notified.empty();
  }));
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].first, "Notify");
  EXPECT_TRUE(notified[0].second.starts_with(
      R"([<'Pontra'>, <uint32 0>, <''>, <'Pontra'>, <"Pontra can't be closed remotely during a session.">,)"))
      << notified[0].second;
  EXPECT_FALSE(quit_code);
  EXPECT_FALSE(app::quitting());

  commands::control_cells().last_remote_input_ms->store(now_ms() - 3000);
  click("Quit");
  EXPECT_TRUE(pump_until([&] { return quit_code.has_value(); }));
  EXPECT_EQ(quit_code, 0);
  EXPECT_EQ((*notices)->calls().value_or(notified).size(), 1u);
  app::set_quitting(false);
  commands::control_cells().last_remote_input_ms->store(0);
  state.host.take();
}

TEST_F(TrayOnBus, MenuActionsReachOnlyWhatExists) {
  TempDir dir;
  appconfig::AppContext context;
  app::App app({"pontra"}, context);
  auto& state = app.manage(
      std::make_unique<app::AppState>(dir.path(), trust::TrustStore(dir.path()), config::Config{}, std::nullopt));
  for (const char* id : {"a", "b"}) {
    app::SessionInfo info;
    info.session = id;
    info.from_id = "123456789";
    state.sessions.with([&](auto& s) { s.emplace(id, info); });
  }
  state.camera_sessions.with([](auto& ids) { ids.insert("a"); });
  auto [tx, rx] = rt::Channel<host::HostCmd>();
  auto stopped = rt::Watch<bool>(false);
  state.host.set(host::HostHandle(std::move(tx), std::move(stopped.rx), std::make_shared<session::ServiceCell>()));
  auto sent = [&rx = rx] {
    std::vector<std::string> out;
    while (auto c = rx.try_recv()) {
      if (auto* e = std::get_if<host::cmd::End>(&*c)) out.push_back("end " + e->session);
      if (auto* s = std::get_if<host::cmd::CameraStop>(&*c))
        out.push_back("camera_stop " + s->session + " " + s->reason);
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  // Ids that name no session, the disabled "who:" line and unknown ids do nothing; "show:" without a window too.
  for (const char* id : {"end:zzz", "end:", "who:a", "camoff", "nonsense", "show:a", "show:zzz"}) {
    app::on_tray_menu_event(app, id);
  }
  EXPECT_TRUE(sent().empty());
  app::on_tray_menu_event(app, "camoff:a");
  EXPECT_EQ(sent(), std::vector<std::string>{"camera_stop a host_stopped"});
  EXPECT_FALSE(state.camera_sessions.copy().contains("a"));
  app::on_tray_menu_event(app, "end:b");
  EXPECT_EQ(sent(), std::vector<std::string>{"end b"});
  app::on_tray_menu_event(app, "end_all");
  EXPECT_EQ(sent(), (std::vector<std::string>{"end a", "end b"}));
  // Without a host service nothing is sent and nothing fails.
  state.host.take();
  app::on_tray_menu_event(app, "end_all");
  app::on_tray_menu_event(app, "camoff:b");
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace pontra::test
