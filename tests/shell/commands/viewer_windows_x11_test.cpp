// Viewer windows in a real shell under a private Xvfb: a page opens one through the command table, and one whose
// page never reports ready is closed by the load watchdog after its (shortened) limit.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json.hpp"
#include "shell/commands/viewer_windows.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "viewer_test_pages.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

class ViewerWindowsX11 : public ShellTest {
 protected:
  // A page table whose viewer page never reports ready.
  const appconfig::PageTable& pages() const override { return viewer_test_pages(); }

  void SetUp() override {
    ShellTest::SetUp();
    ui::mark_main_thread();
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->manage(std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{}, std::nullopt));
    app_->set_shell(shell_.get());
    app_->start_runtime(2);
    const commands::Context c{app_.get(), &cells_, &util::system_clock()};
    commands::Registry reg(shell_->commands(), c);
    commands::register_commands(reg);
    ASSERT_TRUE(reg.finish());

    ui::WindowSetup main;
    main.label = "main";
    main.page = "vmain.html";
    open_probe(main);
  }
  void TearDown() override {
    commands::set_viewer_load_limit(10s);
    app_->stop_runtime(5s);
    app_->set_shell(nullptr);
    app_.reset();
    ShellTest::TearDown();
  }

  std::optional<std::string> viewer_label() {
    for (const std::string& label : shell_->window_labels())
      if (label.starts_with("viewer-")) return label;
    return std::nullopt;
  }

  TempDir dir_;
  commands::ControlCells cells_;
  std::unique_ptr<app::App> app_;
};

TEST_F(ViewerWindowsX11, APageOpensAViewerWindowAndAnUnreadyOneIsClosedAfterTheLimit) {
  auto& logs = LogCapture::get();
  (void)logs.take();
  commands::set_viewer_load_limit(3s);
  EXPECT_EQ(json::write(invoke("main", "open_viewer", R"({"target":" 731-604 258 "})")), R"({"ok":null})");
  ASSERT_TRUE(pump_until([&] { return viewer_label().has_value(); }, 10s));
  const std::string label = *viewer_label();
  EXPECT_TRUE(label.starts_with("viewer-731604258-")) << label;
  EXPECT_EQ(*shell_->title(label), "731 604 258 - Pontra");
  EXPECT_TRUE(pump_until([&] {
    auto size = shell_->inner_size(label);
    return size && *size == ui::PhysicalSize{1280, 800};
  }, 10s));
  EXPECT_EQ(json::write(invoke("main", "open_viewer", R"({"target":"12345"})")), R"({"err":"err.id_format"})");

  ASSERT_TRUE(pump_until([&] { return !shell_->has_window(label); }, 10s));
  ASSERT_TRUE(pump_until([&] { return !reports("test_event").empty(); }, 10s));
  pump_until([] { return false; }, 300ms);
  const auto failed = reports("test_event");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].window, "main");
  EXPECT_EQ(json::write(failed[0].args), R"({"event":"viewer-failed","payload":null})");
  bool warned = false;
  for (const auto& r : logs.take())
    warned = warned || (r.level == log::Level::warn && r.target == "app" &&
                        r.message == "okno podglądu " + label + " nie wczytało się w 10 s - zamykam");
  EXPECT_TRUE(warned);
}

TEST_F(ViewerWindowsX11, AReadyWindowIsLeftOpenAndClosingItLaterIsNoFailure) {
  // One limit for both windows, long enough for two pages to start on a loaded machine under the sanitizers.
  constexpr auto limit = 15s;
  commands::set_viewer_load_limit(limit);
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_EQ(json::write(invoke("main", "open_viewer", R"({"target":"office.pc"})")), R"({"ok":null})");
  EXPECT_EQ(json::write(invoke("main", "open_viewer", R"({"target":"111222333"})")), R"({"ok":null})");
  std::string first, second;
  ASSERT_TRUE(pump_until([&] {
    for (const std::string& l : shell_->window_labels()) {
      if (l.starts_with("viewer-111222333-")) second = l;
      else if (l.starts_with("viewer-")) first = l;
    }
    return !first.empty() && !second.empty() && has_report("test_loaded", first) && has_report("test_loaded", second);
  }, limit));
  EXPECT_EQ(json::write(invoke(first, "viewer_ready")), R"({"ok":null})");
  EXPECT_EQ(json::write(invoke(second, "viewer_ready")), R"({"ok":null})");
  EXPECT_EQ(json::write(invoke("main", "get_status")), R"({"ok":{"state":"connecting"}})");

  // The second is closed after reporting ready, before its limit: the destroy cleanup drops the ready mark, and
  // the watchdog still knows that the page loaded.
  ASSERT_TRUE(shell_->destroy(second));
  app::ready_viewers().with([&](app::KeyedSet& r) { r.erase(second); });
  pump_until([&] { return std::chrono::steady_clock::now() > opened + limit + 500ms; }, limit + 5s);
  EXPECT_TRUE(shell_->has_window(first));
  EXPECT_TRUE(reports("test_event").empty());
}

}  // namespace
}  // namespace pontra::test
