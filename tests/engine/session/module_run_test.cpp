// The viewer's module runs over the fake platform, the harness's host side playing the person at the computer,
// and a memory control channel; the loop's dispatch of "module_run" and the reader's "module_cancel".
#include "engine/session/module_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/dispatch.hpp"
#include "engine/session/readers.hpp"
#include "engine/util/json.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kLinuxModules = {"travok", "processes", "services", "programs",
                                                "events", "startup",   "devices",  "fenwax"};

json::Value parse(std::string_view text) { return *json::parse(text); }

class ModuleRuns : public ::testing::Test {
 protected:
  ModuleRuns() {
    h.platform->modules = kLinuxModules;
    h.platform->module_run = [this](const std::string& module, const json::Value& args,
                                    const platform::ModuleCtx& ctx) -> Result<json::Value> {
      calls.fetch_add(1);
      if (module == "services" && args == json::Value::object()) {
        return parse(R"({"items": [{"name": "ssh", "display": "OpenBSD Secure Shell server"}]})");
      }
      ctx.report(10, "reading");
      h.clock.advance(100ms);
      ctx.report(20, "more");
      ctx.report(100, "done");
      // Held until released, cancelled, or the deadline: the runs under way stay registered meanwhile.
      while (hold.load() && !ctx.cancelled()) std::this_thread::sleep_for(1ms);
      if (ctx.cancelled()) return fail("cancelled");
      if (const auto* e = args.find("fail")) return fail(std::string(*e->as_string()));
      json::Value r = json::Value::object();
      r.add("verdict", "ok");
      r.add("module", module);
      if (const auto* s = args.find("state")) r.add("state", *s);
      return r;
    };
    h.build();
    control = h.open_control();
    env.pool = &h.runtime.blocking();
    env.approval_limit = 30s;
    (void)SessionHarness::logs();
  }

  rt::Task start(std::uint32_t id, std::string module, std::string_view args = "{}") {
    return h.runtime.spawn(module_run_task(h.shared, id, std::move(module), parse(args), env));
  }
  // Runs one request to its end and answers the one message it ended with.
  json::Value finish(std::uint32_t id, std::string module, std::string_view args = "{}") {
    auto task = start(id, std::move(module), args);
    EXPECT_TRUE(task.wait_for(20s).has_value());
    return last_answer(id);
  }
  // The last "module_result" or "module_error" for `id`.
  json::Value last_answer(std::uint32_t id) const {
    json::Value out;
    for (const auto& text : control->sent_texts()) {
      auto v = json::parse(text);
      const auto t = v->find("t")->as_string();
      if ((t == "module_result" || t == "module_error") && v->find("id")->as_u64() == id) out = *v;
    }
    return out;
  }
  std::size_t answers(std::uint32_t id, std::string_view tag) const {
    std::size_t n = 0;
    for (const auto& m : control->sent_tagged(tag)) n += m.find("id")->as_u64() == id;
    return n;
  }
  static json::Value error(std::uint32_t id, std::string_view code) {
    return parse(R"({"t": "module_error", "id": )" + std::to_string(id) + R"(, "code": ")" + std::string(code) +
                 R"("})");
  }
  bool running(std::uint32_t id) {
    return test::eventually(
        [&] { return h.shared->module_cancels.with([&](const auto& m) { return m.contains(id); }); });
  }
  std::vector<std::string> journal_states() const {
    std::vector<std::string> out;
    for (const auto& e : h.journal_entries("module_result")) {
      const auto* d = e.find("d");
      out.emplace_back(*(d ? d : &e)->find("state")->as_string());
    }
    return out;
  }
  bool no_question_asked() {
    for (const auto& m : h.host_messages()) {
      if (std::holds_alternative<to_host::Approval>(m)) return false;
    }
    return true;
  }

  test::SessionHarness h;
  std::shared_ptr<test::MemoryPeerChannel> control;
  ModuleRunEnv env;
  std::atomic<bool> hold{false};
  std::atomic<int> calls{0};
};

TEST_F(ModuleRuns, ARepeatedIdAndAFifthRunAreBusy) {
  h.shared->full_control.store(true);
  hold.store(true);
  std::vector<rt::Task> tasks;
  tasks.push_back(start(1, "processes"));
  ASSERT_TRUE(running(1));
  EXPECT_EQ(finish(1, "processes"), error(1, "busy"));
  for (std::uint32_t id : {2u, 3u, 4u}) {
    tasks.push_back(start(id, "processes"));
    ASSERT_TRUE(running(id));
  }
  EXPECT_EQ(finish(5, "processes"), error(5, "busy"));
  hold.store(false);
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(20s).has_value());
  for (std::uint32_t id : {1u, 2u, 3u, 4u}) EXPECT_EQ(*last_answer(id).find("t"), json::Value("module_result"));
  EXPECT_EQ(answers(1, "module_result"), 1u);
  EXPECT_EQ(*finish(1, "processes").find("t"), json::Value("module_result"));
  EXPECT_TRUE(h.shared->active_module_runs.copy().empty());
}

