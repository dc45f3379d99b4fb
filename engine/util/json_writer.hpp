#pragma once

// The one JSON writer. Records are written field by field through `Writer`, so their keys come out in the order the
// code writes them; free-form `Value`s are written with object keys in ascending byte order.
//
// Output rules, shared by every caller:
// - strings: RFC 8259 escaping of '"', '\\' and the control characters below U+0020 (\b \f \n \r \t, the rest as
//   \u00xx); '/' and non-ASCII characters are written as they are; bytes that are not valid UTF-8 are replaced by
//   U+FFFD per maximal ill-formed subsequence first, so the output is always valid UTF-8;
// - integers: exact decimal;
// - doubles: the shortest digits that read back to the same value (std::to_chars), laid out as Ryu's reference
//   printer does: plain decimal for magnitudes from 1e-5 up to below 1e16, whole numbers with ".0" (2.0 -> "2.0",
//   -0.0 -> "-0.0"), otherwise an exponent with no "+" and no leading zeros (1e21 -> "1e21", 1.5e-7 -> "1.5e-7");
//   NaN and the infinities are written as null;
// - pretty style: two-space indentation, one member or element per line, ": " after keys, "[]" and "{}" for empty
//   containers, no line break after the last closing bracket.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/json_value.hpp"

namespace pontra::json {

enum class Style : std::uint8_t { compact, pretty };

// How `Writer::value(const Value&)` orders object members: sorted (free-form values) or as the object holds them
// (a record built as a `Value` in declaration order). A sorted object that names a key twice keeps the last value.
enum class KeyOrder : std::uint8_t { sorted, as_built };

class Writer {
 public:
  explicit Writer(Style style = Style::compact, std::size_t reserve = 128);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(std::nullptr_t) { return null(); }
  Writer& value(bool b);
  Writer& value(std::int64_t i);
  Writer& value(std::uint64_t u);
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, std::int64_t> &&
           !std::same_as<I, std::uint64_t>) Writer& value(I i) {
    if constexpr (std::is_signed_v<I>) {
      return value(static_cast<std::int64_t>(i));
    } else {
      return value(static_cast<std::uint64_t>(i));
    }
  }
  Writer& value(double d);
  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const Value& v, KeyOrder order = KeyOrder::sorted);
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  template <class T>
  Writer& value(const std::vector<T>& list) {
    begin_array();
    for (const auto& e : list) value(e);
    return end_array();
  }

  // key(k) followed by value(v).
  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  // A member that is left out altogether when `v` is empty (null is written by `member`).
  template <class T>
  Writer& member_if(std::string_view k, const std::optional<T>& v) {
    return v ? member(k, *v) : *this;
  }

  // The text written so far; complete once every container is closed.
  const std::string& text() const& noexcept { return out_; }
  std::string take() && noexcept { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> levels_;
  Style style_;
  bool after_key_ = false;
};

// The whole `v` as one text.
std::string write(const Value& v, Style style = Style::compact, KeyOrder order = KeyOrder::sorted);

// `s` as a quoted, escaped JSON string appended to `out`.
void append_string(std::string& out, std::string_view s);
// The number forms of the rules above ("null" for NaN and infinities).
std::string format_f64(double d);
void append_f64(std::string& out, double d);

}  // namespace pontra::json
