// The settings page of the desktop program against its real commands: what a person meets there with no network.

#include <gtest/gtest.h>

#include <csignal>

#include "e2e/instance.hpp"
#include "e2e/session_pair.hpp"
#include "e2e/steps.hpp"
#include "support/signal_server.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

// "What's new" with no release server to reach: the notes' request fails, the page says so in words with the
// connection's own text as its detail, and the program lives on. The release endpoint is a loopback port where
// nothing listens, so the request fails as it does offline.
TEST(SettingsE2e, WhatsNewWithNoNetworkShowsTheFailureAndTheProgramLives) {
  SignalServerOptions options;
  options.tls = false;
  SignalServer server(std::move(options));
  Instance app(1280, 1024, e2e_settings("Biuro", 'd', server.ws_url() + "ws"),
               {"--test-updater", "https://127.0.0.1:1/download/latest.json"});
  const std::string page_ready = "return location.protocol === 'pontra-app:' && document.readyState === 'complete';";
  ASSERT_TRUE(app.wait_true("main", page_ready, 90s)) << app.diagnostics();
  open_tab(app, "settings", "#release-notes-btn");
  for (int press = 0; press < 2; ++press) {
    ASSERT_TRUE(app.eval("main",
                         "document.querySelector('#update-error').replaceChildren();"
                         " document.getElementById('release-notes-btn').click(); return true;"));
    ASSERT_TRUE(app.wait_true("main", "return document.getElementById('update-error').textContent.length > 0;", 60s))
        << page_text(app, "main") << app.diagnostics();
    const auto shown = app.eval("main", "return document.getElementById('update-error').innerText;");
    ASSERT_TRUE(shown && shown->as_string()) << app.diagnostics();
    const std::string words(*shown->as_string());
    // The world's browser language is English.
    EXPECT_NE(words.find("The notes of the new version could not be fetched."), std::string::npos) << words;
    EXPECT_NE(words.find("Details: Connection refused"), std::string::npos) << words;
    // The button is free again for another try.
    EXPECT_TRUE(app.wait_true("main", "return !document.getElementById('release-notes-btn').disabled;", 10s));
  }
  EXPECT_TRUE(app.running()) << app.diagnostics();
  EXPECT_TRUE(app.wait_true("main", page_ready, 10s)) << app.diagnostics();
  const std::string said = app.diagnostics();
  EXPECT_EQ(said.find("AddressSanitizer"), std::string::npos) << said;
  EXPECT_EQ(said.find("runtime error"), std::string::npos) << said;
  ASSERT_TRUE(app.eval("main", "document.getElementById('update-error').scrollIntoView(); return true;"));
  const auto shot = app.snapshot("main", "e2e-settings-notes-offline");
  EXPECT_TRUE(shot.has_value());
}

// A desktop without a tray: the window says once how it comes back, closing it keeps the program running, a second
// start brings it back, and the note does not come again, not even after the program started anew. The frame
// setting says why no frame shows on a desktop without a compositing manager.
TEST(SettingsE2e, WithoutATrayTheWindowSaysOnceHowAClosedWindowComesBack) {
  SignalServerOptions options;
  options.tls = false;
  SignalServer server(std::move(options));
  Instance app(1280, 1024, e2e_settings("Biuro", 'e', server.ws_url() + "ws"), {});
  const std::string page_ready = "return location.protocol === 'pontra-app:' && document.readyState === 'complete';";
  ASSERT_TRUE(app.wait_true("main", page_ready, 90s)) << app.diagnostics();
  ASSERT_TRUE(app.wait_true("main", "return !!document.querySelector('#tray-note');", 30s)) << app.diagnostics();
  const auto said = app.eval("main", "return document.querySelector('#tray-note').innerText;");
  ASSERT_TRUE(said && said->as_string());
  // The world's browser language is English.
  EXPECT_NE(std::string(*said->as_string()).find("To open the window again, start Pontra once more"), std::string::npos)
      << *said->as_string();
  ASSERT_TRUE(app.screen("main", "e2e-no-tray-note"));
  ASSERT_TRUE(app.eval("main", "document.querySelector('#tray-note-ok').click(); return true;"));
  ASSERT_TRUE(app.wait_true("main", "return !document.querySelector('#tray-note');", 10s));

  const auto main_visible = [&] {
    for (const AppWindowInfo& w : app.windows()) {
      if (w.label == "main") return w.visible;
    }
    return false;
  };
  std::optional<X11Window> shown;
  for (const X11Window& w : app.world().app_windows()) {
    if (w.mapped) shown = w;
  }
  ASSERT_TRUE(shown);
  app.world().close_window(shown->id);
  ASSERT_TRUE(eventually([&] { return !main_visible(); }, 20s)) << "the window was not hidden";
  EXPECT_TRUE(app.running());
  auto second = app.world().start({});
  EXPECT_EQ(second->wait_exit(20s), 0) << app.diagnostics();
  ASSERT_TRUE(eventually(main_visible, 20s)) << "a second start did not bring the window back";
  EXPECT_TRUE(app.wait_true("main", "return !document.querySelector('#tray-note');", 10s));

  app.child().signal(SIGTERM);
  ASSERT_EQ(app.child().wait_exit(20s), 0) << app.diagnostics();
  app.restart();
  ASSERT_TRUE(app.wait_true("main", page_ready, 90s)) << app.diagnostics();
  ASSERT_TRUE(app.wait_true("main", "return document.querySelector('#banners') !== null;", 30s));
  // The page has asked for the desktop's facts by the time the status line is filled in.
  ASSERT_TRUE(app.wait_true("main",
                            "const b = await import('/assets/bridge.js'); const l = await b.invoke('linux_status');"
                            " return l.tray === false;",
                            30s));
  EXPECT_EQ(json::write(*app.eval("main", "return !!document.querySelector('#tray-note');")), "false");

  // Nor has this desktop a compositing manager: the frame setting says that no frame can be shown here.
  open_tab(app, "settings", "#set-session_frame");
  ASSERT_TRUE(app.wait_true("main", "return !document.querySelector('#frame-note').hidden;", 30s));
  const auto frame = app.eval("main", "return document.querySelector('#frame-note').innerText;");
  ASSERT_TRUE(frame && frame->as_string());
  EXPECT_NE(std::string(*frame->as_string()).find("This desktop cannot show the frame"), std::string::npos);
  ASSERT_TRUE(app.eval("main", "document.querySelector('#frame-note').scrollIntoView({block: 'center'}); return true;"));
  EXPECT_TRUE(app.screen("main", "e2e-settings-no-frame"));
}

}  // namespace
}  // namespace pontra::test
