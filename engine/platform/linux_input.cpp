// The viewer's input on the desktop: one body for the X11 test extension and for the RemoteDesktop portal, the
// keyboard code table, the host's modifier keys kept in step with the viewer's, wheel steps, and the display list.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/capture/session_type.hpp"
#include "engine/capture/x11_input.hpp"
#include "engine/capture/x11_monitors.hpp"
#include "engine/log/log.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::platform {
namespace {

constexpr std::string_view kLogTarget = "krv_core::platform_linux";

struct KeyEntry {
  std::string_view name;
  std::uint16_t code;
};

// W3C UI Events "code" values and their Linux input event codes; anything else is not injected.
constexpr KeyEntry kKeys[] = {
    {"Backquote", 41},
    {"Backslash", 43},
    {"BracketLeft", 26},
    {"BracketRight", 27},
    {"Comma", 51},
    {"Equal", 13},
    {"IntlBackslash", 86},
    {"IntlRo", 89},
    {"IntlYen", 124},
    {"Minus", 12},
    {"Period", 52},
    {"Quote", 40},
    {"Semicolon", 39},
    {"Slash", 53},
    {"Digit0", 11},
    {"Digit1", 2},
    {"Digit2", 3},
    {"Digit3", 4},
    {"Digit4", 5},
    {"Digit5", 6},
    {"Digit6", 7},
    {"Digit7", 8},
    {"Digit8", 9},
    {"Digit9", 10},
    {"KeyA", 30},
    {"KeyB", 48},
    {"KeyC", 46},
    {"KeyD", 32},
    {"KeyE", 18},
    {"KeyF", 33},
    {"KeyG", 34},
    {"KeyH", 35},
    {"KeyI", 23},
    {"KeyJ", 36},
    {"KeyK", 37},
    {"KeyL", 38},
    {"KeyM", 50},
    {"KeyN", 49},
    {"KeyO", 24},
    {"KeyP", 25},
    {"KeyQ", 16},
    {"KeyR", 19},
    {"KeyS", 31},
    {"KeyT", 20},
    {"KeyU", 22},
    {"KeyV", 47},
    {"KeyW", 17},
    {"KeyX", 45},
    {"KeyY", 21},
    {"KeyZ", 44},
    {"AltLeft", 56},
    {"AltRight", 100},
    {"Backspace", 14},
    {"CapsLock", 58},
    {"ContextMenu", 127},
    {"ControlLeft", 29},
    {"ControlRight", 97},
    {"Enter", 28},
    {"MetaLeft", 125},
    {"MetaRight", 126},
    {"ShiftLeft", 42},
    {"ShiftRight", 54},
    {"Space", 57},
    {"Tab", 15},
    {"OSLeft", 125},
    {"OSRight", 126},
    {"Delete", 111},
    {"End", 107},
    {"Home", 102},
    {"Insert", 110},
    {"PageDown", 109},
    {"PageUp", 104},
    {"ArrowDown", 108},
    {"ArrowLeft", 105},
    {"ArrowRight", 106},
    {"ArrowUp", 103},
    {"NumLock", 69},
    {"Numpad0", 82},
    {"Numpad1", 79},
    {"Numpad2", 80},
    {"Numpad3", 81},
    {"Numpad4", 75},
    {"Numpad5", 76},
    {"Numpad6", 77},
    {"Numpad7", 71},
    {"Numpad8", 72},
    {"Numpad9", 73},
    {"NumpadAdd", 78},
    {"NumpadComma", 121},
    {"NumpadDecimal", 83},
    {"NumpadDivide", 98},
    {"NumpadEnter", 96},
    {"NumpadEqual", 117},
    {"NumpadMultiply", 55},
    {"NumpadSubtract", 74},
    {"Escape", 1},
    {"F1", 59},
    {"F2", 60},
    {"F3", 61},
    {"F4", 62},
    {"F5", 63},
    {"F6", 64},
    {"F7", 65},
    {"F8", 66},
    {"F9", 67},
    {"F10", 68},
    {"F11", 87},
    {"F12", 88},
    {"F13", 183},
    {"F14", 184},
    {"F15", 185},
    {"F16", 186},
    {"F17", 187},
    {"F18", 188},
    {"F19", 189},
    {"F20", 190},
    {"PrintScreen", 99},
    {"ScrollLock", 70},
    {"Pause", 119},
    {"AudioVolumeDown", 114},
    {"AudioVolumeMute", 113},
    {"AudioVolumeUp", 115},
    {"VolumeDown", 114},
    {"VolumeMute", 113},
    {"VolumeUp", 115},
};
static_assert(std::size(kKeys) == 125);

enum Flag : unsigned { kShift = 1, kControl = 2, kAlt = 4, kMeta = 8 };

struct ModifierName {
  std::string_view name;  // as the viewer sends it in `mods`
  unsigned flag;
  std::string_view key;  // the key that stands for it
};

constexpr ModifierName kModifiers[] = {
    {"Shift", kShift, "ShiftLeft"},    {"Control", kControl, "ControlLeft"},
    {"Ctrl", kControl, "ControlLeft"}, {"Alt", kAlt, "AltLeft"},
    {"Option", kAlt, "AltLeft"},       {"AltGraph", kAlt, "AltRight"},
    {"Meta", kMeta, "MetaLeft"},       {"OS", kMeta, "MetaLeft"},
    {"Cmd", kMeta, "MetaLeft"},        {"Command", kMeta, "MetaLeft"},
};

const ModifierName* modifier_named(std::string_view name) {
  for (const auto& m : kModifiers) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

bool is_modifier_key(std::string_view code) {
  for (std::string_view prefix : {"Shift", "Control", "Alt", "Meta", "OS"}) {
    if (code.starts_with(prefix)) return true;
  }
  return false;
}

// Whether a held modifier goes up before a plain key of a viewer that holds `flags`. AltGr is Control+Alt on some
// layouts, so a left Control stays down with it.
bool releases(std::string_view held, unsigned flags, bool alt_right_held) {
  if (held == "ShiftLeft" || held == "ShiftRight") return (flags & kShift) == 0;
  if (held == "ControlLeft") return (flags & kControl) == 0 && !alt_right_held;
  if (held == "ControlRight") return (flags & kControl) == 0;
  if (held == "AltLeft") return (flags & kAlt) == 0;
  if (held == "MetaLeft" || held == "MetaRight" || held == "OSLeft" || held == "OSRight") return (flags & kMeta) == 0;
  return false;
}

std::string_view side_stripped(std::string_view key) {
  if (key.ends_with("Left"))
    key.remove_suffix(4);
  else if (key.ends_with("Right"))
    key.remove_suffix(5);
  return key;
}

// NaN counts as 0: the value comes from the viewer.
double unit(double v) {
  if (!(v >= 0.0)) return 0.0;
  return v > 1.0 ? 1.0 : v;
}

}  // namespace

std::optional<std::uint16_t> evdev_key_code(std::string_view code) {
  for (const auto& k : kKeys) {
    if (k.name == code) return k.code;
  }
  return std::nullopt;
}

WheelSteps wheel_steps(WheelRemainder& remainder, double dx, double dy) {
  // A delta that is not finite would leave the remainder not finite for good.
  auto axis = [](double& rest, double delta) {
    if (!std::isfinite(delta)) delta = 0;
    rest += delta;
    const double steps = std::trunc(rest / kWheelStep);
    rest = std::fmod(rest, kWheelStep);
    // Steps beyond the cap are dropped rather than queued: a huge delta would mean millions of clicks.
    return static_cast<std::int32_t>(std::clamp(steps, double{-kMaxWheelSteps}, double{kMaxWheelSteps}));
  };
  WheelSteps out;
  out.horizontal = axis(remainder.h, dx);
  out.vertical = axis(remainder.v, dy);
  return out;
}

std::vector<DisplayInfo> portal_display_list(const std::vector<capture::PortalStream>& streams) {
  std::vector<DisplayInfo> out;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    DisplayInfo d;
    d.id = static_cast<std::uint32_t>(i);
    d.w = streams[i].width & ~1u;
    d.h = streams[i].height & ~1u;
    d.name = fmt::format("Display {}", i + 1);
    d.primary = i == 0;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<DisplayInfo> LinuxPlatform::display_list() {
  if (!capture::is_wayland()) return capture::x11_display_list(x11());
  if (auto portal = options_.portal_input ? options_.portal_input() : nullptr) {
    return portal_display_list(portal->streams);
  }
  auto list = capture::x11_display_list(x11());
  if (list.empty()) list.push_back(DisplayInfo{0, 1920, 1080, "Display 1", false, true});
  return list;
}

void LinuxPlatform::inject_input(std::uint32_t display, const InputEvent& event) { inject(display, event); }
void LinuxPlatform::inject_input_direct(std::uint32_t display, const InputEvent& event) { inject(display, event); }
bool LinuxPlatform::inject_input_elevated(std::uint32_t display, const InputEvent& event, bool) {
  inject(display, event);
  return true;
}

std::optional<std::string> LinuxPlatform::input_unavailable() {
  if (!capture::is_wayland()) return std::nullopt;
  capture::PortalThreadOptions portal = options_.portal;
  portal.bus = [this] { return session_bus(); };
  return capture::portal_input_unavailable(portal, options_.bus_timeout);
}

void LinuxPlatform::inject(std::uint32_t display, const InputEvent& event) {
  if (!capture::is_wayland()) {
    inject_x11(display, event);
    return;
  }
  auto portal = options_.portal_input ? options_.portal_input() : nullptr;
  if (!portal || !portal->input_enabled) {
    if (!input_warned_.exchange(true)) {
      log::warn(kLogTarget, "Wayland: brak wejscia (portal RemoteDesktop niedostepny na tym kompozytorze)");
    }
    return;
  }
  inject_portal(*portal, display, event);
}

void LinuxPlatform::inject_key(const capture::Key& key, const std::function<void(std::uint16_t, bool)>& send) {
  const auto code = evdev_key_code(key.code);
  if (!code) return;
  if (is_modifier_key(key.code)) {
    {
      std::lock_guard lock(held_mu_);
      if (key.down) {
        held_.insert(key.code);
      } else if (auto it = held_.find(key.code); it != held_.end()) {
        held_.erase(it);
      }
    }
    send(*code, key.down);
    return;
  }
  if (!key.down) {
    send(*code, false);
    return;
  }

  // A modifier the viewer no longer holds goes up first (its release may have been lost); one the viewer holds
  // but the desktop does not is pressed around this key only.
  std::vector<std::string> released;
  std::vector<std::string_view> pressed;
  {
    std::lock_guard lock(held_mu_);
    if (!held_.empty()) {
      unsigned flags = 0;
      for (const auto& m : key.mods) {
        if (const ModifierName* mod = modifier_named(m)) flags |= mod->flag;
      }
      const bool alt_right_held = held_.contains("AltRight");
      // The set keeps its names in ascending byte order, which is the order of the releases.
      for (auto it = held_.begin(); it != held_.end();) {
        if (releases(*it, flags, alt_right_held)) {
          released.push_back(*it);
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& m : key.mods) {
      const ModifierName* mod = modifier_named(m);
      if (mod == nullptr) continue;
      const std::string_view stem = side_stripped(mod->key);
      const bool held =
          std::any_of(held_.begin(), held_.end(), [&](const std::string& h) { return h.starts_with(stem); });
      if (!held) pressed.push_back(mod->key);
    }
  }
  for (const auto& name : released) {
    if (auto c = evdev_key_code(name)) send(*c, false);
  }
  for (auto name : pressed) send(*evdev_key_code(name), true);
  send(*code, true);
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) send(*evdev_key_code(*it), false);
}

void LinuxPlatform::inject_x11(std::uint32_t display, const InputEvent& event) {
  const capture::X11State* state = x11();
  struct Visit {
    LinuxPlatform& self;
    const capture::X11State* state;
    std::uint32_t display;
    void operator()(const capture::MouseMove& e) const { capture::x11_move_pointer(state, display, e.x, e.y); }
    void operator()(const capture::MouseButton& e) const {
      static constexpr std::uint8_t kButtons[] = {1, 2, 3, 8};
      capture::x11_fake_button(state, e.button < std::size(kButtons) ? kButtons[e.button] : 9, e.down);
    }
    void operator()(const capture::Wheel& e) const {
      WheelSteps steps;
      {
        std::lock_guard lock(self.wheel_mu_);
        steps = wheel_steps(self.wheel_, e.dx, e.dy);
      }
      if (steps.vertical != 0 || steps.horizontal != 0) capture::x11_scroll(state, steps.vertical, steps.horizontal);
    }
    void operator()(const capture::Key& e) const {
      self.inject_key(e, [this](std::uint16_t code, bool down) { capture::x11_fake_key(state, code, down); });
    }
    void operator()(const capture::Text& e) const { type(e.text); }
    void operator()(const capture::Typed& e) const { type(e.text); }
    void type(const std::string& text) const {
      capture::x11_type_text(state, text);
      capture::x11_drain_events(state);
    }
  };
  std::visit(Visit{*this, state, display}, event);
}

void LinuxPlatform::inject_portal(const capture::PortalInput& portal, std::uint32_t display, const InputEvent& event) {
  namespace cmd = capture::portal_cmd;
  auto send = [&portal](capture::PortalCommand c) { (void)portal.commands.send(std::move(c)); };
  struct Visit {
    LinuxPlatform& self;
    const capture::PortalInput& portal;
    std::uint32_t display;
    const std::function<void(capture::PortalCommand)> send;
    void operator()(const capture::MouseMove& e) const {
      if (portal.streams.empty()) return;
      const auto& s = display < portal.streams.size() ? portal.streams[display] : portal.streams.front();
      send(cmd::PointerMotion{s.node_id, unit(e.x) * s.width, unit(e.y) * s.height});
    }
    void operator()(const capture::MouseButton& e) const {
      static constexpr std::uint32_t kButtons[] = {272, 274, 273, 275};  // left, middle, right, side
      send(cmd::PointerButton{e.down, e.button < std::size(kButtons) ? kButtons[e.button] : 276u});
    }
    void operator()(const capture::Wheel& e) const { send(cmd::PointerAxis{e.dx, e.dy}); }
    void operator()(const capture::Key& e) const {
      self.inject_key(e, [this](std::uint16_t code, bool down) { send(cmd::KeyboardKey{down, code}); });
    }
    void operator()(const capture::Text& e) const { type(e.text); }
    void operator()(const capture::Typed& e) const { type(e.text); }
    void type(const std::string& text) const {
      for (char32_t c : util::utf8_code_points(text)) send(cmd::KeyboardKeysym{capture::unicode_keysym(c)});
    }
  };
  std::visit(Visit{*this, portal, display, send}, event);
}

}  // namespace pontra::platform
