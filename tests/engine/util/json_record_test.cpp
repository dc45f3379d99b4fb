// Record readers written the way the protocol modules write theirs, checked against the rules those modules need:
// defaults, required and optional fields, null only where optional, duplicates, unknown keys, the positional form.

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/util/json.hpp"

namespace pontra::json {
namespace {

struct RelayInfo {
  std::string id, name;
  std::vector<std::string> urls;
};
struct TurnInfo {
  std::vector<std::string> urls;
  std::string username, credential;
  std::uint64_t ttl = 0;
  std::vector<RelayInfo> relays;
};
struct OwnerSig {
  std::string payload, sig;
};
struct Registered {
  std::string id;
  std::optional<TurnInfo> turn;
  std::optional<std::string> alias;
  std::optional<OwnerSig> account_cert;
  std::optional<bool> invite_only;
};

Result<RelayInfo> read_relay(const Value& v) {
  RelayInfo r;
  Record rec(v, "RelayInfo", Form::object_or_array);
  rec.field("id", r.id, required).field("name", r.name).field("urls", r.urls);
  return rec.finish(std::move(r));
}
Result<TurnInfo> read_turn(const Value& v) {
  TurnInfo t;
  Record rec(v, "TurnInfo", Form::object_or_array);
  rec.field("urls", t.urls)
      .field("username", t.username)
      .field("credential", t.credential)
      .field("ttl", t.ttl)
      .field("relays", t.relays, list_of(read_relay));
  return rec.finish(std::move(t));
}
Result<OwnerSig> read_owner_sig(const Value& v) {
  OwnerSig s;
  Record rec(v, "OwnerSig", Form::object_or_array);
  rec.field("payload", s.payload, required).field("sig", s.sig, required);
  return rec.finish(std::move(s));
}
Result<Registered> read_registered(const Value& v) {
  Registered r;
  Record rec(v, "Registered", Form::object_or_array);
  rec.field("id", r.id, required)
      .field("turn", r.turn, read_turn)
      .field("alias", r.alias)
      .field("account_cert", r.account_cert, read_owner_sig)
      .field("invite_only", r.invite_only);
  return rec.finish(std::move(r));
}

Result<Registered> registered(std::string_view text) {
  auto v = parse(text);
  if (!v) return fail("parse: " + v.error().message);
  return read_registered(*v);
}

TEST(JsonRecord, DefaultsAndOptionalFields) {
  auto r = registered(R"({"id":"123456789"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "123456789");
  EXPECT_FALSE(r->turn);
  EXPECT_FALSE(r->alias);
  EXPECT_FALSE(r->account_cert);
  EXPECT_FALSE(r->invite_only);

  r = registered(R"({"id":"1","turn":null,"alias":null,"account_cert":null,"invite_only":null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->turn || r->alias || r->account_cert || r->invite_only);

  r = registered(R"({"id":"1","turn":{},"invite_only":false})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->turn);
  EXPECT_TRUE(r->turn->urls.empty() && r->turn->relays.empty() && r->turn->username.empty());
  EXPECT_EQ(r->turn->ttl, 0u);
  EXPECT_EQ(r->invite_only, false);

  r = registered(
      R"({"x":[{"y":1}],"turn":{"ttl":18446744073709551615,"relays":[{"id":"a"},["b","B",["u1","u2"]],["c"]]},)"
      R"("id":"1","x":null,"account_cert":["p","s"]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->turn->ttl, std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(r->turn->relays.size(), 3u);
  EXPECT_EQ(r->turn->relays[0].id, "a");
  EXPECT_EQ(r->turn->relays[1].name, "B");
  EXPECT_EQ(r->turn->relays[1].urls, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(r->turn->relays[2].id, "c");
  EXPECT_TRUE(r->turn->relays[2].name.empty());
  EXPECT_EQ(r->account_cert->sig, "s");
}

TEST(JsonRecord, FailuresWithTheirTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"ID":"1"})", "missing field `id`"},  // keys are case-sensitive
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"1","turn":{"urls":null}})", "invalid type: null, expected an array"},
      {R"({"id":"1","turn":{"urls":["a",1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"1","turn":{"username":null}})", "invalid type: null, expected a string"},
      {R"({"id":"1","turn":{"ttl":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"1","turn":{"ttl":3.5}})", "invalid type: floating point `3.5`, expected u64"},
      {R"({"id":"1","turn":{"ttl":"600"}})", "invalid type: string \"600\", expected u64"},
      {R"({"id":"1","turn":{"ttl":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"id":"1","turn":{"relays":[{"name":"x"}]}})", "missing field `id`"},
      {R"({"id":"1","turn":{"relays":[["a","b",[],4]]}})",
       "invalid length 4, expected struct RelayInfo with at most 3 elements"},
      {R"({"id":"1","turn":{"relays":[[]]}})", "invalid length 0, expected struct RelayInfo with at least 1 element"},
      {R"({"id":"1","turn":{"relays":{}}})", "invalid type: object, expected an array"},
      {R"({"id":"1","turn":"x"})", "invalid type: string \"x\", expected struct TurnInfo"},
      {R"({"id":"1","invite_only":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"1","invite_only":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"1","account_cert":{"payload":"p"}})", "missing field `sig`"},
      {R"({"id":"1","alias":null,"alias":"a"})", "duplicate field `alias`"},
      {R"({"id":"1","id":"1"})", "duplicate field `id`"},
      {R"("x")", "invalid type: string \"x\", expected struct Registered"},
      {R"([])", "invalid length 0, expected struct Registered with at least 1 element"},
      {R"(["1",null,null,null,null,null])", "invalid length 6, expected struct Registered with at most 5 elements"},
  };
  for (const auto& [text, error] : cases) {
    auto r = registered(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, error) << text;
  }
}

TEST(JsonRecord, UnknownKeysMayRepeatWithAnyValue) {
  auto r = registered(R"({"extra":1,"extra":{"a":[null]},"id":"1","extra":"x","Alias":5,"t":"registered"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->alias);
}

TEST(JsonRecord, FirstProblemInInputOrderIsReported) {
  // `urls` is declared before `ttl`, but `ttl` comes first in the input.
  auto v = parse(R"({"ttl":"x","urls":null})");
  ASSERT_TRUE(v);
  auto t = read_turn(*v);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "invalid type: string \"x\", expected u64");
  // A missing field ranks after a bad value, wherever that stands.
  v = parse(R"({"name":5})");
  ASSERT_TRUE(v);
  auto relay = read_relay(*v);
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message, "invalid type: integer `5`, expected a string");
  // A duplicate is found at its second occurrence.
  v = parse(R"({"id":"a","name":"n","urls":[],"name":7})");
  relay = read_relay(*v);
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message, "duplicate field `name`");
  v = parse(R"({"id":"a","name":"n","name":"m","urls":7})");
  relay = read_relay(*v);
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message, "duplicate field `name`");
}

