#include "engine/session/replies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/session/shared.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/json.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;

std::vector<to_host::RequestState> states(SessionHarness& h) {
  std::vector<to_host::RequestState> out;
  for (auto& m : h.host_messages()) {
    if (auto* r = std::get_if<to_host::RequestState>(&m)) out.push_back(std::move(*r));
  }
  return out;
}

TEST(ModuleResultJournal, RunningIsNotJournalledButReported) {
  SessionHarness h;
  auto& s = h.build();
  module_result_journal(s, "processes", 7, "running", std::nullopt);
  module_result_journal(s, "processes", 7, "done", std::nullopt);
  module_result_journal(s, "disks", 8, "done", "2 dyski", "ok");

  const auto lines = h.journal_entries("module_result");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[0].find("module"), json::Value("processes"));
  EXPECT_EQ(*lines[0].find("state"), json::Value("done"));
  ASSERT_TRUE(lines[0].find("detail"));
  EXPECT_TRUE(lines[0].find("detail")->is_null());
  EXPECT_EQ(*lines[1].find("detail"), json::Value("2 dyski"));

  const auto sent = states(h);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].state, "running");
  EXPECT_EQ(sent[0].detail, std::nullopt);
  EXPECT_EQ(sent[0].result, std::nullopt);
  EXPECT_EQ(sent[0].module, "processes");
  EXPECT_EQ(sent[0].id, 7u);
  EXPECT_EQ(sent[2].detail, "2 dyski");
  EXPECT_EQ(sent[2].result, "ok");
}

TEST(ModuleResultJournal, AToolRunIsJournalledWhileRunningToo) {
  SessionHarness h;
  auto& s = h.build();
  tool_result_journal(s, "tool:scan", 3, "running", "Skaner");
  const auto lines = h.journal_entries("module_result");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].find("state"), json::Value("running"));
  EXPECT_EQ(*lines[0].find("detail"), json::Value("Skaner"));
  ASSERT_EQ(states(h).size(), 1u);
}

TEST(RequestStates, TheBuildersNameTheirKinds) {
  SessionHarness h;
  auto& s = h.build();
  camera_state_msg(s, 1, "on", std::nullopt);
  console_state_msg(s, 2, "denied", "timeout");
  bitlocker_state_event(s, 3, "shown");
  auto msgs = h.host_messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(std::get<to_host::RequestState>(msgs[0]).module, "camera");
  EXPECT_EQ(std::get<to_host::RequestState>(msgs[1]).module, "console");
  EXPECT_EQ(std::get<to_host::RequestState>(msgs[1]).detail, "timeout");
  const auto& key = std::get<to_host::BitlockerState>(msgs[2]);
  EXPECT_EQ(key.session, "sess-1");
  EXPECT_EQ(key.state, "shown");
  EXPECT_EQ(key.id, 3u);
}

TEST(ToolProgress, RunningNotesReportTheToolsStage) {
  struct Case {
    std::string note;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"running|scan|12 plikow", "Skaner scan"},
      {"running|scan", "Skaner scan"},
      {"running|", "Skaner "},
      {"running||x", "Skaner "},
      {"running", std::nullopt},
      {"copy|a.txt", std::nullopt},
      {"Running|scan", std::nullopt},
  };
  SessionHarness h;
  h.build();
  auto control = h.open_control();
  auto [tx, rx] = rt::Channel<ModuleProgressItem>();
  for (const auto& c : cases) (void)tx.send(ModuleProgressItem{40, c.note});
  tx.reset();
  ASSERT_TRUE(h.run(tool_progress_task(h.shared, 6, "tool:scan", "Skaner", std::move(rx), control)));

  std::vector<std::optional<std::string>> details;
  for (const auto& st : states(h)) {
    EXPECT_EQ(st.state, "running");
    EXPECT_EQ(st.module, "tool:scan");
    EXPECT_EQ(st.id, 6u);
    details.push_back(st.detail);
  }
  std::vector<std::optional<std::string>> expected;
  for (const auto& c : cases) {
    if (c.detail) expected.push_back(c.detail);
  }
  EXPECT_EQ(details, expected);
  // Every note reaches the viewer, in order.
  const auto sent = control->sent_texts();
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[5], R"({"t":"module_progress","id":6,"pct":40,"note":"copy|a.txt"})");
}

TEST(DiagProgress, ForwardsEveryItemInOrder) {
  SessionHarness h;
  h.build();
  auto control = h.open_control();
  auto [tx, rx] = rt::Channel<ModuleProgressItem>();
  (void)tx.send(ModuleProgressItem{10, "a"});
  (void)tx.send(ModuleProgressItem{20, "running|b"});
  tx.reset();
  ASSERT_TRUE(h.run(diag_progress_task(4, std::move(rx), control)));
  EXPECT_EQ(control->sent_texts(),
            (std::vector<std::string>{R"({"t":"module_progress","id":4,"pct":10,"note":"a"})",
                                      R"({"t":"module_progress","id":4,"pct":20,"note":"running|b"})"}));
  EXPECT_TRUE(states(h).empty());
}

