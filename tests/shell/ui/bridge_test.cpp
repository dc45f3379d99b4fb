#include "shell/ui/bridge.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "engine/util/json.hpp"

namespace pontra::ui {
namespace {

class Collect final : public ReplySink {
 public:
  void deliver(std::string envelope) override {
    std::lock_guard lock(mu);
    got.push_back(std::move(envelope));
  }
  std::mutex mu;
  std::vector<std::string> got;
};

TEST(ParseCall, ReadsCommandsAndRawBodies) {
  auto plain = parse_call(R"({"cmd":"open_viewer","args":{"target":"123","n":[1,2]}})", "main");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->window, "main");
  EXPECT_EQ(plain->command, "open_viewer");
  EXPECT_FALSE(plain->raw);
  EXPECT_EQ(json::write(plain->args), R"({"n":[1,2],"target":"123"})");

  auto bare = parse_call(R"({"cmd":"ping"})", "main");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.is_object());

  auto raw = parse_call(R"({"cmd":"fmx_recv_chunk","headers":{"X-Offset":"8","x-id":"a"},"body":"AAEC/w"})", "v");
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_TRUE(raw->raw);
  EXPECT_EQ(raw->body, std::string("\x00\x01\x02\xff", 4));
  ASSERT_NE(raw->header("x-offset"), nullptr);
  EXPECT_EQ(*raw->header("x-offset"), "8");
  EXPECT_EQ(raw->headers.front().first, "X-Offset");
  EXPECT_EQ(raw->header("missing"), nullptr);
}

TEST(ParseCall, RefusesAnythingElse) {
  const char* bad[] = {
      "",
      "[]",
      R"("text")",
      R"({"args":{}})",
      R"({"cmd":""})",
      R"({"cmd":7})",
      R"({"cmd":"a","cmd":"b"})",
      R"({"cmd":"a","args":[]})",
      R"({"cmd":"a","args":{},"extra":1})",
      R"({"cmd":"a","headers":{}})",
      R"({"cmd":"a","body":""})",
      R"({"cmd":"a","args":{},"headers":{},"body":""})",
      R"({"cmd":"a","headers":{"k":1},"body":""})",
      R"({"cmd":"a","headers":{},"body":"AA=="})",
      R"({"cmd":"a","headers":{},"body":"*"})",
      R"({"cmd":"a"} trailing)",
  };
  for (const char* text : bad) {
    auto r = parse_call(text, "main");
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message.starts_with("invalid call")) << r.error().message;
  }
}

TEST(Responder, AnswersOnceAndNeverLeavesAPageWaiting) {
  auto sink = std::make_shared<Collect>();
  {
    Responder r(sink, "a");
    r.resolve(json::Value(json::Object{{"k", "v"}}));
    r.reject("late");  // ignored: the first answer wins
    EXPECT_TRUE(r.answered());
  }
  { Responder dropped(sink, "b"); }
  {
    Responder r(sink, "c");
    r.resolve_json("[1,2]");
  }
  {
    Responder r(sink, "d");
    std::thread([r = std::move(r)]() mutable { r.reject("busy"); }).join();
  }
  EXPECT_EQ(sink->got,
            (std::vector<std::string>{R"({"ok":true,"value":{"k":"v"}})", R"({"ok":false,"error":"err.unknown"})",
                                      R"({"ok":true,"value":[1,2]})", R"({"ok":false,"error":"busy"})"}));
}

TEST(CommandTable, FindsByExactName) {
  CommandTable t;
  int called = 0;
  t.add("get_config", [&](Invocation, Responder) { ++called; });
  ASSERT_NE(t.find("get_config"), nullptr);
  EXPECT_EQ(t.find("get_confi"), nullptr);
  EXPECT_EQ(t.find("Get_config"), nullptr);
  (*t.find("get_config"))(Invocation{}, Responder(std::make_shared<Collect>()));
  EXPECT_EQ(called, 1);
}

}  // namespace
}  // namespace pontra::ui
