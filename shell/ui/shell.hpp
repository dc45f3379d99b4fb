#pragma once

// The desktop shell over GTK 3 and WebKitGTK: windows by label, each showing one embedded page; the page protocol
// that serves the pages from the compiled-in table; the command bridge from the pages to native commands, with
// the per-window check of the shell's built-in operations; events from native code to the pages.
//
// One Shell per process (it owns the one web context). Build it and call its window operations on the main
// thread, after gtk_init; `emit_to` and `emit_all` may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/app_context.hpp"
#include "engine/util/result.hpp"
#include "shell/ui/bridge.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace pontra::ui {

class PageHttp;

// Positions and sizes in physical pixels (logical pixels times the scale factor).
struct PhysicalPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};
struct PhysicalSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPoint position;
  PhysicalSize size;
  PhysicalPoint work_position;
  PhysicalSize work_size;
  double scale = 1.0;
  bool primary = false;
};

struct WindowSetup {
  std::string label;
  std::string page = "index.html";  // a path inside the embedded pages, with its query
  std::string title = "Pontra";
  appconfig::LogicalSize size{800, 600};
  std::optional<appconfig::LogicalSize> min_size;
  std::optional<PhysicalPoint> position;  // none: the window manager places the window
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorated = true;
  bool transparent = false;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool visible = true;  // false: created hidden
  bool focus = true;      // focused when shown
  bool focusable = true;  // false: never takes the keyboard focus
  bool skip_taskbar = false;
  bool click_through = false;  // pointer events pass to whatever lies below
  // false: the page's timers keep their pace while the window is minimised or covered (a viewer window goes on
  // receiving, acknowledging and recording then).
  bool background_throttling = true;

  static WindowSetup from(const appconfig::WindowDef& def);
};

// How strongly a window asks for the user's attention; the platform sets the urgency hint for both.
enum class Attention { critical, informational };

// A page's request for a media device, and the answer to it. `default_decision` is the shell's own answer (deny).
enum class MediaKind { camera, other };
enum class MediaDecision { allow, deny, default_decision };

enum class FileDragPhase { enter, over, drop, leave };

// What the shell reports about its windows; every callback runs on the main thread.
struct WindowEvents {
  // A close was asked for (by the user, the window manager or the page); true keeps the window open.
  std::function<bool(std::string_view label)> close_requested;
  // The window is gone; called once per window.
  std::function<void(std::string_view label)> destroyed;
  // A drag of files over the window's page, with local paths: enter once the dragged paths are known, over for
  // every move after that, drop with the dropped paths (possibly none), leave when a drag that entered went away
  // without a drop (no paths).
  std::function<void(std::string_view label, FileDragPhase phase, const std::vector<std::string>& paths)> file_drag;
  // The page tried to go to an address outside the program's pages; the navigation did not happen.
  std::function<void(std::string_view label, std::string_view uri)> navigation_refused;
  // A page asked for a camera or microphone; unset, every request is denied.
  std::function<MediaDecision(std::string_view label, MediaKind kind)> media_permission;
  // The window's page process ended without being asked to and the page is about to load again in a new one.
  std::function<void(std::string_view label)> page_reloading;
};

struct ShellOptions {
  const appconfig::AppContext* context = nullptr;  // must outlive the shell
  bool ephemeral = false;                          // keep no website data on disk
  bool accelerated = true;                         // GPU compositing in the web views
  WindowEvents events;
};

class Shell {
 public:
  // The page protocol's scheme and host: pages live at "pontra-app://localhost/<path>".
  static constexpr std::string_view kPageScheme = "pontra-app";
  static constexpr std::string_view kPageOrigin = "pontra-app://localhost";

  static Result<std::unique_ptr<Shell>> create(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The application commands the pages may call. Fill it before pages call.
  CommandTable& commands() noexcept;

  Result<void> create_window(const WindowSetup& setup);
  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  Result<void> show(std::string_view label);
  Result<void> focus(std::string_view label);
  Result<void> hide(std::string_view label);
  Result<void> unminimize(std::string_view label);
  Result<void> minimize(std::string_view label);
  Result<void> set_always_on_top(std::string_view label, bool on_top);
  // Centres the window on the work area of the monitor it is on.
  Result<void> center(std::string_view label);
  Result<void> request_attention(std::string_view label, Attention kind);
  // Runs a script in the window's page without waiting for its result.
  Result<void> evaluate_script(std::string_view label, std::string_view script);
  // Asks the window to close, as its close button does: `close_requested` may keep it.
  Result<void> request_close(std::string_view label);
  Result<void> destroy(std::string_view label);
  Result<void> set_title(std::string_view label, std::string_view title);
  Result<void> set_position(std::string_view label, PhysicalPoint position);
  Result<void> set_size(std::string_view label, PhysicalSize size);
  Result<void> set_min_size(std::string_view label, std::optional<PhysicalSize> size);
  Result<void> set_click_through(std::string_view label, bool click_through);
  // The frame's top-left corner and the frame's size, and the content area's.
  Result<PhysicalPoint> outer_position(std::string_view label) const;
  Result<PhysicalPoint> inner_position(std::string_view label) const;
  Result<PhysicalSize> outer_size(std::string_view label) const;
  Result<PhysicalSize> inner_size(std::string_view label) const;
  Result<double> scale_factor(std::string_view label) const;
  // How often the window's page has been drawn on the screen since the window was made.
  Result<std::uint64_t> paints(std::string_view label) const;
  Result<bool> is_visible(std::string_view label) const;
  Result<bool> is_minimized(std::string_view label) const;
  Result<bool> is_focused(std::string_view label) const;
  // The monitor the window is on; none while the toolkit cannot tell.
  Result<std::optional<Monitor>> current_monitor(std::string_view label) const;
  Result<std::string> title(std::string_view label) const;
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary_monitor() const;
  // The pointer's position on the desktop.
  Result<PhysicalPoint> cursor_position() const;

  // Sends an event with a JSON payload to the page of one window, or of every window. Any thread, as long as
  // the shell outlives the call; an event for a window that is gone by then is dropped.
  void emit_to(std::string label, std::string event, std::string payload_json);
  void emit_all(std::string event, std::string payload_json);

  // The pages' HTTP fetch (page_http.hpp); until it is set, an allowed fetch answers "err.unknown".
  void set_page_http(std::unique_ptr<PageHttp> http);
  PageHttp* page_http() const noexcept;

  // The address of a page of the embedded table ("viewer.html?target=1").
  static std::string page_uri(std::string_view page);

  // The toolkit objects of a window, for code of the shell that needs them (tray, frames); nullptr when absent.
  GtkWindow* gtk_window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontra::ui
