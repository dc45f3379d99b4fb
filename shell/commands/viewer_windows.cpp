#include "shell/commands/viewer_windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "crypto/primitives.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/log_target.hpp"
#include "shell/ui/labels.hpp"

namespace pontra::commands {
namespace {

constexpr std::string_view kTitleSuffix = " - Pontra";

std::atomic<std::chrono::milliseconds::rep> g_load_limit_ms{10'000};

// Labels under watch by a load watchdog, with whether their page reported ready. Unlike the ready list, a
// window's destruction leaves its mark here: the watchdog alone removes it when it ends.
util::Guarded<app::KeyedMap<bool>>& watched_viewers() {
  static auto* watched = new util::Guarded<app::KeyedMap<bool>>;
  return *watched;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint32_t random_u32() {
  auto bytes = crypto::random_bytes(4);
  std::uint32_t v = 0;
  if (bytes && bytes->size() == 4) std::memcpy(&v, bytes->data(), 4);
  return v;
}

bool valid_alias_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 25) return false;
  const auto alnum = [](char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); };
  if (!alnum(name.front())) return false;
  for (char c : name)
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// The label prefix and the title of one name of the target's computer: a window belongs to the name when both fit.
struct WindowMatch {
  std::string prefix;
  std::string title;
};

struct OpenOutcome {
  Result<void> result = fail("the window system is not running");
};

// Parks `value` under `label` in `map`; an empty value parks nothing.
void park(util::Guarded<app::KeyedMap<std::string>>& map, const std::string& label, std::string value) {
  if (value.empty()) return;
  map.with([&](app::KeyedMap<std::string>& m) { m.insert_or_assign(label, std::move(value)); });
}

std::optional<std::string> usable_ticket(const std::optional<std::string>& ticket) {
  if (ticket && ticket->starts_with(kTicketPrefix)) return ticket;
  return std::nullopt;
}

// Everything of one open that touches windows and the parked values; runs on the main thread.
Result<void> open_on_main(WindowPort& port, app::AppState& state, const std::string& normalized,
                          const std::vector<WindowMatch>& names, ViewerWindowRequest& request,
                          ViewerOpenDeps& deps) {
  if (!request.new_window) {
    for (const std::string& label : port.labels()) {
      const auto title = port.title(label);
      const bool ours = title && std::any_of(names.begin(), names.end(), [&](const WindowMatch& n) {
                          return label.starts_with(n.prefix) && *title == n.title;
                        });
      if (!ours) continue;
      if (request.password) park(state.viewer_passwords, label, std::move(*request.password));
      if (auto ticket = usable_ticket(request.ticket)) park(state.viewer_tickets, label, std::move(*ticket));
      (void)port.unminimize(label);
      (void)port.show(label);
      (void)port.focus(label);
      port.emit_to(label, "viewer-reopen", "null");
      return {};
    }
  }

  std::string label;
  do {
    label = "viewer-" + ui::alnum_only(fmt::format("{}-{}", normalized, deps.random() % 65536));
  } while (port.exists(label));

  if (request.password) park(state.viewer_passwords, label, std::move(*request.password));
  if (auto ticket = usable_ticket(request.ticket)) park(state.viewer_tickets, label, std::move(*ticket));
  if (request.message) {
    park(state.viewer_messages, label, ui::char_prefix(util::trim(*request.message), kViewerMessageChars));
  }

  std::optional<std::uint32_t> mark;
  if (request.new_window) mark = deps.random();
  auto setup = viewer_window_setup(label, normalized, viewer_page(normalized, request.quality, mark));
  if (Result<void> made = port.create(setup); !made) {
    for (auto* map : {&state.viewer_passwords, &state.viewer_tickets, &state.viewer_messages})
      map->with([&](app::KeyedMap<std::string>& m) { m.erase(label); });
    return made;
  }
  watched_viewers().with([&](app::KeyedMap<bool>& w) { w.insert_or_assign(label, false); });
  if (deps.start_watchdog) deps.start_watchdog(label);
  return {};
}

}  // namespace

Result<std::string> normalize_target(std::string_view target) {
  std::string compact;
  for (std::size_t pos = 0; pos < target.size();) {
    const std::size_t start = pos;
    const char32_t c = util::utf8_next(target, pos);
    if (c == U'-' || util::is_unicode_space(c)) continue;
    compact.append(target.substr(start, pos - start));
  }
  if (compact.size() == 9 && std::all_of(compact.begin(), compact.end(), is_digit)) return compact;

  std::string name = util::ascii_lower(util::trim(target));
  if (name.empty()) return fail("err.id_format");
  if (name.size() >= 7 && name.ends_with("@pontra")) {
    name.resize(name.size() - 7);
  } else if (name.size() >= 3 && name.ends_with("@vq")) {
    name.resize(name.size() - 3);
  } else {
    bool number = true;
    for (std::size_t pos = 0; pos < name.size() && number;) {
      const char32_t c = util::utf8_next(name, pos);
      number = (c >= U'0' && c <= U'9') || c == U'-' || util::is_unicode_space(c);
    }
    if (number) return fail("err.id_format");
  }
  if (!valid_alias_name(name)) return fail("err.id_format");
  return name + "@pontra";
}

std::string viewer_title(std::string_view normalized) {
  if (normalized.size() == 9 && std::all_of(normalized.begin(), normalized.end(), is_digit)) {
    return fmt::format("{} {} {}{}", normalized.substr(0, 3), normalized.substr(3, 3), normalized.substr(6),
                       kTitleSuffix);
  }
  return std::string(normalized) + std::string(kTitleSuffix);
}

std::string viewer_page(std::string_view normalized, const std::optional<std::string>& quality,
                        std::optional<std::uint32_t> window_mark) {
  std::string page = "viewer.html?target=";
  for (char c : normalized) {
    if (c == '@') {
      page += "%40";
    } else {
      page += c;
    }
  }
  if (quality && (*quality == "auto" || *quality == "best" || *quality == "speed" || *quality == "balanced"))
    page += "&q=" + *quality;
  if (window_mark) page += fmt::format("&w={:08x}", *window_mark);
  return page;
}

ui::WindowSetup viewer_window_setup(std::string label, std::string_view normalized, std::string page) {
  ui::WindowSetup s;
  s.label = std::move(label);
  s.page = std::move(page);
  s.title = viewer_title(normalized);
  s.size = {1280, 800};
  s.min_size = appconfig::LogicalSize{480, 320};
  s.focus = true;
  s.background_throttling = false;
  return s;
}

std::vector<std::string> viewer_linked_targets(app::App& app, std::string_view normalized) {
  app::AppState* state = app.state();
  if (!state) return {};
  return state->trust.linked_targets(normalized);
}

ViewerOpenDeps default_viewer_open_deps(app::App& app) {
  ViewerOpenDeps d;
  d.windows = shell_window_hop(app);
  d.linked_targets = [&app](std::string_view normalized) { return viewer_linked_targets(app, normalized); };
  d.start_watchdog = [&app](const std::string& label) {
    if (rt::Runtime* runtime = app.runtime()) runtime->spawn(viewer_load_watchdog(app, label));
  };
  d.random = random_u32;
  return d;
}

rt::Awaitable<Result<void>> open_viewer_window(app::App& app, ViewerWindowRequest request, ViewerOpenDeps deps) {
  app::AppState* state = app.state();
  if (!state) co_return fail("the application state is not ready");
  auto normalized = normalize_target(request.target);
  if (!normalized) co_return fail(normalized.error());

  std::vector<WindowMatch> names;
  std::vector<std::string> prefixes;
  std::vector<std::string> further = deps.linked_targets ? deps.linked_targets(*normalized) : std::vector<std::string>{};
  ui::viewer_window_labels(*normalized, further, prefixes);
  names.push_back({prefixes.front(), viewer_title(*normalized)});
  for (std::size_t i = 0; i < further.size(); ++i) {
    auto name = normalize_target(further[i]);
    if (name) names.push_back({prefixes[i + 1], viewer_title(*name)});
  }

  // Held by a shared pointer for the main-thread job (see run_on_shell).
  struct Job {
    app::AppState* state;
    std::string normalized;
    std::vector<WindowMatch> names;
    ViewerWindowRequest request;
    ViewerOpenDeps deps;
    OpenOutcome outcome;
  };
  auto job = std::make_shared<Job>(Job{state, std::move(*normalized), std::move(names), std::move(request), deps, {}});
  std::function<void(WindowPort&)> work = [job](WindowPort& port) {
    job->outcome.result = open_on_main(port, *job->state, job->normalized, job->names, job->request, job->deps);
  };
  co_await deps.windows(std::move(work));
  co_return std::move(job->outcome.result);
}

rt::Awaitable<Result<void>> open_viewer_window(app::App& app, ViewerWindowRequest request) {
  co_return co_await open_viewer_window(app, std::move(request), default_viewer_open_deps(app));
}

void set_viewer_load_limit(std::chrono::milliseconds limit) { g_load_limit_ms = limit.count(); }
std::chrono::milliseconds viewer_load_limit() { return std::chrono::milliseconds(g_load_limit_ms.load()); }

rt::Awaitable<void> viewer_load_watchdog(app::App& app, std::string label) {
  co_await rt::sleep_for(viewer_load_limit());
  bool ready = app::ready_viewers().with([&](app::KeyedSet& r) { return r.contains(label); });
  ready = watched_viewers().with([&](app::KeyedMap<bool>& w) {
            const auto it = w.find(label);
            const bool reported = it != w.end() && it->second;
            if (it != w.end()) w.erase(it);
            return reported;
          }) || ready;
  if (ready) co_return;
  log::warn(kLog, "okno podglądu {} nie wczytało się w 10 s - zamykam", label);
  std::function<void(WindowPort&)> fail_window = [label](WindowPort& port) {
    if (port.exists(label)) (void)port.destroy(label);
    show_main_window(port);
    port.emit_to("main", "viewer-failed", "null");
  };
  co_await shell_window_hop(app)(std::move(fail_window));
}

void show_main_window(WindowPort& port) {
  if (!port.exists("main")) return;
  (void)port.unminimize("main");
  (void)port.show("main");
  (void)port.focus("main");
}

void register_viewer_window_commands(Registry& reg) {
  reg.async_task("open_viewer", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<std::string>("target"), key<std::optional<std::string>>("password"),
                      key<std::optional<std::string>>("quality"), key<std::optional<std::string>>("message"),
                      key<std::optional<std::string>>("ticket"), key<std::optional<bool>>("newWindow"));
    if (!p) co_return p.error();
    auto& [target, password, quality, message, ticket, new_window] = *p;
    ViewerWindowRequest request{std::move(target), std::move(password), std::move(quality), std::move(message),
                                std::move(ticket), new_window.value_or(false)};
    Result<void> opened = co_await open_viewer_window(c.app(), std::move(request));
    if (!opened) co_return Answer::error(opened.error().message);
    co_return Answer::null();
  });
  const auto take = [](util::Guarded<app::KeyedMap<std::string>> app::AppState::*map) {
    return [map](Call& c) -> Answer {
      auto p = c.obtain(st);
      if (!p) return p.error();
      app::AppState* state = std::get<0>(*p);
      auto taken = (state->*map).with([&](app::KeyedMap<std::string>& m) -> std::optional<std::string> {
        auto node = m.extract(c.window());
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
      });
      return taken ? Answer::value(json::Value(std::move(*taken))) : Answer::null();
    };
  };
  reg.sync("take_viewer_password", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    app::AppState* state = std::get<0>(*p);
    auto taken = state->viewer_passwords.with([&](app::KeyedMap<std::string>& m) -> std::optional<std::string> {
      auto node = m.extract(c.window());
      if (node.empty()) return std::nullopt;
      return std::move(node.mapped());
    });
    if (!taken) return Answer::null();
    // Kept for the window's page, which gets it again when it has to load anew.
    state->viewer_held_passwords.with([&](app::KeyedMap<std::string>& m) { m.insert_or_assign(c.window(), *taken); });
    return Answer::value(json::Value(std::move(*taken)));
  });
  reg.sync("take_viewer_message", take(&app::AppState::viewer_messages));
  reg.sync("take_viewer_ticket", take(&app::AppState::viewer_tickets));
  reg.sync("viewer_ready", [](Call& c) -> Answer {
    const std::string& label = c.window();
    app::ready_viewers().with([&](app::KeyedSet& r) { r.insert(label); });
    watched_viewers().with([&](app::KeyedMap<bool>& w) {
      if (auto it = w.find(label); it != w.end()) it->second = true;
    });
    return Answer::null();
  });
  reg.sync("viewer_live", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<bool>("on"));
    if (!p) return p.error();
    auto [state, on] = *p;
    const std::string& label = c.window();
    state->live_viewers.with([&](app::KeyedSet& s) {
      if (on) {
        s.insert(label);
      } else {
        s.erase(label);
      }
    });
    return Answer::null();
  });
}

}  // namespace pontra::commands
