// Tool requests over the fake platform and the harness's host service: the platform's tool list, one run per tool,
// the question, the technician's stop, the report's folder and files.
#include "engine/session/tool_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/session/shared.hpp"
#include "engine/util/json.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;

json::Value tool_entry(const char* name) {
  json::Value v = json::Value::object();
  v.add("name", name);
  return v;
}

class ToolRun : public ::testing::Test {
 protected:
  ToolRun() {
    h.build();
    control = h.open_control();
    std::filesystem::create_directories(run_root);
    (void)SessionHarness::logs();
  }

  rt::Task start(std::uint32_t id, std::string tool, json::Value args = json::Value::object()) {
    ToolRunEnv env;
    env.pool = &h.runtime.blocking();
    env.approval_limit = 30s;
    env.run_root = run_root;
    return h.runtime.spawn(tool_run(h.shared, id, std::move(tool), std::move(args), 1000 + id, std::move(env)));
  }
  json::Value finish(std::uint32_t id, std::string tool, json::Value args = json::Value::object()) {
    auto task = start(id, std::move(tool), std::move(args));
    EXPECT_TRUE(task.wait_for(20s));
    return last_reply(id);
  }
  // The last "module_error" or "module_result" sent for `id`.
  json::Value last_reply(std::uint32_t id) {
    json::Value found;
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& tag : {"module_error", "module_result"})
        for (auto& m : control->sent_tagged(tag))
          if (m.find("id")->as_u64() == id) found = m;
      return !found.is_null();
    }));
    return found;
  }
  static std::string code(const json::Value& v) {
    const auto* c = v.find("code");
    return c && c->if_string() ? *c->if_string() : "";
  }
  std::size_t tool_lines() const { return h.journal_entries("tool").size(); }

  SessionHarness h;
  test::TempDir tmp;
  std::filesystem::path run_root = tmp / "tools/run";
  std::shared_ptr<test::MemoryPeerChannel> control;
};

TEST_F(ToolRun, WithoutToolsEveryToolIdIsUnsupportedAtOnce) {
  std::uint32_t id = 1;
  for (const char* tool : {"", "halvik", "anything"}) {
    EXPECT_EQ(code(finish(id, tool)), "os_unsupported") << tool;
    ++id;
  }
  h.platform->tools = {tool_entry("halvik")};
  EXPECT_EQ(code(finish(9, "zerlot")), "tool_unavailable");
  EXPECT_FALSE(h.next_question(50ms));
  EXPECT_EQ(tool_lines(), 0u);
}

TEST_F(ToolRun, OneRunPerToolAndNoQuestionWithFullControl) {
  h.platform->tools = {tool_entry("halvik"), tool_entry("zerlot")};
  h.shared->full_control = true;
  std::atomic<bool> release{false};
  std::atomic<int> halvik_runs{0};
  h.platform->module_run = [&](const std::string& module, const json::Value& args,
                               const platform::ModuleCtx& ctx) -> Result<json::Value> {
    EXPECT_EQ(args.find("action")->as_string(), "start");
    EXPECT_GT(ctx.deadline - h.clock.now(), std::chrono::hours(11));
    if (module == "tool:halvik") {
      ++halvik_runs;
      test::eventually([&] { return release.load(); }, 20s);
    }
    json::Value report = json::Value::object();
    report.add("end_reason", "done");
    return report;
  };
  auto first = start(1, "halvik");
  ASSERT_TRUE(test::eventually([&] { return halvik_runs.load() == 1; }));
  EXPECT_EQ(code(finish(2, "halvik")), "busy");
  const json::Value other = finish(3, "zerlot");
  EXPECT_EQ(*other.find("t"), json::Value("module_result"));
  release = true;
  ASSERT_TRUE(first.wait_for(20s));
  EXPECT_EQ(*last_reply(1).find("t"), json::Value("module_result"));
  EXPECT_FALSE(h.next_question(50ms));
  EXPECT_TRUE(h.shared->tool_ids_running.copy().empty());
}

