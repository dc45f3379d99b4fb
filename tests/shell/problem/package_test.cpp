// The problem package: the kept session summaries, the tails of real log files and of the update log, and the
// manifest the page receives from problem_collect.

#include "shell/problem/package.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../commands/command_fixture.hpp"
#include "engine/util/json.hpp"
#include "shell/commands/host_events.hpp"
#include "shell/core/version.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

namespace fs = std::filesystem;
using commands::ProblemPart;

// `count` lines of exactly `width` bytes each, the line feed included.
std::string lines_of(std::size_t count, std::size_t width, char fill = 'l') {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += std::string(width - 1, fill) + "\n";
  return out;
}

std::vector<std::string> names_of(const std::vector<ProblemPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.kind + ":" + p.name);
  return out;
}

TEST(SummaryStore, KeepsTheLastThreeSessionsAndAReplacedOneMovesToTheEnd) {
  problem::SummaryStore store;
  EXPECT_TRUE(store.parts().empty());
  for (const char* s : {"A", "B", "C", "D"}) store.stash(s, json::Value(std::string("old ") + s));
  EXPECT_EQ(names_of(store.parts()),
            (std::vector<std::string>{"sessions:sesja B", "sessions:sesja C", "sessions:sesja D"}));
  auto value = json::parse(R"({"z":1,"a":[true,{"y":null,"b":"ż"}],"e":{}})");
  ASSERT_TRUE(value);
  store.stash("C", *value);
  const auto parts = store.parts();
  EXPECT_EQ(names_of(parts), (std::vector<std::string>{"sessions:sesja B", "sessions:sesja D", "sessions:sesja C"}));
  EXPECT_EQ(parts[0].text, "\"old B\"");
  EXPECT_EQ(parts[2].text,
            "{\n  \"a\": [\n    true,\n    {\n      \"b\": \"ż\",\n      \"y\": null\n    }\n  ],\n  \"e\": {},\n"
            "  \"z\": 1\n}");
}

TEST(TailText, CutsAtALineStartOnlyWhenCut) {
  struct Case {
    std::string bytes;
    std::size_t max;
    std::string text;
  };
  const Case cases[] = {
      {"ab\ncd", 5, "ab\ncd"},
      {"ab\ncd\nef", 5, "ef"},
      {"ab\ncd\n", 4, "cd\n"},
      {"abcdefgh", 4, "efgh"},
      {"", 4, ""},
      {"a\xff\xfe"
       "b\xc4",
       10, "a\uFFFD\uFFFDb\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(problem::tail_text(c.bytes, c.max), c.text) << c.bytes;
}

TEST(ProblemLogs, AppLogTailsInOrderFromALineStart) {
  TempDir logs;
  // 31,457 lines of 100 bytes and a last one of 28: 3 MiB. The last MiB begins at 2,097,152, inside a line that
  // ends at 2,097,200.
  const std::string big = lines_of(31457, 100) + lines_of(1, 28, 'z');
  ASSERT_EQ(big.size(), 3u << 20);
  put(logs / "krv.log", big);
  const std::string exact = "x" + lines_of(10485, 100) + lines_of(1, 75);
  ASSERT_EQ(exact.size(), problem::kAppLogTail);
  put(logs / "krv.log.1", exact);
  fs::create_directories(logs / "agent");
  put(logs / "agent" / "krv.log", std::string(problem::kAppLogTail + 1, 'y'));
  put(logs / "agent" / "krv.log.1", "ok \xff\xfe\n");

  const auto parts = problem::app_log_parts(logs.path());
  ASSERT_EQ(names_of(parts),
            (std::vector<std::string>{"app:krv.log", "app:krv.log.1", "app:agent/krv.log", "app:agent/krv.log.1"}));
  EXPECT_TRUE(parts[0].text == big.substr(2'097'200));
  EXPECT_TRUE(parts[1].text == exact);
  EXPECT_TRUE(parts[2].text == std::string(problem::kAppLogTail, 'y'));
  EXPECT_EQ(parts[3].text, "ok \uFFFD\uFFFD\n");

  fs::remove(logs / "krv.log");
  EXPECT_EQ(names_of(problem::app_log_parts(logs.path())),
            (std::vector<std::string>{"app:krv.log.1", "app:agent/krv.log", "app:agent/krv.log.1"}));
  EXPECT_TRUE(problem::app_log_parts(std::nullopt).empty());
}

TEST(ProblemLogs, UpdateLogTailOrNoPart) {
  TempDir data;
  EXPECT_FALSE(problem::update_log_part(data.path()));
  fs::create_directories(data / "logs");
  put(data / "logs" / "update.log", "");
  auto empty = problem::update_log_part(data.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(names_of({*empty}), std::vector<std::string>{"update:update.log"});
  EXPECT_EQ(empty->text, "");
  // 1,000 lines of 100 bytes: the last 65,536 begin at 34,464, the next line at 34,500.
  const std::string log = lines_of(1000, 100);
  put(data / "logs" / "update.log", log);
  auto tail = problem::update_log_part(data.path());
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->text == log.substr(34'500));
}

class ProblemCollect : public CommandTest {};

TEST_F(ProblemCollect, ManifestOfTheUpdateLogAndTheBridgedSummaries) {
  const std::string head = R"({"version":")" + std::string(app::version()) +
                           R"(","os":"linux","target":"linux-x86_64","service":false,"parts":[)";
  EXPECT_EQ(call("problem_collect"), ok(head + "]}"));
  fs::create_directories(dir_ / "logs");
  put(dir_ / "logs" / "update.log", "start 1.0\n");
  auto summary = json::parse(R"({"viewer":"Jan","secs":12})");
  ASSERT_TRUE(summary);
  // The host-event bridge is the store's writer.
  commands::default_event_bridge(*app_).stash_keyed_json(*app_, "s-1", *summary);
  EXPECT_EQ(call("problem_collect"),
            ok(head + R"({"kind":"update","name":"update.log","text":"start 1.0\n"},)" +
               R"({"kind":"sessions","name":"sesja s-1","text":"{\n  \"secs\": 12,\n  \"viewer\": \"Jan\"\n}"}]})"));
}

}  // namespace
}  // namespace pontra::test
