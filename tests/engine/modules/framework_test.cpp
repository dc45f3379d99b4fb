// The module entry, the context checks, the dispatcher of the system modules and the result budget.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/modules/generic.hpp"
#include "engine/modules/module.hpp"
#include "engine/util/json_writer.hpp"
#include "module_fixture.hpp"
#include "parse_json.hpp"

namespace pontra::modules {
namespace {

using Notes = std::vector<std::pair<int, std::string>>;

using test::parse;

TEST(RunModule, IdsWithoutAModuleAnswerAtOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"tool:", "os_unsupported"}, {"tool:x", "os_unsupported"}, {"Tool:x", "unknown_module"},
      {"tool", "unknown_module"},  {"", "unknown_module"},       {"Processes", "unknown_module"},
  };
  for (const auto& [id, code] : cases) {
    test::ModuleRun run;
    const auto r = run_module(id, json::Value::object(), run.ctx);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, code) << id;
    EXPECT_TRUE(run.notes.empty()) << id;
  }
}

TEST(RunModule, OneLineModulesReportThenFailWithoutReadingArguments) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"space", "space_read", "unsupported"},
      {"battery", "battery_read", "read_failed"},
      {"zerlot", "reading", "unsupported"},
      {"quellin", "reading", "unsupported"},
  };
  for (const auto& [id, note, code] : cases) {
    test::ModuleRun run;
    // Arguments of any shape are not looked at.
    const auto r = run_module(id, json::Value(7), run.ctx);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, code);
    EXPECT_EQ(run.notes, (Notes{{10, note}})) << id;
  }
}

TEST(RunModule, StampReplacesTheModuleKeysAndClampsTimeBefore1970) {
  util::ManualClock clock(util::Clock::wall_time_point(std::chrono::milliseconds(1'700'000'000'999)));
  const auto stamped = stamp_report(parse(R"({"module":"x","schema":9,"at":"old","items":[]})"), "programs", clock);
  EXPECT_EQ(json::write(stamped), R"({"at":1700000000,"items":[],"module":"programs","schema":1})");
  EXPECT_EQ(json::write(stamp_report(json::Value(3), "programs", clock)), "3");

  clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(*stamp_report(json::Value::object(), "m", clock).find("at"), json::Value(0u));
}

TEST(RunModule, AGenericModuleIsDispatchedStampedAndCapped) {
  test::ModuleRun run;
  run.clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(-1)));
  const auto r = run_module("processes", parse(R"({"action":7})"), run.ctx);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r->find("module"), json::Value("processes"));
  EXPECT_EQ(*r->find("schema"), json::Value(1u));
  EXPECT_EQ(*r->find("at"), json::Value(0u));
  EXPECT_EQ(*r->find("truncated"), json::Value(false));
  EXPECT_EQ(r->find("count")->as_u64(), r->find("items")->if_array()->size());
  EXPECT_EQ(run.notes, (Notes{{5, "reading"}, {50, "reading"}, {100, "done"}}));
}

TEST(ModuleIds, TravokFirstThenTheGenericListWithoutUpdatesThenTheSymptomChecker) {
  EXPECT_EQ(platform_module_ids(), (std::vector<std::string>{"travok", "processes", "services", "programs", "events",
                                                             "startup", "devices", "fenwax"}));
}

TEST(CheckCancel, CancelFirstAndTimeoutExactlyAtTheDeadline) {
  test::ModuleRun run;
  run.ctx.deadline = run.clock.now() + std::chrono::seconds(1);
  EXPECT_TRUE(check_cancel(run.ctx));
  run.clock.advance(std::chrono::seconds(1));
  ASSERT_FALSE(check_cancel(run.ctx));
  EXPECT_EQ(check_cancel(run.ctx).error().message, "timeout");
  run.cancel->store(true);
  EXPECT_EQ(check_cancel(run.ctx).error().message, "cancelled");
}

TEST(TextBudget, MeasuresCompactJsonAndChangesNothingWhenRefused) {
  std::size_t budget = 4;
  EXPECT_TRUE(fits_text_budget(budget, json::Value("ab")));
  EXPECT_EQ(budget, 0u);
  budget = 3;
  EXPECT_FALSE(fits_text_budget(budget, json::Value("ab")));
  EXPECT_EQ(budget, 3u);
  budget = 100;
  EXPECT_TRUE(fits_text_budget(budget, parse(R"({ "b": [1, 2], "a": "\n" })")));
  EXPECT_EQ(budget, 100u - std::string(R"({"a":"\n","b":[1,2]})").size());
}