TEST(ConsoleReplies, ElevatedOnlyWhenOpenAndTheCurrentConsole) {
  SessionHarness h;
  auto& s = h.build();
  auto control = h.open_control();
  struct Case {
    std::string state;
    bool asked;
    bool elevated;
  };
  for (const auto& c : std::vector<Case>{{"open", true, true}, {"open", false, false}, {"denied", true, false}}) {
    const auto r = console_reply(s, 2, c.state, std::nullopt, "bash", c.asked);
    EXPECT_EQ(std::get<host_msg::Console>(r.msg).elevated, c.elevated) << c.state << c.asked;
    EXPECT_EQ(r.channel, control);
  }
  const auto exit = console_exit_error_reply(s, 2, 5, "busy");
  const auto& e = std::get<host_msg::ConsoleExit>(exit.msg);
  EXPECT_EQ(e.error, "busy");
  EXPECT_FALSE(e.code);
  EXPECT_FALSE(e.cwd);
  EXPECT_EQ(std::get<host_msg::ConsoleWindow>(console_window_failed_reply(s, "x", std::nullopt).msg).state, "failed");

  EXPECT_FALSE(console_is_current(s, 2));
  s.console.set(ConsoleSlot{.number = 2});
  EXPECT_TRUE(console_is_current(s, 2));
  EXPECT_FALSE(console_is_current(s, 3));
}

// A control channel whose sends never complete.
class StuckChannel final : public PeerChannel {
 public:
  const std::string& label() const override { return label_; }
  rt::Awaitable<Result<void>> send_text(std::string) override {
    started_.store(true);
    auto [tx, rx] = rt::Oneshot<bool>();
    held_ = std::move(tx);
    (void)co_await rx.recv();
    co_return fail("never");
  }
  rt::Awaitable<Result<void>> send_binary(std::vector<std::uint8_t>) override { co_return fail("never"); }
  rt::Awaitable<std::size_t> buffered_amount() override { co_return 0; }
  rt::Awaitable<bool> close(rt::Duration) override { co_return true; }
  rt::Receiver<Message> take_incoming() override { return {}; }
  bool started() const { return started_.load(); }

 private:
  std::string label_ = "control";
  std::atomic<bool> started_{false};
  rt::OneshotSender<bool> held_;
};

TEST(ReplyTask, AStuckControlChannelDoesNotHoldUpTheRequestTask) {
  SessionHarness h;
  auto& s = h.build();
  auto stuck = std::make_shared<StuckChannel>();
  s.clip->control.set(stuck);
  auto reply = privacy_mode_reply(s, "denied", "busy");
  EXPECT_EQ(std::get<host_msg::PrivacyMode>(reply.msg).reason, "busy");
  // Returns at once; the send waits on its own task.
  start_reply(h.runtime.executor(), std::move(reply));
  EXPECT_TRUE(test::eventually([&] { return stuck->started(); }));

  // The channel the reply was built with carries it.
  auto control = h.open_control();
  start_reply(h.runtime.executor(), power_reply(s, "restart", "denied", "busy"));
  EXPECT_TRUE(test::eventually([&] {
    return control->sent_texts() ==
           std::vector<std::string>{R"({"t":"power","action":"restart","state":"denied","reason":"busy"})"};
  }));
}

TEST(DiagResultEvent, PostsAToolEventWhenWanted) {
  SessionHarness h;
  auto& s = h.build();
  diag_result_event(false, s, 1, "disks", std::nullopt, "ok");
  EXPECT_FALSE(h.inbox.try_recv());
  diag_result_event(true, s, 2, "disks", std::nullopt, "warn");
  auto cmd = h.inbox.try_recv();
  ASSERT_TRUE(cmd);
  const auto& ev = std::get<session_cmd::Event>(*cmd);
  EXPECT_EQ(ev.kind, "tool");
  EXPECT_EQ(json::write(ev.data, json::Style::compact, json::KeyOrder::as_built),
            R"({"id":2,"module":"disks","result":"warn","what":null})");

  // The loop has ended: nothing is posted, nothing fails.
  h.inbox_tx.reset();
  h.inbox = {};
  diag_result_event(true, s, 3, "disks", "C:", "ok");
}

TEST(ToolJournal, WritesTheLineAndKeepsATimedCopy) {
  SessionHarness h;
  auto& s = h.build();
  h.clock.set_wall(util::Clock::wall_time_point(std::chrono::milliseconds(1'700'000'000'250)));
  json::Value event = json::Value::object();
  event.add("tool", "scan");
  tool_journal(s, event);
  ASSERT_EQ(h.journal_entries("tool").size(), 1u);
  EXPECT_EQ(*h.journal_entries("tool")[0].find("tool"), json::Value("scan"));
  const auto kept = s.tool_events.copy();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].first, 1'700'000'000'250u);
  EXPECT_EQ(kept[0].second, event);
}

}  // namespace
}  // namespace pontra::session
