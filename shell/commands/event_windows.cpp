#include "shell/commands/event_windows.hpp"
#include "shell/core/log_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/core/app.hpp"
#include "shell/ui/labels.hpp"
#include "shell/ui/main_thread.hpp"

namespace pontra::commands {
namespace {

constexpr int kHelpWidth = 380;
constexpr int kHelpHeight = 190;
constexpr int kHelpMargin = 16;

// "location.replace(<url as a JSON string>)".
std::string replace_script(std::string_view url) {
  json::Writer w;
  w.value(url);
  return "location.replace(" + std::move(w).take() + ")";
}

std::string finance_page(std::string_view session, std::string_view site) {
  return "finance.html?session=" + ui::percent_encode(session) + "&site=" + ui::percent_encode(site);
}

std::string help_page(std::string_view id, std::string_view category, std::string_view excerpt) {
  return "help-popup.html?id=" + ui::percent_encode(id) + "&category=" + ui::percent_encode(category) +
         "&excerpt=" + ui::percent_encode(excerpt);
}

rt::Awaitable<void> run_on_shell(app::App& app, std::function<void(WindowPort&)> work) {
  ui::Shell* shell = app.shell();
  if (!shell) co_return;
  // The work is held by a shared pointer and the hop built outside the co_await expression: a lambda that
  // captures a parameter of this coroutine by move, built inside that expression, is destroyed twice by GCC 12. The
  // same holds for every caller below.
  auto shared = std::make_shared<std::function<void(WindowPort&)>>(std::move(work));
  auto job = [shell, shared] {
    ShellWindowPort port(*shell);
    (*shared)(port);
  };
  auto hop = ui::run_on_main(std::move(job));
  (void)co_await std::move(hop);
}

rt::Awaitable<void> window_state_report(app::App& app, std::string label) {
  co_await rt::sleep_for(std::chrono::seconds(1));
  std::function<void(WindowPort&)> report = [label](WindowPort& port) { log_window_state(port, label); };
  co_await run_on_shell(app, std::move(report));
}

template <class T, class F>
std::string some(const std::optional<T>& v, F inner) {
  return v ? "Some(" + inner(*v) + ")" : "None";
}

std::string flag(const std::optional<bool>& v) {
  return some(v, [](bool b) { return std::string(b ? "true" : "false"); });
}

}  // namespace

bool WindowPort::exists(std::string_view) { return false; }
Result<void> WindowPort::create(const ui::WindowSetup&) { return fail("no window"); }
Result<void> WindowPort::show(std::string_view) { return fail("no window"); }
Result<void> WindowPort::unminimize(std::string_view) { return fail("no window"); }
Result<void> WindowPort::minimize(std::string_view) { return fail("no window"); }
Result<void> WindowPort::focus(std::string_view) { return fail("no window"); }
Result<void> WindowPort::set_always_on_top(std::string_view, bool) { return fail("no window"); }
Result<void> WindowPort::center(std::string_view) { return fail("no window"); }
Result<void> WindowPort::request_attention(std::string_view, ui::Attention) { return fail("no window"); }
Result<void> WindowPort::evaluate_script(std::string_view, std::string_view) { return fail("no window"); }
Result<void> WindowPort::destroy(std::string_view) { return fail("no window"); }
Result<void> WindowPort::set_click_through(std::string_view, bool) { return fail("no window"); }
Result<void> WindowPort::set_position(std::string_view, ui::PhysicalPoint) { return fail("no window"); }
Result<void> WindowPort::set_size(std::string_view, ui::PhysicalSize) { return fail("no window"); }
Result<bool> WindowPort::is_visible(std::string_view) { return fail("no window"); }
Result<bool> WindowPort::is_minimized(std::string_view) { return fail("no window"); }
Result<bool> WindowPort::is_focused(std::string_view) { return fail("no window"); }
Result<ui::PhysicalPoint> WindowPort::position(std::string_view) { return fail("no window"); }
Result<ui::PhysicalSize> WindowPort::size(std::string_view) { return fail("no window"); }
Result<std::optional<ui::Monitor>> WindowPort::current_monitor(std::string_view) { return fail("no window"); }
std::optional<ui::Monitor> WindowPort::primary_monitor() { return std::nullopt; }
std::vector<ui::Monitor> WindowPort::monitors() { return {}; }
void WindowPort::emit_to(std::string_view, std::string_view, std::string) {}
void WindowPort::emit_all(std::string_view, std::string) {}

bool ShellWindowPort::exists(std::string_view label) { return shell_.has_window(label); }
std::vector<std::string> ShellWindowPort::labels() { return shell_.window_labels(); }
std::optional<std::string> ShellWindowPort::title(std::string_view label) {
  auto t = shell_.title(label);
  if (!t) return std::nullopt;
  return std::move(*t);
}
Result<void> ShellWindowPort::create(const ui::WindowSetup& setup) { return shell_.create_window(setup); }
Result<void> ShellWindowPort::show(std::string_view label) { return shell_.show(label); }
Result<void> ShellWindowPort::unminimize(std::string_view label) { return shell_.unminimize(label); }
Result<void> ShellWindowPort::minimize(std::string_view label) { return shell_.minimize(label); }
Result<void> ShellWindowPort::focus(std::string_view label) { return shell_.focus(label); }
Result<void> ShellWindowPort::set_always_on_top(std::string_view label, bool on_top) {
  return shell_.set_always_on_top(label, on_top);
}
Result<void> ShellWindowPort::center(std::string_view label) { return shell_.center(label); }
Result<void> ShellWindowPort::request_attention(std::string_view label, ui::Attention kind) {
  return shell_.request_attention(label, kind);
}
Result<void> ShellWindowPort::evaluate_script(std::string_view label, std::string_view script) {
  return shell_.evaluate_script(label, script);
}
Result<void> ShellWindowPort::destroy(std::string_view label) { return shell_.destroy(label); }
Result<void> ShellWindowPort::set_click_through(std::string_view label, bool click_through) {
  return shell_.set_click_through(label, click_through);
}
Result<void> ShellWindowPort::set_position(std::string_view label, ui::PhysicalPoint position) {
  return shell_.set_position(label, position);
}
Result<void> ShellWindowPort::set_size(std::string_view label, ui::PhysicalSize size) {
  return shell_.set_size(label, size);
}
Result<bool> ShellWindowPort::is_visible(std::string_view label) { return shell_.is_visible(label); }
Result<bool> ShellWindowPort::is_minimized(std::string_view label) { return shell_.is_minimized(label); }
Result<bool> ShellWindowPort::is_focused(std::string_view label) { return shell_.is_focused(label); }
Result<ui::PhysicalPoint> ShellWindowPort::position(std::string_view label) { return shell_.outer_position(label); }
Result<ui::PhysicalSize> ShellWindowPort::size(std::string_view label) { return shell_.inner_size(label); }
Result<std::optional<ui::Monitor>> ShellWindowPort::current_monitor(std::string_view label) {
  return shell_.current_monitor(label);
}
std::optional<ui::Monitor> ShellWindowPort::primary_monitor() { return shell_.primary_monitor(); }
std::vector<ui::Monitor> ShellWindowPort::monitors() { return shell_.monitors(); }
void ShellWindowPort::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  shell_.emit_to(std::string(label), std::string(event), std::move(payload_json));
}
void ShellWindowPort::emit_all(std::string_view event, std::string payload_json) {
  shell_.emit_all(std::string(event), std::move(payload_json));
}

