// The viewer's remote console over the fake platform and runner, the harness's host service and control channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/rt/runtime.hpp"
#include "engine/session/console_requests.hpp"
#include "engine/session/dispatch.hpp"
#include "engine/session/loop.hpp"
#include "engine/session/shared.hpp"
#include "engine/util/json.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using platform::ConsoleResult;

class Console : public ::testing::Test {
 protected:
  Console() {
    h.platform->shells = {{"bash", "/bin/bash"}, {"sh", "/bin/sh"}};
    h.build();
    control = h.open_control();
    h.shared->perm->set(Perm{.input = true});
    (void)test::SessionHarness::logs();
  }
  ~Console() override {
    // Every console given up released its token once, and only once.
    std::vector<std::uint64_t> released;
    test::eventually([&] {
      released = h.platform->released();
      return released.size() >= expected_releases;
    });
    std::sort(released.begin(), released.end());
    EXPECT_EQ(std::adjacent_find(released.begin(), released.end()), released.end());
    EXPECT_EQ(released.size(), expected_releases);
  }

  ConsoleTaskEnv env(rt::Duration limit = 30s) {
    ConsoleTaskEnv e;
    e.pool = &h.runtime.blocking();
    e.allowed = allowed;
    e.approval_limit = limit;
    return e;
  }
  rt::Task open(std::string shell, std::uint32_t id, rt::Duration limit = 30s) {
    return h.runtime.spawn(console_open_task(h.shared, std::move(shell), id, env(limit)));
  }
  rt::Task run(std::string cmd, std::uint32_t id, std::uint32_t seq) {
    return h.runtime.spawn(console_run_task(h.shared, std::move(cmd), id, seq, env()));
  }
  // The "console" replies the viewer got so far.
  std::vector<std::string> consoles() {
    std::vector<std::string> out;
    for (const auto& m : control->sent_tagged("console")) out.push_back(json::write(m));
    return out;
  }
  // Opens console `id` with the shell "" and approves it.
  void open_approved(std::uint32_t id) {
    auto task = open("", id);
    auto q = h.next_question();
    ASSERT_TRUE(q);
    ASSERT_TRUE(h.answer_question(q->id, true));
    ASSERT_TRUE(task.wait_for(10s));
  }
  std::vector<to_host::RequestState> states() {
    std::vector<to_host::RequestState> out;
    for (auto& m : h.host_messages()) {
      if (auto* r = std::get_if<to_host::RequestState>(&m)) out.push_back(std::move(*r));
    }
    return out;
  }
  // The events the tasks posted to the loop: timeline entries and console closes.
  std::vector<SessionCmd> loop_events() {
    std::vector<SessionCmd> out;
    while (auto c = h.inbox.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::vector<json::Value> timeline(std::string_view kind) {
    std::vector<json::Value> out;
    for (auto& c : loop_events()) {
      if (auto* e = std::get_if<session_cmd::Event>(&c); e && e->kind == kind) out.push_back(e->data);
    }
    return out;
  }

  test::SessionHarness h;
  std::shared_ptr<test::MemoryPeerChannel> control;
  std::shared_ptr<std::atomic<bool>> allowed = std::make_shared<std::atomic<bool>>(true);
  std::size_t expected_releases = 0;
};

TEST_F(Console, OpenAsksAndOpensTheFirstShell) {
  auto task = open("", 4);
  auto q = h.next_question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->module, "console");
  EXPECT_EQ(json::write(q->args), R"({"shell":"bash"})");
  ASSERT_TRUE(test::eventually([&] { return consoles().size() == 1; }));
  EXPECT_EQ(consoles()[0], R"({"id":4,"state":"awaiting_host","t":"console"})");
  ASSERT_TRUE(h.answer_question(q->id, true));
  ASSERT_TRUE(task.wait_for(10s));
  ASSERT_EQ(consoles().size(), 2u);
  EXPECT_EQ(consoles()[1], R"({"id":4,"shell":"bash","state":"open","t":"console"})");
  const auto slot = h.shared->console.copy();
  ASSERT_TRUE(slot);
  EXPECT_TRUE(slot->open);
  EXPECT_EQ(slot->number, q->id);
  const auto st = states();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].state, "running");
  EXPECT_EQ(st[0].detail, "bash");
  const auto opened = timeline("console");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(json::write(opened[0]), R"({"action":"open","shell":"bash"})");

  // Closing it tells the host service "done" and releases the token.
  auto closed = console_closed(*h.shared, 5, "viewer");
  EXPECT_FALSE(closed) << "another console's id";
  closed = console_closed(*h.shared, std::nullopt, "disabled");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->request, 4u);
  EXPECT_EQ(closed->data.find("by")->as_string(), std::optional<std::string_view>("disabled"));
  EXPECT_EQ(closed->data.find("was_open")->as_bool(), std::optional<bool>(true));
  EXPECT_FALSE(h.shared->console.copy());
  EXPECT_EQ(states().back().state, "done");
  expected_releases = 1;
}

