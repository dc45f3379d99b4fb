#include "shell/commands/ink.hpp"

#include <cmath>

#include "engine/util/json_writer.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::commands {
namespace {

void write_stroke(json::Writer& w, const InkStroke& s) {
  w.begin_object().member("session", s.session).member("name", s.name).member("id", s.id);
  w.key("pts").begin_array();
  for (const auto& [x, y] : s.pts) w.begin_array().value(x).value(y).end_array();
  w.end_array();
  w.key("vp").begin_array();
  for (double v : s.vp) {
    if (std::isfinite(v)) {
      w.value(v);
    } else {
      w.null();
    }
  }
  w.end_array().end_object();
}

}  // namespace

std::string ink_stroke_json(const InkStroke& stroke) {
  json::Writer w;
  write_stroke(w, stroke);
  return std::move(w).take();
}

std::optional<InkStroke> InkWindows::note_stroke(const std::string& label, InkStroke stroke, time_point now) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[label];
  e.last = now;
  if (!e.queue) return stroke;
  if (e.queue->size() < kMaxQueued) e.queue->push_back(std::move(stroke));
  return std::nullopt;
}

void InkWindows::remove(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(label); it != entries_.end()) entries_.erase(it);
}

std::vector<InkStroke> InkWindows::take_ready(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(label);
  if (it == entries_.end() || !it->second.queue) return {};
  std::vector<InkStroke> out = std::move(*it->second.queue);
  it->second.queue.reset();
  return out;
}

bool InkWindows::close_if_idle(std::string_view label, time_point now, const std::function<void()>& destroy) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(label);
  if (it == entries_.end()) return false;
  // A clock behind the last stroke keeps the overlay open.
  if (now < it->second.last || now - it->second.last < kIdleAfter) return false;
  entries_.erase(it);
  if (destroy) destroy();
  return true;
}

bool InkWindows::contains(std::string_view label) const {
  std::lock_guard lock(mu_);
  return entries_.find(label) != entries_.end();
}

InkWindows& ink_windows() {
  static InkWindows* store = new InkWindows;
  return *store;
}

void register_ink_commands(Registry& reg) {
  reg.sync("ink_ready", [](Call& c) -> Answer {
    json::Writer w;
    w.begin_array();
    for (const InkStroke& s : ink_windows().take_ready(c.window())) write_stroke(w, s);
    w.end_array();
    return Answer::json_text(std::move(w).take());
  });
  reg.sync("ink_idle", [](Call& c) -> Answer {
    const std::string label = c.window();
    ui::Shell* shell = c.app().shell();
    ink_windows().close_if_idle(label, c.context().clock->now(), [&] {
      if (shell) (void)shell->destroy(label);
    });
    return Answer::null();
  });
}

}  // namespace pontra::commands
