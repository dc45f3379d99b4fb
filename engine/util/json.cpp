// The strict JSON reader: nlohmann's SAX parser builds our own `Value`, so nlohmann's types and headers stay in
// this file. nlohmann's lexer already refuses comments, trailing commas, invalid UTF-8 and lone surrogates; the
// checks it lacks (byte order mark, NUL bytes, depth, size, duplicate keys) are made here.

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "engine/util/json_value.hpp"

namespace pontra::json {

namespace {

using nl = nlohmann::json;

// "line L column C" of the byte at `offset`, both counted from 1.
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, offset - line_start + 1);
}

// nlohmann's syntax messages read "syntax error while parsing value - invalid literal; last read: 'tru'". Keep the
// reason and what was expected, drop the echo of the input.
std::string syntax_reason(std::string_view what) {
  const auto dash = what.find(" - ");
  std::string_view reason = dash == std::string_view::npos ? what : what.substr(dash + 3);
  const auto echo = reason.find("; last read: '");
  if (echo == std::string_view::npos) return std::string(reason);
  std::string out(reason.substr(0, echo));
  const auto expected = reason.rfind("'; expected ");
  if (expected != std::string_view::npos && expected > echo) out.append(reason.substr(expected + 1));
  return out;
}

// The name of the first key that occurs twice, by the position of its second occurrence.
const std::string* first_duplicate(const Object& members) {
  if (members.size() < 2) return nullptr;
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
  // Stable sorting keeps equal keys in input order, so a key's repeats follow its first occurrence.
  std::size_t best = members.size();
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (members[order[i]].key == members[order[i - 1]].key) best = std::min(best, order[i]);
  }
  return best == members.size() ? nullptr : &members[best].key;
}

class DomBuilder {
 public:
  DomBuilder(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(nl::number_integer_t i) { return put(Value(static_cast<std::int64_t>(i))); }
  bool number_unsigned(nl::number_unsigned_t u) { return put(Value(static_cast<std::uint64_t>(u))); }
  bool number_float(nl::number_float_t d, const nl::string_t&) { return put(Value(static_cast<double>(d))); }
  bool string(nl::string_t& s) { return put(Value(std::move(s))); }
  bool binary(nl::binary_t&) { return false; }  // never produced by the text format

  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool key(nl::string_t& k) {
    stack_.back()->if_object()->emplace_back().key = std::move(k);
    return true;
  }
  bool end_object() {
    if (options_.unique_keys) {
      if (const std::string* dup = first_duplicate(*stack_.back()->if_object())) {
        error_ = Error(fmt::format("duplicate field `{}`", *dup));
        return false;
      }
    }
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // `position` counts the bytes read, the failing one included.
    const std::size_t offset = position == 0 ? 0 : position - 1;
    const std::string reason = ex.id == 406 ? std::string("number out of range") : syntax_reason(ex.what());
    error_ = Error(fmt::format("{} at {}", reason, position_text(text_, offset)));
    return false;
  }

  Value take_root() { return std::move(root_); }
  std::optional<Error>& error() { return error_; }

 private:
  // Where the next value goes: the root, the end of the open array, or the member whose key was just read.
  Value* slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (Array* a = top->if_array()) return &a->emplace_back();
    return &top->if_object()->back().value;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value container) {
    if (stack_.size() >= options_.max_depth) {
      error_ = Error(fmt::format("nesting deeper than {} levels", options_.max_depth));
      return false;
    }
    // The slot stays put while the container is open: its parent only grows after the container closes.
    Value* s = slot();
    *s = std::move(container);
    stack_.push_back(s);
    return true;
  }

  std::string_view text_;
  const ReadOptions& options_;
  Value root_;
  std::vector<Value*> stack_;
  std::optional<Error> error_;
};

}  // namespace

Result<Value> parse(std::string_view text, const ReadOptions& options) {
  if (text.size() > options.max_bytes) {
    return fail(fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(), options.max_bytes));
  }
  // nlohmann skips a byte order mark silently; a JSON text (RFC 8259 section 8.1) must not begin with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte order mark at line 1 column 1");
  // nlohmann's lexer takes a NUL byte as the end of the input, so a value followed by NUL and anything at all would
  // pass unchecked. A JSON text never holds a raw NUL (inside a string it must be escaped), so refuse it outright.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("invalid text: NUL byte at {}", position_text(text, nul)));
  }
  DomBuilder builder(text, options);
  bool ok = false;
  try {
    ok = nl::sax_parse(text.begin(), text.end(), &builder, nl::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(fmt::format("JSON reader failed: {}", e.what()));
  }
  if (!ok) return fail(builder.error().value_or(Error("invalid JSON")));
  return builder.take_root();
}

}  // namespace pontra::json
