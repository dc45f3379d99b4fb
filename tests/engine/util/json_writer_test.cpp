#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/util/json.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::json {
namespace {

TEST(JsonWriter, NumberForms) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> doubles[] = {
      {2.0, "2.0"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-123.456, "-123.456"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {1.2345e300, "1.2345e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [d, text] : doubles) {
    EXPECT_EQ(format_f64(d), text) << d;
    Writer w;
    w.value(d);
    EXPECT_EQ(w.text(), text);
  }
  // 2^53 + 1 is not a double; integers are written exactly.
  Writer ints;
  ints.begin_array()
      .value(std::int64_t{9007199254740993})
      .value(std::uint64_t{9007199254740993})
      .value(std::numeric_limits<std::int64_t>::min())
      .value(std::numeric_limits<std::uint64_t>::max())
      .value(0)
      .end_array();
  EXPECT_EQ(ints.text(), "[9007199254740993,9007199254740993,-9223372036854775808,18446744073709551615,0]");
  auto parsed = parse(ints.text());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(write(*parsed), ints.text());
}

// Whatever the bits, the written form reads back as the same double (and as a double, never an integer).
TEST(JsonWriter, DoublesRoundTrip) {
  std::mt19937_64 rng(20240501);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = format_f64(d);
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(v->kind(), Kind::f64) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v->raw_f64()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

TEST(JsonWriter, StringEscapingAndLossyUtf8) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC5\x82\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC5\x82\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"</script>\xE2\x80\xA8", "\"</script>\xE2\x80\xA8\""},
      {"a\xC3(", "\"a" + R + "(\""},
      {"\xF0\x9F\x98", "\"" + R + "\""},
      {"\xC0\xAF\n", "\"" + R + R + "\\n\""},
      {"\xED\xA0\x80", "\"" + R + R + R + "\""},
  };
  for (const auto& [in, out] : cases) {
    Writer w;
    w.value(in);
    EXPECT_EQ(w.text(), out);
    auto back = parse(w.text());
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(*back->if_string(), util::utf8_lossy(in));
  }
  Writer w;
  w.begin_object().member("k\xFF\"", 1).end_object();
  EXPECT_EQ(w.text(), "{\"k" + R + "\\\"\":1}");
}

TEST(JsonWriter, RecordsInWrittenOrderFreeFormSorted) {
  Writer rec;
  rec.begin_object()
      .member("t", "bye")
      .member("session", "s")
      .member("reason", "done")
      .member_if("authorized", std::optional<bool>())
      .member_if("duration", std::optional<std::uint64_t>(12))
      .member("alias", std::optional<std::string>())
      .member("ok", true)
      .member("n", -3)
      .member("urls", std::vector<std::string>{"a", "b"})
      .end_object();
  EXPECT_EQ(rec.text(), R"({"t":"bye","session":"s","reason":"done","duration":12,"alias":null,"ok":true,"n":-3,)"
                        R"("urls":["a","b"]})");

  auto doc = parse(R"({"b":1,"Z":{"y":[{"d":1,"c":2}],"x":null},"a":2,"\u00e9":3,"b":4,"":0})");
  ASSERT_TRUE(doc);
  // Ascending byte order ("" < "Z" < "a" < "b" < "\xC3\xA9"); for a repeated key the last value is written.
  EXPECT_EQ(write(*doc), "{\"\":0,\"Z\":{\"x\":null,\"y\":[{\"c\":2,\"d\":1}]},\"a\":2,\"b\":4,\"\xC3\xA9\":3}");
  EXPECT_EQ(write(*doc, Style::compact, KeyOrder::as_built),
            "{\"b\":1,\"Z\":{\"y\":[{\"d\":1,\"c\":2}],\"x\":null},\"a\":2,\"\xC3\xA9\":3,\"b\":4,\"\":0}");

  // A free-form value inside a record keeps the record's order outside and sorts inside.
  Writer mixed;
  mixed.begin_object().member("t", "device-name").member("data", *doc->find("Z")).member("a", 1).end_object();
  EXPECT_EQ(mixed.text(), R"({"t":"device-name","data":{"x":null,"y":[{"c":2,"d":1}]},"a":1})");
}

TEST(JsonWriter, PrettyLayout) {
  Writer w(Style::pretty);
  w.begin_object()
      .member("device_id", std::optional<std::string>())
      .member("name", "Pontra")
      .member("unattended_allow", std::vector<std::string>{"123456789", "a@b.c"})
      .member("unattended_hosts", std::vector<std::string>{})
      .key("nested")
      .begin_object()
      .member("x", 1.0)
      .key("empty")
      .begin_object()
      .end_object()
      .key("rows")
      .begin_array()
      .begin_array()
      .value(1)
      .end_array()
      .end_array()
      .end_object()
      .member("idle_minutes", 30u)
      .end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"device_id\": null,\n"
            "  \"name\": \"Pontra\",\n"
            "  \"unattended_allow\": [\n"
            "    \"123456789\",\n"
            "    \"a@b.c\"\n"
            "  ],\n"
            "  \"unattended_hosts\": [],\n"
            "  \"nested\": {\n"
            "    \"x\": 1.0,\n"
            "    \"empty\": {},\n"
            "    \"rows\": [\n"
            "      [\n"
            "        1\n"
            "      ]\n"
            "    ]\n"
            "  },\n"
            "  \"idle_minutes\": 30\n"
            "}");
  EXPECT_EQ(write(Value::object(), Style::pretty), "{}");
  EXPECT_EQ(write(Value(Array{Value(1), Value("a")}), Style::pretty), "[\n  1,\n  \"a\"\n]");
  EXPECT_EQ(write(Value(7), Style::pretty), "7");
  auto back = parse(w.text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->find("name"), Value("Pontra"));
}

}  // namespace
}  // namespace pontra::json
