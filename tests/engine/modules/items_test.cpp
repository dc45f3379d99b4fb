// The programs and processes items and the orders the modules sort their items in.

#include "engine/modules/items.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/util/json_writer.hpp"
#include "parse_json.hpp"

namespace pontra::modules {
namespace {

using test::parse;

TEST(ProgramItem, LinesToItems) {
  const std::string nulls = R"("installed":null,)";
  auto item = [&](std::string name, std::string publisher, std::string size, std::string version) {
    return R"({"id":")" + name + R"(",)" + nulls + R"("name":")" + name + R"(","publisher":)" + publisher +
           R"(,"scope":"machine","size":)" + size + R"(,"uninstall":"none","version":)" + version + "}";
  };
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"bash", true, item("bash", "null", "null", "null")},
      {"(none)", true, item("(none)", "null", "null", "null")},
      {" dpkg \t 1.21.22 \t2048\tDpkg Developers ", true,
       item("dpkg", "\"Dpkg Developers\"", "2097152", "\"1.21.22\"")},
      {"bash\t5.1-2\t2048\t(none)", false, item("bash", "null", "2048", "\"5.1-2\"")},
      {"x\t\t-1\t", true, item("x", "null", "null", "null")},
      {"x\t1\t12.5\tp", true, item("x", "\"p\"", "null", "\"1\"")},
      {"x\t1\t+3\tp", false, item("x", "\"p\"", "3", "\"1\"")},
      {"x\t1\t+\tp", false, item("x", "\"p\"", "null", "\"1\"")},
      {"x\t1\t18446744073709551616\tp", false, item("x", "\"p\"", "null", "\"1\"")},
      {"x\t1\t18446744073709551615\tp", true, item("x", "\"p\"", "null", "\"1\"")},
  };
  for (const auto& [line, debian, want] : cases) {
    const auto got = program_item(line, debian);
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(json::write(*got), want) << line;
  }
  EXPECT_FALSE(program_item("\t\t\t", true));
  EXPECT_FALSE(program_item("   ", true));
  EXPECT_FALSE(program_item("", false));
}

TEST(ProgramItem, ParseSplitsLinesAndSortsByLowerCasedName) {
  const auto items = programs_parse("b\t1\r\nA\t2\n\t\t\na\t3", true);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(*items[0].find("name"), json::Value("A"));
  EXPECT_EQ(*items[1].find("name"), json::Value("a"));
  EXPECT_EQ(*items[2].find("name"), json::Value("b"));
  EXPECT_EQ(*items[2].find("version"), json::Value("1"));
}

TEST(CpuShare, DividedByCpusClampedAndRounded) {
  EXPECT_EQ(cpu_share(200, 8), json::Value(25.0));
  EXPECT_EQ(cpu_share(0.04, 1), json::Value(0.0));
  EXPECT_EQ(cpu_share(900, 8), json::Value(100.0));
  EXPECT_EQ(cpu_share(-3, 2), json::Value(0.0));
  EXPECT_EQ(cpu_share(12.25, 0), json::Value(12.3));
  EXPECT_EQ(cpu_share(std::nan(""), 4), json::Value(nullptr));
}

std::string order(std::vector<json::Value> items) {
  std::string out;
  for (const auto& i : items) out += std::to_string(*i.find("n")->as_u64());
  return out;
}

TEST(Sorting, EachModuleOrder) {
  struct Case {
    void (*sort)(std::vector<json::Value>&);
    std::string items;
    std::string want;
  };
  const Case cases[] = {
      // Busiest first; -0 below +0 in the total order; a missing cpu counts as 0; ties keep the table's order.
      {sort_processes,
       R"([{"n":1,"cpu":-0.0,"mem":5},{"n":2,"cpu":0.0,"mem":1},{"n":3,"mem":9},{"n":4,"cpu":0.1},
           {"n":5,"cpu":3,"mem":1},{"n":6,"cpu":2.5,"mem":7},{"n":7,"cpu":3,"mem":1},{"n":8,"cpu":null,"mem":9}])",
       "57643821"},
      {sort_by_name, R"([{"n":1,"name":"b"},{"n":2,"name":"A"},{"n":3,"name":"a"},{"n":4},{"n":5,"name":"ab"}])",
       "42351"},
      {sort_findings,
       R"([{"n":1,"severity":"info"},{"n":2,"severity":"critical"},{"n":3,"severity":"warning"},
           {"n":4,"severity":"critical"},{"n":5,"severity":"Critical"}])",
       "24315"},
      {sort_devices,
       R"([{"n":1,"state":"ok","class":"a"},{"n":2,"state":"problem","class":"Net","name":"b"},
           {"n":3,"state":"problem","class":"audio","name":"z"},{"n":4,"state":"disabled"},
           {"n":5,"state":"problem","class":"net","name":"A"},{"n":6,"state":"Problem"}])",
       "352461"},
      {sort_services,
       R"([{"n":1,"state":"dead","display":"a"},{"n":2,"state":"running","display":"b"},{"n":3,"display":"0"},
           {"n":4,"state":"running","display":"A"},{"n":5,"state":"Running","display":"B"}])",
       "42315"},
  };
  for (const auto& c : cases) {
    auto items = *parse(c.items).if_array();
    c.sort(items);
    EXPECT_EQ(order(items), c.want) << c.items;
  }
}

TEST(Sorting, ProcessesInIeeeTotalOrder) {
  json::Array items;
  const double values[] = {1.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), -1.0};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    json::Value v = json::Value::object();
    v.add("n", json::Value(i));
    v.add("cpu", json::Value(values[i]));
    items.push_back(std::move(v));
  }
  sort_processes(items);
  EXPECT_EQ(order(items), "31042");
}

}  // namespace
}  // namespace pontra::modules
