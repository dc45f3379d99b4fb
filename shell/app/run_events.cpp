#include "shell/app/run_events.hpp"

#include "engine/log/log.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/core/app.hpp"
#include "shell/core/setup.hpp"

namespace pontra::app {
namespace {

constexpr std::string_view kLog = "app";

std::atomic<bool> g_quitting{false};

void hide_main_window(App& app) {
  if (main_window(app)) (void)app.shell()->hide(kMainLabel);
}

Verdict on_close_requested(App& app, const std::string& label) {
  if (label == kMainLabel) {
    // The program lives on in the tray; the window comes back from there or with a second start.
    (void)app.shell()->hide(label);
    return Verdict::prevent;
  }
  if (label.starts_with("accept-")) {
    bool running = false;
    if (AppState* state = app.state()) {
      running = state->sessions.with([&](const KeyedMap<SessionInfo>& sessions) {
        for (const auto& [id, record] : sessions) {
          if (label == "accept-" + ui::alnum_only(id)) return true;
        }
        return false;
      });
    }
    log::info(kLog, "zamknięcie okna {}: sesja trwa = {}", label, running);
    if (running) {
      // The consent window is the session's window: it folds into its drawer instead of closing.
      app.shell()->emit_to(label, "drawer-collapse", "null");
      return Verdict::prevent;
    }
  }
  return Verdict::proceed;
}

void on_window_destroyed(App& app, const std::string& label) {
  if (label.starts_with("viewer-")) {
    ready_viewers().with([&](KeyedSet& ready) { ready.erase(label); });
    if (AppState* state = app.state()) {
      state->viewer_passwords.with([&](KeyedMap<std::string>& m) { m.erase(label); });
      state->viewer_messages.with([&](KeyedMap<std::string>& m) { m.erase(label); });
      state->viewer_tickets.with([&](KeyedMap<std::string>& m) { m.erase(label); });
      state->viewer_held_passwords.with([&](KeyedMap<std::string>& m) { m.erase(label); });
      state->live_viewers.with([&](KeyedSet& s) { s.erase(label); });
    }
    rec_finish_window(label);
  }
  commands::release_window_guards(app, label);
}

// A viewer page that loads again after its process ended finds the password it was opened with parked again, so
// it connects to the same target without asking. A one-time invitation was used up by the first connection and
// the message went with it, so neither comes back.
void on_page_reloading(App& app, const std::string& label) {
  if (!label.starts_with("viewer-")) return;
  AppState* state = app.state();
  if (!state) return;
  auto held = state->viewer_held_passwords.with([&](const KeyedMap<std::string>& m) -> std::optional<std::string> {
    auto it = m.find(label);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  if (held) state->viewer_passwords.with([&](KeyedMap<std::string>& m) { m.insert_or_assign(label, *held); });
}

Verdict on_exit_requested(App& app, std::optional<int> code) {
  if (quitting() || code == kRestartExitCode) return Verdict::proceed;
  const std::string shown = code ? fmt::format("Some({})", *code) : std::string("None");
  log::info(kLog, "wyjście zablokowane ({}) - okno schowane, program działa dalej", shown);
  hide_main_window(app);
  return Verdict::prevent;
}

}  // namespace

void set_quitting(bool on) { g_quitting.store(on); }
bool quitting() { return g_quitting.load(); }

Verdict on_run_event(App& app, const RunEvent& event) {
  if (const auto* e = std::get_if<run_event::CloseRequested>(&event)) return on_close_requested(app, e->label);
  if (const auto* e = std::get_if<run_event::WindowDestroyed>(&event)) {
    on_window_destroyed(app, e->label);
    return Verdict::proceed;
  }
  if (const auto* e = std::get_if<run_event::PageReloading>(&event)) {
    on_page_reloading(app, e->label);
    return Verdict::proceed;
  }
  if (const auto* e = std::get_if<run_event::FileDrag>(&event)) {
    if (e->label.starts_with("viewer-")) on_clipx_drag(app, e->label, e->drag);
    return Verdict::proceed;
  }
  if (const auto* e = std::get_if<run_event::ExitRequested>(&event)) return on_exit_requested(app, e->code);
  rec_finish_all();
  stop_host_for_exit(app.state(), app.host_stop_limit);
  return Verdict::proceed;
}

run_event::FileDrag file_drag_event(std::string_view label, ui::FileDragPhase phase,
                                    const std::vector<std::string>& paths) {
  DragPhase kind = DragPhase::drop;
  switch (phase) {
    case ui::FileDragPhase::enter:
      kind = DragPhase::enter;
      break;
    case ui::FileDragPhase::over:
      kind = DragPhase::over;
      break;
    case ui::FileDragPhase::drop:
      kind = DragPhase::drop;
      break;
    case ui::FileDragPhase::leave:
      kind = DragPhase::leave;
      break;
  }
  return run_event::FileDrag{std::string(label), DragEvent{kind, paths}};
}

void stop_host_for_exit(AppState* state, std::chrono::milliseconds limit) {
  if (!state) return;
  // Taken out for good: requests of tasks that still run are dropped from here on.
  std::optional<host::HostHandle> host = state->host.take();
  if (!host) return;
  if (!host->stop(limit)) log::warn(kLog, "wyjście: host nie zakończył się w limicie");
}

ui::MediaDecision on_media_permission(App& app, std::string_view label, ui::MediaKind kind) {
  if (kind != ui::MediaKind::camera) return ui::MediaDecision::default_decision;
  bool allowed = false;
  if (AppState* state = app.state()) {
    allowed = state->camera_sessions.with([&](const KeyedSet& ids) { return is_session_accept_window(label, ids); });
  }
  log::info(kLog, "okno {}: dostęp do kamery {}", label, allowed ? "tak (kamera włączona w sesji)" : "odmowa");
  return allowed ? ui::MediaDecision::allow : ui::MediaDecision::deny;
}

}  // namespace pontra::app
