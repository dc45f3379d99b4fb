#include "engine/util/json_value.hpp"

#include <fmt/format.h>

#include <limits>

#include "engine/util/json_writer.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::json {

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<std::string_view> Value::as_string() const noexcept {
  if (const auto* s = std::get_if<std::string>(&v_)) return std::string_view(*s);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
  if (const Object* o = if_object()) {
    for (const Member& m : *o) {
      if (m.key == key) return &m.value;
    }
  }
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::add(std::string key, Value value) {
  if (is_null()) v_ = Object{};
  return std::get<Object>(v_).emplace_back(std::move(key), std::move(value)).value;
}

Value& Value::push(Value value) {
  if (is_null()) v_ = Array{};
  return std::get<Array>(v_).emplace_back(std::move(value));
}

bool operator==(const Value& a, const Value& b) noexcept {
  if (a.is_integer() && b.is_integer()) {
    if (a.kind() == b.kind()) return a.v_ == b.v_;
    const auto ai = a.as_i64();
    const auto bi = b.as_i64();
    return ai && bi && *ai == *bi;
  }
  return a.v_ == b.v_;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return v.raw_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::i64:
      return fmt::format("integer `{}`", v.raw_i64());
    case Kind::u64:
      return fmt::format("integer `{}`", v.raw_u64());
    case Kind::f64:
      return fmt::format("floating point `{}`", format_f64(v.raw_f64()));
    case Kind::string: {
      // Error texts stay short whatever the input held.
      constexpr std::size_t kShown = 64;
      std::string_view s = *v.if_string();
      bool cut = false;
      if (s.size() > kShown) {
        std::size_t end = 0;
        while (end < kShown) {
          const std::size_t n = util::utf8_sequence_length(s.substr(end));
          end += n == 0 ? 1 : n;
        }
        s = s.substr(0, end);
        cut = true;
      }
      std::string out = "string ";
      append_string(out, s);
      if (cut) out.append("...");
      return out;
    }
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  return "value";
}

}  // namespace pontra::json