TEST_F(ModuleRuns, ModulesThisPlatformLacksAnswerWithoutAQuestion) {
  for (const char* module : {"tool", "updates", "diskcheck", ""}) {
    EXPECT_EQ(finish(9, module), error(9, "unsupported")) << module;
  }
  for (const char* module : {"tool:", "tool:quellin"}) EXPECT_EQ(finish(9, module), error(9, "os_unsupported"));
  // So is a change of an offered module that this computer cannot make, with a person there to ask.
  h.platform->person = true;
  h.platform->unoffered_actions = {"services/stop"};
  EXPECT_EQ(finish(9, "services", R"({"action": "stop", "name": "ssh"})"), error(9, "unsupported"));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(journal_states().empty());
}

TEST_F(ModuleRuns, AListingIsAskedOncePerKeyAndNeverUnderFullControl) {
  auto first = start(1, "processes");
  auto q = h.next_question(20s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->module, "processes");
  ASSERT_TRUE(test::eventually([&] { return answers(1, "module_progress") == 1; }));
  EXPECT_EQ(control->sent_tagged("module_progress").front(),
            parse(R"({"t": "module_progress", "id": 1, "pct": 0, "note": "awaiting_host"})"));
  ASSERT_TRUE(h.answer_question(q->id, true));
  ASSERT_TRUE(first.wait_for(20s).has_value());
  EXPECT_EQ(*last_answer(1).find("t"), json::Value("module_result"));

  EXPECT_EQ(*finish(2, "processes").find("t"), json::Value("module_result"));
  EXPECT_TRUE(no_question_asked());

  auto security = start(3, "events", R"({"log": "SECURITY"})");
  q = h.next_question(20s);
  ASSERT_TRUE(q);
  ASSERT_TRUE(h.answer_question(q->id, true));
  ASSERT_TRUE(security.wait_for(20s).has_value());
  EXPECT_EQ(h.shared->approved_module_keys.copy(),
            (std::set<std::string, std::less<>>{"events:Security", "processes"}));

  auto other = start(4, "events");
  q = h.next_question(20s);
  ASSERT_TRUE(q) << "the security log's approval does not cover the other logs";
  ASSERT_TRUE(h.answer_question(q->id, false));
  ASSERT_TRUE(other.wait_for(20s).has_value());
  EXPECT_EQ(last_answer(4), error(4, "denied"));

  h.shared->full_control.store(true);
  EXPECT_EQ(*finish(5, "startup").find("t"), json::Value("module_result"));
  EXPECT_TRUE(no_question_asked());
  EXPECT_EQ(journal_states(), (std::vector<std::string>{"done", "done", "done", "denied", "done"}));
}

TEST_F(ModuleRuns, ChangesNeedAPersonNoPrivacyModeAndShowTheListedServiceName) {
  EXPECT_EQ(finish(1, "services", R"({"action": "stop", "name": "ssh"})"), error(1, "no_person"));
  h.platform->person = true;
  {
    std::lock_guard lock(h.registry->privacy_mu);
    h.registry->privacy_owner = "another";
  }
  EXPECT_EQ(finish(2, "services", R"({"action": "stop", "name": "ssh"})"), error(2, "privacy_mode"));
  {
    std::lock_guard lock(h.registry->privacy_mu);
    h.registry->privacy_owner.reset();
  }
  EXPECT_TRUE(no_question_asked());

  // Full control does not spare a change its question.
  h.shared->full_control.store(true);
  auto task = start(3, "services", R"({"action": "stop", "name": "SSH", "display": "Harmless"})");
  auto q = h.next_question(20s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->module, "services");
  EXPECT_EQ(q->args, parse(R"({"action": "stop", "name": "SSH", "display": "OpenBSD Secure Shell server"})"));
  EXPECT_EQ(h.registry->system_changes.load(), 1u);
  ASSERT_TRUE(h.answer_question(q->id, true));
  ASSERT_TRUE(task.wait_for(20s).has_value());
  EXPECT_EQ(*last_answer(3).find("t"), json::Value("module_result"));
  EXPECT_EQ(h.registry->system_changes.load(), 0u);

  task = start(4, "services", R"({"action": "stop", "name": "nosuch", "display": "Harmless"})");
  q = h.next_question(20s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->args, parse(R"({"action": "stop", "name": "nosuch"})"));
  ASSERT_TRUE(h.answer_question(q->id, false));
  ASSERT_TRUE(task.wait_for(20s).has_value());
  EXPECT_EQ(journal_states(), (std::vector<std::string>{"denied", "denied", "done", "denied"}));
}