WindowHop shell_window_hop(app::App& app) {
  return [&app](std::function<void(WindowPort&)> work) { return run_on_shell(app, std::move(work)); };
}

WatchWindow spawn_window_state_report(app::App& app) {
  return [&app](const std::string& label) {
    if (rt::Runtime* runtime = app.runtime()) runtime->spawn(window_state_report(app, label));
  };
}

std::string accept_window_label(std::string_view session) { return "accept-" + ui::alnum_only(session); }
std::string finance_window_label(std::string_view session) { return "finance-" + ui::alnum_only(session); }

ui::WindowSetup accept_window_setup(std::string_view session, bool raise) {
  ui::WindowSetup s;
  s.label = accept_window_label(session);
  s.page = "accept.html?session=" + ui::percent_encode(session);
  s.title = "Pontra";
  s.size = {440, 680};
  s.min_size = appconfig::LogicalSize{420, 560};
  s.transparent = true;
  s.always_on_top = true;
  s.focus = raise;
  return s;
}

ui::WindowSetup finance_window_setup(std::string_view session, std::string_view site) {
  ui::WindowSetup s;
  s.label = finance_window_label(session);
  s.page = finance_page(session, site);
  s.title = "Pontra";
  s.size = {480, 250};
  s.resizable = false;
  s.minimizable = false;
  s.maximizable = false;
  s.closable = false;
  s.always_on_top = true;
  s.focus = true;
  return s;
}