TEST_F(Console, RefusalsBeforeTheQuestion) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string shell;
    std::string want;
    std::size_t releases;  // tokens drawn and given back
  };
  const Case cases[] = {
      {"no input", [&] { h.shared->perm->set(Perm{}); }, "", "forbidden", 0},
      {"switched off", [&] { allowed->store(false); }, "", "disabled", 0},
      {"no shell", [&] { h.platform->shells.clear(); }, "", "unsupported", 1},
      {"unknown shell", [] {}, "fish", "bad_shell", 1},
      {"privacy mode elsewhere", [&] { h.registry->privacy_owner = "sess-2"; }, "sh", "privacy_mode", 1},
  };
  std::uint32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.shared->perm->set(Perm{.input = true});
    allowed->store(true);
    h.platform->shells = {{"bash", "/bin/bash"}, {"sh", "/bin/sh"}};
    h.registry->privacy_owner.reset();
    c.setup();
    const auto before = h.platform->released().size();
    auto task = open(c.shell, ++id);
    ASSERT_TRUE(task.wait_for(10s));
    ASSERT_TRUE(test::eventually([&] { return !consoles().empty(); }));
    EXPECT_EQ(consoles().back(),
              fmt::format(R"({{"id":{},"reason":"{}","state":"failed","t":"console"}})", id, c.want));
    EXPECT_FALSE(h.shared->console.copy());
    EXPECT_TRUE(test::eventually([&] { return h.platform->released().size() == before + c.releases; }));
    expected_releases += c.releases;
  }
  h.registry->privacy_owner.reset();
  EXPECT_TRUE(h.host_messages().empty() || states().empty());
}

TEST_F(Console, SecondOpenIsBusyAndCloseDuringTheQuestionIsSilent) {
  auto first = open("sh", 1);
  auto q = h.next_question();
  ASSERT_TRUE(q);
  // The first console's "awaiting_host" may trail its question; let it land so the order below is fixed.
  ASSERT_TRUE(test::eventually([&] { return consoles().size() == 1; }));
  auto second = open("", 2);
  ASSERT_TRUE(second.wait_for(10s));
  ASSERT_TRUE(test::eventually([&] { return consoles().size() == 2; }));
  EXPECT_EQ(consoles()[1], R"({"id":2,"reason":"busy","state":"failed","t":"console"})");
  ASSERT_TRUE(h.shared->console.copy());
  EXPECT_EQ(h.shared->console.copy()->request, 1u);

  // The viewer closes it while the question waits: the question ends, the notice is "cancelled", no "denied".
  auto closed = console_closed(*h.shared, 1, "viewer");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->data.find("was_open")->as_bool(), std::optional<bool>(false));
  ASSERT_TRUE(first.wait_for(10s));
  EXPECT_FALSE(h.question_waiting(q->id));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(consoles().size(), 2u) << consoles().back();
  const auto st = states();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].state, "cancelled");
  EXPECT_EQ(st[0].detail, "viewer");
  expected_releases = 2;
}

TEST_F(Console, UnansweredQuestionIsDeniedAndAnElevatedHostAsksForAdministrator) {
  auto task = open("", 3, 200ms);
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_EQ(consoles().back(), R"({"id":3,"reason":"timeout","state":"denied","t":"console"})");
  EXPECT_FALSE(h.shared->console.copy());
  EXPECT_EQ(states().back().state, "denied");
  const auto denied = timeline("console");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(json::write(denied[0]), R"({"action":"denied","reason":"timeout","shell":"bash"})");

  h.platform->elevated = true;
  auto admin = open("sh", 6);
  auto q = h.next_question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->module, "console_admin");
  ASSERT_TRUE(h.answer_question(q->id, true));
  ASSERT_TRUE(admin.wait_for(10s));
  EXPECT_EQ(consoles().back(), R"({"elevated":true,"id":6,"shell":"sh","state":"open","t":"console"})");
  bool logged = false;
  for (const auto& r : test::SessionHarness::logs())
    logged = logged || r.message == "sesja sess-1: konsola (sh, administrator) - pytanie przy komputerze";
  EXPECT_TRUE(logged);
  ASSERT_TRUE(console_closed(*h.shared, std::nullopt, "session_end"));
  expected_releases = 2;
}

