#include "shell/commands/host_events.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "crypto/primitives.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"
#include "shell/commands/settings.hpp"
#include "shell/core/app.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/log_target.hpp"
#include "shell/rec/rec.hpp"

namespace pontra::commands {
namespace {

namespace ev = host::event;

constexpr std::string_view kEngineLog = "dunmar_remote_lib";
constexpr std::string_view kMainWindow = "main";
constexpr std::size_t kMaxNameChars = 64;

struct PendingSettings {
  std::mutex mu;
  std::optional<json::Value> value;
};

PendingSettings& pending_settings() {
  static PendingSettings* slot = new PendingSettings;
  return *slot;
}

// Step 2: parks the keys of "bitlocker_key_show" (taking them out of the event) and drops parked keys that are
// done with. Items let go of here wipe themselves.
void bitlocker_bookkeeping(app::AppState& state, host::HostEvent& event) {
  std::optional<app::ShownBitlockerKeys> released;
  state.shown_bitlocker_keys.with([&](app::KeyedMap<app::ShownBitlockerKeys>& shown) {
    if (const auto* e = std::get_if<ev::SessionEnded>(&event)) {
      if (auto it = shown.find(e->session); it != shown.end()) {
        released = std::move(it->second);
        shown.erase(it);
      }
    } else if (auto* show = std::get_if<ev::BitlockerKeyShow>(&event)) {
      app::ShownBitlockerKeys entry;
      entry.request_id = show->id;
      entry.items.emplace_back(show->drive, std::move(show->value));
      crypto::wipe_text(show->value);
      if (auto it = shown.find(show->session); it != shown.end()) {
        released = std::exchange(it->second, std::move(entry));
      } else {
        shown.emplace(show->session, std::move(entry));
      }
    } else if (const auto* s = std::get_if<ev::BitlockerKeyState>(&event)) {
      if (s->state == "sent" || s->state == "send_refused") return;
      if (auto it = shown.find(s->session); it != shown.end() && it->second.request_id == s->id) {
        released = std::move(it->second);
        shown.erase(it);
      }
    }
  });
}

// Step 3: the last "network" and "relays" events, in that key order.
void keep_network_facts(app::AppState& state, const host::HostEvent& event) {
  const bool network = std::holds_alternative<ev::Network>(event);
  if (!network && !std::holds_alternative<ev::Relays>(event)) return;
  Result<json::Value> parsed = json::parse(host::host_event_json(event));
  if (!parsed) return;
  state.network_status.with([&](json::Value& facts) {
    json::Value previous_network = facts.find("network") ? *facts.find("network") : json::Value();
    json::Value previous_relays = facts.find("relays") ? *facts.find("relays") : json::Value();
    json::Value next = json::Value::object();
    if (network) {
      next.add("network", std::move(*parsed));
      if (!previous_relays.is_null()) next.add("relays", std::move(previous_relays));
    } else {
      if (!previous_network.is_null()) next.add("network", std::move(previous_network));
      next.add("relays", std::move(*parsed));
    }
    facts = std::move(next);
  });
}

void on_registered(app::App& app, app::AppState& state, const EventBridge& bridge, const ev::Registered& e) {
  state.registration.set(app::status::Online{e.id, e.alias, e.invite_only_unconfirmed});
  const bool name_pending = state.config.with([](const config::Config& c) { return c.name_pending; });
  if (name_pending && bridge.push_device_name) bridge.push_device_name(app);
  const bool changed = state.config.with([&](config::Config& c) {
    const bool differs = c.device_id != e.id;
    c.device_id = e.id;
    return differs;
  });
  if (changed) app::persist_settings(state);
}

// Applies a session's settings object under the settings lock; whether the name changed.
bool apply_session_settings(app::AppState& state, const json::Value& settings) {
  return state.config.with([&](config::Config& c) {
    if (!settings.is_object()) return false;
    const auto boolean = [&](std::string_view key) -> std::optional<bool> {
      const json::Value* v = settings.find(key);
      return v && v->is_bool() ? std::optional<bool>(v->raw_bool()) : std::nullopt;
    };
    bool name_changed = false;
    if (const json::Value* v = settings.find("name"); v && v->is_string()) {
      const std::string_view name = util::trim(*v->if_string());
      if (!name.empty() && util::utf8_code_points(name).size() <= kMaxNameChars && name != c.name) {
        c.name = std::string(name);
        name_changed = true;
      }
    }
    if (auto b = boolean("record_auto")) c.record_auto = *b;
    if (auto b = boolean("keep_awake")) {
      c.keep_awake = *b;
      with_host(state, [&](const host::HostHandle& h) { h.set_keep_awake(*b); });
    }
    if (auto b = boolean("mask_passwords")) {
      c.mask_passwords = *b;
      with_host(state, [&](const host::HostHandle& h) { h.set_mask_passwords(*b); });
    }
    if (auto b = boolean("allow_own_device_files")) {
      c.ask_own_device_files = !*b;
      with_host(state, [&](const host::HostHandle& h) { h.set_own_device_files(*b); });
    }
    return name_changed;
  });
}

void on_settings_changed(app::App& app, app::AppState& state, const EventBridge& bridge,
                         const ev::HostSettingsChanged& e) {
  std::optional<json::Value> settings = take_pending_host_settings();
  if (!settings) return;
  const bool name_changed = apply_session_settings(state, *settings);
  app::persist_settings(state);
  log::warn(kLog, "ustawienia tego komputera zmienione z {}: {}", e.from_name, fmt::join(e.changed, ", "));
  if (name_changed) {
    app::push_host_settings(state);
    if (bridge.push_device_name) bridge.push_device_name(app);
  }
}

// Whether the main window stays as it is for a session admitted this way: only when every other known session
// is one of the owner's own devices or unattended too.
bool keeps_main_window(app::AppState& state, const ev::SessionStarted& e) {
  const auto quiet = [](const std::optional<std::string>& access) {
    return access && (*access == "own_device" || *access == "unattended");
  };
  if (!quiet(e.access)) return false;
  return state.sessions.with([&](const app::KeyedMap<app::SessionInfo>& sessions) {
    for (const auto& [id, info] : sessions) {
      if (id != e.session && !quiet(info.access)) return false;
    }
    return true;
  });
}

// Step 3 of a started session; whether the entry was made here.
bool mark_started(app::AppState& state, const ev::SessionStarted& e) {
  return state.sessions.with([&](app::KeyedMap<app::SessionInfo>& sessions) {
    if (auto it = sessions.find(e.session); it != sessions.end()) {
      it->second.active = true;
      it->second.perm = e.perm;
      it->second.access = e.access;
      it->second.account = e.account;
      it->second.masking_partial = e.masking_partial;
      return false;
    }
    app::SessionInfo info;
    info.session = e.session;
    info.from_name = e.from_name;
    info.active = true;
    info.perm = e.perm;
    info.access = e.access;
    info.account = e.account;
    info.masking_partial = e.masking_partial;
    sessions.insert_or_assign(e.session, std::move(info));
    return true;
  });
}

app::SessionInfo info_of(const ev::IncomingRequest& e) {
  app::SessionInfo info;
  info.session = e.session;
  info.from_id = e.from_id;
  info.from_name = e.from_name;
  info.from_alias = e.from_alias;
  info.alias_changed_recently = e.alias_changed_recently;
  info.alias_prev_until = e.alias_prev_until;
  info.own_device = e.own_device;
  info.message = e.message;
  info.via_invite = e.via_invite;
  info.tech = e.tech;
  info.net = e.net;
  return info;
}

void call(const std::function<void(app::App&)>& step, app::App& app) {
  if (step) step(app);
}

std::optional<std::string> session_of(const host::HostEvent& event) {
  if (const auto* e = std::get_if<ev::BitlockerKeyShow>(&event)) return e->session;
  return std::nullopt;
}

}  // namespace

host::HostEvent convert_host_event(host::HostEvent event) {
  if (const auto* e = std::get_if<ev::SignalError>(&event)) {
    if (e->code == "bad_key" || e->code == "rate_limited" || e->code == "version_too_old") {
      log::warn(kEngineLog, "serwer odrzucił rejestrację: {} ({})", e->code, e->msg);
    } else {
      log::info(kEngineLog, "serwer zgłosił błąd: {} ({})", e->code, e->msg);
    }
  } else if (auto* s = std::get_if<ev::HostSettingsChanged>(&event)) {
    json::Value settings = std::exchange(s->settings, json::Value());
    std::optional<json::Value> replaced;
    {
      PendingSettings& slot = pending_settings();
      std::lock_guard lock(slot.mu);
      replaced = std::exchange(slot.value, std::move(settings));
    }
  }
  return event;
}

std::optional<json::Value> take_pending_host_settings() {
  PendingSettings& slot = pending_settings();
  std::lock_guard lock(slot.mu);
  return std::exchange(slot.value, std::nullopt);
}

namespace {

// The frames are made on the main thread and the call waits for it: it runs on the blocking pool, off this worker.
rt::Awaitable<void> set_session_frames(app::App& app, const EventBridge& bridge, bool want) {
  if (!bridge.open_session_frames) co_return;
  rt::Runtime* runtime = app.runtime();
  if (!runtime) {
    bridge.open_session_frames(app, want);
    co_return;
  }
  auto job = [&app, &bridge, want] { bridge.open_session_frames(app, want); };
  co_await runtime->spawn_blocking(job);
}

// The question of `session` is over: the next waiting request's window opens, brought forward.
template <class Windows>
rt::Awaitable<void> open_next_consent(const EventBridge& bridge, const std::string& session, const Windows& windows) {
  if (!bridge.consent) co_return;
  const std::optional<std::string> next = bridge.consent->done(session);
  if (!next) co_return;
  log::info(kLog, "sesja {}: okno zgody - kolej na nie", *next);
  const WatchWindow& watch = bridge.watch_window_state;
  co_await windows([&](WindowPort& port) { open_accept_window(port, *next, true, watch); });
}

}  // namespace

rt::Awaitable<void> on_host_event(app::App& app, host::HostEvent event, EventBridge bridge) {
  app::AppState* state = app.state();
  if (!state) co_return;
  const auto windows = [&](std::function<void(WindowPort&)> work) -> rt::Awaitable<void> {
    return bridge.windows ? bridge.windows(std::move(work)) : []() -> rt::Awaitable<void> { co_return; }();
  };
  const auto settings_control = [&] {
    if (bridge.cells) {
      update_settings_control(*state, *bridge.cells);
    } else {
      update_settings_control(*state);
    }
  };
  const WatchWindow& watch = bridge.watch_window_state;

  bitlocker_bookkeeping(*state, event);
  keep_network_facts(*state, event);

  if (const auto* e = std::get_if<ev::Registered>(&event)) {
    on_registered(app, *state, bridge, *e);
  } else if (const auto* e = std::get_if<ev::SignalDisconnected>(&event)) {
    state->registration.set(app::status::Offline{e->retry_in_secs});
  } else if (const auto* e = std::get_if<ev::IncomingRequest>(&event)) {
    state->sessions.with(
        [&](app::KeyedMap<app::SessionInfo>& sessions) { sessions.insert_or_assign(e->session, info_of(*e)); });
    settings_control();
    call(bridge.refresh_tray, app);
    if (!bridge.consent || bridge.consent->arrive(e->session)) {
      co_await windows([&](WindowPort& port) { open_accept_window(port, e->session, true, watch); });
    } else {
      log::info(kLog, "sesja {}: okno zgody czeka, aż skończy się pytanie o {}", e->session,
                bridge.consent->shown().value_or(""));
    }
  } else if (const auto* e = std::get_if<ev::SessionStarted>(&event)) {
    if (!keeps_main_window(*state, *e)) {
      co_await windows([&](WindowPort& port) {
        if (!port.exists(kMainWindow)) return;
        Result<bool> visible = port.is_visible(kMainWindow);
        if (!visible || !*visible) return;
        Result<bool> minimized = port.is_minimized(kMainWindow);
        if (!minimized || *minimized) return;
        log::info(kLog, "sesja {}: minimalizuję główne okno", e->session);
        if (port.minimize(kMainWindow)) state->main_minimised_for_session.set(true);
      });
    }
    const bool created = mark_started(*state, *e);
    settings_control();
    call(bridge.refresh_tray, app);
    co_await set_session_frames(app, bridge, true);
    // A session admitted while its request still waited for its window gets it now, as its drawer.
    const bool unshown = bridge.consent && bridge.consent->waiting(e->session);
    if (created || unshown) {
      co_await windows([&](WindowPort& port) { open_accept_window(port, e->session, false, watch); });
    }
    co_await open_next_consent(bridge, e->session, windows);
  } else if (const auto* e = std::get_if<ev::ScamReported>(&event)) {
    log::warn(kLog, "sesja {}: zgłoszono oszusta {}, zablokowane = {}, zgłoszenie wysłane = {}", e->session, e->from_id,
              e->blocked, e->sent);
  } else if (const auto* e = std::get_if<ev::BlockedAttempt>(&event)) {
    log::warn(kLog, "zablokowane urządzenie {} próbowało się połączyć - odrzucone", e->from_id);
  } else if (const auto* e = std::get_if<ev::PermChanged>(&event)) {
    state->sessions.with([&](app::KeyedMap<app::SessionInfo>& sessions) {
      if (auto it = sessions.find(e->session); it != sessions.end()) it->second.perm = e->perm;
    });
  } else if (const auto* e = std::get_if<ev::SessionEnded>(&event)) {
    co_await windows([&](WindowPort& port) { close_finance_window(port, e->session); });
    state->camera_sessions.with([&](app::KeyedSet& ids) { ids.erase(e->session); });
    const bool any_active = state->sessions.with([&](app::KeyedMap<app::SessionInfo>& sessions) {
      sessions.erase(e->session);
      for (const auto& [id, info] : sessions) {
        if (info.active) return true;
      }
      return false;
    });
    co_await set_session_frames(app, bridge, any_active);
    if (!any_active && state->main_minimised_for_session.take()) {
      // The window comes back as it was before the session, unless the person brought it back already.
      co_await windows([&](WindowPort& port) {
        Result<bool> minimized = port.is_minimized(kMainWindow);
        if (!minimized || !*minimized) return;
        log::info(kLog, "sesja {}: przywracam główne okno", e->session);
        (void)port.unminimize(kMainWindow);
      });
    }
    settings_control();
    call(bridge.refresh_tray, app);
    co_await open_next_consent(bridge, e->session, windows);
  } else if (const auto* e = std::get_if<ev::Draw>(&event)) {
    if (bridge.ink) {
      const util::Clock::time_point now = (bridge.clock ? *bridge.clock : util::system_clock()).now();
      co_await windows([&](WindowPort& port) { draw_on_overlays(port, *bridge.ink, now, *e); });
    }
    co_return;  // a drawing reaches the overlays only
  } else if (const auto* e = std::get_if<ev::Camera>(&event)) {
    log::info(kLog, "sesja {}: kamera {}", e->session, e->on ? "podglądana - wskaźnik" : "wyłączona");
    state->camera_sessions.with([&](app::KeyedSet& ids) {
      if (e->on) {
        ids.insert(e->session);
      } else {
        ids.erase(e->session);
      }
    });
    call(bridge.refresh_tray, app);
    if (e->on) {
      co_await windows([&](WindowPort& port) {
        open_accept_window(port, e->session, false, watch);
        const std::string label = accept_window_label(e->session);
        if (port.exists(label)) {
          (void)port.unminimize(label);
          (void)port.show(label);
        }
      });
    }
  } else if (const auto* e = std::get_if<ev::SessionSummary>(&event)) {
    if (bridge.stash_keyed_json) bridge.stash_keyed_json(app, e->session, e->summary);
  } else if (const auto* e = std::get_if<ev::PrivacyAlert>(&event)) {
    log::info(kLog, "sesja {}: widoczne wrażliwe okno {} (zdalnie: {})", e->session, e->app, e->remote);
    if (e->remote) co_await windows([&](WindowPort& port) { open_accept_window(port, e->session, true, watch); });
  } else if (const auto* e = std::get_if<ev::FinanceAlert>(&event)) {
    log::info(kLog, "sesja {}: strona finansowa {} zasłonięta - ostrzeżenie", e->session, e->site);
    co_await windows([&](WindowPort& port) { show_finance_alert(port, e->session, e->site, watch); });
  } else if (const auto* e = std::get_if<ev::FinanceAlertEnded>(&event)) {
    co_await windows([&](WindowPort& port) { close_finance_window(port, e->session); });
  } else if (const auto* e = std::get_if<ev::HostSettingsChanged>(&event)) {
    on_settings_changed(app, *state, bridge, *e);
  } else if (const auto* e = std::get_if<ev::ModuleRequest>(&event)) {
    log::info(kLog, "sesja {}: prośba o moduł {} ({}) - pytanie w szufladzie", e->session, e->module, e->id);
  } else if (const auto* e = std::get_if<ev::TrustRequest>(&event)) {
    log::info(kLog, "sesja {}: {} prosi o stały dostęp - pytanie w szufladzie", e->session, e->from_id);
  } else if (const auto* e = std::get_if<ev::BitlockerKeyRequest>(&event)) {
    log::info(kLog, "sesja {}: prośba o klucz BitLocker - pytanie w szufladzie", e->session);
    co_await windows([&](WindowPort& port) { open_accept_window(port, e->session, true, watch); });
  } else if (const auto* e = std::get_if<ev::UpdateAvailable>(&event)) {
    log::info(kLog, "aktualizacja: serwer ogłosił {}", e->version);
    call(bridge.start_update_task, app);
  } else if (const auto* e = std::get_if<ev::HelpRequest>(&event)) {
    log::info(kLog, "pomoc: nowe zgłoszenie dla serwisanta - okienko");
    co_await windows([&](WindowPort& port) { show_help_popup(port, e->id, e->category, e->excerpt, watch); });
  } else if (const auto* e = std::get_if<ev::SupportRequest>(&event)) {
    log::info(kLog, "link dla bliskich: prośba o pomoc - łączę z {}", e->device);
    if (bridge.open_viewer_window) {
      ViewerWindowRequest request;
      request.target = e->device;
      if (Result<void> opened = co_await bridge.open_viewer_window(app, std::move(request)); !opened) {
        log::warn(kLog, "link dla bliskich: nie otworzono okna połączenia: {}", opened.error().message);
      }
    }
  } else if (const auto* e = std::get_if<ev::DiagUpload>(&event)) {
    log::info(kLog, "diagnostyka automatyczna: dzienniki do panelu admina ({})", e->reason);
  } else if (const auto* e = std::get_if<ev::LocalRecording>(&event)) {
    // The host's recording of a session on this computer is finished: History lists it with that session.
    if (!e->on && !e->files.empty()) rec::rec_remember(state->data_dir, e->session, e->files);
  } else if (const auto* e = std::get_if<ev::ListUnreadable>(&event)) {
    state->unreadable_lists.with([&](std::vector<ev::ListUnreadable>& lists) {
      auto same = std::find_if(lists.begin(), lists.end(), [&](const auto& l) { return l.list == e->list; });
      if (same != lists.end()) {
        *same = *e;
      } else {
        lists.push_back(*e);
      }
    });
  }

  // Step 5: a final state of a key request whose consent window is gone is answered "hidden".
  if (const auto* e = std::get_if<ev::BitlockerKeyState>(&event);
      e && (e->state == "cancelled" || e->state == "timeout" || e->state == "closed")) {
    bool window_open = false;
    co_await windows([&](WindowPort& port) { window_open = port.exists(accept_window_label(e->session)); });
    if (!window_open) {
      with_host(*state, [&](const host::HostHandle& h) { h.answer_request(e->session, e->id, "hidden"); });
    }
  }

  // Step 6: delivery, side events first.
  std::vector<std::pair<std::string, std::string>> side;
  if (const auto* e = std::get_if<ev::SupportRequest>(&event)) {
    json::Writer w;
    w.begin_object().member("device", e->device).member("name", e->name).end_object();
    side.emplace_back("support-request", std::move(w).take());
  } else if (const auto* e = std::get_if<ev::DiagUpload>(&event)) {
    json::Writer w;
    w.begin_object().member("session", e->session).member("reason", e->reason).end_object();
    side.emplace_back("diag-upload", std::move(w).take());
  }
  std::string payload = host::host_event_json(event);
  const std::optional<std::string> only = session_of(event);
  co_await windows([&](WindowPort& port) {
    for (auto& [name, body] : side) port.emit_all(name, std::move(body));
    if (only) {
      port.emit_to(accept_window_label(*only), "host-event", std::move(payload));
    } else {
      port.emit_all("host-event", std::move(payload));
    }
  });
}

}  // namespace pontra::commands
