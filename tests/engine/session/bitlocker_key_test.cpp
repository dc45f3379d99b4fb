// The viewer's BitLocker recovery-key requests over the fake platform, the harness's host side and a shell played
// by the test: the answers arrive as the loop hands them over, the hide confirmation through the waiter registry.
#include "engine/session/bitlocker_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/session/dispatch.hpp"
#include "engine/session/waiters.hpp"
#include "engine/util/json.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;

constexpr std::string_view kKeys = "111111-222222-333333\n444444-555555-666666";

class BitlockerKey : public ::testing::Test {
 protected:
  BitlockerKey() {
    h.platform->modules = {"travok", std::string(kRecoveryKeyModule)};
    h.platform->tagged = [this](const json::Value& action, const json::Value& drive) -> Result<json::Value> {
      if (action.as_string() != "recovery_key_read") return fail("unsupported");
      read_drive = std::string(drive.as_string().value_or(""));
      if (read_error) return fail(*read_error);
      return json::Value(read_text);
    };
    h.build();
    control = h.open_control();
    env.pool = &h.runtime.blocking();
    env.lock_settle = 0ms;
    env.hide_settle = 0ms;
    (void)SessionHarness::logs();
  }
  ~BitlockerKey() override { EXPECT_FALSE(h.shared->bitlocker_slot.copy()) << "the slot is free again"; }

  rt::Task start(std::uint32_t id = 7, std::string drive = "c:") {
    return h.runtime.spawn(bitlocker_key_task(h.shared, control, id, std::move(drive), env));
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& m : control->sent_tagged("bitlocker_key_state")) out.emplace_back(*m.find("state")->as_string());
    return out;
  }
  // The texts the viewer got of kind `tag`, as they went on the wire.
  std::vector<std::string> wire(std::string_view tag) const {
    std::vector<std::string> out;
    for (const auto& text : control->sent_texts()) {
      auto v = json::parse(text);
      if (v && v->find("t") && v->find("t")->as_string() == tag) out.push_back(text);
    }
    return out;
  }
  bool state_seen(std::string_view state, std::size_t times = 1) {
    return test::eventually([&] {
      const auto all = states();
      return static_cast<std::size_t>(std::count(all.begin(), all.end(), state)) >= times;
    });
  }
  // Everything the host side received so far, kept in order.
  std::vector<SessionToHost>& to_host() {
    for (auto& m : h.host_messages()) host_seen.push_back(std::move(m));
    return host_seen;
  }
  template <class T>
  std::vector<T> to_host_of() {
    std::vector<T> out;
    for (const auto& m : to_host()) {
      if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }
  // The shell's notices, in order.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& n : to_host_of<to_host::BitlockerState>()) out.push_back(n.state);
    return out;
  }
  // The question the shell got; its number is how the shell answers.
  to_host::BitlockerRequest question() {
    std::optional<to_host::BitlockerRequest> q;
    EXPECT_TRUE(test::eventually([&] {
      auto all = to_host_of<to_host::BitlockerRequest>();
      if (!all.empty()) q = all.back();
      return q.has_value() && h.shared->pending_text.with([](const auto& slot) { return slot.has_value(); });
    }));
    return q.value_or(to_host::BitlockerRequest{});
  }
  void answer(std::uint32_t number, std::string text) { dispatch_request_text(*h.shared, {number, std::move(text)}); }
  // Up to the key shown at the computer.
  to_host::BitlockerShow shown(std::uint32_t number) {
    answer(number, "allow");
    EXPECT_TRUE(state_seen("shown"));
    auto all = to_host_of<to_host::BitlockerShow>();
    return all.empty() ? to_host::BitlockerShow{} : all.back();
  }

  SessionHarness h;
  std::shared_ptr<test::MemoryPeerChannel> control;
  BitlockerTaskEnv env;
  std::vector<SessionToHost> host_seen;
  std::string read_text{kKeys};
  std::optional<std::string> read_error;
  std::string read_drive;
};

