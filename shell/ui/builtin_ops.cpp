// The shell's built-in operations that the pages may call once the access check allowed them. Window operations
// act on the calling window; sizes and positions are physical pixels. Granted operations without a body here
// answer "Command {} not found".

#include <fmt/format.h>

#include <algorithm>

#include "engine/log/log.hpp"
#include "engine/util/json.hpp"
#include "shell/ui/shell_impl.hpp"

namespace pontra::ui {
namespace {

constexpr int kMaxExtent = 32767;

void write_point(json::Writer& w, PhysicalPoint p) { w.begin_object().member("x", p.x).member("y", p.y).end_object(); }

void write_size(json::Writer& w, PhysicalSize s) {
  w.begin_object().member("width", s.width).member("height", s.height).end_object();
}

void write_monitor(json::Writer& w, const Monitor& m) {
  w.begin_object().member("name", m.name).key("position");
  write_point(w, m.position);
  w.key("size");
  write_size(w, m.size);
  w.member("scale_factor", m.scale).key("work_area").begin_object().key("position");
  write_point(w, m.work_position);
  w.key("size");
  write_size(w, m.work_size);
  w.end_object().member("primary", m.primary).end_object();
}

std::string point_json(PhysicalPoint p) {
  json::Writer w;
  write_point(w, p);
  return std::move(w).take();
}

std::string size_json(PhysicalSize s) {
  json::Writer w;
  write_size(w, s);
  return std::move(w).take();
}

Result<PhysicalSize> read_size(const json::Value& args) {
  PhysicalSize s;
  json::Record rec(args, "Size");
  rec.field("width", s.width, json::required).field("height", s.height, json::required);
  auto r = rec.finish(s);
  if (!r) return r;
  if (s.width <= 0 || s.height <= 0 || s.width > kMaxExtent || s.height > kMaxExtent) {
    return fail("invalid window size");
  }
  return r;
}

Result<PhysicalPoint> read_point(const json::Value& args) {
  PhysicalPoint p;
  json::Record rec(args, "Position");
  rec.field("x", p.x, json::required).field("y", p.y, json::required);
  auto r = rec.finish(p);
  if (!r) return r;
  if (p.x < -kMaxExtent || p.y < -kMaxExtent || p.x > kMaxExtent || p.y > kMaxExtent) {
    return fail("invalid window position");
  }
  return r;
}

// `to_json` gives the JSON text of the value.
template <class T, class F>
void answer(Responder& responder, const Result<T>& r, F&& to_json) {
  if (r) {
    responder.resolve_json(to_json(*r));
  } else {
    responder.reject(r.error().message);
  }
}

void answer_void(Responder& responder, const Result<void>& r) {
  if (r) {
    responder.resolve(json::Value());
  } else {
    responder.reject(r.error().message);
  }
}

// Reads {"event": name, "payload": any} and, for emit_to, "target".
struct EmitArgs {
  std::string target;
  std::string event;
  json::Value payload;
};

Result<EmitArgs> read_emit(const json::Value& args, bool with_target) {
  EmitArgs e;
  json::Record rec(args, "Emit");
  if (with_target) rec.field("target", e.target, json::required);
  rec.field("event", e.event, json::required).field("payload", e.payload);
  return rec.finish(std::move(e));
}

}  // namespace

void run_builtin(Shell& shell, const appconfig::AccessPolicy& access, const Invocation& call,
                 const std::vector<std::uint64_t>& scopes, Responder responder) {
  const std::string_view op = std::string_view(call.command).substr(std::string_view("plugin:").size());
  const std::string& label = call.window;

  if (op == "event|emit" || op == "event|emit_to") {
    auto e = read_emit(call.args, op == "event|emit_to");
    if (!e) return responder.reject(e.error().message);
    if (e->event.empty()) return responder.reject("an event needs a name");
    std::string payload = json::write(e->payload);
    if (op == "event|emit") {
      shell.emit_all(std::move(e->event), std::move(payload));
    } else {
      shell.emit_to(std::move(e->target), std::move(e->event), std::move(payload));
    }
    return responder.resolve(json::Value());
  }
  if (op == "app|version" || op == "app|name") {
    std::string out;
    json::append_string(out, op == "app|version" ? std::string_view(PONTRA_VERSION) : std::string_view("Pontra"));
    return responder.resolve_json(std::move(out));
  }
  if (op == "event|listen" || op == "event|unlisten") {
    // Pages keep their own listeners; events reach every page and the page picks.
    return responder.resolve(json::Value());
  }

  if (op == "window|set_size") {
    auto size = read_size(call.args);
    if (!size) return responder.reject(size.error().message);
    return answer_void(responder, shell.set_size(label, *size));
  }
  if (op == "window|set_min_size") {
    if (call.args.find("width") == nullptr && call.args.find("height") == nullptr) {
      return answer_void(responder, shell.set_min_size(label, std::nullopt));
    }
    auto size = read_size(call.args);
    if (!size) return responder.reject(size.error().message);
    return answer_void(responder, shell.set_min_size(label, *size));
  }
  if (op == "window|set_position") {
    auto position = read_point(call.args);
    if (!position) return responder.reject(position.error().message);
    return answer_void(responder, shell.set_position(label, *position));
  }
  if (op == "window|set_title") {
    std::string title;
    json::Record rec(call.args, "Title");
    rec.field("title", title, json::required);
    if (auto r = rec.finish(); !r) return responder.reject(r.error().message);
    return answer_void(responder, shell.set_title(label, title));
  }
  if (op == "window|inner_size") return answer(responder, shell.inner_size(label), size_json);
  if (op == "window|outer_size") return answer(responder, shell.outer_size(label), size_json);
  if (op == "window|inner_position") return answer(responder, shell.inner_position(label), point_json);
  if (op == "window|outer_position") return answer(responder, shell.outer_position(label), point_json);
  if (op == "window|scale_factor") {
    return answer(responder, shell.scale_factor(label), [](double d) { return json::format_f64(d); });
  }
  if (op == "window|is_visible") {
    return answer(responder, shell.is_visible(label), [](bool b) { return std::string(b ? "true" : "false"); });
  }
  if (op == "window|title") {
    return answer(responder, shell.title(label), [](const std::string& s) {
      std::string out;
      json::append_string(out, s);
      return out;
    });
  }
  if (op == "window|close") return answer_void(responder, shell.request_close(label));
  if (op == "window|set_focus") return answer_void(responder, shell.focus(label));
  if (op == "window|available_monitors" || op == "window|primary_monitor") {
    const std::vector<Monitor> monitors = shell.monitors();
    json::Writer w;
    if (op == "window|primary_monitor") {
      auto it = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
      if (it == monitors.end() && !monitors.empty()) it = monitors.begin();
      if (it == monitors.end()) {
        w.null();
      } else {
        write_monitor(w, *it);
      }
    } else {
      w.begin_array();
      for (const Monitor& m : monitors) write_monitor(w, m);
      w.end_array();
    }
    return responder.resolve_json(std::move(w).take());
  }

  if (op.starts_with("http|")) {
    if (op == "http|fetch") {
      std::string url;
      json::Record rec(call.args, "Fetch");
      rec.field("url", url, json::required);
      if (auto r = rec.finish(); !r) return responder.reject(r.error().message);
      if (auto allowed = access.check_fetch(url, scopes); !allowed) return responder.reject(allowed.error().message);
    }
    PageHttp* http = shell.page_http();
    if (!http) {
      log::warn("app", "pobieranie HTTP ze stron jest niedostępne: {}", op);
      return responder.reject("err.unknown");
    }
    return http->run(op.substr(std::string_view("http|").size()), call.args, std::move(responder));
  }

  responder.reject(fmt::format("Command {} not found", call.command));
}

}  // namespace pontra::ui