TEST(Dispatcher, IdAndActionPickProgressAndOutcome) {
  struct Case {
    std::string id;
    std::string args;
    Notes notes;
    std::string code;
  };
  const Case cases[] = {
      {"updates", "{}", {{5, "reading"}}, "unsupported"},
      {"updates", R"({"action":"scan"})", {{10, "searching"}}, "unsupported"},
      {"updates", R"({"action":"install"})", {{3, "preparing"}}, "unsupported"},
      {"updates", R"({"action":"open_settings"})", {{5, "reading"}}, "unsupported"},
      {"updates", R"({"action":"remove"})", {{5, "reading"}}, "bad_args"},
      // An empty or numeric action is no action: the list runs (here the stub's "unsupported", not "bad_args").
      {"updates", R"({"action":""})", {{5, "reading"}}, "unsupported"},
      {"updates", R"({"action":5})", {{5, "reading"}}, "unsupported"},
      {"events", R"({"action":"kill"})", {{5, "reading"}}, "bad_args"},
      {"startup", R"({"action":"x"})", {{5, "reading"}}, "bad_args"},
      {"processes", R"({"action":"scan"})", {{5, "reading"}}, "bad_args"},
      {"processes", R"({"action":"kill"})", {{5, "reading"}}, "bad_args"},
      {"programs", R"({"action":"uninstall"})", {{5, "reading"}}, "unsupported"},
      {"programs", R"({"action":"open_folder"})", {{5, "reading"}}, "unsupported"},
      {"programs", R"({"action":"remove"})", {{5, "reading"}}, "bad_args"},
      {"foo", "{}", {{5, "reading"}}, "unknown_module"},
      {"foo", R"({"action":"kill"})", {{5, "reading"}}, "unknown_module"},
  };
  for (const auto& c : cases) {
    test::ModuleRun run;
    const auto r = run_generic_module(c.id, parse(c.args), run.ctx);
    ASSERT_FALSE(r) << c.id << " " << c.args;
    EXPECT_EQ(r.error().message, c.code) << c.id << " " << c.args;
    EXPECT_EQ(run.notes, c.notes) << c.id << " " << c.args;
  }
}

// The changes said to be impossible here are those whose run, with well-formed arguments, answers "unsupported";
// the rest are attempted.
TEST(Dispatcher, TheChangesThisComputerCannotMakeAreTheOnesItsRunsRefuse) {
  struct Case {
    std::string id;
    std::string args;
    bool unsupported;
  };
  const Case cases[] = {
      {"updates", R"({"action":"scan"})", true},
      {"updates", R"({"action":"install"})", true},
      {"updates", R"({"action":"open_settings"})", true},
      {"devices", R"({"action":"dev_manager"})", true},
      {"devices", R"({"action":"dev_rescan"})", true},
      {"devices", R"({"action":"dev_disable","id":"pci-0000:00:1f.3","name":"Audio"})", true},
      {"devices", R"({"action":"dev_enable","id":"pci-0000:00:1f.3","name":"Audio"})", true},
      {"devices", R"({"action":"dev_rollback","id":"pci-0000:00:1f.3","name":"Audio"})", true},
      {"services", R"({"action":"start","name":"cups"})", true},
      {"services", R"({"action":"stop","name":"cups"})", true},
      {"services", R"({"action":"restart","name":"cups"})", true},
      {"services", R"({"action":"startup","name":"cups","startup":"manual"})", true},
      {"programs", R"({"action":"uninstall","name":"gimp"})", true},
      {"programs", R"({"action":"open_folder","name":"gimp"})", true},
      {"processes", R"({"action":"kill","pid":999999999,"name":"none"})", false},
  };
  for (const auto& c : cases) {
    const json::Value args = parse(c.args);
    const std::string action(*args.find("action")->as_string());
    EXPECT_EQ(generic_action_unsupported(c.id, action), c.unsupported) << c.id << " " << action;
    test::ModuleRun run;
    const auto r = run_generic_module(c.id, args, run.ctx);
    EXPECT_EQ(!r && r.error().message == "unsupported", c.unsupported) << c.id << " " << c.args;
  }
  for (const char* id : {"events", "startup", "processes", "foo"}) EXPECT_FALSE(generic_action_unsupported(id, "x"));
}

json::Value items_report(std::size_t n, std::size_t text_len, std::string pad) {
  json::Array items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(parse(R"({"v":")" + std::string(text_len, 'x') + "\"}"));
  json::Value r = json::Value::object();
  r.add("items", json::Value(std::move(items)));
  r.add("pad", json::Value(std::move(pad)));
  return r;
}

