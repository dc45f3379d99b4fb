#include <gtest/gtest.h>

#include <string>

#include "engine/signal/messages.hpp"
#include "engine/util/json.hpp"

namespace pontra::signal {
namespace {

using signal_in::Registered;

struct RegisteredCase {
  std::string body;                // members after "t", or with a leading '[' the array after the tag
  std::optional<Registered> want;  // set: decodes to this
  std::string_view error;          // otherwise: the failure text ("" = any failure)
};

std::string frame(const std::string& body) {
  if (body.front() == '[') return body == "[]" ? R"(["registered"])" : R"(["registered",)" + body.substr(1);
  return R"({"t":"registered",)" + body + "}";
}

Registered only_id(std::string id) {
  Registered r;
  r.id = std::move(id);
  return r;
}

Registered with_turn(TurnInfo t) {
  Registered r = only_id("1");
  r.turn = std::move(t);
  return r;
}

void check_registered(const RegisteredCase& c) {
  const std::string text = frame(c.body);
  SCOPED_TRACE(text);
  auto got = decode_signal_in(text);
  if (c.want) {
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(std::holds_alternative<Registered>(*got));
    EXPECT_TRUE(std::get<Registered>(*got) == *c.want);
  } else {
    ASSERT_FALSE(got);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(SignalRegistered, AnswerFields) {
  Registered full = only_id("123456789");
  full.turn = TurnInfo{};
  full.alias = "biuro";
  full.account_cert = OwnerSig{"{\"v\":1}", "c2ln"};
  full.invite_only = true;
  Registered unconfirmed = only_id("1");
  unconfirmed.invite_only = false;

  const RegisteredCase cases[] = {
      {R"("id":"123456789")", only_id("123456789"), ""},
      {R"("id":"")", only_id(""), ""},
      {R"("x":1)", std::nullopt, "missing field `id`"},
      {R"("id":123456789)", std::nullopt, "invalid type: integer `123456789`, expected a string"},
      {R"("id":null)", std::nullopt, "invalid type: null, expected a string"},
      {R"("id":"1","turn":null,"alias":null,"account_cert":null,"invite_only":null)", only_id("1"), ""},
      {R"("invite_only":true,"id":"123456789","alias":"biuro","turn":{},)"
       R"("account_cert":{"payload":"{\"v\":1}","sig":"c2ln"})",
       full, ""},
      {R"("id":"1","invite_only":false)", unconfirmed, ""},
      {R"("id":"1","invite_only":"true")", std::nullopt, R"(invalid type: string "true", expected a boolean)"},
      {R"("id":"1","invite_only":1)", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {R"("id":"1","account_cert":{"payload":"p"})", std::nullopt, "missing field `sig`"},
      {R"("id":"1","account_cert":{"sig":"s"})", std::nullopt, "missing field `payload`"},
      {R"("id":"1","account_cert":{"payload":"p","sig":null})", std::nullopt, ""},
      {R"("id":"1","account_cert":"p.s")", std::nullopt, R"(invalid type: string "p.s", expected struct OwnerSig)"},
      {R"("id":"1","alias":"a","alias":"b")", std::nullopt, "duplicate field `alias`"},
      {R"("id":"1","alias":null,"alias":"b")", std::nullopt, "duplicate field `alias`"},
      {R"("id":"1","id":"1")", std::nullopt, "duplicate field `id`"},
      {R"("zz":null,"id":"1","zz":[1,{"a":2}],"zz":"x","Alias":5)", only_id("1"), ""},
      // the body by position: id, turn, alias, account_cert, invite_only
      {R"(["7"])", only_id("7"), ""},
      {"[]", std::nullopt, "invalid length 0, expected struct variant SignalIn::Registered with at least 1 element"},
      {R"(["123456789",{},"biuro",["{\"v\":1}","c2ln"],true])", full, ""},
      {R"(["1",null,null,null,null,null])", std::nullopt,
       "invalid length 6, expected struct variant SignalIn::Registered with at most 5 elements"},
  };
  for (const auto& c : cases) check_registered(c);
}

TEST(SignalRegistered, RelayConfiguration) {
  TurnInfo full;
  full.urls = {"turn:127.0.0.1:3478", "stun:127.0.0.1:3478"};
  full.username = "u";
  full.credential = "c";
  full.ttl = 18446744073709551615ULL;
  full.relays = {RelayInfo{"waw", "Warszawa", {"turns:waw:443"}}, RelayInfo{"ber", "", {}}};

  const RegisteredCase cases[] = {
      {R"("id":"1","turn":{})", with_turn({}), ""},
      {R"("id":"1","turn":[])", with_turn({}), ""},
      {R"("id":"1","turn":{"urls":["turn:127.0.0.1:3478","stun:127.0.0.1:3478"],"username":"u","credential":"c",)"
       R"("ttl":18446744073709551615,"relays":[{"id":"waw","name":"Warszawa","urls":["turns:waw:443"]},["ber"]]})",
       with_turn(full), ""},
      {R"("id":"1","turn":[["turn:127.0.0.1:3478","stun:127.0.0.1:3478"],"u","c",18446744073709551615,)"
       R"([["waw","Warszawa",["turns:waw:443"]],{"id":"ber"}]])",
       with_turn(full), ""},
      {R"("id":"1","turn":{"ttl":0})", with_turn({}), ""},
      {R"("id":"1","turn":{"ttl":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"("id":"1","turn":{"ttl":3.5})", std::nullopt, "invalid type: floating point `3.5`, expected u64"},
      {R"("id":"1","turn":{"ttl":6e2})", std::nullopt, ""},
      {R"("id":"1","turn":{"ttl":"600"})", std::nullopt, R"(invalid type: string "600", expected u64)"},
      {R"("id":"1","turn":{"ttl":true})", std::nullopt, "invalid type: boolean `true`, expected u64"},
      {R"("id":"1","turn":{"ttl":18446744073709551616})", std::nullopt, ""},
      {R"("id":"1","turn":{"urls":null})", std::nullopt, "invalid type: null, expected an array"},
      {R"("id":"1","turn":{"urls":["a",1]})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"("id":"1","turn":{"username":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"("id":"1","turn":{"credential":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"("id":"1","turn":{"relays":null})", std::nullopt, "invalid type: null, expected an array"},
      {R"("id":"1","turn":{"ttl":1,"ttl":1})", std::nullopt, "duplicate field `ttl`"},
      {R"("id":"1","turn":"turn:x")", std::nullopt, R"(invalid type: string "turn:x", expected struct TurnInfo)"},
      {R"("id":"1","turn":[[],"","",0,[],5])", std::nullopt,
       "invalid length 6, expected struct TurnInfo with at most 5 elements"},
      // relays: `id` is required; one bad relay fails the whole answer
      {R"("id":"1","turn":{"relays":[{"name":"x"}]})", std::nullopt, "missing field `id`"},
      {R"("id":"1","turn":{"relays":[[]]})", std::nullopt,
       "invalid length 0, expected struct RelayInfo with at least 1 element"},
      {R"("id":"1","turn":{"relays":[["r","n",[],1]]})", std::nullopt,
       "invalid length 4, expected struct RelayInfo with at most 3 elements"},
      {R"("id":"1","turn":{"relays":[{"id":"r","name":null}]})", std::nullopt, ""},
      {R"("id":"1","turn":{"relays":[{"id":"r","urls":null}]})", std::nullopt, ""},
      {R"("id":"1","turn":{"relays":[{"id":"r"},{"id":"r2","id":"r3"}]})", std::nullopt, "duplicate field `id`"},
  };
  for (const auto& c : cases) check_registered(c);
}

TEST(SignalRegistered, UrlGroupsFollowRelayOrder) {
  auto got = decode_signal_in(
      R"({"t":"registered","id":"1","turn":{"urls":["turn:main"],"relays":[{"id":"b","urls":["turn:b1","turn:b2"]},)"
      R"({"id":"a"},{"id":"c","urls":["turn:c"]}]}})");
  ASSERT_TRUE(got) << got.error().message;
  const auto& turn = std::get<Registered>(*got).turn;
  ASSERT_TRUE(turn);
  ASSERT_EQ(turn->relays.size(), 3u);
  EXPECT_EQ(turn->relays[0].id, "b");
  EXPECT_EQ(turn->relays[2].id, "c");
  const std::vector<std::vector<std::string>> want = {{"turn:main"}, {"turn:b1", "turn:b2"}, {}, {"turn:c"}};
  EXPECT_EQ(url_groups(*turn), want);
}

}  // namespace
}  // namespace pontra::signal