TEST_F(Console, WindowIsUnsupportedOnThisPlatform) {
  auto task = h.runtime.spawn(console_window_task(h.shared, "", env()));
  ASSERT_TRUE(task.wait_for(10s));
  ASSERT_TRUE(test::eventually([&] { return !control->sent_tagged("console_window").empty(); }));
  EXPECT_EQ(json::write(control->sent_tagged("console_window").back()),
            R"({"reason":"unsupported","state":"failed","t":"console_window"})");
  EXPECT_FALSE(h.shared->console_window_busy.load());
}

TEST_F(Console, RunsOnlyInAnOpenConsoleAndStreamOutputInPieces) {
  std::vector<platform::ConsoleRequest> seen;
  h.platform->console_runner = [&](const platform::ConsoleRequest& r, platform::ConsoleOutput out,
                                   std::shared_ptr<std::atomic<bool>>) -> Result<ConsoleResult> {
    seen.push_back(r);
    if (r.cmd == "big") {
      out(std::string(40000, 'a'));
      out("\xE2\x82\xAC");
    }
    ConsoleResult res;
    res.exit_code = 0;
    res.cwd = "/tmp";
    return res;
  };
  const auto exit_of = [&](std::uint32_t seq) -> std::string {
    for (const auto& m : control->sent_tagged("console_exit")) {
      if (m.find("seq")->as_u64() == seq) return json::write(m);
    }
    return "";
  };
  // Before the approval, and without "input": not open.
  auto early = open("", 7);
  auto q = h.next_question();
  ASSERT_TRUE(q);
  ASSERT_TRUE(run("true", 7, 1).wait_for(10s));
  ASSERT_TRUE(h.answer_question(q->id, true));
  ASSERT_TRUE(early.wait_for(10s));
  ASSERT_TRUE(run("true", 8, 2).wait_for(10s));
  h.shared->perm->set(Perm{});
  ASSERT_TRUE(run("true", 7, 3).wait_for(10s));
  h.shared->perm->set(Perm{.input = true});
  ASSERT_TRUE(run("   ", 7, 4).wait_for(10s));
  for (std::uint32_t seq : {1u, 2u, 3u, 4u}) {
    ASSERT_TRUE(test::eventually([&] { return !exit_of(seq).empty(); }));
    EXPECT_EQ(
        exit_of(seq),
        fmt::format(
            R"({{"cancelled":false,"code":null,"error":"{}","id":{},"seq":{},"t":"console_exit","timeout":false,"truncated":false}})",
            seq == 4 ? "bad_command" : "not_open", seq == 2 ? 8 : 7, seq));
  }
  EXPECT_TRUE(seen.empty());

  ASSERT_TRUE(run("big", 7, 5).wait_for(10s));
  std::vector<std::size_t> sizes;
  for (const auto& m : control->sent_tagged("console_out")) sizes.push_back(m.find("data")->as_string()->size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232, 3}));
  EXPECT_EQ(
      exit_of(5),
      R"({"cancelled":false,"code":0,"cwd":"/tmp","id":7,"seq":5,"t":"console_exit","timeout":false,"truncated":false})");
  // The directory carries over to the next command, with the console's token.
  ASSERT_TRUE(run("pwd", 7, 6).wait_for(10s));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].cwd, "/tmp");
  EXPECT_EQ(seen[1].shell, "bash");
  EXPECT_EQ(seen[1].token, h.shared->console.copy()->token);
  EXPECT_EQ(h.shared->console.copy()->commands, 2u);
  const auto cmds = timeline("console_cmd");
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(json::write(cmds[0]), R"({"cmd":"big","elevated":false,"seq":5,"shell":"bash"})");
  std::size_t commands = 0;
  for (const auto& s : states()) commands += s.state == "command";
  EXPECT_EQ(commands, 2u);
  for (const auto& r : test::SessionHarness::logs()) EXPECT_EQ(r.message.find("big"), std::string::npos) << r.message;
  ASSERT_TRUE(console_closed(*h.shared, std::nullopt, "viewer"));
  expected_releases = 1;
}

