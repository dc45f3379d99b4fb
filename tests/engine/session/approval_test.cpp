#include "engine/session/approval.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/session/shared.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;

struct FeatureCase {
  std::string kind;
  std::optional<std::string> group;
};

TEST(FeatureGroup, MapsKindsToTheGroupsTheApplicationAnnounces) {
  const std::vector<FeatureCase> cases = {
      {"travok", std::nullopt}, {"battery", std::nullopt}, {"quellin", std::nullopt},     {"services", "tools"},
      {"events", "tools"},      {"updates", "updates"},    {"devices", "devices"},        {"tool:abc", "tool"},
      {"tool:", "tool"},        {"tool", "tool"},          {"power_hibernate", "power"},  {"power_", "power"},
      {"power", "power"},       {"files_write", "files"},  {"files_", "files"},           {"files", "files"},
      {"console", "console"},   {"console_", "console"},   {"console_window", "console"}, {"consol", "consol"},
      {"voice_mic", "voice"},   {"camera", "camera"},      {"Travok", "Travok"},          {"", ""},
  };
  for (const auto& c : cases) {
    const auto got = feature_group(c.kind);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.group) << c.kind;
  }
}

TEST(UiCanAsk, LooksTheGroupUpInWhatWasAnnounced) {
  using Groups = std::map<std::uint64_t, std::vector<std::string>>;
  struct Case {
    std::optional<Groups> groups;
    std::string kind;
    bool can;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "updates", true},
      {std::nullopt, "camera", true},
      {Groups{}, "travok", true},
      {Groups{}, "battery", true},
      {Groups{}, "services", false},
      {Groups{}, "camera", false},
      {Groups{{1, {"tools"}}, {2, {"console"}}}, "events", true},
      {Groups{{1, {"tools"}}, {2, {"console"}}}, "console_open", true},
      {Groups{{1, {"tools"}}, {2, {"console"}}}, "updates", false},
      {Groups{{1, {"tools"}}, {2, {"console"}}}, "tool:x", false},
      {Groups{{1, {"Tools"}}}, "events", false},
      {Groups{{7, {"power", "tool"}}}, "power", true},
      {Groups{{7, {"power", "tool"}}}, "tool:abc", true},
  };
  for (const auto& c : cases) {
    auto registry = std::make_shared<UiAskRegistry>();
    registry->groups = c.groups;
    EXPECT_EQ(ui_can_ask(registry, c.kind), c.can) << c.kind << (c.groups ? " map" : " no map");
  }
  EXPECT_TRUE(ui_can_ask(nullptr, "updates"));
}

// One question asked on the runtime while the test plays the host service.
class Asking {
 public:
  Asking(SessionHarness& h, std::string kind, std::uint32_t number, std::optional<HostMsg> notice,
         rt::Duration limit = 30s) {
    auto [tx, rx] = rt::Oneshot<ApprovalOutcome>();
    result_ = std::move(rx);
    task_ = h.runtime.spawn([](std::shared_ptr<SessionShared> s, std::string kind, std::uint32_t number,
                               std::optional<HostMsg> notice, rt::Duration limit,
                               rt::OneshotSender<ApprovalOutcome> out) -> rt::Awaitable<void> {
      json::Value args = json::Value::object();
      args.add("drive", "C:");
      auto outcome = co_await ask_host_approval(s, kind, number, std::move(args), std::move(notice), limit);
      out.send(std::move(outcome));
    }(h.shared, std::move(kind), number, std::move(notice), limit, std::move(tx)));
  }
  std::optional<ApprovalOutcome> outcome(rt::Duration limit = 5s) { return result_.wait_for(limit); }

 private:
  rt::OneshotReceiver<ApprovalOutcome> result_;
  rt::Task task_;
};

HostMsg awaiting_notice() { return host_msg::ModuleProgress{5, 0, "awaiting_host"}; }

TEST(AskHostApproval, AKindTheApplicationCannotAskIsUnsupportedWithoutAWord) {
  SessionHarness h;
  h.ui_ask->groups.emplace();
  (*h.ui_ask->groups)[1] = {"tools"};
  h.build();
  auto control = h.open_control();
  Asking ask(h, "updates", 41, awaiting_notice());
  EXPECT_EQ(ask.outcome(), ApprovalOutcome{"unsupported"});
  EXPECT_TRUE(h.host_messages().empty());
  EXPECT_TRUE(control->sent_texts().empty());
  EXPECT_FALSE(h.question_waiting(41));
  bool warned = false;
  for (const auto& r : SessionHarness::logs()) {
    warned |= r.level == log::Level::warn &&
              r.message == "sesja sess-1: pytanie updates - aplikacja przy komputerze go nie obsluguje, odmowa";
  }
  EXPECT_TRUE(warned);
}

