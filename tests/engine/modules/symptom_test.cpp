// The symptom finder: argument reading, the plans' progress, the deadline and cancel, the "load" judgement from
// given readings and over the real /proc, and the diagnosis's rules.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/modules/module.hpp"
#include "engine/modules/symptom/checker.hpp"
#include "engine/modules/symptom/diagnosis.hpp"
#include "engine/modules/symptom/load.hpp"
#include "module_fixture.hpp"
#include "parse_json.hpp"

namespace pontra::modules::symptom {
namespace {

using Notes = std::vector<std::pair<int, std::string>>;

std::vector<std::string> texts(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : *array.if_array()) out.emplace_back(*v.as_string());
  return out;
}

std::vector<std::string> field_of(const json::Value& array, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& v : *array.if_array()) out.emplace_back(*v.find(key)->as_string());
  return out;
}

// "load" answers `outcome` at once; every other check is what this platform answers.
Measure fake_load(CheckOutcome outcome) {
  return [outcome = std::move(outcome)](std::string_view check) -> Result<CheckOutcome> {
    if (check == "load") return outcome;
    return fail("unsupported");
  };
}

TEST(Symptom, DaysAndArguments) {
  struct Case {
    const char* days;
    std::uint64_t want;
  };
  for (const Case& c : {Case{"0", 1}, Case{"500", 90}, Case{"-5", 30}, Case{"\"7\"", 30}, Case{"7.5", 30},
                        Case{"45", 45}, Case{"null", 30}}) {
    const json::Value v = test::parse(c.days);
    EXPECT_EQ(symptom_days(&v), c.want) << c.days;
  }
  EXPECT_EQ(symptom_days(nullptr), 30u);

  test::ModuleRun run;
  const auto sound = fenwax_run(test::parse(R"({"symptom": "sound", "days": 0, "description": 12})"), run.ctx);
  ASSERT_TRUE(sound) << sound.error().message;
  EXPECT_EQ(*sound->find("days"), json::Value(1u));
  EXPECT_EQ(*sound->find("description"), json::Value(""));

  for (const char* args : {"{}", "[]", R"({"days": 3})"}) {
    test::ModuleRun none;
    const auto r = fenwax_run(test::parse(args), none.ctx);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message, "unsupported") << args;
    EXPECT_EQ(none.notes, (Notes{{5, "reading"}})) << args;
  }
  for (const char* args : {R"({"symptom": 7})", R"({"symptom": "Slow"})"}) {
    test::ModuleRun bad;
    const auto r = fenwax_run(test::parse(args), bad.ctx);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message, "bad_args") << args;
  }
}

TEST(Symptom, SoundRunsItsTwoChecksAsUnsupported) {
  test::ModuleRun run;
  const auto r = symptom_check("sound", "  a\tb\n ", 30, run.ctx);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(run.notes, (Notes{{3, "plan:disk,audio|0"}, {50, "plan:disk,audio|1"}, {100, "plan:disk,audio|2"}}));
  EXPECT_EQ(*r->find("checks"), test::parse(R"([{"detail": "", "id": "disk", "status": "unsupported"},
                                                 {"detail": "", "id": "audio", "status": "unsupported"}])"));
  EXPECT_EQ(*r->find("findings"), json::Value::array());
  EXPECT_EQ(*r->find("verdict"), json::Value("unknown"));
  EXPECT_EQ(*r->find("causes"), test::parse(R"([{"confidence": "low", "id": "incomplete"}])"));
  EXPECT_EQ(*r->find("next"), json::Value::array());
  EXPECT_EQ(*r->find("description"), json::Value("ab"));
  EXPECT_EQ(*r->find("symptom"), json::Value("sound"));
}

