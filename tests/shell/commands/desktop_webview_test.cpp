// The desktop commands a page calls in a real web view: the permission wizard opened from the main window with
// the real wizard page, which reads the capture facts and is placed at the right edge of the screen; and the
// pointer position in the calling window's pixels.

#include "engine/util/json.hpp"
#include "shell/commands/desktop.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

class DesktopPages : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ui::mark_main_thread();
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->set_shell(shell_.get());
    app_->manage(
        std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{}, std::nullopt));
    app_->start_runtime(1);
    commands::Registry reg(shell_->commands(), {app_.get(), &cells_, &util::system_clock()});
    commands::register_commands(reg);
    ASSERT_TRUE(reg.finish());
    commands::reset_wizard_position();
  }
  void TearDown() override {
    app_->stop_runtime(5s);
    ShellTest::TearDown();
    app_.reset();
  }
  // No page calls the pointer position yet; the main probe reaches it.
  std::vector<appconfig::CommandSet> page_commands() const override {
    auto sets = ShellTest::page_commands();
    sets.push_back({"main", {"cursor_screen"}});
    return sets;
  }

  std::string js(std::string_view label, std::string_view expression) {
    const std::string body = "return JSON.stringify(" + std::string(expression) + ");";
    auto got = run_js(label, body.c_str(), {});
    return got ? *got : "<" + got.error().message + ">";
  }

  TempDir dir_;
  commands::ControlCells cells_;
  std::unique_ptr<app::App> app_;
};

ui::WindowSetup main_probe() {
  ui::WindowSetup s;
  s.label = "main";
  s.page = "probe.html";
  s.size = {320, 240};
  return s;
}

TEST_F(DesktopPages, WizardOpensOnceAtTheRightEdgeAndShowsTheFacts) {
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  open_probe(main_probe());
  EXPECT_EQ(json::write(invoke("main", "perm_wizard_open", R"({"auto":false})")), R"({"ok":null})");
  ASSERT_TRUE(shell_->has_window("permwiz"));
  // 1280×1024 at scale 1: 24 pixels from the right edge, vertically centred.
  EXPECT_TRUE(pump_until([&] {
    auto at = shell_->outer_position("permwiz");
    return at && *at == ui::PhysicalPoint{916, 297};
  })) << shell_->outer_position("permwiz").value_or(ui::PhysicalPoint{-1, -1}).x;
  EXPECT_EQ(shell_->inner_size("permwiz").value_or(ui::PhysicalSize{}), (ui::PhysicalSize{340, 430}));

  // The page read the facts: on X11 screen sharing needs nothing, and the first step is the session.
  ASSERT_TRUE(pump_until([&] { return js("permwiz", "document.querySelector('#wiz-summary') !== null") == "true"; }));
  EXPECT_EQ(js("permwiz", "document.querySelector('#wiz-summary').classList.contains('ready')"), "true");
  EXPECT_EQ(js("permwiz", "document.querySelector('[data-step]').dataset.step"), R"("session")");
  EXPECT_EQ(js("permwiz", "document.querySelector('[data-step=consent]')"), "null");

  // A second open brings the same window forward where it is.
  ASSERT_TRUE(shell_->set_position("permwiz", {10, 20}));
  ASSERT_TRUE(pump_until([&] { return shell_->outer_position("permwiz").value_or(ui::PhysicalPoint{}).x == 10; }));
  EXPECT_EQ(json::write(invoke("main", "perm_wizard_open", "{}")), R"({"ok":null})");
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(shell_->outer_position("permwiz").value_or(ui::PhysicalPoint{}), (ui::PhysicalPoint{10, 20}));
  EXPECT_EQ(shell_->window_labels().size(), 2u);
  ::unsetenv("XDG_SESSION_TYPE");
}

TEST_F(DesktopPages, PointerPositionInTheWindowsPixels) {
  open_probe(main_probe());
  ASSERT_TRUE(run_program({"xdotool", "mousemove", "200", "100"}));
  EXPECT_TRUE(pump_until([&] { return json::write(invoke("main", "cursor_screen")) == R"({"ok":[200,100]})"; }, 10s));
}

}  // namespace
}  // namespace pontra::test
