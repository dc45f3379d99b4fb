// The viewer's power requests over the fake platform, the harness's host service and a manual session clock.
#include "engine/session/power_request.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/util/json.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;
namespace fs = std::filesystem;

Perm granted(bool input, bool restart) {
  Perm p;
  p.input = input;
  p.restart = restart;
  return p;
}

std::string reply(std::string_view action, std::string_view state, std::string_view reason = {}) {
  std::string out = R"({"t":"power","action":")" + std::string(action) + R"(","state":")" + std::string(state) + '"';
  if (!reason.empty()) out += R"(,"reason":")" + std::string(reason) + '"';
  return out + "}";
}

class PowerRequest : public ::testing::Test {
 protected:
  PowerRequest() {
    h.platform->power = true;
    h.platform->power_action = [this](PowerAction a) -> Result<void> {
      ran_at = h.clock.now();
      ran = a;
      if (run_throws) throw std::runtime_error("zepsute");
      if (run_error) return fail(*run_error);
      return {};
    };
    h.build();
    control = h.open_control();
    (void)SessionHarness::logs();
  }
  ~PowerRequest() override {
    // Whatever happened, the next request of the session is not refused as busy.
    EXPECT_FALSE(h.shared->power_busy.load());
  }

  void grant(std::optional<Perm> perm) { h.shared->perm->set(perm); }
  rt::Task start(PowerAction action, rt::Duration pause = 0ms, rt::Duration limit = 30s) {
    PowerTaskEnv env;
    env.pool = &h.runtime.blocking();
    env.data_dir = data.path();
    env.pause = pause;
    env.approval_limit = limit;
    return h.runtime.spawn(power_request_task(h.shared, action, std::move(env)));
  }
  // Runs one request to its end; the replies the viewer got by then.
  std::vector<std::string> run(PowerAction action) {
    auto task = start(action);
    EXPECT_TRUE(task.wait_for(10s));
    return settled_replies();
  }
  // The replies go out on tasks of their own: wait until they stop changing.
  std::vector<std::string> replies_when(std::size_t n) {
    EXPECT_TRUE(test::eventually([&] { return control->sent_texts().size() >= n; }));
    return control->sent_texts();
  }
  std::vector<std::string> settled_replies() {
    std::size_t seen = 0;
    std::size_t stable = 0;
    test::eventually(
        [&] {
          const auto now = control->sent_texts().size();
          stable = now == seen ? stable + 1 : 0;
          seen = now;
          return stable >= 20;
        },
        2s);
    return control->sent_texts();
  }
  std::vector<json::Value> results() const { return h.journal_entries("module_result"); }
  std::vector<to_host::RequestState> states() {
    std::vector<to_host::RequestState> out;
    for (auto& m : h.host_messages()) {
      if (auto* r = std::get_if<to_host::RequestState>(&m)) out.push_back(std::move(*r));
      if (std::holds_alternative<to_host::RestartGrace>(m)) grace_requests++;
      if (std::holds_alternative<to_host::Approval>(m)) questions++;
    }
    return out;
  }
  static bool logged(log::Level level, const std::string& text) {
    for (const auto& r : SessionHarness::logs()) {
      if (r.level == level && r.message == text) return true;
    }
    return false;
  }
  void write_grace() { std::ofstream(data / "restart-grace.json") << "[]"; }

  SessionHarness h;
  test::TempDir data;
  std::shared_ptr<test::MemoryPeerChannel> control;
  std::optional<PowerAction> ran;
  util::Clock::time_point ran_at{};
  std::optional<std::string> run_error;
  bool run_throws = false;
  int grace_requests = 0;
  int questions = 0;
};

TEST_F(PowerRequest, AnActionThePlatformLacksIsUnsupportedBeforeTheBusyCheck) {
  struct Case {
    PowerAction action;
    bool power;
  };
  grant(granted(true, true));
  // Busy already: the support check comes first, and leaves the flag alone.
  h.shared->power_busy = true;
  for (const auto& c :
       {Case{PowerAction::safe_mode, true}, Case{PowerAction::hibernate, true}, Case{PowerAction::restart, false}}) {
    const std::string name(power_action_name(c.action));
    SCOPED_TRACE(name);
    h.platform->power = c.power;
    auto task = start(c.action);
    ASSERT_TRUE(task.wait_for(10s));
    EXPECT_EQ(settled_replies().back(), reply(name, "failed", "unsupported"));
    EXPECT_TRUE(h.shared->power_busy.load());
  }
  h.shared->power_busy = false;
  EXPECT_EQ(control->sent_texts().size(), 3u);
  EXPECT_EQ(h.platform->power_runs.load(), 0);
  EXPECT_TRUE(results().empty());
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(questions, 0);
}