TEST(AskHostApproval, TheAnswerOfThePersonAtTheComputer) {
  for (const bool yes : {true, false}) {
    SessionHarness h;
    h.build();
    auto control = h.open_control();
    Asking ask(h, "camera", 43, awaiting_notice());
    const auto q = h.next_question();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->session, "sess-1");
    EXPECT_EQ(q->module, "camera");
    EXPECT_EQ(q->id, 43u);
    EXPECT_EQ(*q->args.find("drive"), json::Value("C:"));
    // The viewer hears that the host is being asked, while the question waits.
    ASSERT_TRUE(test::eventually([&] { return control->sent_texts().size() == 1; }));
    EXPECT_EQ(control->sent_texts()[0], R"({"t":"module_progress","id":5,"pct":0,"note":"awaiting_host"})");
    EXPECT_TRUE(h.question_waiting(43));
    ASSERT_TRUE(h.answer_question(43, yes));
    EXPECT_EQ(ask.outcome(), yes ? ApprovalOutcome{} : ApprovalOutcome{"denied"});
    EXPECT_FALSE(h.question_waiting(43));
  }
}

TEST(AskHostApproval, SilenceTimesOutAndALateAnswerFindsNoQuestion) {
  SessionHarness h;
  h.build();
  Asking ask(h, "console", 45, std::nullopt, 50ms);
  ASSERT_TRUE(h.next_question());
  EXPECT_EQ(ask.outcome(), ApprovalOutcome{"timeout"});
  EXPECT_FALSE(h.question_waiting(45));
  EXPECT_FALSE(h.answer_question(45, true));
}

TEST(AskHostApproval, AWithdrawnOrReplacedQuestionIsDeniedAtOnce) {
  SessionHarness h;
  h.build();
  // Withdrawn while the host is being asked (no control channel: the notice goes nowhere).
  Asking withdrawn(h, "files_browse", 47, awaiting_notice());
  ASSERT_TRUE(h.next_question());
  ASSERT_TRUE(test::eventually([&] { return h.question_waiting(47); }));
  ASSERT_TRUE(h.withdraw_question(47));
  EXPECT_EQ(withdrawn.outcome(), ApprovalOutcome{"denied"});

  // A second question under the same number closes the first; the second still gets its answer.
  Asking first(h, "camera", 49, std::nullopt);
  ASSERT_TRUE(h.next_question());
  Asking second(h, "camera", 49, std::nullopt);
  ASSERT_TRUE(h.next_question());
  EXPECT_EQ(first.outcome(), ApprovalOutcome{"denied"});
  EXPECT_TRUE(h.question_waiting(49));
  ASSERT_TRUE(h.answer_question(49, true));
  EXPECT_EQ(second.outcome(), ApprovalOutcome{});
}

TEST(AskHostApproval, TheHostsOwnRefusalForAHelpSessionIsDenied) {
  SessionHarness h;
  h.args.help = true;
  h.build();
  Asking ask(h, "processes", 51, std::nullopt);
  const auto q = h.next_question();
  ASSERT_TRUE(q);
  // The host service answers a help session's question itself, with no.
  ASSERT_TRUE(h.answer_question(q->id, false));
  EXPECT_EQ(ask.outcome(), ApprovalOutcome{"denied"});
}

TEST(VoiceMicQuestion, SendsNoNoticeAndPostsOneAnswer) {
  for (const bool yes : {true, false}) {
    SessionHarness h;
    h.build();
    auto control = h.open_control();
    auto task = h.runtime.spawn(voice_mic_question_task(h.shared, 53, 9, json::Value::object()));
    const auto q = h.next_question();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->module, "voice_mic");
    EXPECT_EQ(q->id, 53u);
    ASSERT_TRUE(h.answer_question(53, yes));
    ASSERT_TRUE(task.wait_for(5s));
    std::vector<session_cmd::VoiceMicAnswer> answers;
    while (auto cmd = h.inbox.try_recv()) {
      if (auto* a = std::get_if<session_cmd::VoiceMicAnswer>(&*cmd)) answers.push_back(*a);
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].id, 9u);
    EXPECT_EQ(answers[0].reason, yes ? "" : "denied");
    EXPECT_TRUE(control->sent_texts().empty());
  }
}

TEST(VoiceMicQuestion, AnUnsupportedMicrophoneIsPostedToo) {
  SessionHarness h;
  h.ui_ask->groups.emplace();
  h.build();
  auto task = h.runtime.spawn(voice_mic_question_task(h.shared, 55, 3, json::Value::object()));
  ASSERT_TRUE(task.wait_for(5s));
  auto cmd = h.inbox.try_recv();
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(std::holds_alternative<session_cmd::VoiceMicAnswer>(*cmd));
  EXPECT_EQ(std::get<session_cmd::VoiceMicAnswer>(*cmd).reason, "unsupported");
  EXPECT_TRUE(h.host_messages().empty());
}

}  // namespace
}  // namespace pontra::session