ui::WindowSetup help_popup_setup(std::string_view id, std::string_view category, std::string_view excerpt,
                                 const std::optional<ui::Monitor>& primary) {
  ui::WindowSetup s;
  s.label = std::string(kHelpPopupLabel);
  s.page = help_page(id, category, excerpt);
  s.title = "Pontra";
  s.size = {kHelpWidth, kHelpHeight};
  s.resizable = false;
  s.minimizable = false;
  s.maximizable = false;
  s.decorated = false;
  s.always_on_top = true;
  s.focus = false;
  s.skip_taskbar = true;
  if (primary) {
    const double scale = primary->scale > 0 ? primary->scale : 1.0;
    const double right = static_cast<double>(primary->position.x) + primary->size.width;
    const double bottom = static_cast<double>(primary->position.y) + primary->size.height;
    const double x = std::max(right / scale - kHelpWidth - kHelpMargin, 0.0);
    const double y = std::max(bottom / scale - kHelpHeight - kHelpMargin, 0.0);
    // The setup takes physical pixels; the logical corner times the monitor's scale.
    s.position = ui::PhysicalPoint{static_cast<int>(std::lround(x * scale)), static_cast<int>(std::lround(y * scale))};
  }
  return s;
}

ui::WindowSetup ink_window_setup(std::size_t index) {
  ui::WindowSetup s;
  s.label = "ink-" + std::to_string(index);
  s.page = "ink.html";
  s.title = "Pontra drawing overlay";
  s.transparent = true;
  s.decorated = false;
  s.always_on_top = true;
  s.focus = false;
  s.focusable = false;
  s.resizable = false;
  s.visible = false;
  s.all_workspaces = true;
  s.skip_taskbar = true;
  return s;
}

void bring_to_front(WindowPort& port, std::string_view label) {
  (void)port.unminimize(label);
  (void)port.show(label);
  (void)port.set_always_on_top(label, true);
  (void)port.center(label);
  (void)port.focus(label);
  (void)port.request_attention(label, ui::Attention::critical);
}

void open_accept_window(WindowPort& port, std::string_view session, bool raise, const WatchWindow& watch) {
  const std::string label = accept_window_label(session);
  if (port.exists(label)) {
    if (raise) bring_to_front(port, label);
    return;
  }
  if (!port.create(accept_window_setup(session, raise))) return;
  (void)port.center(label);
  if (raise) bring_to_front(port, label);
  if (watch) watch(label);
}

void show_finance_alert(WindowPort& port, std::string_view session, std::string_view site, const WatchWindow& watch) {
  const std::string label = finance_window_label(session);
  if (!port.exists(label)) {
    if (!port.create(finance_window_setup(session, site))) return;
    bring_to_front(port, label);
    if (watch) watch(label);
    return;
  }
  (void)port.evaluate_script(label, replace_script(finance_page(session, site)));
  bring_to_front(port, label);
}

void show_help_popup(WindowPort& port, std::string_view id, std::string_view category, std::string_view excerpt,
                     const WatchWindow& watch) {
  const std::string label(kHelpPopupLabel);
  if (!port.exists(label)) {
    const std::optional<ui::Monitor> primary = port.primary_monitor();
    if (!port.create(help_popup_setup(id, category, excerpt, primary))) return;
    if (!primary) (void)port.center(label);
    (void)port.request_attention(label, ui::Attention::informational);
    if (watch) watch(label);
    return;
  }
  (void)port.evaluate_script(label, replace_script(help_page(id, category, excerpt)));
  (void)port.show(label);
  (void)port.request_attention(label, ui::Attention::informational);
}

void close_finance_window(WindowPort& port, std::string_view session) {
  (void)port.destroy(finance_window_label(session));
}

