#pragma once

// The JSON document model and the strict reader that produces it.
//
// A `Value` owns its data. Numbers keep the kind the text gave them: a non-negative integer literal is `u64`, a
// negative one `i64`, and anything with a fraction or an exponent (or an integer beyond the 64-bit ranges) is
// `f64`, so "19456.0" never passes for an integer. Objects keep their members in input order, duplicates included:
// record readers (json_reader.hpp) decide what a repeated key means.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { null, boolean, i64, u64, f64, string, array, object };

class Value {
 public:
  // The constructors are defined after `Member` is complete: the variant's constructors may not be named while
  // one of its types is incomplete (clang instantiates them where they are named).
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
  noexcept;
  Value(double d) noexcept;
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value array();
  static Value object();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_integer() const noexcept { return kind() == Kind::i64 || kind() == Kind::u64; }
  bool is_number() const noexcept { return is_integer() || kind() == Kind::f64; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Lenient views for free-form documents: an integer of either kind converts when it fits exactly; `as_f64`
  // takes any number. Record readers use the strict readers of json_reader.hpp instead.
  std::optional<bool> as_bool() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;
  std::optional<double> as_f64() const noexcept;
  std::optional<std::string_view> as_string() const noexcept;

  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* if_string() noexcept { return std::get_if<std::string>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* if_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* if_object() noexcept { return std::get_if<Object>(&v_); }

  // The first member named `key` of an object; nullptr when there is none or this is no object.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;

  // Appends a member to an object (turning null into an empty object first) and returns its value.
  // Does not look for an existing member of the same name.
  Value& add(std::string key, Value value);
  // Appends an element to an array (turning null into an empty array first) and returns it.
  Value& push(Value value);

  // Structural equality in member order; integers compare by value across `i64` and `u64`.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;

 public:
  // Exact access by kind, for code that has checked `kind()`.
  bool raw_bool() const { return std::get<bool>(v_); }
  std::int64_t raw_i64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t raw_u64() const { return std::get<std::uint64_t>(v_); }
  double raw_f64() const { return std::get<double>(v_); }
};

struct Member {
  std::string key;
  Value value;

  Member() = default;
  Member(std::string k, Value v) noexcept : key(std::move(k)), value(std::move(v)) {}
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept : v_(nullptr) {}
inline Value::Value(std::nullptr_t) noexcept : v_(nullptr) {}
inline Value::Value(bool b) noexcept : v_(b) {}
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value::Value(I i)
noexcept {
  if constexpr (std::is_signed_v<I>) {
    v_ = static_cast<std::int64_t>(i);
  } else {
    v_ = static_cast<std::uint64_t>(i);
  }
}
inline Value::Value(double d) noexcept : v_(d) {}
inline Value::Value(std::string s) noexcept : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) noexcept : v_(std::move(a)) {}
inline Value::Value(Object o) noexcept : v_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

struct ReadOptions {
  // Longer texts are refused before parsing. Network readers pass the limit of their channel.
  std::size_t max_bytes = 4 * 1024 * 1024;
  // Nesting levels of arrays and objects, the outermost counting as the first.
  std::size_t max_depth = 127;
  // Refuse an object that names any key twice ("duplicate field `k`"), for callers that want this everywhere
  // instead of per record.
  bool unique_keys = false;
};

// Parses exactly one JSON value (RFC 8259), optionally surrounded by space, tab, line feed and carriage return.
// Refused: a leading byte order mark, text after the value, a NUL byte anywhere, comments, trailing commas, invalid
// UTF-8, lone surrogate escapes, numbers that overflow a double, nesting beyond `max_depth`, input beyond
// `max_bytes`.
// Strings keep their bytes exactly (escapes decoded, nothing normalised).
Result<Value> parse(std::string_view text, const ReadOptions& options = {});

// How a value appears in an error text: null, boolean `true`, integer `7`, floating point `1.5`, string "a",
// array, object.
std::string describe(const Value& v);

}  // namespace pontra::json
