#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "engine/util/json.hpp"

namespace pontra::json {
namespace {

struct Accepted {
  std::string text;
  Value expected;
  Kind kind;
};

TEST(JsonParse, AcceptedInputsKeepTheirKinds) {
  const Accepted cases[] = {
      {"null", Value(), Kind::null},
      {" \t\r\n true \r\n", Value(true), Kind::boolean},
      {"0", Value(0u), Kind::u64},
      {"1", Value(1u), Kind::u64},
      {"-1", Value(-1), Kind::i64},
      {"-0", Value(0), Kind::i64},
      {"19456.0", Value(19456.0), Kind::f64},
      {"1e3", Value(1000.0), Kind::f64},
      {"1E-2", Value(0.01), Kind::f64},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max()), Kind::u64},
      {"18446744073709551616", Value(18446744073709551616.0), Kind::f64},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min()), Kind::i64},
      {"-9223372036854775809", Value(-9223372036854775809.0), Kind::f64},
      {"1e-400", Value(0.0), Kind::f64},
      {R"("a\u0000b")", Value(std::string("a\0b", 3)), Kind::string},
      {R"("\ud83d\ude00 \u00e9 /\/")", Value("\xF0\x9F\x98\x80 \xC3\xA9 //"), Kind::string},
      {"\"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87\"", Value("za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87"), Kind::string},
      {"[]", Value::array(), Kind::array},
      {"{}", Value::object(), Kind::object},
      {R"([1,-2,3.5,"x",null,[{}]])",
       Value(Array{Value(1u), Value(-2), Value(3.5), Value("x"), Value(), Value(Array{Value::object()})}), Kind::array},
      // Input order and repeated keys are kept; record readers decide about them.
      {R"({"b":1,"a":2,"b":null})", Value(Object{{"b", Value(1u)}, {"a", Value(2u)}, {"b", Value()}}), Kind::object},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
}

struct Refused {
  std::string text;
  std::string error;
};

TEST(JsonParse, RefusedInputsWithTheirErrors) {
  const Refused cases[] = {
      {"", "unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"   ", "unexpected end of input; expected '[', '{', or a literal at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "byte order mark at line 1 column 1"},
      {"{} x", "invalid literal; expected end of input at line 1 column 4"},
      {"{}{}", "unexpected '{'; expected end of input at line 1 column 3"},
      {"1 2", "unexpected number literal; expected end of input at line 1 column 3"},
      {"[1,]", "unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
      {"{\"a\":1,}", "unexpected '}'; expected string literal at line 1 column 8"},
      {"{\n  \"a\" 1\n}", "unexpected number literal; expected ':' at line 2 column 7"},
      {"// c\n1", "invalid literal at line 1 column 1"},
      {"tru", "invalid literal at line 1 column 4"},
      {"NaN", "invalid literal at line 1 column 1"},
      {"01", "unexpected number literal; expected end of input at line 1 column 2"},
      {"1.", "invalid number; expected digit after '.' at line 1 column 3"},
      {"+1", "invalid literal at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"'a'", "invalid literal at line 1 column 1"},
      {"\"a\nb\"",
       "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n at line 1 column 3"},
      {"\"\xC3(\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {R"("\ud800")", "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 8"},
      {R"("\x")", "invalid string: forbidden character after backslash at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.error) << c.text;
  }
}

// The lexer underneath takes a NUL byte as the end of the input; the reader must not let anything hide behind one.
TEST(JsonParse, NulByteAnywhereIsRefused) {
  using namespace std::string_view_literals;
  const Refused cases[] = {
      {std::string("{\"t\":\"stay\"}\0{\"t\":\"diag\"}"sv), "invalid text: NUL byte at line 1 column 13"},
      {std::string("{}\0"sv), "invalid text: NUL byte at line 1 column 3"},
      {std::string("[1]\0\xFF"sv), "invalid text: NUL byte at line 1 column 4"},
      {std::string("{\"a\":\"x\0y\"}"sv), "invalid text: NUL byte at line 1 column 8"},
      {std::string("\0{}"sv), "invalid text: NUL byte at line 1 column 1"},
      {std::string("{}\n\0 \n"sv), "invalid text: NUL byte at line 2 column 1"},
      {std::string("{} \0"sv), "invalid text: NUL byte at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.error) << c.text;
  }
  // The escaped form is a valid string.
  EXPECT_TRUE(parse(R"({"a":"x\u0000y"})"));
}

TEST(JsonParse, UniqueKeysOptionRefusesAnyRepeat) {
  ReadOptions strict;
  strict.unique_keys = true;
  EXPECT_TRUE(parse(R"({"a":{"x":1},"b":{"x":2}})", strict));
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"([{"b":1,"c":{"x":null,"y":1,"x":2}}])", "duplicate field `x`"},
      // The repeat met first in the input is named.
      {R"({"z":1,"y":2,"y":3,"z":4})", "duplicate field `y`"},
  };
  for (const auto& [text, error] : cases) {
    auto v = parse(text, strict);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message, error) << text;
    EXPECT_TRUE(parse(text)) << text;
  }
}

TEST(JsonParse, SizeLimit) {
  ReadOptions small;
  small.max_bytes = 5;
  EXPECT_TRUE(parse("[1,2]", small));
  auto v = parse("[1,22]", small);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "JSON text of 6 bytes exceeds the limit of 5 bytes");
}

std::string nested(std::size_t depth, bool objects) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "0";
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(JsonParse, DepthLimitCountsTheOutermostLevel) {
  for (bool objects : {false, true}) {
    EXPECT_TRUE(parse(nested(127, objects))) << objects;
    auto v = parse(nested(128, objects));
    ASSERT_FALSE(v) << objects;
    EXPECT_EQ(v.error().message, "nesting deeper than 127 levels");
  }
  // Depth is nesting, not count: many siblings at level 2 are fine.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += i ? ",[]" : "[]";
  EXPECT_TRUE(parse(wide + "]"));
  // Deep input far past the limit is refused without exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '[') + std::string(100000, ']')));
  ReadOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse("[[1]]", shallow));
  EXPECT_FALSE(parse("[[[1]]]", shallow));
}