TEST_F(PowerRequest, AHibernatablePlatformGoesOn) {
  h.platform->hibernate = true;
  grant(granted(true, true));
  EXPECT_EQ(run(PowerAction::hibernate), std::vector<std::string>{reply("hibernate", "executing")});
  EXPECT_EQ(ran, PowerAction::hibernate);
}

TEST_F(PowerRequest, ASecondRequestWhileOneRunsIsBusy) {
  auto first = start(PowerAction::restart);
  const auto q = h.next_question();
  ASSERT_TRUE(q);
  replies_when(1);
  EXPECT_EQ(run(PowerAction::restart).back(), reply("restart", "denied", "busy"));
  ASSERT_TRUE(h.answer_question(q->id, false));
  ASSERT_TRUE(first.wait_for(10s));
  EXPECT_EQ(settled_replies(),
            (std::vector<std::string>{reply("restart", "awaiting_host"), reply("restart", "denied", "busy"),
                                      reply("restart", "denied", "denied")}));
  EXPECT_EQ(h.platform->power_runs.load(), 0);
}

TEST_F(PowerRequest, AViewOnlySessionIsForbidden) {
  grant(granted(false, true));
  EXPECT_EQ(run(PowerAction::shutdown), std::vector<std::string>{reply("shutdown", "denied", "forbidden")});
  EXPECT_TRUE(logged(log::Level::warn, "sesja sess-1: power_shutdown - odmowa (sam podglad)"));
  EXPECT_TRUE(results().empty());
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(questions, 0);
  EXPECT_EQ(h.platform->power_runs.load(), 0);
}

TEST_F(PowerRequest, ThePermissionsDecideWhetherThePersonIsAsked) {
  struct Case {
    std::optional<Perm> perm;
    PowerAction action;
    bool asks;
  };
  const std::vector<Case> cases = {
      {granted(true, true), PowerAction::restart, false},
      {granted(true, false), PowerAction::lock, true},
      {granted(true, false), PowerAction::sleep, true},
      {std::nullopt, PowerAction::shutdown, true},  // not authorised yet: asked, not refused
  };
  for (const auto& c : cases) {
    const std::string name(power_action_name(c.action));
    SCOPED_TRACE(name);
    SessionHarness::logs();
    grant(c.perm);
    ran.reset();
    const auto before = control->sent_texts().size();
    auto task = start(c.action);
    if (c.asks) {
      const auto q = h.next_question();
      ASSERT_TRUE(q);
      EXPECT_EQ(q->module, "power_" + name);
      EXPECT_EQ(replies_when(before + 1).back(), reply(name, "awaiting_host"));
      ASSERT_TRUE(test::eventually([&] { return h.question_waiting(q->id); }));
      ASSERT_TRUE(h.answer_question(q->id, true));
    }
    ASSERT_TRUE(task.wait_for(10s));
    EXPECT_EQ(replies_when(before + (c.asks ? 2 : 1)).back(), reply(name, "executing"));
    EXPECT_EQ(ran, c.action);
    EXPECT_TRUE(logged(log::Level::info, "sesja sess-1: power_" + name));
    (void)states();
  }
}

TEST_F(PowerRequest, SilenceTimesOutAndIsJournalledDenied) {
  auto task = start(PowerAction::lock, 0ms, 50ms);
  ASSERT_TRUE(h.next_question());
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_EQ(settled_replies(),
            (std::vector<std::string>{reply("lock", "awaiting_host"), reply("lock", "denied", "timeout")}));
  EXPECT_TRUE(logged(log::Level::info, "sesja sess-1: power_lock - timeout przy komputerze"));
  const auto lines = results();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].find("state"), json::Value("denied"));
  EXPECT_EQ(*lines[0].find("detail"), json::Value("timeout"));
  const auto sent = states();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].module, "power_lock");
  EXPECT_EQ(sent[0].state, "denied");
  EXPECT_EQ(sent[0].detail, "timeout");
  EXPECT_EQ(h.platform->power_runs.load(), 0);
}

