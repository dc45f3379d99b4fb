// Drags over real windows: the run-event handler hands viewer-window drags to the clipboard offers, which answer
// the window the drag happened over and no other.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/util/json.hpp"
#include "shell/app/app.hpp"
#include "shell/app/run_events.hpp"
#include "shell/ui/shell_fixture.hpp"

namespace pontra::test {
namespace {

class ClipxDrag : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->set_shell(shell_.get());
    for (const char* label : {"main", "viewer-a", "viewer-b"}) {
      ui::WindowSetup s;
      s.label = label;
      s.page = "probe.html";
      s.size = {320, 240};
      open_probe(s);
    }
  }
  void TearDown() override {
    app_.reset();
    ShellTest::TearDown();
  }
  void drag(const std::string& label, app::DragPhase phase, std::vector<std::string> paths) {
    app::on_run_event(*app_, app::run_event::FileDrag{label, app::DragEvent{phase, std::move(paths)}});
  }
  // The "clipx-drag" payloads each window received, as "<window> <payload>", window by window in arrival order.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& r : reports("test_event")) {
      const json::Value* event = r.args.find("event");
      if (event && event->is_string() && *event->if_string() == "clipx-drag") {
        out.push_back(r.window + " " + json::write(*r.args.find("payload")));
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));
    });
    return out;
  }

  std::unique_ptr<app::App> app_;
};

TEST_F(ClipxDrag, PhasesReachOnlyTheViewerWindowUnderTheDrag) {
  using app::DragPhase;
  drag("main", DragPhase::enter, {"/tmp/a"});
  drag("main", DragPhase::drop, {"/tmp/a"});
  drag("viewer-a", DragPhase::enter, {});  // nothing to offer: no event
  drag("viewer-a", DragPhase::enter, {"/tmp/a", "/tmp/b"});
  drag("viewer-a", DragPhase::over, {"/tmp/a", "/tmp/b"});
  drag("viewer-a", DragPhase::drop, {"/tmp/a", "/tmp/b"});
  drag("viewer-b", DragPhase::drop, {});
  drag("viewer-b", DragPhase::leave, {});
  // Events to one page arrive in order: once this "ping" is in, a drag event to the main window would be too.
  shell_->emit_to("main", "ping", "{}");
  ASSERT_TRUE(pump_until([&] { return received().size() == 4 && has_report("test_event", "main"); }))
      << received().size();
  EXPECT_EQ(received(), (std::vector<std::string>{
                            R"(viewer-a {"phase":"enter","token":null})",
                            R"(viewer-a {"phase":"drop","token":0})",
                            R"(viewer-b {"phase":"leave","token":null})",
                            R"(viewer-b {"phase":"leave","token":null})",
                        }));
  auto pick = clipx::clipx_take_pick(app_->clipx(), 0);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->roots, (std::vector<std::filesystem::path>{"/tmp/a", "/tmp/b"}));
  EXPECT_FALSE(clipx::clipx_take_pick(app_->clipx(), 1)) << "the main window's drop registers nothing";
}

}  // namespace
}  // namespace pontra::test