TEST(JsonRecord, ObjectOnlyRecordsRefuseArrays) {
  auto v = parse(R"(["1"])");
  ASSERT_TRUE(v);
  std::string id;
  Record rec(*v, "Config");
  rec.field("id", id, required);
  auto r = rec.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: array, expected struct Config");
}

template <class T>
std::string outcome(std::string_view text) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().message;
  auto r = read<T>(*v);
  if (!r) return r.error().message;
  Writer w;
  w.value(*r);
  return "ok " + std::move(w).take();
}

TEST(JsonRecord, IntegerRangesAndNumberKinds) {
  const std::pair<std::string, std::string> cases[] = {
      {outcome<std::uint8_t>("255"), "ok 255"},
      {outcome<std::uint8_t>("256"), "invalid value: integer `256`, expected u8"},
      {outcome<std::uint16_t>("65535"), "ok 65535"},
      {outcome<std::uint16_t>("70000"), "invalid value: integer `70000`, expected u16"},
      {outcome<std::uint16_t>("19456.0"), "invalid type: floating point `19456.0`, expected u16"},
      {outcome<std::uint16_t>("1e3"), "invalid type: floating point `1000.0`, expected u16"},
      {outcome<std::uint16_t>("-0"), "ok 0"},
      {outcome<std::uint32_t>("4294967295"), "ok 4294967295"},
      {outcome<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {outcome<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32"},
      {outcome<std::uint64_t>("18446744073709551615"), "ok 18446744073709551615"},
      {outcome<std::int32_t>("-2147483648"), "ok -2147483648"},
      {outcome<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {outcome<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {outcome<std::int64_t>("-9223372036854775808"), "ok -9223372036854775808"},
      {outcome<std::int64_t>("9223372036854775807"), "ok 9223372036854775807"},
      {outcome<std::int64_t>("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {outcome<std::int64_t>("true"), "invalid type: boolean `true`, expected i64"},
      {outcome<double>("1"), "ok 1.0"},
      {outcome<double>("-7"), "ok -7.0"},
      {outcome<double>("0.5"), "ok 0.5"},
      {outcome<double>("\"1\""), "invalid type: string \"1\", expected f64"},
      {outcome<bool>("0"), "invalid type: integer `0`, expected a boolean"},
      {outcome<std::optional<std::uint16_t>>("null"), "ok null"},
      {outcome<std::optional<std::uint16_t>>("7"), "ok 7"},
      {outcome<std::vector<std::optional<bool>>>("[true,null]"), "ok [true,null]"},
      {outcome<Value>("null"), "ok null"},
      {outcome<std::string>("[]"), "invalid type: array, expected a string"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(JsonRecord, LongStringsAreShortenedInErrors) {
  auto r = read<bool>(Value(std::string(200, 'a') + "\xC5\x82"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: string \"" + std::string(64, 'a') + "\"..., expected a boolean");
}

struct Mm {
  double x = 0, y = 0;
  std::optional<std::uint8_t> buttons;
};

constexpr std::array<std::string_view, 3> kTags = {"mm", "stay", "text"};

// A tagged message reader in the shape the peer protocol needs.
Result<std::string> decode(std::string_view text) {
  auto v = parse(text);
  if (!v) return fail(std::move(v).error());
  auto t = read_tagged(*v, "ViewerMsg", "t", Form::object_or_array);
  if (!t) return fail(std::move(t).error());
  if (t->tag() == "mm") {
    Mm m;
    auto body = t->body("Mm");
    body.field("x", m.x, required).field("y", m.y, required).field("b", m.buttons);
    if (auto r = body.finish(); !r) return fail(r.error());
    return "mm " + format_f64(m.x) + " " + format_f64(m.y) + (m.buttons ? " b" + std::to_string(*m.buttons) : "");
  }
  if (t->tag() == "stay") {
    if (auto r = t->body("Stay").finish(); !r) return fail(r.error());
    return std::string("stay");
  }
  return fail(unknown_variant(t->tag(), kTags));
}

TEST(JsonRecord, TaggedRecords) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"t":"mm","x":0.5,"y":1,"z":1})", "mm 0.5 1.0"},
      {R"(["mm",0.5,0.25])", "mm 0.5 0.25"},
      {R"(["mm",0.5,0.25,null])", "mm 0.5 0.25"},
      {R"({"y":2,"b":3,"x":1,"t":"mm"})", "mm 1.0 2.0 b3"},
      {R"({"x":1,"t":"stay"})", "stay"},
      {R"(["stay"])", "stay"},
      {R"(["stay",1])", "invalid length 1, expected struct Stay with at most 0 elements"},
      {R"(["mm",0.5])", "invalid length 1, expected struct Mm with at least 2 elements"},
      {R"({"t":"mm","x":1,"y":2,"b":256})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"Stay"})", "unknown variant `Stay`, expected one of `mm`, `stay`, `text`"},
      {R"({"t":"stay","t":"stay"})", "duplicate field `t`"},
      {R"({"x":1})", "missing field `t`"},
      {R"({"t":1})", "invalid type: integer `1`, expected a tag string"},
      {R"([])", "invalid length 0, expected enum ViewerMsg with a tag"},
      {R"("stay")", "invalid type: string \"stay\", expected enum ViewerMsg"},
  };
  for (const auto& [text, want] : cases) {
    auto r = decode(text);
    EXPECT_EQ(r ? *r : r.error().message, want) << text;
  }
  auto v = parse(R"(["stay"])");
  ASSERT_TRUE(v);
  auto object_only = read_tagged(*v, "SignalIn");
  ASSERT_FALSE(object_only);
  EXPECT_EQ(object_only.error().message, "invalid type: array, expected enum SignalIn");
}

}  // namespace
}  // namespace pontra::json
