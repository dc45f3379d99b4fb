#include "shell/core/tray_actions.hpp"

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "appconfig/page_table.hpp"
#include "engine/log/log.hpp"
#include "shell/app/run_events.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/commands/viewer_windows.hpp"
#include "shell/core/app.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/setup.hpp"
#include "shell/core/tray_menu.hpp"
#include "shell/ui/labels.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/notify.hpp"
#include "shell/ui/shell.hpp"
#include "shell/ui/tray.hpp"

namespace pontra::app {
namespace {

constexpr std::string_view kTrayLog = "dunmar_remote_lib::tray";

// Made by the setup hook on the main thread and never removed (not even at exit, when the toolkit may be gone);
// only the main thread uses it.
ui::Tray*& tray_slot() {
  static ui::Tray* tray = nullptr;
  return tray;
}

std::vector<TraySession> sessions_of(AppState& state) {
  const KeyedSet camera = state.camera_sessions.copy();
  return state.sessions.with([&](const KeyedMap<SessionInfo>& sessions) { return tray_sessions(sessions, camera); });
}

std::vector<ui::TrayEntry> entries_of(const std::vector<TrayItem>& items) {
  std::vector<ui::TrayEntry> out;
  out.reserve(items.size());
  for (const TrayItem& item : items) out.push_back({item.id, item.text, item.enabled});
  return out;
}

void show_window(App& app, std::string_view label, bool focus) {
  ui::Shell* shell = app.shell();
  if (!shell || !shell->has_window(label)) return;
  (void)shell->unminimize(label);
  (void)shell->show(label);
  if (focus) (void)shell->focus(label);
}

}  // namespace

void enable_notifications(App&) { ui::enable_notifications(); }

Result<void> create_tray(App& app) {
  auto png = appconfig::embedded_pages().get("/favicon-32.png");
  if (!png) return fail(std::move(png).error());
  const std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t*>(png->data()), png->size());
  auto tray = ui::Tray::create("main", image, "Pontra", [&app](std::string_view id) { on_tray_menu_event(app, id); });
  if (!tray) return fail(std::move(tray).error());
  std::vector<TraySession> sessions;
  if (AppState* state = app.state()) sessions = sessions_of(*state);
  if (auto menu = (*tray)->set_menu(entries_of(tray_menu_items(current_tray_texts(), sessions))); !menu) {
    return fail(std::move(menu).error());
  }
  tray_slot() = tray->release();
  return {};
}

void refresh_tray(App& app) {
  if (!ui::is_main_thread()) {
    ui::post_to_main([&app] { refresh_tray(app); });
    return;
  }
  ui::Tray* tray = tray_slot();
  if (!tray) return;
  std::vector<TraySession> sessions;
  if (AppState* state = app.state()) sessions = sessions_of(*state);
  const Texts texts = current_tray_texts();
  tray->set_tooltip(tray_tooltip(texts, sessions));
  (void)tray->set_menu(entries_of(tray_menu_items(texts, sessions)));
}

bool tray_present() { return tray_slot() != nullptr; }

std::string tray_tooltip_text() {
  ui::Tray* tray = tray_slot();
  return tray ? tray->tooltip() : std::string();
}

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == "end_all") {
    tray_end_sessions(app, std::nullopt);
  } else if (id.starts_with("end:")) {
    tray_end_sessions(app, id.substr(4));
  } else if (id.starts_with("show:")) {
    tray_show_session(app, id.substr(5));
  } else if (id == "open") {
    tray_open(app);
  } else if (id == "quit") {
    tray_quit(app);
  } else if (id.starts_with("camoff:")) {
    tray_camera_off(app, id.substr(7));
  }
}

void tray_camera_off(App& app, std::string_view session) {
  log::info(kTrayLog, "sesja {}: Wyłącz kamerę z menu ikony", session);
  if (AppState* state = app.state()) {
    state->camera_sessions.with([&](KeyedSet& ids) {
      if (auto it = ids.find(session); it != ids.end()) ids.erase(it);
    });
    with_host(*state, [&](const host::HostHandle& host) { host.camera_stop(std::string(session), "host_stopped"); });
  }
  refresh_tray(app);
}

void tray_end_sessions(App& app, std::optional<std::string_view> session) {
  AppState* state = app.state();
  if (!state) return;
  const std::vector<std::string> ids = state->sessions.with([&](const KeyedMap<SessionInfo>& sessions) {
    std::vector<std::string> out;
    if (!session) {
      for (const auto& [id, info] : sessions) out.push_back(id);
    } else if (sessions.contains(*session)) {
      out.emplace_back(*session);
    }
    return out;
  });
  for (const std::string& id : ids) {
    log::info(kTrayLog, "sesja {}: Rozłącz z menu ikony / skrótu", id);
    with_host(*state, [&](const host::HostHandle& host) { host.send(host::cmd::End{id}); });
  }
}

void tray_quit(App& app) {
  std::size_t sessions = 0;
  if (AppState* state = app.state()) {
    sessions = state->sessions.with([](const KeyedMap<SessionInfo>& s) { return s.size(); });
  }
  if (sessions != 0 && commands::remote_input_now(commands::control_cells(), util::system_clock())) {
    log::warn(kTrayLog, "Zakończ zdalnym wejściem w trakcie sesji - odmowa");
    ui::notify("Pontra", current_tray_texts().quit_refused);
    return;
  }
  log::info(kTrayLog, "Zakończ z menu ikony");
  set_quitting(true);
  app.request_exit(0);
}

void tray_show_session(App& app, std::string_view session) {
  show_window(app, "accept-" + ui::alnum_only(session), true);
}

void tray_open(App& app) {
  if (ui::Shell* shell = app.shell()) {
    for (const std::string& label : shell->window_labels()) {
      if (label.starts_with("accept-")) show_window(app, label, false);
    }
  }
  if (ui::Shell* shell = app.shell()) {
    commands::ShellWindowPort port(*shell);
    commands::show_main_window(port);
  }
}

}  // namespace pontra::app
