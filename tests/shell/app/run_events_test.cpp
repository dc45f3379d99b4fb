// The run-event handler and the camera decision against a real shell under a private X server.

#include "shell/app/run_events.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include "shell/core/app.hpp"
#include "shell/core/setup.hpp"
#include "shell/ui/shell.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"

// The toolkit and the web engine keep caches for the life of the process; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2.0\n"
         "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libX11\n"
         "leak:libgdk_pixbuf\nleak:libsoup\nleak:libatk\nleak:libharfbuzz\nleak:libEGL\nleak:libGLX\n"
         "leak:libepoxy\nleak:libgstreamer\nleak:libdbus\nleak:libxkbcommon\n";
}

namespace pontra::app {
namespace {

std::unique_ptr<test::Xvfb> g_xvfb;

class RunEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    auto xvfb = test::Xvfb::start(1280, 1024);
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    g_xvfb = std::move(*xvfb);
    setenv("DISPLAY", g_xvfb->display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_close(d);
    g_xvfb.reset();
  }

  void SetUp() override {
    ASSERT_NE(g_xvfb, nullptr);
    auto ctx = appconfig::build_app_context(appconfig::embedded_pages());
    ASSERT_TRUE(ctx);
    context_ = std::make_unique<appconfig::AppContext>(std::move(*ctx));
    app_ = std::make_unique<App>(std::vector<std::string>{"pontra"}, *context_);
    ui::ShellOptions options;
    options.context = context_.get();
    options.ephemeral = true;
    options.accelerated = false;
    auto shell = ui::Shell::create(std::move(options));
    ASSERT_TRUE(shell) << shell.error().message;
    shell_ = std::move(*shell);
    app_->set_shell(shell_.get());
    app_->set_loop_quit([this] { ++quits_; });
    set_quitting(false);
    test::LogCapture::get().take();
  }
  void TearDown() override {
    set_quitting(false);
    shell_.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  void open(const std::string& label, bool visible = true) {
    ui::WindowSetup setup;
    setup.label = label;
    setup.visible = visible;
    ASSERT_TRUE(shell_->create_window(setup));
  }
  AppState& with_state() {
    return app_->manage(
        std::make_unique<AppState>("/nonexistent", trust::TrustStore("/nonexistent"), config::Config{}, std::nullopt));
  }
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& r : test::LogCapture::get().take()) {
      if (r.target == "app") out.push_back(r.message);
    }
    return out;
  }

  std::unique_ptr<appconfig::AppContext> context_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ui::Shell> shell_;
  int quits_ = 0;
};

TEST_F(RunEventsTest, ClosingTheMainWindowHidesItAndKeepsIt) {
  open("main");
  EXPECT_EQ(on_run_event(*app_, run_event::CloseRequested{"main"}), Verdict::prevent);
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_FALSE(*shell_->is_visible("main"));
  EXPECT_EQ(on_run_event(*app_, run_event::CloseRequested{"finance-1"}), Verdict::proceed);
  EXPECT_EQ(on_run_event(*app_, run_event::CloseRequested{"mainx"}), Verdict::proceed);
}

TEST_F(RunEventsTest, ConsentWindowStaysWhileItsSessionRuns) {
  AppState& state = with_state();
  open("accept-s1x");
  state.sessions.with([](auto& s) { s.emplace("s1:x", SessionInfo{}); });
  EXPECT_EQ(on_run_event(*app_, run_event::CloseRequested{"accept-s1x"}), Verdict::prevent);
  EXPECT_EQ(on_run_event(*app_, run_event::CloseRequested{"accept-other"}), Verdict::proceed);
  state.sessions.with([](auto& s) { s.clear(); });
  EXPECT_EQ(on_run_event(*app_, run_event::CloseRequested{"accept-s1x"}), Verdict::proceed);
  EXPECT_EQ(logged(), (std::vector<std::string>{"zamknięcie okna accept-s1x: sesja trwa = true",
                                                "zamknięcie okna accept-other: sesja trwa = false",
                                                "zamknięcie okna accept-s1x: sesja trwa = false"}));
}

