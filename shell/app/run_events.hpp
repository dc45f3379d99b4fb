#pragma once

// How the program reacts to the shell's own events: it lives in the tray when its windows close, keeps a consent
// window open while its session runs, cleans up after viewer windows, and stops the host service in order when
// the process really ends. And the answer to the pages' camera requests.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/core/later_steps.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::app {

class App;
struct AppState;

namespace run_event {
struct CloseRequested {
  std::string label;
};
struct WindowDestroyed {
  std::string label;
};
struct FileDrag {
  std::string label;
  DragEvent drag;
};
// The window's page process ended unasked and the page loads again.
struct PageReloading {
  std::string label;
};
// The last window closed (no code), or an explicit exit with a code.
struct ExitRequested {
  std::optional<int> code;
};
// The event loop is ending.
struct Exit {};
}  // namespace run_event

using RunEvent = std::variant<run_event::CloseRequested, run_event::WindowDestroyed, run_event::FileDrag,
                              run_event::PageReloading, run_event::ExitRequested, run_event::Exit>;

// For close and exit requests: whether the handler let the request go ahead.
enum class Verdict { proceed, prevent };

// Main thread only.
Verdict on_run_event(App& app, const RunEvent& event);

// The run event of a file drag the shell reported over the window `label`.
run_event::FileDrag file_drag_event(std::string_view label, ui::FileDragPhase phase,
                                    const std::vector<std::string>& paths);

// Set by the tray's quit action and the restart command: exit requests then go through.
void set_quitting(bool on);
bool quitting();

// The exit step: takes the host handle out of the state, asks the service to stop and waits up to `limit` for
// it to end ("wyjście: host nie zakończył się w limicie" when it does not). Nothing happens without a state or a
// host service.
void stop_host_for_exit(AppState* state, std::chrono::milliseconds limit);

// Whether `label` is the consent window ("accept-" and the reduced id) of one of `session_ids`.
template <class Ids>
bool is_session_accept_window(std::string_view label, const Ids& session_ids);

// Camera requests are allowed only for the consent window of a session whose camera is on; other kinds get the
// shell's default decision.
ui::MediaDecision on_media_permission(App& app, std::string_view label, ui::MediaKind kind);

}  // namespace pontra::app

#include "shell/ui/labels.hpp"

template <class Ids>
bool pontra::app::is_session_accept_window(std::string_view label, const Ids& session_ids) {
  if (!label.starts_with("accept-")) return false;
  const std::string_view reduced = label.substr(7);
  for (const auto& id : session_ids) {
    if (ui::alnum_only(id) == reduced) return true;
  }
  return false;
}
