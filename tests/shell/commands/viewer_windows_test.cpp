#include "shell/commands/viewer_windows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>

#include "command_fixture.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/rt_test.hpp"

namespace pontra::test {
namespace {

using commands::WindowPort;

// Windows as label → (setup, title); every other operation succeeds and is noted.
class ViewerPort final : public WindowPort {
 public:
  bool exists(std::string_view l) override { return windows.count(std::string(l)) != 0; }
  Result<void> create(const ui::WindowSetup& s) override {
    if (refuse_create) return fail("refused");
    windows[s.label] = s;
    return {};
  }
  Result<void> show(std::string_view l) override { return note("show", l); }
  Result<void> unminimize(std::string_view l) override { return note("unminimize", l); }
  Result<void> minimize(std::string_view l) override { return note("minimize", l); }
  Result<void> focus(std::string_view l) override { return note("focus", l); }
  Result<void> set_always_on_top(std::string_view l, bool) override { return note("on_top", l); }
  Result<void> center(std::string_view l) override { return note("center", l); }
  Result<void> request_attention(std::string_view l, ui::Attention) override { return note("attention", l); }
  Result<void> evaluate_script(std::string_view l, std::string_view) override { return note("script", l); }
  Result<void> destroy(std::string_view l) override {
    windows.erase(std::string(l));
    return note("destroy", l);
  }
  Result<void> set_click_through(std::string_view l, bool) override { return note("click", l); }
  Result<void> set_position(std::string_view l, ui::PhysicalPoint) override { return note("position", l); }
  Result<void> set_size(std::string_view l, ui::PhysicalSize) override { return note("size", l); }
  Result<bool> is_visible(std::string_view) override { return true; }
  Result<bool> is_minimized(std::string_view) override { return false; }
  Result<bool> is_focused(std::string_view) override { return true; }
  Result<ui::PhysicalPoint> position(std::string_view) override { return ui::PhysicalPoint{}; }
  Result<ui::PhysicalSize> size(std::string_view) override { return ui::PhysicalSize{}; }
  Result<std::optional<ui::Monitor>> current_monitor(std::string_view) override {
    return std::optional<ui::Monitor>();
  }
  std::optional<ui::Monitor> primary_monitor() override { return std::nullopt; }
  std::vector<ui::Monitor> monitors() override { return {}; }
  void emit_to(std::string_view l, std::string_view e, std::string p) override {
    emitted.push_back(std::string(l) + " " + std::string(e) + " " + p);
  }
  void emit_all(std::string_view e, std::string p) override { emitted.push_back("* " + std::string(e) + " " + p); }
  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    for (const auto& [label, s] : windows) out.push_back(label);
    return out;
  }
  std::optional<std::string> title(std::string_view l) override {
    auto it = windows.find(std::string(l));
    if (it == windows.end()) return std::nullopt;
    return it->second.title;
  }

  std::map<std::string, ui::WindowSetup> windows;
  std::vector<std::string> ops;
  std::vector<std::string> emitted;
  bool refuse_create = false;

 private:
  Result<void> note(std::string_view op, std::string_view l) {
    ops.push_back(std::string(op) + " " + std::string(l));
    return {};
  }
};

class ViewerWindows : public CommandTest {
 protected:
  ViewerWindows() {
    deps_.windows = [this](std::function<void(WindowPort&)> work) -> rt::Awaitable<void> {
      std::lock_guard lock(mu_);
      work(port_);
      co_return;
    };
    deps_.linked_targets = [this](std::string_view t) {
      auto it = pins_.find(std::string(t));
      return it == pins_.end() ? std::vector<std::string>{} : it->second;
    };
    deps_.start_watchdog = [this](const std::string& label) { watched_.push_back(label); };
    deps_.random = [this] { return next_random_++; };
  }

  Result<void> open(commands::ViewerWindowRequest r) {
    return rt::test::run_on(*app_->runtime(), commands::open_viewer_window(*app_, std::move(r), deps_));
  }
  Result<void> open(std::string target) {
    commands::ViewerWindowRequest r;
    r.target = std::move(target);
    return open(std::move(r));
  }
  std::string take(std::string_view command, const std::string& window) {
    ui::Invocation inv;
    inv.window = window;
    inv.command = std::string(command);
    inv.args = json::Value::object();
    return call_in(table_, std::move(inv));
  }
  const ui::WindowSetup& only_window() {
    EXPECT_EQ(port_.windows.size(), 1u);
    return port_.windows.begin()->second;
  }

