// The events module: its records, its arguments, and journalctl as a stub on PATH and as Debian ships it.

#include "engine/modules/events.hpp"

#include <gtest/gtest.h>

#include "engine/util/json_writer.hpp"
#include "module_fixture.hpp"
#include "parse_json.hpp"

namespace pontra::modules {
namespace {

using test::parse;

TEST(Events, JournalLinesToRecords) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"PRIORITY":"+3","__REALTIME_TIMESTAMP":"1700000000999999","SYSLOG_IDENTIFIER":"kern","MESSAGE":"x"})",
       R"({"id":null,"level":"error","msg":"x","source":"kern","t":1700000000})"},
      {R"({"PRIORITY":"2","SYSLOG_IDENTIFIER":5,"_COMM":"","MESSAGE":[104,361,-1,"z",1.5]})",
       R"({"id":null,"level":"critical","msg":"hi","source":"","t":0})"},
      {R"({"PRIORITY":"4","_SYSTEMD_UNIT":"a.service","MESSAGE":[255],"__REALTIME_TIMESTAMP":"-1500000"})",
       R"({"id":null,"level":"warning","msg":")"
       "\xef\xbf\xbd"
       R"(","source":"a.service","t":-1})"},
      {R"({"PRIORITY":"7","MESSAGE":"  two\nlines  ","__REALTIME_TIMESTAMP":"99999999999999999999"})",
       R"({"id":null,"level":"info","msg":"two lines","source":"","t":0})"},
      {R"({"PRIORITY":"256","MESSAGE":{},"__REALTIME_TIMESTAMP":12})",
       R"({"id":null,"level":"info","msg":"","source":"","t":0})"},
      {"5", R"({"id":null,"level":"info","msg":"","source":"","t":0})"},
  };
  for (const auto& [line, want] : cases) {
    const auto rec = journal_json_record(line);
    ASSERT_TRUE(rec) << line;
    EXPECT_EQ(json::write(*rec), want) << line;
  }
  EXPECT_FALSE(journal_json_record("not json"));
  EXPECT_FALSE(journal_json_record(""));
  const auto long_msg = journal_json_record(R"({"MESSAGE":")" + std::string(400, 'm') + "\"}");
  EXPECT_EQ(*long_msg->find("msg"), json::Value(std::string(300, 'm')));
}

TEST(Events, ArgumentsAreClampedOrRefused) {
  struct Case {
    std::string args;
    std::string want;  // level/hours/max/text, or the error
  };
  auto show = [](const Result<EventsArgs>& a) {
    if (!a) return a.error().message;
    return a->level + "/" + std::to_string(a->hours) + "/" + std::to_string(a->max) + "/" + a->text;
  };
  const Case cases[] = {
      {"{}", "error/24/200/"},
      {"null", "error/24/200/"},
      {R"({"level":"Error"})", "bad_args"},
      {R"({"level":"warning","log":"JOURNAL"})", "warning/24/200/"},
      {R"({"log":"syslog"})", "bad_args"},
      {R"({"log":3,"level":4})", "error/24/200/"},
      {R"({"hours":0,"max":0})", "error/1/1/"},
      {R"({"hours":1000,"max":1000})", "error/720/500/"},
      {R"({"hours":-5,"max":2.5})", "error/24/200/"},
      {R"({"text":"  Disk FULL \t"})", "error/24/200/disk full"},
      {R"({"text":7})", "error/24/200/"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(events_args(parse(c.args))), c.want) << c.args;
  const auto cut = events_args(parse(R"({"text":")" + std::string(150, 'A') + "\"}"));
  EXPECT_EQ(cut->text, std::string(100, 'a'));
}

TEST(Events, TheFilterRanksLevelsAndSearchesTheJsonForms) {
  EventsArgs a;
  a.level = "warning";
  EXPECT_TRUE(event_filter(a, parse(R"({"level":"critical"})")));
  EXPECT_TRUE(event_filter(a, parse(R"({"level":"warning"})")));
  EXPECT_FALSE(event_filter(a, parse(R"({"level":"info"})")));
  EXPECT_FALSE(event_filter(a, parse(R"({"level":"Critical"})")));
  a.text = "null";
  EXPECT_TRUE(event_filter(a, parse(R"({"level":"error","msg":"x","source":"y","id":null})")));
  a.text = "\"cron";
  EXPECT_TRUE(event_filter(a, parse(R"({"level":"error","msg":"x","source":"CRON","id":null})")));
  a.text = "disk";
  EXPECT_FALSE(event_filter(a, parse(R"({"level":"error","msg":"x","source":"CRON","id":null})")));
}

// A journalctl stub that logs its arguments, one per line, each run ended by "--".
struct StubJournal {
  explicit StubJournal(const std::string& output) {
    path.add("journalctl", "printf '%s\\n' \"$@\" >> " + (path / "args").string() + "; echo -- >> " +
                               (path / "args").string() + "; " + output);
  }
  std::string args() const { return test::slurp(path / "args"); }
  test::StubPath path;
};

TEST(Events, TheJournalIsAskedWithTheArgumentsOfTheRequest) {
  {
    StubJournal stub("");
    test::ModuleRun run;
    const auto r = events_read(json::Value::object(), run.ctx);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->find("items")->if_array()->empty());
    // No line came, so the version is asked for too.
    EXPECT_EQ(stub.args(), "--no-pager\n-o\njson\n--since\n-24h\n-p\n0..3\n-n\n200\n--\n--version\n--\n");
    EXPECT_EQ(json::write(*r), R"({"can":[],"hours":24,"items":[],"level":"error","log":"journal","logs":["journal"],)"
                               R"("minutes":1440,"text":"","verdict":"ok"})");
  }
  {
    StubJournal stub("echo '{}'");
    test::ModuleRun run;
    ASSERT_TRUE(events_read(parse(R"({"text":"x","max":50,"level":"info","hours":2})"), run.ctx));
    EXPECT_EQ(stub.args(), "--no-pager\n-o\njson\n--since\n-2h\n-p\n0..6\n-n\n500\n--\n");
  }
}

TEST(Events, AMissingJournalAndOneThatCannotTellItsVersion) {
  test::StubPath empty;
  test::ModuleRun run;
  const auto missing = events_read(json::Value::object(), run.ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "journalctl: No such file or directory");

  // A journalctl that prints nothing and is gone before the version query.
  empty.add("journalctl", "/bin/rm -f \"$0\"");
  const auto gone = events_read(json::Value::object(), run.ctx);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "unsupported");
}

TEST(Events, TheNewestMatchingRecordsComeFirst) {
  StubJournal stub(R"(for i in 1 2 3 4; do echo "{\"MESSAGE\":\"m$i\",\"PRIORITY\":\"3\"}"; done;)"
                   R"( echo '{"MESSAGE":"m5","PRIORITY":"6"}'; echo garbage)");
  test::ModuleRun run;
  const auto r = events_read(parse(R"({"max":2})"), run.ctx);
  ASSERT_TRUE(r) << r.error().message;
  const auto& items = *r->find("items")->if_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[0].find("msg"), json::Value("m4"));
  EXPECT_EQ(*items[1].find("msg"), json::Value("m3"));
}

TEST(Events, DebiansJournalctlWithoutAJournalGivesNoItems) {
  test::ModuleRun run;
  const auto r = events_read(json::Value::object(), run.ctx);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->find("items")->if_array()->empty());
}

}  // namespace
}  // namespace pontra::modules