TEST_F(RunEventsTest, ExitRequestsAreBlockedUnlessQuittingOrRestarting) {
  open("main");
  app_->request_exit(std::nullopt);
  app_->request_exit(3);
  EXPECT_EQ(quits_, 0);
  EXPECT_FALSE(*shell_->is_visible("main"));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "wyjście zablokowane (None) - okno schowane, program działa dalej",
                          "wyjście zablokowane (Some(3)) - okno schowane, program działa dalej",
                      }));

  app_->request_exit(kRestartExitCode);
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(app_->exit_code(), kRestartExitCode);

  set_quitting(true);
  app_->request_exit(5);
  app_->request_exit(std::nullopt);
  EXPECT_EQ(quits_, 3);
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(logged().empty());
}

TEST_F(RunEventsTest, DestroyedViewerWindowLeavesNoBookkeeping) {
  AppState& state = with_state();
  const std::string label = "viewer-123456789-1";
  ready_viewers().with([&](KeyedSet& s) { s.insert(label); });
  state.viewer_messages.with([&](auto& m) { m.emplace(label, "hello"); });
  state.viewer_tickets.with([&](auto& m) { m.emplace(label, "ticket"); });
  state.live_viewers.with([&](auto& s) { s.insert(label); });
  state.viewer_passwords.with([&](auto& m) { m.emplace("viewer-other", "p"); });  // its password was taken
  on_run_event(*app_, run_event::WindowDestroyed{label});
  EXPECT_FALSE(ready_viewers().with([&](KeyedSet& s) { return s.contains(label); }));
  EXPECT_TRUE(state.viewer_messages.copy().empty());
  EXPECT_TRUE(state.viewer_tickets.copy().empty());
  EXPECT_TRUE(state.live_viewers.copy().empty());
  EXPECT_EQ(state.viewer_passwords.copy().size(), 1u) << "another viewer's entry stays";
}

TEST_F(RunEventsTest, AViewerPageLoadedAnewFindsThePasswordItTookParkedAgain) {
  AppState& state = with_state();
  const std::string label = "viewer-123456789-2";
  state.viewer_held_passwords.with([&](auto& m) { m.emplace(label, "tajne"); });
  on_run_event(*app_, run_event::PageReloading{label});
  on_run_event(*app_, run_event::PageReloading{"viewer-555666777-1"});  // it took none
  on_run_event(*app_, run_event::PageReloading{"main"});
  EXPECT_EQ(state.viewer_passwords.copy(), (KeyedMap<std::string>{{label, "tajne"}}));
  on_run_event(*app_, run_event::WindowDestroyed{label});
  EXPECT_TRUE(state.viewer_held_passwords.copy().empty()) << "a closed window's password stays behind";
  EXPECT_TRUE(state.viewer_passwords.copy().empty());
}

TEST_F(RunEventsTest, CameraOnlyForTheConsentWindowOfACameraSession) {
  EXPECT_EQ(on_media_permission(*app_, "accept-s1", ui::MediaKind::camera), ui::MediaDecision::deny) << "no state yet";
  AppState& state = with_state();
  state.camera_sessions.with([](KeyedSet& s) { s.insert("s1"); });
  EXPECT_EQ(on_media_permission(*app_, "accept-s1", ui::MediaKind::camera), ui::MediaDecision::allow);
  EXPECT_EQ(on_media_permission(*app_, "accept-s2", ui::MediaKind::camera), ui::MediaDecision::deny);
  EXPECT_EQ(on_media_permission(*app_, "main", ui::MediaKind::camera), ui::MediaDecision::deny);
  EXPECT_EQ(on_media_permission(*app_, "accept-s1", ui::MediaKind::other), ui::MediaDecision::default_decision);
  EXPECT_EQ(logged(), (std::vector<std::string>{"okno accept-s1: dostęp do kamery odmowa",
                                                "okno accept-s1: dostęp do kamery tak (kamera włączona w sesji)",
                                                "okno accept-s2: dostęp do kamery odmowa",
                                                "okno main: dostęp do kamery odmowa"}));
}

TEST_F(RunEventsTest, ExitWithoutHostDoesNothing) {
  with_state();
  on_run_event(*app_, run_event::Exit{});
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace pontra::app
