#include <gtest/gtest.h>

#include "engine/util/json.hpp"
#include "engine/util/json_writer.hpp"
#include "guard_bench.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;

// The one control message the session got, as the viewer receives its bytes.
std::string answer(rt::Receiver<session::SessionCmd>& inbox) {
  const auto sent = of_kind<sc::SendJson>(HostBench::drain(inbox));
  EXPECT_EQ(sent.size(), 1u);
  return sent.empty() ? "" : json::write(sent[0].message);
}

void submit(GuardBench& b, const std::string& session, std::optional<std::string> values) {
  std::optional<json::Value> parsed;
  if (values) {
    auto v = json::parse(*values);
    ASSERT_TRUE(v) << *values;
    parsed = std::move(*v);
  }
  host_on_session_msg(b.s, session::to_host::HostSettings{session, std::move(parsed)}, b.now());
}

constexpr const char* kNotOwn = R"({"code":"not_own_device","msg":"host settings only from your own device","t":"error"})";

TEST(ViewerSettings, OnlyARunningOwnDeviceMayReadOrChange) {
  GuardBench b;
  auto guest = b.running("guest");
  auto waiting = b.add("hello", "222", phase::AwaitHello{});
  b.s.sessions.at("hello").own_device = true;
  for (const std::optional<std::string>& values : {std::optional<std::string>{}, std::optional<std::string>{R"({"audio":true})"}}) {
    submit(b, "guest", values);
    EXPECT_EQ(answer(guest), kNotOwn);
    submit(b, "hello", values);
    EXPECT_EQ(answer(waiting), kNotOwn);
  }
  const auto lines = b.logged();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "sesja guest: ustawienia hosta - odmowa (nie urzadzenie z konta hosta)");
  EXPECT_EQ(lines[1], "sesja hello: ustawienia hosta - odmowa (nie urzadzenie z konta hosta)");
  EXPECT_EQ(json::write(b.s.host_settings), "{}");
  submit(b, "gone", std::nullopt);
  EXPECT_TRUE(b.take_events().empty());
}

TEST(ViewerSettings, RefusalsNameTheFirstOffendingKeyAndApplyNothing) {
  const std::string name64(64, 'n');
  struct Case {
    std::string held;
    std::string values;
    std::string reply;
  };
  const Case cases[] = {
      {"{}", R"({"name":"   "})", R"({"code":"bad_setting","msg":"name","t":"error"})"},
      {"{}", R"({"name":")" + name64 + R"(x"})", R"({"code":"bad_setting","msg":"name","t":"error"})"},
      {"{}", R"({"name":"a\tb"})", R"({"code":"bad_setting","msg":"name","t":"error"})"},
      {"{}", R"({"name":"a\u0085b"})", R"({"code":"bad_setting","msg":"name","t":"error"})"},
      {"{}", R"({"keep_awake":1})", R"({"code":"bad_setting","msg":"keep_awake","t":"error"})"},
      {"{}", R"({"zeta":true,"audio":true,"color":1})", R"({"code":"bad_setting","msg":"color","t":"error"})"},
      {"{}", R"({"record_auto":false})", R"({"code":"local_only","msg":"record_auto","t":"error"})"},
      {R"({"record_auto":true})", R"({"record_auto":false})", R"({"code":"local_only","msg":"record_auto","t":"error"})"},
      {"{}", R"({"mask_passwords":false,"allow_own_device_files":true})",
       R"({"code":"local_only","msg":"allow_own_device_files","t":"error"})"},
      {R"({"audio":false})", R"({"audio":true,"zz":1,"record_auto":false})",
       R"({"code":"bad_setting","msg":"zz","t":"error"})"},
  };
  for (const Case& c : cases) {
    GuardBench b;
    b.s.host_settings = *json::parse(c.held);
    auto own = b.running("own", true);
    submit(b, "own", c.values);
    EXPECT_EQ(answer(own), c.reply) << c.values;
    EXPECT_EQ(json::write(b.s.host_settings), c.held) << c.values;
    EXPECT_TRUE(b.take_events().empty());
  }
}

TEST(ViewerSettings, ReadsAndChangesAnswerWithTheRecord) {
  GuardBench b;
  b.s.host_settings = *json::parse(R"({"audio":false,"record_auto":false})");
  auto own = b.running("own", true);

  submit(b, "own", std::nullopt);
  EXPECT_EQ(answer(own), R"({"changed":[],"t":"host_settings","values":{"audio":false,"record_auto":false}})");

  const std::string name64(64, 'n');
  (void)b.logged();
  submit(b, "own",
         R"({"record_auto":false,"name":" )" + name64 + R"( ","audio":true,"allow_own_device_files":false})");
  EXPECT_EQ(answer(own), R"({"changed":["allow_own_device_files","audio","name"],"t":"host_settings","values":)"
                         R"({"allow_own_device_files":false,"audio":true,"name":" )" +
                             name64 + R"( ","record_auto":false}})");
  EXPECT_EQ(b.logged(), std::vector<std::string>{"sesja own (1own): ustawienia hosta zmienione: "
                                                 "[\"allow_own_device_files\", \"audio\", \"name\"]"});
  const auto events = b.take_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* changed = std::get_if<event::HostSettingsChanged>(&events[0]);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->session, "own");
  EXPECT_EQ(changed->from_name, "Laptop own");
  EXPECT_EQ(changed->changed, (std::vector<std::string>{"allow_own_device_files", "audio", "name"}));
  EXPECT_EQ(json::write(changed->settings),
            R"({"allow_own_device_files":false,"audio":true,"name":" )" + name64 + R"( "})");

  submit(b, "own", R"({"audio":true,"record_auto":false})");
  EXPECT_NE(answer(own).find(R"("changed":[])"), std::string::npos);
  EXPECT_TRUE(b.logged().empty()) << "nothing changed: no line";
  EXPECT_TRUE(b.take_events().empty()) << "nothing changed: no event";
}

}  // namespace
}  // namespace pontra::host::test