TEST_F(BitlockerKey, TheDriveIsCheckedFirstThenThePlatform) {
  struct Case {
    const char* drive;
    std::optional<std::string> upper;
  };
  for (const Case& c : {Case{"c:", "C:"}, Case{"Z:", "Z:"}, Case{"C", std::nullopt}, Case{"CC:", std::nullopt},
                        Case{"1:", std::nullopt}, Case{"ą:", std::nullopt}, Case{":c", std::nullopt}}) {
    EXPECT_EQ(bitlocker_drive(c.drive), c.upper) << c.drive;
  }
  // A platform without the reader: malformed drives still hear "bad_args" first.
  h.platform->modules = {"travok", "processes"};
  for (const char* drive : {"C", "CC:", "1:", "c:"}) ASSERT_TRUE(start(1, drive).wait_for(10s));
  EXPECT_EQ(states(), (std::vector<std::string>{"bad_args", "bad_args", "bad_args", "unsupported"}));
  EXPECT_TRUE(to_host().empty()) << "the shell hears nothing";
  EXPECT_TRUE(h.platform->holds().empty());
}

TEST_F(BitlockerKey, AnApplicationThatCannotAskEndsHostApp) {
  {
    std::lock_guard lock(h.ui_ask->mu);
    h.ui_ask->groups.emplace();
    (*h.ui_ask->groups)[1] = {"power", "files"};
  }
  ASSERT_TRUE(start().wait_for(10s));
  EXPECT_EQ(states(), std::vector<std::string>{"host_app"});
  EXPECT_TRUE(to_host().empty());
}

TEST_F(BitlockerKey, TheKeyGoesToTheViewerOnceOnSendAndTheEndComesAfterTheHide) {
  h.shared->verified_viewer_key.set("viewer-key");
  auto task = start(7, "c:");
  const auto q = question();
  EXPECT_EQ(q.drive, "C:");
  EXPECT_EQ(q.session, h.shared->session_id);
  EXPECT_EQ(q.id % 2, 1u) << "drawn from the question counter";

  const auto show = shown(q.id);
  EXPECT_EQ(read_drive, "C:");
  EXPECT_EQ(show.id, q.id);
  EXPECT_EQ(show.value, kKeys);
  EXPECT_TRUE(show.can_send);
  EXPECT_EQ(h.platform->holds(), std::vector<bool>{true}) << "held while the key can be on the screen";

  answer(q.id, "send");
  answer(q.id, "send");
  ASSERT_TRUE(test::eventually([&] {
    const auto n = notices();
    return std::count(n.begin(), n.end(), "send_refused") == 1;
  }));
  answer(q.id, "done_backed_up");
  ASSERT_TRUE(test::eventually([&] { return !notices().empty() && notices().back() == "done"; }));
  EXPECT_EQ(h.platform->holds(), std::vector<bool>{true}) << "the lock waits for the hide";
  notify_session_waiters(h.shared->session_id, q.id);
  ASSERT_TRUE(task.wait_for(10s));

  EXPECT_EQ(h.platform->holds(), (std::vector<bool>{true, false}));
  EXPECT_EQ(notices(), (std::vector<std::string>{"sent", "send_refused", "done"}));
  const auto values = wire("bitlocker_key_value");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0],
            R"({"t":"bitlocker_key_value","id":7,"drive":"C:","keys":[{"id":"1","key":"111111-222222-333333"},)"
            R"({"id":"2","key":"444444-555555-666666"}]})");
  const auto all = wire("bitlocker_key_state");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), R"({"t":"bitlocker_key_state","id":7,"drive":"C:","state":"done","backed_up":true})");
  EXPECT_EQ(states(), (std::vector<std::string>{"awaiting_host", "shown", "sent", "done"}));
  for (const auto& r : SessionHarness::logs()) {
    EXPECT_EQ(r.message.find("111111"), std::string::npos) << r.message;
  }
}

TEST_F(BitlockerKey, AnUnverifiedViewerNeverGetsTheKey) {
  auto task = start();
  const auto q = question();
  EXPECT_FALSE(shown(q.id).can_send);
  answer(q.id, "send");
  answer(q.id, "done");
  ASSERT_TRUE(test::eventually([&] { return notices().size() == 2; }));
  notify_session_waiters(h.shared->session_id, q.id);
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_EQ(notices(), (std::vector<std::string>{"send_refused", "done"}));
  EXPECT_TRUE(control->sent_tagged("bitlocker_key_value").empty());
  EXPECT_EQ(wire("bitlocker_key_state").back(),
            R"({"t":"bitlocker_key_state","id":7,"drive":"C:","state":"done","backed_up":false})");
}