// The reader takes whole texts: every cut of a document, and every single-byte change, is either refused or
// read as a complete value; nothing in between crashes or leaks (the sanitizers watch this test).
TEST(JsonParse, EveryTruncationIsRefused) {
  const std::string doc =
      R"({"t":"incoming","session":"s1","tech":{"name":"Ann \u00e9","days":12},"list":[1,-2,3.5e2,true,false,null]})";
  ASSERT_TRUE(parse(doc));
  for (std::size_t cut = 0; cut < doc.size(); ++cut) {
    EXPECT_FALSE(parse(doc.substr(0, cut))) << cut;
  }
  for (std::size_t i = 0; i < doc.size(); ++i) {
    for (char c : {'\0', '"', '{', ']', '\xFF', ','}) {
      std::string bad = doc;
      bad[i] = c;
      (void)parse(bad);
    }
  }
}

TEST(JsonParse, BomOnlyRefusedAtTheStart) {
  EXPECT_FALSE(parse("\xEF\xBB\xBF"));
  EXPECT_FALSE(
      parse(" \xEF\xBB\xBF"
            "1"));
  // Inside a string the same bytes are an ordinary character (U+FEFF).
  auto v = parse("\"\xEF\xBB\xBF\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->if_string(), "\xEF\xBB\xBF");
}

TEST(JsonValue, LenientViewsAndBuilding) {
  auto v = parse(R"({"u":5,"i":-5,"big":18446744073709551615,"f":1.5,"s":"x","a":[1]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("u")->as_i64(), 5);
  EXPECT_EQ(v->find("i")->as_u64(), std::nullopt);
  EXPECT_EQ(v->find("big")->as_i64(), std::nullopt);
  EXPECT_EQ(v->find("big")->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v->find("f")->as_i64(), std::nullopt);
  EXPECT_EQ(v->find("u")->as_f64(), 5.0);
  EXPECT_EQ(v->find("s")->as_string(), "x");
  EXPECT_EQ(v->find("a")->as_string(), std::nullopt);
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(Value(5).find("u"), nullptr);

  Value built;
  built.add("u", 5u);
  built.add("i", -5);
  built.add("big", std::numeric_limits<std::uint64_t>::max());
  built.add("f", 1.5);
  built.add("s", "x");
  built.add("a", Value()).push(1);
  EXPECT_EQ(built, *v);
  EXPECT_EQ(Value(5), Value(5u));  // integer kinds compare by value
  EXPECT_NE(Value(5), Value(5.0));
}

}  // namespace
}  // namespace pontra::json
