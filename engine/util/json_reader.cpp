#include "engine/util/json_reader.hpp"

#include <fmt/format.h>

namespace pontra::json {

namespace {

std::string elements_text(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

}  // namespace

Error invalid_type(const Value& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error unknown_variant(std::string_view tag, std::span<const std::string_view> expected) {
  std::string text = fmt::format("unknown variant `{}`, expected ", tag);
  if (expected.empty()) {
    text.append("nothing");
  } else {
    text.append(expected.size() == 1 ? "" : "one of ");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) text.append(", ");
      text.append("`").append(expected[i]).append("`");
    }
  }
  return Error(std::move(text));
}

Result<bool> read_bool(const Value& v) {
  if (v.is_bool()) return v.raw_bool();
  return fail(invalid_type(v, "a boolean"));
}

Result<std::string> read_string(const Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  return fail(invalid_type(v, "a string"));
}

Result<double> read_f64(const Value& v) {
  if (auto d = v.as_f64()) return *d;
  return fail(invalid_type(v, "f64"));
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type_name) {
  if (!v.is_integer()) return fail(invalid_type(v, type_name));
  // "-0" is an integer literal too; it reaches here as a signed zero.
  if (auto u = v.as_u64(); u && *u <= max) return *u;
  return fail(fmt::format("invalid value: {}, expected {}", describe(v), type_name));
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view type_name) {
  if (!v.is_integer()) return fail(invalid_type(v, type_name));
  if (auto i = v.as_i64(); i && *i >= min && *i <= max) return *i;
  return fail(fmt::format("invalid value: {}, expected {}", describe(v), type_name));
}

Record::Record(const Value& v, std::string_view name, Form form) : name_(name) {
  if (const Object* o = v.if_object()) {
    members_ = *o;
  } else if (const Array* a = v.if_array(); a && form == Form::object_or_array) {
    elements_ = *a;
    positional_ = true;
  } else {
    fail_at(0, invalid_type(v, fmt::format("struct {}", name)));
  }
}

Record Record::members(std::span<const Member> members, std::string_view name) {
  Record r(name);
  r.members_ = members;
  return r;
}

Record Record::positional(std::span<const Value> elements, std::string_view name) {
  Record r(name);
  r.elements_ = elements;
  r.positional_ = true;
  return r;
}

void Record::fail_at(std::size_t pos, Error e) {
  if (error_pos_ == kNone || pos < error_pos_) {
    error_pos_ = pos;
    error_ = std::move(e);
  }
}

const Value* Record::next(std::string_view key, Presence presence) {
  const std::size_t index = fields_++;
  if (positional_) {
    if (index >= elements_.size()) {
      if (presence == Presence::required) {
        fail_at(elements_.size(), Error(fmt::format("invalid length {}, expected struct {} with at least {}",
                                                    elements_.size(), name_, elements_text(index + 1))));
      }
      return nullptr;
    }
    if (failed() && error_pos_ < index) return nullptr;
    current_ = index;
    return &elements_[index];
  }
  const Value* found = nullptr;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key != key) continue;
    if (found) {
      fail_at(i, Error(fmt::format("duplicate field `{}`", key)));
      return nullptr;
    }
    found = &members_[i].value;
    current_ = i;
  }
  if (!found) {
    // Missing fields rank after every problem inside the object, as a streaming reader would find them last.
    if (presence == Presence::required) fail_at(members_.size(), Error(fmt::format("missing field `{}`", key)));
    return nullptr;
  }
  if (failed() && error_pos_ < current_) return nullptr;
  return found;
}

Result<void> Record::finish() {
  if (positional_ && elements_.size() > fields_) {
    fail_at(fields_, Error(fmt::format("invalid length {}, expected struct {} with at most {}", elements_.size(), name_,
                                       elements_text(fields_))));
  }
  if (failed()) return fail(error_);
  return {};
}

Record Tagged::body(std::string_view name) const {
  if (array_) return Record::positional(std::span<const Value>(*value_->if_array()).subspan(1), name);
  return Record::members(*value_->if_object(), name);
}

std::size_t Tagged::size() const noexcept {
  if (array_) return value_->if_array()->size() - 1;
  return value_->if_object()->size() - 1;
}

Result<Tagged> read_tagged(const Value& v, std::string_view name, std::string_view tag_key, Form form) {
  Tagged t;
  t.value_ = &v;
  const Value* tag = nullptr;
  if (const Object* o = v.if_object()) {
    for (const Member& m : *o) {
      if (m.key != tag_key) continue;
      if (tag) return fail(fmt::format("duplicate field `{}`", tag_key));
      tag = &m.value;
    }
    if (!tag) return fail(fmt::format("missing field `{}`", tag_key));
  } else if (const Array* a = v.if_array(); a && form == Form::object_or_array) {
    if (a->empty()) return fail(fmt::format("invalid length 0, expected enum {} with a tag", name));
    tag = &a->front();
    t.array_ = true;
  } else {
    return fail(invalid_type(v, fmt::format("enum {}", name)));
  }
  const std::string* s = tag->if_string();
  if (!s) return fail(invalid_type(*tag, "a tag string"));
  t.tag_ = *s;
  return t;
}

}  // namespace pontra::json