  std::mutex mu_;
  ViewerPort port_;
  std::map<std::string, std::vector<std::string>> pins_;
  std::vector<std::string> watched_;
  std::uint32_t next_random_ = 4711;
  commands::ViewerOpenDeps deps_;
};

TEST(NormalizeTarget, DeviceIdsAliasesAndRefusals) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // none: "err.id_format"
  };
  const std::vector<Case> cases = {
      {"  731-604 258 ", "731604258"},
      {"731\u00a0604\u3000258", "731604258"},
      {"Office.PC@Pontra", "office.pc@pontra"},
      {"office.pc@vq", "office.pc@pontra"},
      {" office.pc ", "office.pc@pontra"},
      {"12345@vq", "12345@pontra"},
      {"12345", std::nullopt},
      {"123-45 6", std::nullopt},
      {"ab", std::nullopt},
      {std::string(26, 'a'), std::nullopt},
      {std::string(25, 'a'), std::string(25, 'a') + "@pontra"},
      {"_office", std::nullopt},
      {"my office", std::nullopt},
      {"łódź", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"@pontra", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = commands::normalize_target(c.in);
    if (c.out) {
      EXPECT_EQ(got.value_or("<refused>"), *c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, "err.id_format");
    }
  }
}

TEST_F(ViewerWindows, ANewWindowHasTheTitlePageAndLabelOfItsTarget) {
  ASSERT_TRUE(open(" 731-604 258 "));
  const auto& w = only_window();
  EXPECT_EQ(w.label, "viewer-731604258-4711");
  EXPECT_EQ(w.title, "731 604 258 - Pontra");
  EXPECT_EQ(w.page, "viewer.html?target=731604258");
  EXPECT_EQ(w.size.width, 1280);
  EXPECT_EQ(w.size.height, 800);
  EXPECT_EQ(watched_, std::vector<std::string>{w.label});

  port_.windows.clear();
  commands::ViewerWindowRequest r;
  r.target = "Office.PC@Pontra";
  r.quality = "best";
  ASSERT_TRUE(open(r));
  EXPECT_EQ(only_window().label, "viewer-officepcpontra-4712");
  EXPECT_EQ(only_window().title, "office.pc@pontra - Pontra");
  EXPECT_EQ(only_window().page, "viewer.html?target=office.pc%40pontra&q=best");

  port_.windows.clear();
  r.quality = "Best";
  ASSERT_TRUE(open(r));
  EXPECT_EQ(only_window().page, "viewer.html?target=office.pc%40pontra");
}

TEST_F(ViewerWindows, ARefusedTargetTouchesNothing) {
  commands::ViewerWindowRequest r;
  r.target = "12345";
  r.password = "secret";
  auto got = open(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "err.id_format");
  EXPECT_TRUE(port_.windows.empty());
  EXPECT_TRUE(state().viewer_passwords.copy().empty());
  EXPECT_EQ(call("open_viewer", R"({"target":" "})"), err("err.id_format"));
}

TEST_F(ViewerWindows, ParkedValuesAreTakenOnceByTheirOwnWindow) {
  commands::ViewerWindowRequest r;
  r.target = "731604258";
  r.password = "pw";
  r.ticket = "krv_i_abc";
  r.message = "  " + std::string(400, 'x');
  ASSERT_TRUE(open(r));
  const std::string label = only_window().label;
  EXPECT_EQ(take("take_viewer_password", "viewer-other-1"), ok("null"));
  EXPECT_EQ(take("take_viewer_password", label), ok(R"("pw")"));
  EXPECT_EQ(take("take_viewer_password", label), ok("null"));
  // Kept for the window, should its page have to load anew.
  EXPECT_EQ(state().viewer_held_passwords.copy(), (app::KeyedMap<std::string>{{label, "pw"}}));
  EXPECT_EQ(take("take_viewer_ticket", label), ok(R"("krv_i_abc")"));
  EXPECT_EQ(take("take_viewer_ticket", label), ok("null"));
  EXPECT_EQ(take("take_viewer_message", label), ok("\"" + std::string(300, 'x') + "\""));
  EXPECT_EQ(take("take_viewer_message", label), ok("null"));

  // An empty password, a foreign ticket and a blank message park nothing.
  commands::ViewerWindowRequest quiet;
  quiet.target = "111222333";
  quiet.password = "";
  quiet.ticket = "abc_krv_i_";
  quiet.message = " \n\t ";
  ASSERT_TRUE(open(quiet));
  EXPECT_TRUE(state().viewer_passwords.copy().empty());
  EXPECT_TRUE(state().viewer_tickets.copy().empty());
  EXPECT_TRUE(state().viewer_messages.copy().empty());
}

TEST_F(ViewerWindows, AMessageIsCutByCharactersNotBytes) {
  commands::ViewerWindowRequest r;
  r.target = "731604258";
  std::string polish;
  for (int i = 0; i < 350; ++i) polish += "ż";
  r.message = polish;
  ASSERT_TRUE(open(r));
  const auto parked = state().viewer_messages.copy().begin()->second;
  EXPECT_EQ(parked, polish.substr(0, 600));
}