// A restore's question carries where its files would go back, as the host resolves the folder; a text of that name
// from the viewer never reaches the person.
TEST_F(ModuleRuns, ARestoreQuestionShowsWhereTheFilesGoBack) {
  test::TempDir dir;
  std::filesystem::create_directory_symlink(dir.path(), dir / "link");
  const std::string root = std::filesystem::canonical(dir.path()).string();
  h.shared->perm->set(Perm{.files = true});
  const std::string files = R"([{"path": "docs/a.pdf"}, {"path": ".config/autostart/x.desktop"}, {"path": 7}])";
  const std::string asked = R"({"action": "restore", "path": ")" + (dir / "link").string() + R"(", "files": )" + files +
                            R"(, "destinations": ["/home/u/harmless"]})";
  auto task = start(1, "travok", asked);
  auto q = h.next_question(20s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->module, "travok");
  EXPECT_EQ(q->args, parse(R"({"action": "restore", "path": ")" + (dir / "link").string() + R"(", "files": )" + files +
                           R"(, "destinations": [")" + root + R"(/docs/a.pdf", ")" + root +
                           R"(/.config/autostart/x.desktop"]})"));
  ASSERT_TRUE(h.answer_question(q->id, false));
  ASSERT_TRUE(task.wait_for(20s).has_value());

  task = start(
      2, "travok",
      R"({"action": "quarantine", "path": ")" + root + R"(", "files": [{"path": "a.pdf"}], "destinations": ["/x"]})");
  q = h.next_question(20s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->args, parse(R"({"action": "quarantine", "path": ")" + root + R"(", "files": [{"path": "a.pdf"}]})"));
  ASSERT_TRUE(h.answer_question(q->id, false));
  ASSERT_TRUE(task.wait_for(20s).has_value());
}

TEST_F(ModuleRuns, ACancelWhileAwaitingTheHostGivesOneCancelled) {
  auto task = start(6, "programs");
  auto q = h.next_question(20s);
  ASSERT_TRUE(q);
  ASSERT_TRUE(test::eventually([&] { return h.question_waiting(q->id); }));
  module_cancel_apply(*h.shared, 6);
  // The person's "yes" arrives too late to count.
  EXPECT_FALSE(h.answer_question(q->id, true));
  ASSERT_TRUE(task.wait_for(20s).has_value());
  EXPECT_EQ(answers(6, "module_error"), 1u);
  EXPECT_EQ(last_answer(6), error(6, "cancelled"));
  EXPECT_EQ(answers(6, "module_result"), 0u);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(journal_states(), (std::vector<std::string>{"cancelled"}));
  EXPECT_TRUE(h.shared->module_questions.copy().empty());
}

TEST_F(ModuleRuns, TheViewersCancelStopsARunningModule) {
  h.shared->full_control.store(true);
  hold.store(true);
  auto task = start(7, "processes");
  ASSERT_TRUE(running(7));
  apply_viewer_msg(*h.shared, h.shared->inbox, viewer_msg::ModuleCancel{7});
  ASSERT_TRUE(task.wait_for(20s).has_value());
  EXPECT_EQ(last_answer(7), error(7, "cancelled"));
  EXPECT_EQ(journal_states(), (std::vector<std::string>{"cancelled"}));
  EXPECT_TRUE(h.shared->module_cancels.copy().empty());
}

TEST_F(ModuleRuns, AllProgressComesBeforeTheResult) {
  h.shared->full_control.store(true);
  const json::Value result = finish(8, "devices", R"({"state": "rescanned"})");
  std::vector<std::string> order;
  for (const auto& text : control->sent_texts()) {
    auto v = json::parse(text);
    order.emplace_back(*v->find("t")->as_string());
    if (order.back() == "module_progress") order.back() += ":" + std::to_string(*v->find("pct")->as_u64());
  }
  // 20 came 100 ms after 10 on the run's clock and is held back; 100 always goes.
  EXPECT_EQ(order, (std::vector<std::string>{"module_progress:10", "module_progress:100", "module_result"}));
  ASSERT_NE(result.find("report"), nullptr);
  EXPECT_EQ(*result.find("report"), parse(R"({"module": "devices", "state": "rescanned", "verdict": "ok"})"));
}

TEST_F(ModuleRuns, ModuleErrorsAndARunAfterTheSessionsEnd) {
  h.shared->full_control.store(true);
  EXPECT_EQ(finish(1, "processes", R"({"fail": "bad_args"})"), error(1, "bad_args"));
  h.shared->ended.store(true);
  EXPECT_EQ(finish(2, "processes"), error(2, "cancelled"));
  EXPECT_EQ(journal_states(), (std::vector<std::string>{"error", "cancelled"}));
}

TEST_F(ModuleRuns, TheSessionsEndCancelsTheRunsUnderWay) {
  h.shared->full_control.store(true);
  hold.store(true);
  auto task = start(4, "events");
  ASSERT_TRUE(running(4));
  LoopState st(h.shared, SessionStart{}, h.clock.now());
  stop_steps(st, h.clock.now());
  ASSERT_TRUE(task.wait_for(20s).has_value());
  EXPECT_EQ(last_answer(4), error(4, "cancelled"));
}

TEST_F(ModuleRuns, TheLoopStartsARunForEachRequest) {
  LoopState st(h.shared, SessionStart{}, h.clock.now());
  SessionCmd cmd = viewer_msg::ModuleRun{3, "startup", json::Value::object()};
  ASSERT_TRUE(dispatch_command(st, cmd));
  ASSERT_EQ(st.module_runs.size(), 1u);
  EXPECT_EQ(st.module_runs.front().module, "startup");
}

}  // namespace
}  // namespace pontra::session
