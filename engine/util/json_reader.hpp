#pragma once

// Strict readers that turn parsed `Value`s into C++ records.
//
// A record reader is a short declaration of its fields:
//
//   Result<RelayInfo> read_relay(const json::Value& v) {
//     RelayInfo r;
//     json::Record rec(v, "RelayInfo", json::Form::object_or_array);
//     rec.field("id", r.id, json::required).field("name", r.name).field("urls", r.urls);
//     return rec.finish(std::move(r));
//   }
//
// Rules of `Record`:
// - keys are matched byte for byte; keys the record does not read are skipped, however often they occur;
// - a key read by the record that occurs twice fails with "duplicate field `k`" (also when the first value was null);
// - a `required` field that is absent fails with "missing field `k`"; any other absent field keeps the value the
//   output already holds (its default);
// - null is accepted only by `std::optional` outputs (it means none) and by `Value` outputs; elsewhere it is a type
//   error, so only leaving a key out gives a default;
// - with `Form::object_or_array` an array is read by position, fields in the order the reader declares them;
//   trailing fields may be left off unless required; extra elements fail;
// - when several problems exist, the one met first in the input is reported, missing fields after all others.
//
// Error texts: "missing field `k`", "duplicate field `k`", "invalid type: <found>, expected <what>",
// "invalid value: integer `70000`, expected u16", "invalid length <n>, expected <what>"; <found> is `describe()`.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::json {

enum class Presence : std::uint8_t { defaulted, required };
inline constexpr Presence required = Presence::required;

enum class Form : std::uint8_t { object, object_or_array };

// "invalid type: <describe(found)>, expected <expected>".
Error invalid_type(const Value& found, std::string_view expected);
// "unknown variant `tag`, expected one of `a`, `b`" (or "expected nothing" for an empty list).
Error unknown_variant(std::string_view tag, std::span<const std::string_view> expected);

// Readers of single values; integer readers accept only integer literals inside the type's range.
Result<bool> read_bool(const Value& v);
Result<std::string> read_string(const Value& v);
Result<double> read_f64(const Value& v);  // any number
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name);
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view type_name);

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <std::integral I>
consteval std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

// The reader of one value of type T: bool, std::string, the integer types, double, Value (anything, null
// included), std::vector of a readable type, std::optional of a readable type (null gives none).
template <class T>
Result<T> read(const Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto r = read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
    if (!r) return fail(std::move(r).error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T>) {
    auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>());
    if (!r) return fail(std::move(r).error());
    return static_cast<T>(*r);
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) return T();
    auto r = read<typename T::value_type>(v);
    if (!r) return fail(std::move(r).error());
    return T(std::move(*r));
  } else if constexpr (detail::is_vector<T>::value) {
    const Array* a = v.if_array();
    if (!a) return fail(invalid_type(v, "an array"));
    T out;
    out.reserve(a->size());
    for (const Value& e : *a) {
      auto r = read<typename T::value_type>(e);
      if (!r) return fail(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type: pass a reader function");
  }
}

// A reader of arrays whose elements `element` reads, for lists of records: `json::list_of(read_relay)`.
template <class F>
auto list_of(F element) {
  using Elem = typename std::invoke_result_t<F&, const Value&>::value_type;
  return [element = std::move(element)](const Value& v) -> Result<std::vector<Elem>> {
    const Array* a = v.if_array();
    if (!a) return fail(invalid_type(v, "an array"));
    std::vector<Elem> out;
    out.reserve(a->size());
    for (const Value& e : *a) {
      auto r = element(e);
      if (!r) return fail(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  };
}

// Reads one record; it refers to the parsed value, which must outlive it.
class Record {
 public:
  // Reads the fields of `v`: an object, or with `Form::object_or_array` also an array. `name` appears in errors
  // ("expected struct Name").
  Record(const Value& v, std::string_view name, Form form = Form::object);
  // The fields of an object whose members were already picked out, or of array elements read by position
  // (the body of a tagged record, see `Tagged`).
  static Record members(std::span<const Member> members, std::string_view name);
  static Record positional(std::span<const Value> elements, std::string_view name);

  // Reads field `key` into `out` with the built-in reader of its type (see `read`).
  template <class T>
  Record& field(std::string_view key, T& out, Presence presence = Presence::defaulted) {
    if (const Value* v = next(key, presence)) {
      if (auto r = read<T>(*v)) {
        out = std::move(*r);
      } else {
        fail_here(std::move(r).error());
      }
    }
    return *this;
  }

  // Reads field `key` with `reader` (a callable `Result<U>(const Value&)`); an `std::optional<U>` output takes
  // null as none and otherwise the reader's result.
  template <class T, class F>
  requires std::invocable<F&, const Value&> Record& field(std::string_view key, T& out, F&& reader,
                                                          Presence presence = Presence::defaulted) {
    if (const Value* v = next(key, presence)) {
      if constexpr (detail::is_optional<T>::value) {
        if (v->is_null()) {
          out.reset();
          return *this;
        }
      }
      if (auto r = reader(*v)) {
        out = std::move(*r);
      } else {
        fail_here(std::move(r).error());
      }
    }
    return *this;
  }

  // Whether a problem has been found so far.
  bool failed() const noexcept { return error_pos_ != kNone; }

  // Completes the reading: in the array form, elements beyond the declared fields fail. Gives the first problem.
  Result<void> finish();
  template <class T>
  Result<T> finish(T value) {
    if (auto r = finish(); !r) return fail(std::move(r).error());
    return Result<T>(std::move(value));
  }

 private:
  explicit Record(std::string_view name) : name_(name) {}
  // The value of the next field, nullptr when it is absent or need not be read (an earlier problem decides).
  const Value* next(std::string_view key, Presence presence);
  void fail_at(std::size_t pos, Error e);
  void fail_here(Error e) { fail_at(current_, std::move(e)); }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::string_view name_;
  std::span<const Member> members_;
  std::span<const Value> elements_;
  bool positional_ = false;
  std::size_t fields_ = 0;   // fields declared so far
  std::size_t current_ = 0;  // input position of the field being read
  std::size_t error_pos_ = kNone;
  Error error_;
};

// A tagged record: an object whose member `tag_key` names the kind ({"t":"ping",...}), or with
// `Form::object_or_array` also an array whose first element does (["ping", ...]).
class Tagged {
 public:
  std::string_view tag() const noexcept { return tag_; }
  // The kind's fields: the object's other members, or the array's elements after the tag.
  Record body(std::string_view name) const;
  // The number of fields the body holds (array elements after the tag, or object members without the tag).
  std::size_t size() const noexcept;
  bool is_array() const noexcept { return array_; }

 private:
  friend Result<Tagged> read_tagged(const Value&, std::string_view, std::string_view, Form);
  const Value* value_ = nullptr;
  std::string_view tag_;
  bool array_ = false;
};

// Reads the tag of `v`. Fails when `v` is neither form, when the tag key is missing or given twice, or when the
// tag is not a string. The returned view points into `v`.
Result<Tagged> read_tagged(const Value& v, std::string_view name, std::string_view tag_key = "t",
                           Form form = Form::object);

}  // namespace pontra::json