TEST_F(ToolRun, TheQuestionDecidesAndARefusalIsJournalled) {
  h.platform->tools = {tool_entry("halvik")};
  h.platform->module_run = [](const std::string&, const json::Value&,
                              const platform::ModuleCtx&) -> Result<json::Value> { return json::Value::object(); };
  auto refused = start(1, "halvik");
  auto q = h.next_question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->module, "tool:halvik");
  ASSERT_TRUE(test::eventually([&] { return h.question_waiting(q->id); }));
  ASSERT_TRUE(h.answer_question(q->id, false));
  ASSERT_TRUE(refused.wait_for(20s));
  EXPECT_EQ(code(last_reply(1)), "denied");
  const auto lines = h.journal_entries("tool");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].find("state"), json::Value("denied"));

  // Withdrawn by the viewer while asking.
  auto withdrawn = start(2, "halvik");
  q = h.next_question();
  ASSERT_TRUE(q);
  ASSERT_TRUE(test::eventually([&] { return h.question_waiting(q->id); }));
  EXPECT_TRUE(tool_cancel(*h.shared, 2));
  ASSERT_TRUE(withdrawn.wait_for(20s));
  EXPECT_EQ(code(last_reply(2)), "cancelled");
  EXPECT_FALSE(tool_cancel(*h.shared, 2));

  h.registry->privacy_owner = "other-session";
  EXPECT_EQ(code(finish(3, "halvik")), "privacy_mode");
  h.registry->privacy_owner.reset();
}

TEST_F(ToolRun, AStoppedRunReportsTheTechnicianAndNeverSendsTheFolder) {
  h.platform->tools = {tool_entry("halvik")};
  h.shared->full_control = true;
  const auto report_dir = run_root / "run-00000000000000aa/reports";
  std::filesystem::create_directories(report_dir);
  test::put(report_dir / "report.txt", "findings");
  std::atomic<bool> started{false};
  h.platform->module_run = [&](const std::string&, const json::Value&,
                               const platform::ModuleCtx& ctx) -> Result<json::Value> {
    started = true;
    test::eventually([&] { return ctx.cancel->load(); }, 20s);
    json::Value reports = json::Value::array();
    json::Value entry = json::Value::object();
    entry.add("name", "report.txt");
    reports.push(std::move(entry));
    json::Value report = json::Value::object();
    report.add("end_reason", "session");
    report.add("dir", report_dir.string());
    report.add("reports", std::move(reports));
    return report;
  };
  h.shared->perm->set(Perm{.files_from_host = true});
  auto task = start(1, "halvik");
  ASSERT_TRUE(test::eventually([&] { return started.load(); }));
  EXPECT_TRUE(tool_cancel(*h.shared, 1));
  ASSERT_TRUE(task.wait_for(20s));
  const json::Value result = last_reply(1);
  ASSERT_EQ(*result.find("t"), json::Value("module_result")) << json::write(result);
  const json::Value& report = *result.find("report");
  EXPECT_EQ(*report.find("end_reason"), json::Value("technician"));
  EXPECT_EQ(report.find("dir"), nullptr);
  EXPECT_EQ(json::write(result).find(report_dir.string()), std::string::npos);
  const json::Value& entry = report.find("reports")->if_array()->front();
  ASSERT_NE(entry.find("xfer_id"), nullptr) << json::write(report);
  EXPECT_TRUE(entry.find("xfer_id")->is_integer());
  EXPECT_EQ(h.shared->report_dirs.copy(), std::vector<std::filesystem::path>{report_dir});

  // At the end only folders inside the run folder go, and a link is never followed.
  const auto outside = tmp / "home/user";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, run_root / "link");
  h.shared->report_dirs.with([&](auto& l) {
    l.push_back(outside);
    l.push_back(run_root / "link");
    l.push_back(run_root);
  });
  report_dirs_remove(*h.shared, run_root);
  EXPECT_FALSE(std::filesystem::exists(report_dir));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::is_symlink(run_root / "link"));
  EXPECT_TRUE(std::filesystem::exists(run_root));
  EXPECT_TRUE(h.shared->report_dirs.copy().empty());
}

TEST_F(ToolRun, AReportAfterTheSessionEndedRemovesTheFoldersAtOnce) {
  h.platform->tools = {tool_entry("halvik")};
  h.shared->full_control = true;
  const auto earlier = run_root / "run-00000000000000bb";
  const auto late = run_root / "run-00000000000000cc";
  std::filesystem::create_directories(earlier);
  std::filesystem::create_directories(late);
  test::put(late / "r.txt", "x");
  h.shared->report_dirs.with([&](auto& l) { l.push_back(earlier); });
  h.platform->module_run = [&](const std::string&, const json::Value&,
                               const platform::ModuleCtx&) -> Result<json::Value> {
    h.shared->ended = true;
    json::Value reports = json::Value::array();
    json::Value entry = json::Value::object();
    entry.add("name", "r.txt");
    reports.push(std::move(entry));
    json::Value report = json::Value::object();
    report.add("dir", late.string());
    report.add("reports", std::move(reports));
    return report;
  };
  EXPECT_EQ(*finish(1, "halvik").find("t"), json::Value("module_result"));
  EXPECT_FALSE(std::filesystem::exists(earlier));
  EXPECT_FALSE(std::filesystem::exists(late));
  EXPECT_TRUE(control->sent_tagged("files_offer").empty());
}

}  // namespace
}  // namespace pontra::session