std::vector<InkTarget> ink_targets(const host::event::Draw& draw, const std::optional<ui::Monitor>& primary,
                                   std::vector<ui::Monitor> monitors) {
  const auto is_primary = [&](const ui::Monitor& m) { return primary && m.position == primary->position; };
  std::stable_sort(monitors.begin(), monitors.end(), [&](const ui::Monitor& a, const ui::Monitor& b) {
    const bool pa = is_primary(a), pb = is_primary(b);
    if (pa != pb) return pa;
    if (a.position.x != b.position.x) return a.position.x < b.position.x;
    return a.position.y < b.position.y;
  });
  std::vector<InkTarget> out;
  if (monitors.empty()) return out;
  if (draw.screen) {
    std::size_t index = *draw.screen < monitors.size() ? *draw.screen : 0;
    if (draw.rect) {
      const auto& r = *draw.rect;
      const auto near = [](double a, double b) { return std::fabs(a - b) <= 1.0; };
      for (std::size_t i = 0; i < monitors.size(); ++i) {
        const ui::Monitor& m = monitors[i];
        if (near(m.position.x, r[0]) && near(m.position.y, r[1]) && near(m.size.width, r[2]) &&
            near(m.size.height, r[3])) {
          index = i;
          break;
        }
      }
    }
    out.push_back({index, monitors[index], {0, 0, 1, 1}});
    return out;
  }
  double minx = monitors[0].position.x, miny = monitors[0].position.y;
  double maxx = minx + monitors[0].size.width, maxy = miny + monitors[0].size.height;
  for (const ui::Monitor& m : monitors) {
    minx = std::min<double>(minx, m.position.x);
    miny = std::min<double>(miny, m.position.y);
    maxx = std::max<double>(maxx, static_cast<double>(m.position.x) + m.size.width);
    maxy = std::max<double>(maxy, static_cast<double>(m.position.y) + m.size.height);
  }
  const double w = maxx - minx, h = maxy - miny;
  // A zero extent divides to a value that is not finite, written as null.
  const auto frac = [](double a, double b) { return b == 0 ? std::nan("") : a / b; };
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const ui::Monitor& m = monitors[i];
    out.push_back({i,
                   m,
                   {frac(m.position.x - minx, w), frac(m.position.y - miny, h), frac(m.size.width, w),
                    frac(m.size.height, h)}});
  }
  return out;
}

void draw_on_overlays(WindowPort& port, InkWindows& ink, util::Clock::time_point now, const host::event::Draw& draw) {
  if (draw.pts.empty()) return;
  for (const InkTarget& target : ink_targets(draw, port.primary_monitor(), port.monitors())) {
    const std::string label = "ink-" + std::to_string(target.index);
    std::optional<InkStroke> ready = ink.note_stroke(label, InkStroke{draw.session, draw.from_name, draw.id, draw.pts,
                                                                      target.vp},
                                                     now);
    if (!port.exists(label)) {
      const bool made = port.create(ink_window_setup(target.index)) && port.set_click_through(label, true) &&
                        port.set_position(label, target.monitor.position) &&
                        port.set_size(label, target.monitor.size) && port.show(label);
      if (!made) {
        ink.remove(label);
        continue;
      }
    }
    if (ready) port.emit_to(label, "ink", ink_stroke_json(*ready));
  }
}

std::string window_state_line(std::string_view label, const WindowStateFacts& f) {
  const std::string position =
      some(f.position, [](const ui::PhysicalPoint& p) { return fmt::format("({}, {})", p.x, p.y); });
  const std::string size =
      some(f.size, [](const ui::PhysicalSize& s) { return fmt::format("({}, {})", s.width, s.height); });
  const std::string monitor = some(f.monitor, [](const ui::Monitor& m) {
    return fmt::format("({}, {}, {}, {})", m.position.x, m.position.y, m.size.width, m.size.height);
  });
  return fmt::format("okno {}: widoczne {}, zminimalizowane {}, fokus {}, pozycja {}, rozmiar {}, monitor {}", label,
                     flag(f.visible), flag(f.minimized), flag(f.focused), position, size, monitor);
}

void log_window_state(WindowPort& port, std::string_view label) {
  if (!log::enabled(log::Level::info, kLog)) return;
  const auto opt = [](auto result) {
    using T = std::decay_t<decltype(*result)>;
    return result ? std::optional<T>(std::move(*result)) : std::optional<T>();
  };
  WindowStateFacts f;
  f.position = opt(port.position(label));
  f.size = opt(port.size(label));
  if (auto m = port.current_monitor(label)) f.monitor = std::move(*m);
  f.visible = opt(port.is_visible(label));
  f.minimized = opt(port.is_minimized(label));
  f.focused = opt(port.is_focused(label));
  log::info(kLog, "{}", window_state_line(label, f));
}

}  // namespace pontra::commands
