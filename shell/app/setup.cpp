#include "shell/core/setup.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/log/log.hpp"
#include "engine/log/logfile.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/text.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/config/store.hpp"
#include "shell/core/app.hpp"
#include "shell/core/panic.hpp"
#include "shell/ui/configure_answer.hpp"
#include "shell/ui/shell.hpp"
#include "shell/updater/state.hpp"
#include "shell/updater/task.hpp"

namespace pontra::app {
namespace {

constexpr std::string_view kLog = "app";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return in.bad() ? std::string() : std::move(text).str();
}

// Sizes the main window to its monitor and centres it there. Without a known monitor nothing changes.
void place_main_window(App& app) {
  GtkWindow* window = app.shell()->gtk_window(kMainLabel);
  if (!window) return;
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_widget_realize(widget);  // a window created hidden has no toolkit window to ask about its monitor yet
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!gdk || !display) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);  // in logical pixels
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  const WindowSize size =
      main_window_size(static_cast<double>(area.width) * scale, static_cast<double>(area.height) * scale, scale);
  const int width = static_cast<int>(std::lround(size.width));
  const int height = static_cast<int>(std::lround(size.height));
  gtk_window_resize(window, width, height);

  // The window manager's frame, when there is one already, counts towards the centred size.
  int frame_w = 0, frame_h = 0;
  if (gtk_widget_get_mapped(widget)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    frame_w = std::max(0, frame.width - gdk_window_get_width(gdk));
    frame_h = std::max(0, frame.height - gdk_window_get_height(gdk));
  }
  gtk_window_move(window, area.x + (area.width - width - frame_w) / 2, area.y + (area.height - height - frame_h) / 2);
  ui::expect_configure(window);
}

void append_debug_quoted(std::string& out, std::string_view name) {
  out.push_back('"');
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

std::optional<std::string_view> main_window(const App& app) {
  if (app.shell() && app.shell()->web_view(kMainLabel)) return kMainLabel;
  return std::nullopt;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, names[i]);
  }
  out += "]";
  return out;
}

WindowSize main_window_size(double physical_width, double physical_height, double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
  const double width = physical_width / scale * 0.9;
  const double height = physical_height / scale * 0.85;
  return {std::max(std::min(width, 1100.0), 720.0), std::max(std::min(height, 760.0), 520.0)};
}

std::string start_line(std::string_view previous, std::string_view version, bool background) {
  const std::string_view suffix = background ? " (w tle)" : "";
  const std::string_view before = util::trim(previous);
  if (previous.empty() || before == version) return fmt::format("start {}{}", version, suffix);
  return fmt::format("start {}{} - po aktualizacji z {}", version, suffix, before);
}

void record_start(const std::filesystem::path& data_dir, std::string_view version, bool background,
                  const util::Clock& clock) {
  const std::string previous = read_text(data_dir / "last_version");
  updater::update_log(data_dir, version, start_line(previous, version, background), clock);
  (void)util::write_file_atomic(data_dir / "last_version", version);
}

Result<void> setup_app(App& app, std::vector<std::string> removed_test_vars) {
  // 1. A reload request reaches a running instance through the single-instance hand-over; here none runs.
  if (app.has_arg("--reload-config")) end_process(0);

  // 2-3. Logging; a failure to start it is not fatal.
  (void)log::logfile_init(log::log_dir());
  if (!removed_test_vars.empty()) {
    log::warn(kLog, "wydanie: zignorowane zmienne testowe {}", quoted_list(removed_test_vars));
  }

  // 4. The main window. A start into the tray creates it hidden, so it never flashes up.
  const appconfig::AppContext& ctx = app.context();
  const bool background = app.has_arg("--background");
  if (const appconfig::WindowDef* def = ctx.window(kMainLabel)) {
    ui::WindowSetup window = ui::WindowSetup::from(*def);
    if (background) window.visible = false;
    if (auto made = app.shell()->create_window(window); !made) {
      log::error(kLog, "okno główne nie powstało: {}", made.error().message);
      return fail(std::move(made).error());
    }
  }

  // 5. The data directory.
  auto data_dir = config::resolve_data_dir(ctx.identifier);
  if (!data_dir) return fail(std::move(data_dir).error());

  // 6. Engine and stored state.
  appinfo_init(ctx.version_text, *data_dir);
  config::Config settings = config::load_config(*data_dir);
  std::optional<PendingAccessChange> pending = access_guard::access_guard_check(*data_dir, settings);
  set_session_active(*data_dir, false);
  trust::TrustStore trust = trust::open_trust_stores(*data_dir);

  // 7. The state record.
  AppState& state =
      app.manage(std::make_unique<AppState>(*data_dir, std::move(trust), std::move(settings), std::move(pending)));

  // 8-11. Host service, deep links, shortcuts, tray.
  commands::start_host(app);
  for (const std::string& url : startup_deep_links(app)) handle_deep_link(app, url);
  register_deep_link_listener(app);
  register_global_shortcuts(app);
  if (auto tray = create_tray(app); !tray) log::warn(kLog, "ikona w zasobniku: {}", tray.error().message);

  // 12. Size and place the main window on its monitor.
  if (main_window(app)) place_main_window(app);

  // 13-14. Start record and updater.
  record_start(state.data_dir, ctx.version_text, background);
  updater::spawn_update_task(app);

  // 15. Into the tray, unless an access change waits for the person at the computer.
  if (background) {
    const bool waiting = state.pending_access.with([](const auto& p) { return p.has_value(); });
    if (main_window(app)) {
      if (waiting) {
        (void)app.shell()->show(kMainLabel);
      } else {
        (void)app.shell()->hide(kMainLabel);
      }
    }
  }

  // 16. Start at login follows the setting.
  const bool autostart = state.config.with([](const config::Config& c) { return c.autostart; });
  sync_autostart(autostart);
  return {};
}

}  // namespace pontra::app