TEST(Symptom, HeatReportsFiveStepsAndTheLoadItem) {
  test::ModuleRun run;
  const auto r = symptom_check("heat", "", 30, run.ctx, fake_load({"CPU 42%, RAM 7.5 GB / 16.0 GB", {}, "ok"}));
  ASSERT_TRUE(r);
  std::vector<int> pcts;
  for (const auto& [p, note] : run.notes) pcts.push_back(p);
  EXPECT_EQ(pcts, (std::vector<int>{3, 26, 50, 73, 100}));
  EXPECT_EQ(run.notes.back().second, "plan:disk,heat,load,events|4");
  const auto& load = (*r->find("checks")->if_array())[2];
  EXPECT_EQ(load, test::parse(R"({"detail": "CPU 42%, RAM 7.5 GB / 16.0 GB", "id": "load", "status": "ok"})"));
  EXPECT_EQ(*r->find("verdict"), json::Value("ok"));
  EXPECT_EQ(*r->find("causes"), test::parse(R"([{"confidence": "low", "id": "none_found"}])"));
}

TEST(Symptom, APastDeadlineStillReportsAndACancelStopsAtTheFirstCheck) {
  test::ModuleRun late;
  late.ctx.deadline = late.clock.now();
  const auto r = symptom_check("slow", "", 30, late.ctx, fake_load({"x", {}, "ok"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(late.notes.front(), (std::pair<int, std::string>{3, "plan:disk,load,space,startup,events,crashes|0"}));
  EXPECT_EQ(late.notes.back().first, 100);
  EXPECT_EQ(field_of(*r->find("checks"), "status"), std::vector<std::string>(6, "unknown"));
  EXPECT_EQ(texts(*r->find("unchecked")),
            (std::vector<std::string>{"disk", "load", "space", "startup", "events", "crashes"}));
  EXPECT_EQ(*r->find("verdict"), json::Value("unknown"));
  EXPECT_EQ(texts(*r->find("next")), (std::vector<std::string>{"quellin", "space", "fenwax"}));

  test::ModuleRun cancelled;
  cancelled.cancel->store(true);
  const auto c = symptom_check("slow", "", 30, cancelled.ctx, fake_load({"x", {}, "ok"}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "cancelled");
  EXPECT_EQ(cancelled.notes.size(), 1u);

  test::ModuleRun failing;
  const auto f = symptom_check("internet", "", 30, failing.ctx, [](std::string_view check) -> Result<CheckOutcome> {
    if (check == "network") return fail("boom");
    return fail("unsupported");
  });
  ASSERT_TRUE(f);
  EXPECT_EQ(field_of(*f->find("checks"), "status"),
            (std::vector<std::string>{"unsupported", "unknown", "unsupported"}));
}

TEST(Symptom, LoadThresholds) {
  constexpr std::uint64_t GB = 1'000'000'000;
  struct Case {
    const char* what;
    LoadReadings r;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"quiet", {42.4, 16 * GB, 7'500'000'000, 0, 3600, {}, {}}, {}},
      {"cpu at 85", {85.0, 16 * GB, GB, 0, 0, {}, {}}, {"cpu_busy"}},
      {"cpu below", {84.99, 16 * GB, GB, 0, 0, {}, {}}, {}},
      {"memory at 90 %", {0, 10 * GB, 9 * GB, 0, 0, {}, {}}, {"memory_full"}},
      {"no memory total", {0, 0, 9 * GB, 0, 0, {}, {}}, {}},
      {"swap at 2 GB", {0, 8 * GB, GB, 2 * GB, 0, {}, {}}, {"swap_heavy"}},
      {"swap below", {0, 8 * GB, GB, 2 * GB - 1, 0, {}, {}}, {}},
      {"swap under a quarter", {0, 16 * GB, GB, 3 * GB, 0, {}, {}}, {}},
      {"13 days 23 h", {0, 8 * GB, GB, 0, 13 * 86'400 + 23 * 3600, {}, {}}, {}},
      {"14 days", {0, 8 * GB, GB, 0, 14 * 86'400, {}, {}}, {"uptime_long"}},
      {"all",
       {91.2, 10 * GB, 95 * GB / 10, 3 * GB, 20 * 86'400, {{"burn", 60}}, {{"hog", 5 * GB}}},
       {"cpu_busy", "memory_full", "swap_heavy", "uptime_long"}},
  };
  for (const Case& c : cases) {
    const CheckOutcome out = load_judge(c.r);
    std::vector<std::string> ids;
    for (const auto& f : out.findings) ids.emplace_back(*f.find("id")->as_string());
    EXPECT_EQ(ids, c.ids) << c.what;
    const bool warns = !ids.empty() && ids.front() != "uptime_long";
    EXPECT_EQ(out.status, warns ? "warning" : "ok") << c.what;
  }
  EXPECT_EQ(load_judge(cases[0].r).detail, "CPU 42%, RAM 7.5 GB / 16.0 GB");
  const CheckOutcome all = load_judge(cases[10].r);
  EXPECT_EQ(all.findings[0], test::parse(R"({"id": "cpu_busy", "severity": "warning",
                                              "vars": {"name": "burn", "pct": 91.0}})"));
  EXPECT_EQ(all.findings[1], test::parse(R"({"id": "memory_full", "severity": "warning",
                                              "vars": {"name": "hog", "total": "10.0 GB", "used": "9.5 GB"}})"));
  EXPECT_EQ(*all.findings[2].find("vars"), test::parse(R"({"used": "3.0 GB"})"));
  EXPECT_EQ(all.findings[3], test::parse(R"({"id": "uptime_long", "severity": "info", "vars": {"days": 20}})"));
  EXPECT_EQ(*load_judge(cases[1].r).findings[0].find("vars")->find("name"), json::Value(""));
}

TEST(Symptom, TheLoadCheckOverTheRealProc) {
  const auto out = symptom_measure("load");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->detail.starts_with("CPU ")) << out->detail;
  EXPECT_TRUE(out->status == "ok" || out->status == "warning");
  const LoadReadings r = load_readings(std::chrono::milliseconds(50));
  EXPECT_GT(r.ram_total, 0u);
  EXPECT_LE(r.ram_used, r.ram_total);
  EXPECT_FALSE(r.top_mem.empty());
  EXPECT_LE(r.top_cpu.size(), 3u);
  EXPECT_EQ(symptom_measure("heat").error().message, "unsupported");
  EXPECT_EQ(symptom_measure("nope").error().message, "bad_args");
}

json::Value finding(const char* id, const char* severity, const char* check = "x", const char* extra = "") {
  return test::parse(std::string(R"({"id": ")") + id + R"(", "severity": ")" + severity + R"(", "check": ")" + check +
                     R"(", "vars": {})" + extra + "}");
}

json::Value item(const char* id, const char* status) {
  return test::parse(std::string(R"({"detail": "", "id": ")") + id + R"(", "status": ")" + status + R"("})");
}

TEST(Symptom, Diagnosis) {
  const std::vector<json::Value> slow_ran = {item("disk", "unsupported"),   item("load", "warning"),
                                             item("space", "unsupported"),  item("startup", "unsupported"),
                                             item("events", "unsupported"), item("crashes", "unsupported")};
  struct Case {
    const char* what;
    const char* symptom;
    std::vector<json::Value> checks;
    std::vector<json::Value> findings;
    const char* causes;
    const char* verdict;
    std::vector<std::string> next;
  };
  const Case cases[] = {
      {"all four load findings",
       "slow",
       slow_ran,
       {finding("cpu_busy", "warning", "load"), finding("memory_full", "warning", "load"),
        finding("swap_heavy", "warning", "load"), finding("uptime_long", "info", "load")},
       R"([{"confidence": "high", "id": "too_little_ram"}, {"confidence": "medium", "id": "cpu_hog"}])",
       "warning",
       {"quellin", "fenwax"}},
      {"only a long uptime",
       "slow",
       slow_ran,
       {finding("uptime_long", "info", "load")},
       R"([{"confidence": "low", "id": "needs_restart"}])",
       "ok",
       {"quellin", "fenwax"}},
      {"boot, all unsupported",
       "boot",
       {item("disk", "unsupported"), item("space", "unsupported"), item("startup", "unsupported")},
       {},
       R"([{"confidence": "low", "id": "incomplete"}])",
       "unknown",
       {"quellin", "fenwax"}},
      {"heat without findings",
       "heat",
       {item("disk", "ok"), item("heat", "ok"), item("load", "ok")},
       {},
       R"([{"confidence": "low", "id": "none_found"}])",
       "ok",
       {"quellin"}},
      {"equal scores by id",
       "other",
       {item("disk", "ok")},
       {finding("memory_full", "warning"), finding("cpu_busy", "warning")},
       R"([{"confidence": "medium", "id": "cpu_hog"}, {"confidence": "medium", "id": "too_little_ram"}])",
       "warning",
       {}},
      {"half the best stays",
       "other",
       {item("disk", "ok")},
       {finding("services_failing", "warning"), finding("net_slow", "warning"), finding("muted", "warning")},
       R"([{"confidence": "high", "id": "audio_muted"}, {"confidence": "medium", "id": "net_slow"}])",
       "warning",
       {}},
      {"muted as info",
       "sound",
       {item("disk", "ok"), item("audio", "ok")},
       {finding("muted", "info")},
       R"([{"confidence": "low", "id": "none_found"}])",
       "ok",
       {}},
      {"muted as critical",
       "sound",
       {item("disk", "ok"), item("audio", "critical")},
       {finding("muted", "critical")},
       R"([{"confidence": "high", "id": "audio_muted"}])",
       "critical",
       {}},
      {"a stop code and a primary disk",
       "freeze",
       {item("disk", "critical"), item("crashes", "warning")},
       {finding("bsod", "warning", "crashes", R"(, "extra": 1)"),
        test::parse(R"({"id": "disk_critical", "severity": "critical", "check": "disk", "vars": {}})")},
       R"([{"confidence": "high", "id": "disk_failing"}, {"confidence": "medium", "id": "system_crash"}])",
       "critical",
       {"quellin", "zerlot", "fenwax"}},
      {"disk errors on a linked disk are eased",
       "storage",
       {item("disk", "critical"), item("space", "ok")},
       {test::parse(R"({"id": "disk_errors", "severity": "critical", "check": "disk", "vars": {"device": "sda"}})"),
        test::parse(R"({"id": "disk_unchecked", "severity": "info", "check": "disk", "vars": {}})"), json::Value(7)},
       R"([{"confidence": "low", "id": "disk_link"}])",
       "warning",
       {"quellin", "space"}},
      {"a secondary disk named by the errors is failing",
       "storage",
       {item("disk", "unsupported")},
       {test::parse(R"({"id": "disk_errors", "severity": "warning", "check": "disk", "vars": {"device": "sdb"}})"),
        test::parse(
            R"({"id": "disk_warning", "severity": "warning", "check": "disk", "primary": false, "vars": {"model": "sdb"}})")},
       R"([{"confidence": "medium", "id": "disk_failing"}])",
       "warning",
       {"quellin", "zerlot", "space"}},
  };
  for (const Case& c : cases) {
    const json::Value r = symptom_diagnose(c.symptom, "", 30, c.checks, c.findings);
    EXPECT_EQ(*r.find("causes"), test::parse(c.causes)) << c.what;
    EXPECT_EQ(*r.find("verdict"), json::Value(c.verdict)) << c.what;
    EXPECT_EQ(texts(*r.find("next")), c.next) << c.what;
  }

  // Critical disk errors become warnings when the disk is not failing, and the disk item is judged again.
  const json::Value eased = symptom_diagnose("storage", "", 30, cases[9].checks, cases[9].findings);
  EXPECT_EQ(*(*eased.find("checks")->if_array())[0].find("status"), json::Value("warning"));
  EXPECT_EQ(*(*eased.find("findings")->if_array())[0].find("severity"), json::Value("warning"));
  // Findings are ordered critical first, keeping their order otherwise.
  const json::Value ordered = symptom_diagnose(
      "other", "", 30, {item("disk", "ok")},
      {finding("a", "info"), finding("b", "warning"), finding("c", "critical"), finding("d", "warning")});
  EXPECT_EQ(field_of(*ordered.find("findings"), "id"), (std::vector<std::string>{"c", "b", "d", "a"}));
}

TEST(Symptom, Descriptions) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {Case{std::string(600, 'z'), std::string(500, 'z')}, Case{"\t \t  ", ""},
                        Case{"  a\tb\n ", "ab"}, Case{"x\ry\u0085z\u00a0w", "xyz\u00a0w"}}) {
    EXPECT_EQ(clean_description(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace pontra::modules::symptom
