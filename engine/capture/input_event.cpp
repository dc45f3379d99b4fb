#include "engine/capture/input_event.hpp"

#include <fmt/format.h>

#include <cmath>

#include "engine/util/text.hpp"

namespace pontra::capture {
namespace {

// A real always shows it is one: 1 is written 1.0.
std::string real(double v) {
  std::string s = fmt::format("{}", v);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Quoted, with quotes, backslashes and control characters escaped, so the text cannot forge a log line.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Describe {
  std::string operator()(const MouseMove& e) const {
    return fmt::format("MouseMove {{ x: {}, y: {} }}", real(e.x), real(e.y));
  }
  std::string operator()(const MouseButton& e) const {
    return fmt::format("MouseButton {{ button: {}, down: {} }}", e.button, e.down);
  }
  std::string operator()(const Wheel& e) const {
    return fmt::format("Wheel {{ dx: {}, dy: {} }}", real(e.dx), real(e.dy));
  }
  std::string operator()(const Key& e) const {
    std::string mods;
    for (const std::string& m : e.mods) mods += (mods.empty() ? "" : ", ") + quoted(m);
    return fmt::format("Key {{ code: {}, mods: [{}], down: {} }}", quoted(e.code), mods, e.down);
  }
  // Viewer text can be a password: only its length is written, as for typed text.
  std::string operator()(const Text& e) const {
    return fmt::format("Text {{ text: <{} znakow> }}", util::char_count(e.text));
  }
  std::string operator()(const Typed& e) const {
    return fmt::format("Typed {{ text: <{} znakow> }}", util::char_count(e.text));
  }
};

}  // namespace

std::string input_event_text(const InputEvent& event) { return std::visit(Describe{}, event); }

}  // namespace pontra::capture
