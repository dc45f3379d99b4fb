#include "shell/keytap/shortcuts.hpp"

#include <X11/keysym.h>

#include <array>
#include <memory>
#include <mutex>

#include "engine/log/log.hpp"
#include "shell/core/app.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/later_steps.hpp"
#include "shell/core/tray_actions.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::keytap {
namespace {

constexpr std::string_view kLog = "dunmar_remote_lib";

// The grabs stay for the process; they are not undone at exit, when the toolkit's display may be gone.
struct Registered {
  X11Keys* keys = nullptr;
  std::array<Shortcut, 2> by_index{};
};
Registered& registered() {
  static Registered r;
  return r;
}

struct Target {
  std::mutex mu;
  std::string label;
};
Target& target() {
  static Target t;
  return t;
}

}  // namespace

void register_global_shortcuts(app::App& app) {
  Registered& r = registered();
  auto keys = X11Keys::create([&app](std::size_t index, KeyState state) {
    Registered& reg = registered();
    if (index < reg.by_index.size()) on_global_shortcut(app, reg.by_index[index], state);
  });
  if (!keys) {
    log::warn(kLog, "skróty szuflady sesji: {}", keys.error().message);
    return;
  }
  struct Entry {
    Shortcut shortcut;
    std::string_view name;
    bool shift;
  };
  for (const Entry& e :
       {Entry{Shortcut::drawer, "szuflada sesji", false}, Entry{Shortcut::disconnect_all, "Rozłącz wszystkie", true}}) {
    auto index = (*keys)->add(XK_z, e.shift);
    if (!index) {
      log::warn(kLog, "skrót {}: {}", e.name, index.error().message);
      continue;
    }
    r.by_index[*index] = e.shortcut;
  }
  delete r.keys;
  r.keys = keys->release();
}

void unregister_global_shortcuts() {
  Registered& r = registered();
  delete r.keys;
  r.keys = nullptr;
}

void on_global_shortcut(app::App& app, Shortcut shortcut, KeyState state) {
  if (state != KeyState::pressed) return;
  if (commands::remote_input_now(commands::control_cells(), util::system_clock())) return;
  if (shortcut == Shortcut::disconnect_all) {
    app::tray_end_sessions(app, std::nullopt);
    return;
  }
  ui::Shell* shell = app.shell();
  if (!shell) return;
  for (const std::string& label : shell->window_labels()) {
    if (label.starts_with("accept-")) shell->emit_to(label, "drawer-open", "null");
  }
}

void keytap_set(std::string_view window, bool on) {
  Target& t = target();
  std::lock_guard lock(t.mu);
  t.label = on ? std::string(window) : std::string();
}

std::string keytap_target() {
  Target& t = target();
  std::lock_guard lock(t.mu);
  return t.label;
}

}  // namespace pontra::keytap

namespace pontra::app {

void register_global_shortcuts(App& app) { keytap::register_global_shortcuts(app); }

}  // namespace pontra::app