TEST(FitResult, ASmallReportGainsCountAndTruncatedAndKeepsItsOwnCount) {
  const auto fitted = fit_module_result(parse(R"({"items":[1,2,3]})"), kResultBudget);
  EXPECT_EQ(json::write(fitted), R"({"count":3,"items":[1,2,3],"truncated":false})");
  const auto own = fit_module_result(parse(R"({"items":[1],"count":7})"), kResultBudget);
  EXPECT_EQ(json::write(own), R"({"count":7,"items":[1],"truncated":false})");
}

TEST(FitResult, KeepsTheLongestPrefixOfItemsThatFits) {
  // The padding makes a report of exactly 640 items (with "count" and "truncated" set) fill the budget.
  auto probe = items_report(640, 80, "");
  probe.add("count", json::Value(1000u));
  probe.add("truncated", json::Value(true));
  const std::size_t pad = kResultBudget - json_size(probe);
  const auto fitted = fit_module_result(items_report(1000, 80, std::string(pad, 'p')), kResultBudget);
  EXPECT_EQ(fitted.find("items")->if_array()->size(), 640u);
  EXPECT_EQ(*fitted.find("count"), json::Value(1000u));
  EXPECT_EQ(*fitted.find("truncated"), json::Value(true));
  EXPECT_EQ(json_size(fitted), kResultBudget);
  auto one_more = fitted;
  one_more.find("items")->push(fitted.find("items")->if_array()->front());
  EXPECT_GT(json_size(one_more), kResultBudget);
}

TEST(FitResult, OtherKeysOverTheBudgetEmptyTheItemsAndTrimPending) {
  json::Value r = items_report(5, 10, std::string(850, 'p'));
  json::Array pending;
  for (int i = 0; i < 50; ++i) pending.push_back(json::Value(std::string(20, 'q')));
  r.add("pending", json::Value(std::move(pending)));
  const auto fitted = fit_module_result(r, 1000);
  EXPECT_TRUE(fitted.find("items")->if_array()->empty());
  const auto kept = fitted.find("pending")->if_array()->size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 50u);
  EXPECT_LE(json_size(fitted), 1000u);
  auto one_more = fitted;
  one_more.find("pending")->push(json::Value(std::string(20, 'q')));
  EXPECT_GT(json_size(one_more), 1000u);
}

TEST(FitResult, ResultsListsAndItemsObjects) {
  // A fitting "results" report gains nothing; one over the budget is cut and marked.
  const auto small = parse(R"({"results":[1,2]})");
  EXPECT_EQ(fit_module_result(small, 100), small);
  const auto cut = fit_module_result(parse(R"({"results":["aaaa","bbbb","cccc","dddd"]})"), 40);
  EXPECT_EQ(json::write(cut), R"({"results":["aaaa"],"truncated":true})");
  // "items" as an object is not a list: the report passes through.
  const auto obj = parse(R"({"items":{"a":1}})");
  EXPECT_EQ(fit_module_result(obj, 5), obj);
  EXPECT_EQ(fit_module_result(json::Value("x"), 0), json::Value("x"));
}

TEST(TruncateChars, CleansAndCutsByCharacters) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"  two\t\twords\n", 120, "two words"},
      {std::string(250, 'p'), 200, std::string(200, 'p')},
      {"a\x01"
       "b\x1b[0m",
       10, "ab[0m"},
      {"a \x01 b", 10, "a  b"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x80\x83 x", 4, "\xc3\xa9t\xc3\xa9 "},
      {"bad\xff", 10, "bad\xef\xbf\xbd"},
      {"", 5, ""},
  };
  for (const auto& [in, n, out] : cases) EXPECT_EQ(truncate_chars(in, n), out) << in;
}

TEST(ActionResult, DetailsAreSetOverTheBase) {
  EXPECT_EQ(json::write(action_result("kill", parse(R"({"pid":42,"name":"x"})"))),
            R"({"action":"kill","done":true,"name":"x","pid":42,"verdict":"ok"})");
  EXPECT_EQ(json::write(action_result("kill", parse(R"({"verdict":"warning"})"))),
            R"({"action":"kill","done":true,"verdict":"warning"})");
  EXPECT_EQ(json::write(action_result("x", json::Value(5))), R"({"action":"x","done":true,"verdict":"ok"})");
}

}  // namespace
}  // namespace pontra::modules
