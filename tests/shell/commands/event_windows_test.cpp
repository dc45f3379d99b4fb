// The host-event windows in a real shell under a private Xvfb: the consent window that an incoming request opens
// through the production handler and its main-thread hop, raising it again, and the banking warning re-targeted
// by a second alert.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/commands/host_events.hpp"
#include "shell/core/app.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell_fixture.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <gdk/gdkx.h>

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

class EventWindows : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ui::mark_main_thread();
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->manage(
        std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{}, std::nullopt));
    app_->set_shell(shell_.get());
    app_->start_runtime(1);
  }
  void TearDown() override {
    app_->stop_runtime(5s);
    app_->set_shell(nullptr);
    app_.reset();
    ShellTest::TearDown();
  }

  // Runs the handler on the runtime, as the host-event task does, and turns the main loop until it is done.
  void handle(host::HostEvent event) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    app_->runtime()->spawn([](app::App& a, host::HostEvent e,
                              std::shared_ptr<std::atomic<bool>> flag) -> rt::Awaitable<void> {
      co_await commands::on_host_event(a, std::move(e), commands::default_event_bridge(a));
      *flag = true;
    }(*app_, std::move(event), done));
    ASSERT_TRUE(pump_until([&] { return done->load(); }, 30s));
  }

  // Window work through the shell's hop, from a task.
  void on_port(std::function<void(commands::WindowPort&)> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    app_->runtime()->spawn([](app::App& a, std::function<void(commands::WindowPort&)> w,
                              std::shared_ptr<std::atomic<bool>> flag) -> rt::Awaitable<void> {
      co_await commands::shell_window_hop(a)(std::move(w));
      *flag = true;
    }(*app_, std::move(work), done));
    ASSERT_TRUE(pump_until([&] { return done->load(); }, 10s));
  }

  std::string uri(std::string_view label) {
    const char* u = webkit_web_view_get_uri(shell_->web_view(label));
    return u ? u : "";
  }

  bool urgent(std::string_view label) { return gtk_window_get_urgency_hint(shell_->gtk_window(label)); }

  // Whether the window asks the window manager to keep it above the others.
  bool asks_above(std::string_view label) {
    gdk_display_sync(gdk_display_get_default());
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const auto atom = [&](const char* name) {
      auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(strlen(name)), name),
                                      nullptr);
      const xcb_atom_t a = r ? r->atom : XCB_NONE;
      std::free(r);
      return a;
    };
    const xcb_atom_t state = atom("_NET_WM_STATE"), above = atom("_NET_WM_STATE_ABOVE");
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(shell_->gtk_window(label)));
    const auto id = static_cast<xcb_window_t>(gdk_x11_window_get_xid(g));
    bool found = false;
    if (auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, id, state, XCB_ATOM_ATOM, 0, 32), nullptr)) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(p));
      for (int i = 0; i < xcb_get_property_value_length(p) / 4; ++i) found = found || atoms[i] == above;
      std::free(p);
    }
    xcb_disconnect(c);
    return found;
  }

  TempDir dir_;
  std::unique_ptr<app::App> app_;
};

TEST_F(EventWindows, AnIncomingRequestOpensTheConsentWindowOnTopAndRaisingAgainBringsItForward) {
  host::event::IncomingRequest request;
  request.session = "a:b/1";
  request.from_id = "987654321";
  request.from_name = "Technik";
  handle(request);

  const std::string label = "accept-ab1";
  ASSERT_TRUE(shell_->has_window(label));
  EXPECT_EQ(uri(label), ui::Shell::page_uri("accept.html?session=a%3Ab%2F1"));
  EXPECT_TRUE(pump_until([&] {
    auto size = shell_->inner_size(label);
    return size && *size == ui::PhysicalSize{440, 680};
  }, 10s));
  EXPECT_TRUE(asks_above(label));
  EXPECT_TRUE(urgent(label));
  EXPECT_TRUE(*shell_->is_visible(label));

  gtk_window_set_urgency_hint(shell_->gtk_window(label), FALSE);
  ASSERT_TRUE(shell_->hide(label));
  on_port([](commands::WindowPort& port) { commands::open_accept_window(port, "a:b/1", false, nullptr); });
  EXPECT_FALSE(*shell_->is_visible(label)) << "raise false changes nothing";
  EXPECT_FALSE(urgent(label));

  on_port([](commands::WindowPort& port) { commands::open_accept_window(port, "a:b/1", true, nullptr); });
  EXPECT_TRUE(*shell_->is_visible(label));
  EXPECT_TRUE(urgent(label));
  EXPECT_EQ(shell_->window_labels().size(), 1u) << "no second window";
}

TEST_F(EventWindows, ASecondBankingAlertRetargetsTheWarningAndBringsItForward) {
  handle(host::event::FinanceAlert{"s1", "bank.example"});
  const std::string label = "finance-s1";
  ASSERT_TRUE(shell_->has_window(label));
  EXPECT_EQ(uri(label), ui::Shell::page_uri("finance.html?session=s1&site=bank.example"));
  EXPECT_TRUE(urgent(label));

  // The second alert comes while the first page shows, as it does at the computer.
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(shell_->web_view(label)); }, 10s));
  gtk_window_set_urgency_hint(shell_->gtk_window(label), FALSE);
  handle(host::event::FinanceAlert{"s1", "other.example"});
  EXPECT_TRUE(pump_until(
      [&] { return uri(label) == ui::Shell::page_uri("finance.html?session=s1&site=other.example"); }, 10s))
      << uri(label);
  EXPECT_TRUE(urgent(label));

  handle(host::event::FinanceAlertEnded{"s1", "other.example"});
  EXPECT_TRUE(pump_until([&] { return !shell_->has_window(label); }, 10s));
}

}  // namespace
}  // namespace pontra::test
