#include "engine/session/side_tasks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/session/shared.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;

TEST(CloseTabJob, AWindowThatCannotBeActivatedOnlyWarns) {
  SessionHarness h;
  close_tab_job(*h.platform, 4711);
  EXPECT_EQ(h.platform->closed_windows, (std::vector<std::uint64_t>{4711}));
  std::vector<std::string> warnings;
  for (const auto& r : SessionHarness::logs()) {
    if (r.level == log::Level::warn) warnings.push_back(r.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"zamkniecie karty: okno 4711 nie dalo sie aktywowac - bez skrotu"}));
}

TEST(DiagReportTask, RepliesWithTheOverviewOrNullAfterAFailedJob) {
  for (const bool fails : {false, true}) {
    SessionHarness h;
    h.platform->overview = [fails] {
      if (fails) throw std::runtime_error("no overview");
      json::Value v = json::Value::object();
      v.add("os", "Debian");
      return v;
    };
    h.build();
    auto control = h.open_control();
    h.shared->diag_running.store(true);  // taken by the loop for this task
    ASSERT_TRUE(h.run(diag_report_task(h.shared, h.runtime.blocking())));
    EXPECT_FALSE(h.shared->diag_running.load()) << "a finished report lets the next request start one";
    const auto lines = h.journal_entries("diag");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].find("state"), json::Value(fails ? "failed" : "done"));
    EXPECT_EQ(control->sent_texts(),
              (std::vector<std::string>{fails ? R"({"t":"diag_report","data":null})"
                                              : R"({"t":"diag_report","data":{"os":"Debian"}})"}));
  }
}

TEST(WakeTimerTask, PostsItsCommandOrIsLostWhenTheLoopEnded) {
  SessionHarness h;
  h.build();
  ASSERT_TRUE(h.run(wake_timer_task(rt::SteadyClock::now(), h.shared->inbox, session_cmd::CaptureRefresh{})));
  auto cmd = h.inbox.try_recv();
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(std::holds_alternative<session_cmd::CaptureRefresh>(*cmd));

  h.inbox_tx.reset();
  h.inbox = {};
  EXPECT_TRUE(h.run(wake_timer_task(rt::SteadyClock::now(), h.shared->inbox, session_cmd::CaptureRefresh{})));
}

}  // namespace
}  // namespace pontra::session
