// The report reader: which documents read, with which values, and which are refused.

#include "engine/report/document.hpp"

#include <gtest/gtest.h>

namespace pontra::report {
namespace {

TEST(ReadReport, EmptyObjectGivesTheDefaultReport) {
  auto r = read_report("{}");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, Report{});
  EXPECT_FALSE(r->session.perm.input);
  EXPECT_TRUE(r->labels.empty());
}

TEST(ReadReport, AcceptedAndRefusedDocuments) {
  struct Case {
    const char* json;
    bool reads;
  };
  const Case cases[] = {
      {R"({"lang":"pl"})", true},
      {R"({"recommendations":["a"]})", false},
      {R"({"technician":null})", false},
      {R"({"note":null})", false},
      {R"({"created_at":1.5})", false},
      {R"({"created_at":2e3})", false},
      {R"({"created_at":-5})", true},
      {R"({"utc_offset_min":2147483648})", false},
      {R"({"utc_offset_min":-2147483648})", true},
      {R"({"session":{"finance_events":-1}})", false},
      {R"({"session":{"finance_events":4294967296}})", false},
      {R"({"session":{"finance_events":4294967295}})", true},
      {R"({"files":[{"size":18446744073709551615}]})", true},
      {R"({"files":[{"size":-1}]})", false},
      {R"({"session":{"perm":{"input":1}}})", false},
      {R"({"extra":[["a","b"]]})", true},
      {R"({"extra":[["a"]]})", false},
      {R"({"extra":[["a","b","c"]]})", false},
      {R"({"extra":[["a",1]]})", false},
      {R"({"extra":{"a":"b"}})", false},
      {R"({"labels":{"title":"A","title":"B"}})", true},
      {R"({"labels":{"title":1}})", false},
      {R"({"lang":"pl","lang":"en"})", false},
      {R"({"x":1,"x":[1,{"y":null}]})", true},
      {R"({"LANG":{"deep":[[[[{"a":[]}]]]]}})", true},
      {R"(["pl","123"])", true},
      {R"([1])", false},
      {R"("text")", false},
      {"{} \n\t ", true},
      {"{} x", false},
      {"{}}", false},
      {R"({"lang":)", false},
      {R"({"technician":["n","c","k","l","extra"]})", false},
      {R"({"sections":[{"widths":[1,2.5]}]})", true},
      {R"({"sections":[{"rows":[["a"],"b"]}]})", false},
  };
  for (const Case& c : cases) {
    auto r = read_report(c.json);
    EXPECT_EQ(r.has_value(), c.reads) << c.json << " -> " << (r ? "read" : r.error().message);
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << c.json;
    }
  }
  // Every field by position reads; one value more is refused.
  const std::string all = R"(["","",0,0,{},{},{},[],[],[],[],"","","",[],{},[],[],"")";
  EXPECT_TRUE(read_report(all + "]"));
  EXPECT_FALSE(read_report(all + ",1]"));
}

TEST(ReadReport, ValuesAsRead) {
  auto r = read_report(R"({"labels":{"title":"A","title":"B"},"UTC_OFFSET_MIN":"x",
    "sections":[{"widths":[1,2.5]}],"extra":[["route","direct"]],
    "files":[{"size":18446744073709551615,"dir":"sideways"}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->labels.at("title"), "B");
  EXPECT_EQ(r->utc_offset_min, 0);
  EXPECT_EQ(r->sections.at(0).widths, (std::vector<float>{1.0f, 2.5f}));
  EXPECT_EQ(r->extra.at(0), (std::pair<std::string, std::string>{"route", "direct"}));
  EXPECT_EQ(r->files.at(0).size, 18446744073709551615u);
  EXPECT_EQ(r->files.at(0).dir, "sideways");
}

TEST(ReadReport, PositionalRecords) {
  auto top = read_report(R"(["pl","20260102-0304"])");
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(top->lang, "pl");
  EXPECT_EQ(top->number, "20260102-0304");
  EXPECT_EQ(top->created_at, 0);

  auto session = read_report(R"({"session":[10,20,"v",[true,false,true],7]})");
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->session.started_at, 10);
  EXPECT_EQ(session->session.ended_at, 20);
  EXPECT_TRUE(session->session.perm.input);
  EXPECT_TRUE(session->session.perm.files);
  EXPECT_FALSE(session->session.perm.audio);
  EXPECT_EQ(session->session.finance_events, 7u);
}

TEST(ReadReport, FailuresCarryTheReadersDescription) {
  auto syntax = read_report("{\n  \"lang\": ,\n}");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message.find("line 2"), std::string::npos) << syntax.error().message;
  auto duplicate = read_report(R"({"lang":"pl","lang":"en"})");
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().message.find("lang"), std::string::npos) << duplicate.error().message;
}

TEST(ReadReport, LargeDocumentsUpToTheirLimitAndNoDeeperThanTheCap) {
  const std::string big = R"({"note":")" + std::string(8 << 20, 'a') + "\"}";
  auto r = read_report(big);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->note.size(), std::size_t{8} << 20);
  EXPECT_FALSE(read_report(R"({"note":")" + std::string(kMaxReportBytes, 'a') + "\"}"));
  const std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(read_report(deep));
}

}  // namespace
}  // namespace pontra::report