TEST_F(ViewerWindows, ReuseBringsTheWindowForwardAndParksOnlyPasswordAndTicket) {
  ASSERT_TRUE(open("731604258"));
  const std::string label = only_window().label;
  port_.ops.clear();
  commands::ViewerWindowRequest again;
  again.target = "731 604 258";
  again.password = "new";
  again.ticket = "krv_i_t2";
  again.message = "hello";
  again.quality = "best";
  ASSERT_TRUE(open(again));
  EXPECT_EQ(port_.windows.size(), 1u);
  EXPECT_EQ(port_.ops, (std::vector<std::string>{"unminimize " + label, "show " + label, "focus " + label}));
  EXPECT_EQ(port_.emitted, std::vector<std::string>{label + " viewer-reopen null"});
  EXPECT_EQ(state().viewer_passwords.copy().at(label), "new");
  EXPECT_EQ(state().viewer_tickets.copy().at(label), "krv_i_t2");
  EXPECT_TRUE(state().viewer_messages.copy().empty());
  EXPECT_EQ(watched_.size(), 1u);  // no watchdog for a reused window
}

TEST_F(ViewerWindows, APinnedAliasSharesTheWindowBothWaysAndDotsDoNot) {
  pins_["office.pc@pontra"] = {"731604258"};
  pins_["731604258"] = {"office.pc@pontra"};
  ASSERT_TRUE(open("office.pc"));
  ASSERT_TRUE(open("731604258"));
  EXPECT_EQ(port_.windows.size(), 1u);
  port_.windows.clear();
  ASSERT_TRUE(open("731604258"));
  ASSERT_TRUE(open("office.pc@vq"));
  EXPECT_EQ(port_.windows.size(), 1u);

  // officepc has the label prefix of office.pc but another title: it is another computer.
  port_.windows.clear();
  ASSERT_TRUE(open("office.pc"));
  ASSERT_TRUE(open("officepc"));
  EXPECT_EQ(port_.windows.size(), 2u);
}

TEST_F(ViewerWindows, ANewWindowIsOpenedBesideAnExistingOneWithItsMark) {
  ASSERT_TRUE(open("731604258"));
  commands::ViewerWindowRequest r;
  r.target = "731604258";
  r.new_window = true;
  ASSERT_TRUE(open(r));
  ASSERT_EQ(port_.windows.size(), 2u);
  const auto& second = port_.windows.at("viewer-731604258-4712");
  EXPECT_TRUE(std::regex_match(second.page, std::regex(R"(viewer\.html\?target=731604258&w=[0-9a-f]{8})")))
      << second.page;
  EXPECT_TRUE(second.page.ends_with("&w=00001269"));  // 4713, drawn after the label's 4712
}

TEST_F(ViewerWindows, ADrawnLabelInUseIsDrawnAgain) {
  port_.windows["viewer-731604258-4711"] = commands::viewer_window_setup("viewer-731604258-4711", "x", "p");
  ASSERT_TRUE(open("731604258"));
  EXPECT_TRUE(port_.windows.contains("viewer-731604258-4712"));
}

TEST_F(ViewerWindows, AWindowThatCannotBeBuiltWithdrawsItsValues) {
  port_.refuse_create = true;
  commands::ViewerWindowRequest r;
  r.target = "731604258";
  r.password = "pw";
  r.message = "hi";
  r.ticket = "krv_i_x";
  auto got = open(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "refused");
  EXPECT_TRUE(state().viewer_passwords.copy().empty());
  EXPECT_TRUE(state().viewer_messages.copy().empty());
  EXPECT_TRUE(state().viewer_tickets.copy().empty());
  EXPECT_TRUE(watched_.empty());
}

TEST_F(ViewerWindows, ReadyAndLiveMarksFollowThePage) {
  EXPECT_EQ(take("viewer_ready", "viewer-1-1"), ok("null"));
  EXPECT_EQ(take("viewer_ready", "viewer-1-1"), ok("null"));
  EXPECT_TRUE(app::ready_viewers().copy().contains("viewer-1-1"));
  ui::Invocation live;
  live.window = "viewer-1-1";
  live.command = "viewer_live";
  live.args = *json::parse(R"({"on":true})");
  EXPECT_EQ(call_in(table_, live), ok("null"));
  EXPECT_TRUE(state().live_viewers.copy().contains("viewer-1-1"));
  live.args = *json::parse(R"({"on":false})");
  EXPECT_EQ(call_in(table_, live), ok("null"));
  EXPECT_EQ(call_in(table_, live), ok("null"));
  EXPECT_TRUE(state().live_viewers.copy().empty());
  app::ready_viewers().with([](app::KeyedSet& s) { s.clear(); });
}

}  // namespace
}  // namespace pontra::test
