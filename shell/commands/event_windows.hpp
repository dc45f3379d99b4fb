#pragma once

// The windows that host events put in front of the person at the computer: the consent window of a session, the
// banking warning, the help pop-up and the drawing overlays; the shared steps of bringing a window forward and of
// logging its state a second after it was made.
//
// Every function here works through a `WindowPort` and must run where the port may be used: the shell's port on
// the main thread. Failures of window operations are dropped.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host/event.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"
#include "shell/commands/ink.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::app {
class App;
}

namespace pontra::commands {

// The window operations of the host-event windows, by label. The base port has no windows at all: every window is
// missing, every operation on one fails with "no window" and every event goes nowhere; a port overrides what it has.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual bool exists(std::string_view label);
  virtual Result<void> create(const ui::WindowSetup& setup);
  virtual Result<void> show(std::string_view label);
  virtual Result<void> unminimize(std::string_view label);
  virtual Result<void> minimize(std::string_view label);
  virtual Result<void> focus(std::string_view label);
  virtual Result<void> set_always_on_top(std::string_view label, bool on_top);
  virtual Result<void> center(std::string_view label);
  virtual Result<void> request_attention(std::string_view label, ui::Attention kind);
  virtual Result<void> evaluate_script(std::string_view label, std::string_view script);
  virtual Result<void> destroy(std::string_view label);
  virtual Result<void> set_click_through(std::string_view label, bool click_through);
  virtual Result<void> set_position(std::string_view label, ui::PhysicalPoint position);
  virtual Result<void> set_size(std::string_view label, ui::PhysicalSize size);
  virtual Result<bool> is_visible(std::string_view label);
  virtual Result<bool> is_minimized(std::string_view label);
  virtual Result<bool> is_focused(std::string_view label);
  virtual Result<ui::PhysicalPoint> position(std::string_view label);
  virtual Result<ui::PhysicalSize> size(std::string_view label);
  virtual Result<std::optional<ui::Monitor>> current_monitor(std::string_view label);
  virtual std::optional<ui::Monitor> primary_monitor();
  virtual std::vector<ui::Monitor> monitors();
  virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json);
  virtual void emit_all(std::string_view event, std::string payload_json);
  // The labels of the open windows and a window's title.
  virtual std::vector<std::string> labels() { return {}; }
  virtual std::optional<std::string> title(std::string_view) { return std::nullopt; }
};

// The port over the real shell; use it on the main thread.
class ShellWindowPort final : public WindowPort {
 public:
  explicit ShellWindowPort(ui::Shell& shell) : shell_(shell) {}
  bool exists(std::string_view label) override;
  Result<void> create(const ui::WindowSetup& setup) override;
  Result<void> show(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<void> minimize(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  Result<void> set_always_on_top(std::string_view label, bool on_top) override;
  Result<void> center(std::string_view label) override;
  Result<void> request_attention(std::string_view label, ui::Attention kind) override;
  Result<void> evaluate_script(std::string_view label, std::string_view script) override;
  Result<void> destroy(std::string_view label) override;
  Result<void> set_click_through(std::string_view label, bool click_through) override;
  Result<void> set_position(std::string_view label, ui::PhysicalPoint position) override;
  Result<void> set_size(std::string_view label, ui::PhysicalSize size) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<bool> is_minimized(std::string_view label) override;
  Result<bool> is_focused(std::string_view label) override;
  Result<ui::PhysicalPoint> position(std::string_view label) override;
  Result<ui::PhysicalSize> size(std::string_view label) override;
  Result<std::optional<ui::Monitor>> current_monitor(std::string_view label) override;
  std::optional<ui::Monitor> primary_monitor() override;
  std::vector<ui::Monitor> monitors() override;
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  void emit_all(std::string_view event, std::string payload_json) override;
  std::vector<std::string> labels() override;
  std::optional<std::string> title(std::string_view label) override;

 private:
  ui::Shell& shell_;
};

// Runs window work where the port may be used and resumes when it is done; the production one hops to the main
// thread (nothing runs without a shell).
using WindowHop = std::function<rt::Awaitable<void>(std::function<void(WindowPort&)>)>;
WindowHop shell_window_hop(app::App& app);

// Called for a window just made: logs its state one second later without the caller waiting.
using WatchWindow = std::function<void(const std::string& label)>;
WatchWindow spawn_window_state_report(app::App& app);

std::string accept_window_label(std::string_view session);
std::string finance_window_label(std::string_view session);
inline constexpr std::string_view kHelpPopupLabel = "help-popup";

// The window definitions; the help pop-up is placed for the primary monitor (none: centred by the caller).
ui::WindowSetup accept_window_setup(std::string_view session, bool raise);
ui::WindowSetup finance_window_setup(std::string_view session, std::string_view site);
ui::WindowSetup help_popup_setup(std::string_view id, std::string_view category, std::string_view excerpt,
                                 const std::optional<ui::Monitor>& primary);
ui::WindowSetup ink_window_setup(std::size_t index);

// Unminimize, show, always on top, centre, focus, request critical attention; each step whatever the last did.
void bring_to_front(WindowPort& port, std::string_view label);

// Opens the session's consent window, or brings an open one forward when `raise` (it is never reloaded).
void open_accept_window(WindowPort& port, std::string_view session, bool raise, const WatchWindow& watch);
// Opens the banking warning, or points an open one at the new site and brings it forward.
void show_finance_alert(WindowPort& port, std::string_view session, std::string_view site, const WatchWindow& watch);
// Opens the help pop-up, or loads the new request into the open one; asks for attention, never takes the focus.
void show_help_popup(WindowPort& port, std::string_view id, std::string_view category, std::string_view excerpt,
                     const WatchWindow& watch);
// Destroys the session's banking warning.
void close_finance_window(WindowPort& port, std::string_view session);

// One overlay a drawing goes to: the monitor's index in the overlay order, the monitor and its part of the
// drawing space.
struct InkTarget {
  std::size_t index = 0;
  ui::Monitor monitor;
  std::array<double, 4> vp{0, 0, 1, 1};
};
// The monitors in overlay order (the primary first, then by x, then by y) and the targets of one drawing.
std::vector<InkTarget> ink_targets(const host::event::Draw& draw, const std::optional<ui::Monitor>& primary,
                                   std::vector<ui::Monitor> monitors);
// Delivers one drawing: parks or emits its stroke per target overlay and makes the overlays that are missing.
void draw_on_overlays(WindowPort& port, InkWindows& ink, util::Clock::time_point now, const host::event::Draw& draw);

// The state line of a window: "okno {}: widoczne {}, ..." with each value as None or Some(...).
struct WindowStateFacts {
  std::optional<bool> visible;
  std::optional<bool> minimized;
  std::optional<bool> focused;
  std::optional<ui::PhysicalPoint> position;
  std::optional<ui::PhysicalSize> size;
  std::optional<ui::Monitor> monitor;
};
std::string window_state_line(std::string_view label, const WindowStateFacts& facts);
// Queries the window and logs its state line at info level.
void log_window_state(WindowPort& port, std::string_view label);

}  // namespace pontra::commands
