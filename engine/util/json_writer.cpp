#include "engine/util/json_writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

#include "engine/util/utf8.hpp"

namespace pontra::json {

namespace {

void append_escaped_valid(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the stretch that needs no escaping
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
}

template <class T>
void append_integer(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_value(Writer& w, const Value& v, KeyOrder order) {
  switch (v.kind()) {
    case Kind::null:
      w.null();
      return;
    case Kind::boolean:
      w.value(v.raw_bool());
      return;
    case Kind::i64:
      w.value(v.raw_i64());
      return;
    case Kind::u64:
      w.value(v.raw_u64());
      return;
    case Kind::f64:
      w.value(v.raw_f64());
      return;
    case Kind::string:
      w.value(std::string_view(*v.if_string()));
      return;
    case Kind::array:
      w.begin_array();
      for (const Value& e : *v.if_array()) write_value(w, e, order);
      w.end_array();
      return;
    case Kind::object: {
      const Object& members = *v.if_object();
      w.begin_object();
      if (order == KeyOrder::as_built) {
        for (const Member& m : members) {
          w.key(m.key);
          write_value(w, m.value, order);
        }
      } else {
        std::vector<const Member*> sorted;
        sorted.reserve(members.size());
        for (const Member& m : members) sorted.push_back(&m);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (std::size_t i = 0; i < sorted.size(); ++i) {
          // One value per key, as a map would hold it: the last occurrence wins.
          if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
          w.key(sorted[i]->key);
          write_value(w, sorted[i]->value, order);
        }
      }
      w.end_object();
      return;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  if (util::is_valid_utf8(s)) {
    append_escaped_valid(out, s);
  } else {
    append_escaped_valid(out, util::utf8_lossy(s));
  }
  out.push_back('"');
}

void append_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Scientific form gives the shortest round-trip digits and their decimal exponent: "-1.2345e+02".
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  // The value is 0.DIGITS * 10^point: `point` digits stand before the decimal point.
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  if (length <= point && point <= 16) {
    out.append(digits).append(static_cast<std::size_t>(point - length), '0').append(".0");
  } else if (0 < point && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    append_integer(out, point - 1);
  }
}

std::string format_f64(double d) {
  std::string out;
  append_f64(out, d);
  return out;
}

Writer::Writer(Style style, std::size_t reserve) : style_(style) { out_.reserve(reserve); }

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_ == Style::pretty) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({});
  return *this;
}

Writer& Writer::end_object() {
  assert(!levels_.empty() && !after_key_);
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && style_ == Style::pretty) newline_indent();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({});
  return *this;
}

Writer& Writer::end_array() {
  assert(!levels_.empty() && !after_key_);
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && style_ == Style::pretty) newline_indent();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_.append(style_ == Style::pretty ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::value(std::int64_t i) {
  before_value();
  append_integer(out_, i);
  return *this;
}

Writer& Writer::value(std::uint64_t u) {
  before_value();
  append_integer(out_, u);
  return *this;
}

Writer& Writer::value(double d) {
  before_value();
  append_f64(out_, d);
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::value(const Value& v, KeyOrder order) {
  write_value(*this, v, order);
  return *this;
}

std::string write(const Value& v, Style style, KeyOrder order) {
  Writer w(style);
  w.value(v, order);
  return std::move(w).take();
}

}  // namespace pontra::json
