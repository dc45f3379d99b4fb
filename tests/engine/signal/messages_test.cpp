#include "engine/signal/messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/util/json.hpp"

namespace pontra::signal {
namespace {

using namespace signal_in;

struct Case {
  std::string text;
  std::optional<SignalIn> want;  // set: decodes to this
  std::string_view error;        // otherwise: the failure text ("" = any failure)
};

void check(const Case& c) {
  SCOPED_TRACE(c.text);
  auto got = decode_signal_in(c.text);
  if (c.want) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->index(), c.want->index());
    EXPECT_TRUE(*got == *c.want);
  } else {
    ASSERT_FALSE(got) << "decoded as kind " << got->index();
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

json::Value parsed(std::string_view text) { return *json::parse(text); }

std::string nested_data(std::size_t levels) {
  return R"({"t":"signal","session":"s","data":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(SignalEnvelope, TagAndFormRules) {
  const Case cases[] = {
      {R"({"t":"ping"})", Ping{}, ""},
      {R"(["ping"])", Ping{}, ""},
      {R"({"t":"ping","x":1})", Ping{}, ""},
      {R"(["ping",1,{"a":2}])", Ping{}, ""},
      {R"({"x":[1,2],"t":"pong","x":null})", Pong{}, ""},
      {" \t\r\n{\"t\":\"pong\"} \r\n", Pong{}, ""},
      {R"({"session":"s","t":"accepted_ok"})", AcceptedOk{"s"}, ""},
      {R"({"t":"Ping"})", std::nullopt, ""},
      {R"({"t":"PING"})", std::nullopt, ""},
      {R"(["Pong"])", std::nullopt, ""},
      {R"({"t":1})", std::nullopt, "invalid type: integer `1`, expected a tag string"},
      {R"({"t":null})", std::nullopt, "invalid type: null, expected a tag string"},
      {R"([5])", std::nullopt, "invalid type: integer `5`, expected a tag string"},
      {R"({"x":1})", std::nullopt, "missing field `t`"},
      {R"({})", std::nullopt, "missing field `t`"},
      {R"({"t":"ping","t":"ping"})", std::nullopt, "duplicate field `t`"},
      {R"({"t":"pong","x":1,"t":"ping"})", std::nullopt, "duplicate field `t`"},
      {"[]", std::nullopt, "invalid length 0, expected enum SignalIn with a tag"},
      {R"("ping")", std::nullopt, R"(invalid type: string "ping", expected enum SignalIn)"},
      {"7", std::nullopt, "invalid type: integer `7`, expected enum SignalIn"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected enum SignalIn"},
      {"null", std::nullopt, "invalid type: null, expected enum SignalIn"},
      {"", std::nullopt, ""},
      {R"({"t":"ping"}{"t":"ping"})", std::nullopt, ""},
      {R"({"t":"ping"} x)", std::nullopt, ""},
      {"\xEF\xBB\xBF{\"t\":\"ping\"}", std::nullopt, ""},
      {R"({"t":"ping",})", std::nullopt, ""},
      {nested_data(126), Signal{"s", parsed(std::string(126, '[') + std::string(126, ']'))}, ""},
      {nested_data(127), std::nullopt, ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(SignalEnvelope, UnknownTagListsTheTwelveKinds) {
  auto got = decode_signal_in(R"({"t":"hello"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "unknown variant `hello`, expected one of `registered`, `incoming`, `signal`, `bye`, `accepted_ok`, "
            "`ping`, `pong`, `error`, `update_available`, `help_request`, `support_request`, `wake_send`");
  for (std::uint8_t k = 0; k < std::variant_size_v<SignalIn>; ++k) {
    EXPECT_FALSE(signal_in_tag(static_cast<SignalInKind>(k)).empty());
  }
}

TEST(SignalEnvelope, SmallBodies) {
  const Case cases[] = {
      // signal: `data` is required and takes any value, null included
      {R"({"t":"signal","session":"s"})", std::nullopt, "missing field `data`"},
      {R"({"t":"signal","session":"s","data":null})", Signal{"s", nullptr}, ""},
      {R"({"t":"signal","data":{"b":1,"a":[2]},"session":"s"})", Signal{"s", parsed(R"({"b":1,"a":[2]})")}, ""},
      {R"({"t":"signal","data":1})", std::nullopt, "missing field `session`"},
      {R"({"t":"signal","session":null,"data":1})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"t":"signal","session":"a","session":"b","data":1})", std::nullopt, "duplicate field `session`"},
      {R"({"t":"signal","session":"s","data":1,"data":null})", std::nullopt, "duplicate field `data`"},
      {R"(["signal","s"])", std::nullopt,
       "invalid length 1, expected struct variant SignalIn::Signal with at least 2 elements"},
      {R"(["signal","s",null])", Signal{"s", nullptr}, ""},
      {R"(["signal","s",1,2])", std::nullopt,
       "invalid length 3, expected struct variant SignalIn::Signal with at most 2 elements"},
      // bye: `reason` defaults to empty, but null is not a default
      {R"({"t":"bye","session":"s"})", Bye{"s", ""}, ""},
      {R"({"t":"bye","session":"s","reason":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"t":"bye","session":"s","reason":"declined"})", Bye{"s", "declined"}, ""},
      {R"(["bye","s"])", Bye{"s", ""}, ""},
      {R"(["bye"])", std::nullopt, ""},
      // accepted_ok: keys differing in case are unknown keys; unknown keys may repeat
      {R"({"t":"accepted_ok"})", std::nullopt, "missing field `session`"},
      {R"({"t":"accepted_ok","Session":1,"session":"s","x":1,"x":[true]})", AcceptedOk{"s"}, ""},
      {R"({"t":"accepted_ok","session":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      // error: both fields default to empty; an empty code is not a key refusal
      {R"({"t":"error"})", Error{"", ""}, ""},
      {R"(["error"])", Error{"", ""}, ""},
      {R"({"t":"error","code":"bad_key","msg":"zly klucz"})", Error{"bad_key", "zly klucz"}, ""},
      {R"({"t":"error","code":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"t":"error","msg":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"t":"update_available"})", UpdateAvailable{""}, ""},
      {R"({"t":"update_available","version":"1.2.3"})", UpdateAvailable{"1.2.3"}, ""},
      {R"({"t":"update_available","version":123})", std::nullopt, ""},
      {R"(["help_request","h1","konto","nie dziala"])", HelpRequest{"h1", "konto", "nie dziala"}, ""},
      {R"(["help_request","h1","konto","nie dziala","x"])", std::nullopt,
       "invalid length 4, expected struct variant SignalIn::HelpRequest with at most 3 elements"},
      {R"({"t":"help_request","excerpt":"e"})", HelpRequest{"", "", "e"}, ""},
      {R"({"t":"support_request","id":"r","device":"d","name":"Ala"})", SupportRequest{"r", "d", "Ala"}, ""},
      {R"({"t":"support_request","name":null})", std::nullopt, ""},
      // wake_send: `macs` defaults to an empty list and takes only an array of strings
      {R"({"t":"wake_send","target":"dev"})", WakeSend{"dev", {}}, ""},
      {R"({"t":"wake_send","macs":["0a:1b:2c:3d:4e:5f"]})", WakeSend{"", {"0a:1b:2c:3d:4e:5f"}}, ""},
      {R"(["wake_send","dev",["aa"]])", WakeSend{"dev", {"aa"}}, ""},
      {R"({"t":"wake_send","macs":[1]})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"t":"wake_send","macs":null})", std::nullopt, "invalid type: null, expected an array"},
      {R"({"t":"wake_send","macs":"aa"})", std::nullopt, R"(invalid type: string "aa", expected an array)"},
  };
  for (const auto& c : cases) check(c);
}

TEST(SignalEncode, GoldenFrames) {
  signal_out::Register fresh;
  fresh.key = std::string(64, 'a');
  fresh.name = "Biuro \"Ala\"\n";
  fresh.app = "0.1.0";

  signal_out::Register known;
  known.id = "123456789";
  known.key = "0f";
  known.name = "Dom";
  known.app = "1.2.3";
  known.pub = "PUBKEY";
  known.unattended_allow = {"111222333", "konto:ala"};
  known.invite_only = true;
  known.macs = {"0a:1b:2c:3d:4e:5f"};

  // The payload keeps the order it was built in ("type" before "sdp"), not sorted order.
  json::Value offer = json::Value::object();
  json::Value& sdp = offer.add("sdp", json::Value::object());
  sdp.add("type", "offer");
  sdp.add("sdp", "v=0\r\n");
  offer.add("candidate", nullptr);

  const std::pair<SignalOut, std::string_view> cases[] = {
      {fresh, R"({"t":"register","v":1,"id":null,"key":")"
              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
              R"(","name":"Biuro \"Ala\"\n","os":"linux","app":"0.1.0","unattended_allow":[],"macs":[],)"
              R"("caps":["wake"]})"},
      {known, R"({"t":"register","v":1,"id":"123456789","key":"0f","name":"Dom","os":"linux","app":"1.2.3",)"
              R"("pub":"PUBKEY","unattended_allow":["111222333","konto:ala"],"invite_only":true,)"
              R"("macs":["0a:1b:2c:3d:4e:5f"],"caps":["wake"]})"},
      {signal_out::Signal{"s1", offer},
       R"({"t":"signal","session":"s1","data":{"sdp":{"type":"offer","sdp":"v=0\r\n"},"candidate":null}})"},
      {signal_out::Signal{"s1", nullptr}, R"({"t":"signal","session":"s1","data":null})"},
      {signal_out::Bye{"s2", "declined", std::nullopt, std::nullopt},
       R"({"t":"bye","session":"s2","reason":"declined"})"},
      {signal_out::Bye{"s2", "ended", true, 42},
       R"({"t":"bye","session":"s2","reason":"ended","authorized":true,"duration":42})"},
      {signal_out::Accepted{"s3"}, R"({"t":"accepted","session":"s3"})"},
      {signal_out::Ping{}, R"({"t":"ping"})"},
      {signal_out::Pong{}, R"({"t":"pong"})"},
  };
  for (const auto& [message, want] : cases) {
    EXPECT_EQ(encode_signal_out(message), want);
  }
}

}  // namespace
}  // namespace pontra::signal
