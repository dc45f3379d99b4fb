#include "shell/frame/session_frames.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "engine/capture/session_type.hpp"
#include "engine/capture/x11_windows.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "shell/ui/main_thread.hpp"

namespace pontra::frame {
namespace {

constexpr std::string_view kLog = "dunmar_remote_lib::frame";

std::mutex& frames_lock() {
  static std::mutex m;
  return m;
}
std::atomic<bool>& frame_task_running() {
  static std::atomic<bool> running{false};
  return running;
}

bool desktop_allows_frames() {
  const FrameSettings& s = frame_settings();
  if (s.desktop_allows) return s.desktop_allows();
  return !capture::is_wayland() && capture::x11_compositor_running();
}

ui::WindowSetup frame_setup(std::string label) {
  ui::WindowSetup w;
  w.label = std::move(label);
  w.page = "frame.html";
  w.title = "Pontra session frame";
  w.transparent = true;
  w.decorated = false;
  w.always_on_top = true;
  w.all_workspaces = true;
  w.visible = false;
  w.focus = false;
  w.focusable = false;
  w.skip_taskbar = true;
  return w;
}

// One pass over the windows, on the main thread.
void update_frames(ui::Shell& shell, bool wanted) {
  std::vector<ui::Monitor> monitors;
  if (wanted) monitors = shell.monitors();
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < monitors.size(); ++i) labels.push_back(std::string(kFrameLabelPrefix) + std::to_string(i));

  for (const std::string& open : shell.window_labels()) {
    if (!open.starts_with(kFrameLabelPrefix)) continue;
    if (std::find(labels.begin(), labels.end(), open) != labels.end()) continue;
    (void)shell.destroy(open);
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string& label = labels[i];
    Result<void> done;
    if (shell.has_window(label)) {
      done = place_frame(shell, label, monitors[i]);
    } else {
      done = shell.create_window(frame_setup(label));
      if (done) done = shell.set_click_through(label, true);
      if (done) done = place_frame(shell, label, monitors[i]);
      if (done) done = shell.show(label);
    }
    if (!done) log::warn(kLog, "ramka sesji {}: {}", label, done.error().message);
  }
}

rt::Awaitable<void> session_frame_task(app::App& app) {
  for (;;) {
    co_await rt::sleep_for(frame_settings().period);
    app::AppState* state = app.state();
    if (state && any_session_active(*state)) {
      // Off the worker: the call waits for the main thread.
      if (rt::Runtime* runtime = app.runtime()) {
        co_await runtime->spawn_blocking([&app] { open_session_frames(app, true); });
      }
      continue;
    }
    frame_task_running().store(false);
    bool expected = false;
    if (state && any_session_active(*state) && frame_task_running().compare_exchange_strong(expected, true)) continue;
    co_return;
  }
}

}  // namespace

FrameSettings& frame_settings() {
  static FrameSettings settings;
  return settings;
}

bool any_session_active(app::AppState& state) {
  return state.sessions.with([](const auto& sessions) {
    for (const auto& [id, info] : sessions) {
      if (info.active) return true;
    }
    return false;
  });
}

Result<void> place_frame(ui::Shell& shell, std::string_view label, const ui::Monitor& monitor) {
  const Result<ui::PhysicalPoint> at = shell.outer_position(label);
  if (at && *at == monitor.position) {
    const Result<ui::PhysicalSize> size = shell.outer_size(label);
    if (size && *size == monitor.size) return {};
  }
  if (Result<void> moved = shell.set_position(label, monitor.position); !moved) return moved;
  return shell.set_size(label, monitor.size);
}

void open_session_frames(app::App& app, bool want) {
  app::AppState* state = app.state();
  ui::Shell* shell = app.shell();
  if (!state) return;
  std::unique_lock lock(frames_lock());
  const bool setting = state->config.with([](const config::Config& c) { return c.session_frame; });
  const bool wanted = want && setting && desktop_allows_frames();
  if (shell) {
    if (ui::is_main_thread()) {
      update_frames(*shell, wanted);
    } else {
      (void)ui::run_on_main_and_wait([shell, wanted] { update_frames(*shell, wanted); });
    }
  }
  lock.unlock();
  if (!wanted) return;
  if (!frame_task_running().exchange(true)) {
    if (rt::Runtime* runtime = app.runtime()) {
      runtime->spawn(session_frame_task(app));
    } else {
      frame_task_running().store(false);
    }
  }
}

}  // namespace pontra::frame