TEST_F(PowerRequest, AnApplicationThatCannotAskAnswersHostApp) {
  h.ui_ask->groups.emplace();
  (*h.ui_ask->groups)[1] = {"tools"};
  EXPECT_EQ(run(PowerAction::sleep), std::vector<std::string>{reply("sleep", "failed", "host_app")});
  const auto sent = states();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state, "denied");
  EXPECT_EQ(sent[0].detail, "unsupported");
  EXPECT_EQ(results().size(), 1u);
  EXPECT_EQ(h.platform->power_runs.load(), 0);
}

TEST_F(PowerRequest, ARestartAsksForTheReconnectWindowAndSaysExecutingBeforeTheAction) {
  grant(granted(true, true));
  auto task = start(PowerAction::restart, kPowerPause);
  replies_when(1);
  const auto told_at = h.clock.now();
  EXPECT_EQ(h.platform->power_runs.load(), 0);
  std::vector<to_host::RequestState> sent;
  ASSERT_TRUE(test::eventually([&] {
    for (auto& st : states()) sent.push_back(std::move(st));
    return !sent.empty();
  }));
  EXPECT_EQ(grace_requests, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state, "running");
  // Only the session's clock lets the pause end.
  h.clock.advance(kPowerPause);
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_EQ(ran, PowerAction::restart);
  EXPECT_GE(ran_at - told_at, kPowerPause);
  EXPECT_EQ(settled_replies(), std::vector<std::string>{reply("restart", "executing")});

  // Success: one "done" line, and nothing more for the viewer or the host service.
  const auto lines = results();
  ASSERT_EQ(lines.size(), 1u);
  const auto& data = lines[0];
  EXPECT_EQ(*data.find("module"), json::Value("power_restart"));
  EXPECT_EQ(*data.find("state"), json::Value("done"));
  EXPECT_TRUE(data.find("detail")->is_null());
  EXPECT_TRUE(states().empty());
}

TEST_F(PowerRequest, OnlyARestartAsksForTheReconnectWindow) {
  grant(granted(true, true));
  for (const auto action : {PowerAction::shutdown, PowerAction::sleep, PowerAction::lock}) {
    run(action);
    (void)states();
  }
  EXPECT_EQ(grace_requests, 0);
  EXPECT_EQ(h.platform->power_runs.load(), 3);
}

TEST_F(PowerRequest, AFailedActionReportsAndWithdrawsARestartsWindow) {
  struct Case {
    PowerAction action;
    std::optional<std::string> error;  // none: the job throws
    std::string reason;
    bool grace_kept;
  };
  const std::vector<Case> cases = {
      {PowerAction::restart, "failed", "failed", false},
      {PowerAction::restart, "unsupported", "unsupported", false},
      {PowerAction::restart, std::nullopt, "failed", false},
      {PowerAction::lock, "failed", "failed", true},
  };
  grant(granted(true, true));
  for (const auto& c : cases) {
    const std::string name(power_action_name(c.action));
    const std::string error = c.error.value_or("zepsute");
    SCOPED_TRACE(name + " " + error);
    SessionHarness::logs();
    write_grace();
    run_error = c.error;
    run_throws = !c.error;
    const auto before = control->sent_texts().size();
    auto task = start(c.action);
    ASSERT_TRUE(task.wait_for(10s));
    EXPECT_EQ(replies_when(before + 2).back(), reply(name, "failed", c.reason));
    EXPECT_EQ(fs::exists(data / "restart-grace.json"), c.grace_kept);
    EXPECT_TRUE(logged(log::Level::warn, "sesja sess-1: power_" + name + " - " + error));
    const auto sent = states();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].state, "error");
    EXPECT_EQ(sent[1].detail, error);
  }
  EXPECT_EQ(results().size(), cases.size());
}

TEST_F(PowerRequest, ASessionThatEndedMeanwhileRunsNothing) {
  auto task = start(PowerAction::restart);
  const auto q = h.next_question();
  ASSERT_TRUE(q);
  ASSERT_TRUE(test::eventually([&] { return h.question_waiting(q->id); }));
  end_session(*h.shared, "closed");
  ASSERT_TRUE(h.answer_question(q->id, true));
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_EQ(settled_replies(), std::vector<std::string>{reply("restart", "awaiting_host")});
  EXPECT_EQ(h.platform->power_runs.load(), 0);
  (void)states();
  EXPECT_EQ(grace_requests, 0);
}

}  // namespace
}  // namespace pontra::session