TEST_F(Console, CancelStopsTheRunAndUserChangeClosesTheConsole) {
  h.platform->console_runner = [&](const platform::ConsoleRequest& r, platform::ConsoleOutput,
                                   std::shared_ptr<std::atomic<bool>> cancel) -> Result<ConsoleResult> {
    if (r.cmd == "who") return fail("user_changed");
    test::eventually([&] { return cancel->load(); });
    ConsoleResult res;
    res.cancelled = cancel->load();
    return res;
  };
  open_approved(9);
  auto running = run("sleep 30", 9, 1);
  ASSERT_TRUE(test::eventually([&] { return h.shared->console.copy()->cancel != nullptr; }));
  // One command at a time.
  ASSERT_TRUE(run("true", 9, 2).wait_for(10s));
  EXPECT_FALSE(console_cancel(*h.shared, 8));
  EXPECT_TRUE(console_cancel(*h.shared, 9));
  ASSERT_TRUE(running.wait_for(10s));
  const auto exits = control->sent_tagged("console_exit");
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(exits[0].find("error")->as_string(), std::optional<std::string_view>("busy"));
  EXPECT_EQ(exits[1].find("cancelled")->as_bool(), std::optional<bool>(true));
  EXPECT_FALSE(h.shared->console.copy()->cancel) << "the console is idle again";

  (void)loop_events();
  ASSERT_TRUE(run("who", 9, 3).wait_for(10s));
  bool close_asked = false;
  for (auto& c : loop_events()) {
    if (auto* cc = std::get_if<session_cmd::ConsoleClose>(&c))
      close_asked = cc->id == std::optional<std::uint32_t>(9) && cc->reason == "user_changed";
  }
  EXPECT_TRUE(close_asked);
  EXPECT_EQ(control->sent_tagged("console_exit").back().find("error")->as_string(),
            std::optional<std::string_view>("user_changed"));

  // A close while a command runs cancels it; the command's end leaves the (gone) slot alone.
  auto again = run("sleep 30", 9, 4);
  ASSERT_TRUE(test::eventually([&] { return h.shared->console.copy()->cancel != nullptr; }));
  ASSERT_TRUE(console_closed(*h.shared, 9, "revoked"));
  ASSERT_TRUE(again.wait_for(10s));
  EXPECT_EQ(control->sent_tagged("console_exit").back().find("cancelled")->as_bool(), std::optional<bool>(true));
  EXPECT_FALSE(h.shared->console.copy());
  expected_releases = 1;
}

TEST(ConsoleText, PiecesAndTimelineBudget) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string text = std::string(16383, 'a') + euro + "b";
  const auto pieces = utf8_chunks(text, kConsolePiece);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 16383u);
  EXPECT_EQ(pieces[1], euro + "b");
  EXPECT_TRUE(utf8_chunks("", kConsolePiece).empty());
  // Only continuation bytes: cut at the size rather than loop for ever.
  const auto odd = utf8_chunks(std::string(5, '\x80'), 2);
  EXPECT_EQ(odd.size(), 3u);

  ConsoleBudget budget;
  bool first = false;
  std::string long_cmd;
  for (int i = 0; i < 301; ++i) long_cmd += "\xC4\x85";  // ą
  const auto kept = timeline_command_text(budget, long_cmd, &first);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, long_cmd.substr(0, 600) + "\u2026");
  for (int i = 1; i < 500; ++i) ASSERT_TRUE(timeline_command_text(budget, "ls", &first));
  EXPECT_FALSE(timeline_command_text(budget, "ls", &first));
  EXPECT_TRUE(first) << "the 501st records the omission";
  EXPECT_FALSE(timeline_command_text(budget, "ls", &first));
  EXPECT_FALSE(first) << "the 502nd records nothing";

  ConsoleBudget bytes;
  std::string big;
  for (int i = 0; i < 300; ++i) big += "\xE4\xB8\x80";  // 902 bytes quoted, 1,062 with the entry's cost
  int taken = 0;
  while (timeline_command_text(bytes, big, &first)) ++taken;
  EXPECT_EQ(taken, 262144 / 1062);
  EXPECT_TRUE(first);
}

}  // namespace
}  // namespace pontra::session