TEST_F(BitlockerKey, TheQuestionsRefusalsEndWithoutTheLock) {
  struct Case {
    std::vector<std::string> answers;  // an empty text: the answers' channel closes
    const char* result;
  };
  const Case cases[] = {
      {{"maybe", "deny"}, "denied"},
      {{"no_admin"}, "needs_admin"},
      {{"viewer_cancel"}, "cancelled"},
      {{""}, "closed"},
      {{}, "timeout"},
  };
  env.answer_limit = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    host_seen.clear();
    const auto before = states().size();
    auto task = start();
    const auto q = question();
    for (const auto& a : c.answers) {
      if (a.empty()) {
        h.shared->pending_text.set(std::nullopt);
      } else {
        answer(q.id, a);
      }
    }
    ASSERT_TRUE(task.wait_for(10s));
    const auto all = states();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
              (std::vector<std::string>{"awaiting_host", c.result}));
    EXPECT_EQ(notices(), std::vector<std::string>{c.result});
  }
  EXPECT_TRUE(h.platform->holds().empty());
  EXPECT_TRUE(read_drive.empty()) << "nothing was read";
}

TEST_F(BitlockerKey, ASecondRequestIsBusyWhileTheFirstGoesOn) {
  auto first = start(1);
  const auto q = question();
  ASSERT_TRUE(state_seen("awaiting_host"));
  ASSERT_TRUE(start(2, "d:").wait_for(10s));
  answer(q.id, "deny");
  ASSERT_TRUE(first.wait_for(10s));
  EXPECT_EQ(wire("bitlocker_key_state"),
            (std::vector<std::string>{R"({"t":"bitlocker_key_state","id":1,"drive":"C:","state":"awaiting_host"})",
                                      R"({"t":"bitlocker_key_state","id":2,"drive":"D:","state":"busy"})",
                                      R"({"t":"bitlocker_key_state","id":1,"drive":"C:","state":"denied"})"}));
}

TEST_F(BitlockerKey, AReadErrorGivesBackTheLockAndNamesItsCode) {
  struct Case {
    std::optional<std::string> error;
    std::string text;
    const char* state;
  };
  const Case cases[] = {
      {"needs_admin", "", "needs_admin"},
      {"no_recovery_key", "", "no_recovery_key"},
      {"dysk zablokowany przez coś", "", "error"},
      {std::nullopt, "\n\n", "no_recovery_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    host_seen.clear();
    read_error = c.error;
    read_text = c.text;
    const auto holds_before = h.platform->holds().size();
    auto task = start();
    const auto q = question();
    answer(q.id, "allow");
    ASSERT_TRUE(task.wait_for(10s));
    EXPECT_EQ(states().back(), c.state);
    EXPECT_EQ(notices(), std::vector<std::string>{c.state});
    const auto holds = h.platform->holds();
    EXPECT_EQ(std::vector<bool>(holds.begin() + holds_before, holds.end()), (std::vector<bool>{true, false}));
    EXPECT_TRUE(to_host_of<to_host::BitlockerShow>().empty());
  }
}

TEST_F(BitlockerKey, AnUnconfirmedHideKeepsThePictureHeldUntilTheSessionEnds) {
  env.hide_limit = 100ms;
  auto task = start();
  const auto q = question();
  shown(q.id);
  answer(q.id, "done");
  ASSERT_TRUE(state_seen("hide_unconfirmed", 2));
  EXPECT_EQ(h.platform->holds(), std::vector<bool>{true});
  const auto n = notices();
  EXPECT_GE(std::count(n.begin(), n.end(), "done"), 3) << "the shell is told again each time";
  const auto viewer = states();
  EXPECT_EQ(std::find(viewer.begin(), viewer.end(), "done"), viewer.end()) << "the viewer waits";

  end_session(*h.shared, "viewer");
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_EQ(h.platform->holds(), (std::vector<bool>{true, false}));
}

TEST_F(BitlockerKey, ADroppedTaskGivesBackTheLockAndTheSlot) {
  auto task = start();
  const auto q = question();
  shown(q.id);
  task.cancel();
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_EQ(h.platform->holds(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(h.shared->pending_text.with([](const auto& slot) { return slot.has_value(); }))
      << "no answer slot is left behind";
}

}  // namespace
}  // namespace pontra::session
