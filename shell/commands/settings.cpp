#include "shell/commands/settings.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"
#include "shell/access_guard/weakening.hpp"
#include "shell/commands/host_events.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/config/signal_url.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/later_steps.hpp"
#include "shell/core/log_target.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::commands {
namespace {

constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxRelayBytes = 16;
// Longer than any server's address; the settings file, which its reader takes up to 1 MiB, stays readable.
constexpr std::size_t kMaxSignalUrlBytes = 4096;
constexpr std::uint16_t kLowestManualPort = 1024;
constexpr std::uint64_t kForceRelayLimitSecs = 86'401;
constexpr std::array<std::uint32_t, 7> kIdleMinutes = {0, 5, 10, 15, 30, 60, 120};

// One change at a time: the weakening check of the first phase and the writes of the second then see the same
// settings, and two changes never interleave their notifications.
std::mutex& change_mutex() {
  static std::mutex mu;
  return mu;
}

std::uint64_t unix_now(const util::Clock& clock) {
  const long long secs = util::unix_seconds(clock.wall());
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

bool lacks_feature(app::AppState& state, std::string_view feature) {
  return state.host.with(
      [&](std::optional<host::HostHandle>& h) { return h.has_value() && h->server_lacks_feature(feature); });
}

bool any_active_session(app::AppState& state) {
  return state.sessions.with([](const app::KeyedMap<app::SessionInfo>& sessions) {
    return std::any_of(sessions.begin(), sessions.end(), [](const auto& entry) { return entry.second.active; });
  });
}

void emit_all(app::App& app, std::string_view event, std::string payload) {
  if (const auto& emit = settings_deps().emit_all) emit(app, event, std::move(payload));
}

// The first phase's copy: the patch applied as the writes will apply it, for the access settings it reaches.
void apply_access_keys(const config::ConfigPatch& p, config::Config& c) {
  config::apply_config_patch(p, c);
  if (p.signal_url) c.signal_url = std::string(util::trim(*p.signal_url));
}

bool touches_security_keys(const config::ConfigPatch& p) {
  return p.signal_url || p.relay || p.clip_dir || p.clip_sync || p.upnp || p.camera_unattended ||
         p.ask_own_device_files || p.ask_own_devices || p.direct_port || p.idle_minutes || p.lock_on_end ||
         p.session_frame || p.record_auto;
}

Result<void> refuse_local_only(std::string_view line) {
  log::warn(kLog, "{}", line);
  return fail("perm.local_only");
}

// Phase 1: refusals that depend on who is changing the settings, before anything changes.
Result<void> refusals(app::AppState& state, const config::ConfigPatch& patch, const ControlCells& cells,
                      const util::Clock& clock) {
  const std::vector<std::string> labels = state.config.with([&](const config::Config& current) {
    config::Config copy = current;
    apply_access_keys(patch, copy);
    return access_guard::access_change_labels(config::access_from_config(current, json::Value()),
                                              config::access_from_config(copy, json::Value()));
  });
  if (!labels.empty()) {
    if (Result<void> guard = local_change_guard(state, cells, clock); !guard) {
      log::warn(kLog, "osłabienie ustawień dostępu odrzucone ({})", guard.error().message);
      return guard;
    }
  }
  const bool remote = remote_input_now(cells, clock);
  if (remote && !cells.full_settings_control.load() && touches_security_keys(patch)) {
    return refuse_local_only("zmiana ustawień bezpieczeństwa odrzucona - zdalne wejście");
  }
  if (remote && patch.console == true) {
    return refuse_local_only("włączenie konsoli poleceń odrzucone - zdalne wejście");
  }
  if (remote && patch.camera_unattended == true) {
    return refuse_local_only("kamera w sesjach bez nadzoru: włączenie odrzucone - zdalne wejście");
  }
  return {};
}

host::NetworkSettings network_settings(const config::Config& c) {
  host::NetworkSettings n;
  if (!c.relay.empty()) n.preferred_relay = c.relay;
  n.manual_port = c.direct_port;
  n.upnp = c.upnp;
  return n;
}

// Phase 2's log lines and host notifications, row by row in the table order, for a change already checked and
// written: `before` and `after` are the settings around it.
void announce(app::App& app, app::AppState& state, const config::ConfigPatch& p, const config::Config& before,
              const config::Config& after) {
  if (p.mask_passwords) {
    log::info(kLog, "zasłanianie menedżerów i pól haseł: {}", after.mask_passwords);
    with_host(state, [&](const host::HostHandle& h) { h.set_mask_passwords(after.mask_passwords); });
  }
  if (p.mask_own) {
    log::info(kLog, "zasłanianie haseł także przy moich urządzeniach: {}", after.mask_own);
    with_host(state, [&](const host::HostHandle& h) { h.send(host::cmd::SetMaskOwn{after.mask_own}); });
  }
  if (p.finance_protection || p.finance_own) {
    log::info(kLog, "ochrona bankowa: {}, także przed moimi urządzeniami: {}", after.finance_protection,
              after.finance_own);
    with_host(state, [&](const host::HostHandle& h) { h.set_finance(after.finance_protection, after.finance_own); });
  }
  if (p.ask_own_devices) {
    log::info(kLog, "pytaj o zgodę przy moich urządzeniach: {}", after.ask_own_devices);
    app::send_host_request(state, app::host_request::OwnDevices{after.ask_own_devices});
  }
  if (p.console) {
    log::info(kLog, "konsola poleceń na tym komputerze: {}", after.console);
    with_host(state, [&](const host::HostHandle& h) { h.send(host::cmd::SetConsole{after.console}); });
  }
  if (p.invite_only) {
    log::info(kLog, "ochrona ID (tylko zaproszenia i moje urządzenia): {}", after.invite_only);
    // Switching it on while it is on already asks the server to confirm it again.
    const bool reaffirm = after.invite_only && before.invite_only;
    with_host(state, [&](const host::HostHandle& h) {
      if (reaffirm) {
        h.retry_invite_only();
      } else {
        h.set_invite_only(after.invite_only);
      }
    });
  }
  if (p.hide_id) log::info(kLog, "ukryj numer na ekranie: {}", after.hide_id);
  if (p.keep_awake) {
    log::info(kLog, "nie usypiaj komputera podczas sesji: {}", after.keep_awake);
    with_host(state, [&](const host::HostHandle& h) { h.set_keep_awake(after.keep_awake); });
  }
  if (p.camera_unattended) {
    log::info(kLog, "kamera w sesjach bez nadzoru: {}", after.camera_unattended);
    app::send_host_request(state, app::host_request::CameraUnattended{after.camera_unattended});
  }
  if (p.idle_minutes || p.lock_on_end) {
    log::info(kLog, "ochrona sesji: rozłączenie po {} min bezczynności, blokada po sesji {}", after.idle_minutes,
              after.lock_on_end);
    with_host(state, [&](const host::HostHandle& h) { h.set_idle_protection(after.idle_minutes, after.lock_on_end); });
  }
  if (p.clip_sync) log::info(kLog, "synchronizacja schowka: {}", after.clip_sync);
  if (p.clip_dir) log::info(kLog, "kierunek schowka: {}", after.clip_dir);
  if (p.clip_sync || p.clip_dir) {
    const config::ClipDirections clip = config::clip_dir_check(after);
    app::send_host_request(state, app::host_request::ClipDirections{clip.send, clip.receive});
  }
  if (p.direct_port || p.upnp || p.relay) {
    log::info(kLog, "sieć: UPnP {}, port {}, przekaźnik {}", after.upnp, after.direct_port,
              after.relay.empty() ? std::string_view("najbliższy") : std::string_view(after.relay));
    app::send_host_request(state, app::host_request::Network{network_settings(after)});
  }
  if (p.session_frame) log::info(kLog, "ramka wokół ekranu podczas połączenia: {}", after.session_frame);
  if (p.record_auto) log::info(kLog, "nagrywanie każdej sesji: {}", after.record_auto);
  if (p.openh264) {
    log::info(kLog, "kodek OpenH264 od Cisco: {}", after.openh264);
    if (app.host_wiring.enable_codec) app.host_wiring.enable_codec(state.data_dir, after.openh264);
  }
  if (p.ask_own_device_files) {
    log::info(kLog, "pytaj o zgodę przy pobieraniu plików na moje urządzenia: {}", after.ask_own_device_files);
    app::send_host_request(state, app::host_request::OwnDeviceFiles{after.ask_own_device_files});
  }
  if (after.force_relay != before.force_relay) {
    log::info(kLog, "zawsze przez serwer pośredniczący: {}", after.force_relay);
    app::send_host_request(state, app::host_request::ForceRelay{after.force_relay});
  }
}

bool valid_relay(std::string_view relay) {
  return relay.size() <= kMaxRelayBytes && std::all_of(relay.begin(), relay.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
         });
}

}  // namespace

SettingsDeps& settings_deps() {
  static SettingsDeps deps = [] {
    SettingsDeps d;
    d.emit_all = [](app::App& app, std::string_view event, std::string payload) {
      if (ui::Shell* shell = app.shell()) shell->emit_all(std::string(event), std::move(payload));
    };
    d.open_session_frames = [](app::App& app, bool any_active) { open_session_frames(app, any_active); };
    d.sync_autostart = [](bool enabled) { app::sync_autostart(enabled); };
    return d;
  }();
  return deps;
}

std::string settings_view_json(app::AppState& state) {
  const bool invite_only_unsupported = lacks_feature(state, "invite_only");
  const bool help_unsupported = lacks_feature(state, "help");
  const bool help_ticket_unsupported = lacks_feature(state, "help_ticket");
  json::Writer w;
  state.config.with([&](const config::Config& c) {
    const app::SecurityState security = state.security_state.copy();
    const bool has_password = security == app::SecurityState::unknown ? c.unattended_password_hash.has_value()
                                                                      : security == app::SecurityState::yes;
    w.begin_object()
        .member("device_id", c.device_id)
        .member("name", c.name)
        .member("has_password", has_password)
        .member("signal_url", c.signal_url)
        .member("force_relay", c.force_relay)
        .member("scam_warning_seen", c.scam_warning_seen)
        .member("mock", false)
        .member("autostart", c.autostart)
        .member("autostart_available", true)
        .member("ask_own_devices", c.ask_own_devices)
        .member("mask_passwords", c.mask_passwords)
        .member("mask_own", c.mask_own)
        .member("finance_protection", c.finance_protection)
        .member("finance_own", c.finance_own)
        .member("ask_own_device_files", c.ask_own_device_files)
        .member("openh264", c.openh264)
        .member("record_auto", c.record_auto)
        .member("keep_awake", c.keep_awake)
        .member("console", c.console)
        .member("camera_unattended", c.camera_unattended)
        .member("clip_sync", c.clip_sync)
        .member("clip_dir", c.clip_dir)
        .member("idle_minutes", c.idle_minutes)
        .member("lock_on_end", c.lock_on_end)
        .member("session_frame", c.session_frame)
        .member("unattended_allow", c.unattended_allow)
        .member("invite_only", c.invite_only)
        .member("invite_only_unsupported", invite_only_unsupported)
        .member("help_unsupported", help_unsupported)
        .member("help_ticket_unsupported", help_ticket_unsupported)
        .member("hide_id", c.hide_id)
        .member("upnp", c.upnp)
        .member("direct_port", c.direct_port)
        .member("relay", c.relay)
        .end_object();
  });
  return std::move(w).take();
}

Result<config::Config> patched_config(const config::Config& current, const config::ConfigPatch& p,
                                      const ChangeFacts& facts) {
  config::Config c = current;
  const bool weakening_refused = facts.remote_input && !facts.full_control;
  if (p.name) {
    const std::string_view name = util::trim(*p.name);
    const std::size_t chars = util::utf8_code_points(name).size();
    if (chars == 0 || chars > kMaxNameChars) return fail("err.name_length");
    c.name = std::string(name);
  }
  if (p.signal_url) {
    const std::string_view url = util::trim(*p.signal_url);
    if (url.size() > kMaxSignalUrlBytes || !config::is_wss_url(url)) return fail("err.server_url");
    c.signal_url = std::string(url);
  }
  if (p.force_relay) {
    c.force_relay = *p.force_relay;
    c.force_relay_since = *p.force_relay ? std::optional<std::uint64_t>(facts.now_unix) : std::nullopt;
  }
  if (p.mask_passwords) {
    if (!*p.mask_passwords && weakening_refused) return fail("perm.remote_input");
    c.mask_passwords = *p.mask_passwords;
  }
  if (p.mask_own) {
    if (!*p.mask_own && weakening_refused) return fail("perm.remote_input");
    c.mask_own = *p.mask_own;
  }
  if (p.finance_protection || p.finance_own) {
    const bool protection = p.finance_protection.value_or(c.finance_protection);
    const bool own = p.finance_own.value_or(c.finance_own);
    if ((c.finance_protection && !protection) || (c.finance_own && !own)) {
      if (weakening_refused) return fail("perm.remote_input");
      if (facts.any_active_session && facts.any_active_session()) return fail("err.finance_locked");
    }
    c.finance_protection = protection;
    c.finance_own = own;
  }
  if (p.ask_own_devices) c.ask_own_devices = *p.ask_own_devices;
  if (p.console) c.console = *p.console;
  if (p.invite_only) {
    if (!*p.invite_only && weakening_refused) return fail("perm.remote_input");
    c.invite_only = *p.invite_only;
  }
  if (p.hide_id) {
    if (!*p.hide_id && weakening_refused) return fail("perm.remote_input");
    c.hide_id = *p.hide_id;
  }
  if (p.keep_awake) c.keep_awake = *p.keep_awake;
  if (p.camera_unattended) c.camera_unattended = *p.camera_unattended;
  if (p.idle_minutes) {
    if (std::find(kIdleMinutes.begin(), kIdleMinutes.end(), *p.idle_minutes) == kIdleMinutes.end()) {
      return fail("err.unknown");
    }
    c.idle_minutes = *p.idle_minutes;
  }
  if (p.lock_on_end) c.lock_on_end = *p.lock_on_end;
  if (p.clip_sync) c.clip_sync = *p.clip_sync;
  if (p.clip_dir) {
    if (*p.clip_dir != "both" && *p.clip_dir != "to_me" && *p.clip_dir != "to_remote") return fail("err.unknown");
    c.clip_dir = *p.clip_dir;
  }
  if (p.direct_port && *p.direct_port != 0 && *p.direct_port < kLowestManualPort) return fail("err.port_invalid");
  if (p.relay && !valid_relay(*p.relay)) return fail("err.unknown");
  if (p.direct_port) c.direct_port = *p.direct_port;
  if (p.upnp) c.upnp = *p.upnp;
  if (p.relay) c.relay = *p.relay;
  if (p.session_frame) c.session_frame = *p.session_frame;
  if (p.record_auto) c.record_auto = *p.record_auto;
  if (p.openh264) c.openh264 = *p.openh264;
  if (p.ask_own_device_files) c.ask_own_device_files = *p.ask_own_device_files;
  return c;
}

Result<void> set_config(app::App& app, const config::ConfigPatch& patch, const ControlCells& cells,
                        const util::Clock& clock) {
  app::AppState* state = app.state();
  if (!state) return fail("err.unknown");
  std::lock_guard one_at_a_time(change_mutex());
  if (Result<void> refused = refusals(*state, patch, cells, clock); !refused) return refused;

  ChangeFacts facts;
  facts.remote_input = remote_input_now(cells, clock);
  facts.full_control = cells.full_settings_control.load();
  facts.any_active_session = [state] { return any_active_session(*state); };
  facts.now_unix = unix_now(clock);
  const Result<bool> url_changed = state->config.with([&](config::Config& c) -> Result<bool> {
    Result<config::Config> next = patched_config(c, patch, facts);
    if (!next) return fail(next.error());
    const config::Config before = std::exchange(c, std::move(*next));
    announce(app, *state, patch, before, c);
    return before.signal_url != c.signal_url;
  });
  if (!url_changed) return fail(url_changed.error());

  app::persist_settings(*state);
  if (patch.session_frame) {
    if (const auto& frames = settings_deps().open_session_frames) frames(app, any_active_session(*state));
  }
  if (*url_changed) {
    start_host(app);
  } else {
    app::push_host_settings(*state);
  }
  emit_all(app, "config-changed", "null");
  if (patch.name) push_device_name(app);
  return {};
}

std::string viewer_identity(app::App& app, const util::Clock& clock) {
  app::AppState& state = *app.state();
  const bool switched_off = state.config.with([&](config::Config& c) {
    if (!c.force_relay) return false;
    bool expired = !c.force_relay_since.has_value();
    const long long now = util::unix_seconds(clock.wall());
    if (!expired && now >= 0) {
      const auto now_secs = static_cast<std::uint64_t>(now);
      const std::uint64_t since = *c.force_relay_since;
      expired = (now_secs > since ? now_secs - since : 0) >= kForceRelayLimitSecs;
    }
    if (!expired) return false;
    log::info(kLog, "tylko przez serwer: wyłączone (minęło 24 h albo brak daty włączenia)");
    c.force_relay = false;
    c.force_relay_since = std::nullopt;
    return true;
  });
  if (switched_off) {
    app::persist_settings(state);
    with_host(state, [](const host::HostHandle& h) { h.send(host::cmd::SetForceRelay{false}); });
    emit_all(app, "config-changed", "null");
  }
  json::Writer w;
  state.config.with([&](const config::Config& c) {
    const std::string in_use = state.signal_url_in_use.copy();
    w.begin_object()
        .member("id", c.device_id)
        .member("key", c.device_key)
        .member("name", c.name)
        .member("signal_url", in_use.empty() ? c.signal_url : in_use)
        .member("force_relay", c.force_relay)
        .member("relay", c.relay)
        .end_object();
  });
  return std::move(w).take();
}

void set_autostart(app::App& app, bool enabled) {
  app::AppState& state = *app.state();
  state.config.with([&](config::Config& c) { c.autostart = enabled; });
  app::persist_settings(state);
  if (const auto& sync = settings_deps().sync_autostart) sync(enabled);
}

void push_device_name(app::App& app) {
  app::AppState* state = app.state();
  if (!state) return;
  std::string name = state->config.with([](config::Config& c) {
    c.name_pending = true;
    return c.name;
  });
  app::persist_settings(*state);
  rt::Runtime* runtime = app.runtime();
  if (!runtime) return;
  app::with_host(*state, [&](host::HostHandle& h) { runtime->spawn(device_name_task(app, h, std::move(name))); });
}

rt::Awaitable<void> device_name_task(app::App& app, host::HostHandle host, std::string name) {
  rt::OneshotReceiver<Result<host::ApiReply>> reply = host.set_alias("name", name);
  auto wait = reply.recv();
  std::optional<Result<host::ApiReply>> answer = co_await std::move(wait);
  if (!answer) co_return;  // the host went away; the name stays pending
  if (!*answer) {
    log::info(kLog, "nazwa: ponowienie po rejestracji ({})", answer->error().message);
    co_return;
  }
  const host::ApiReply& api = **answer;
  if (api.status == 429 || api.status >= 500) {
    log::warn(kLog, "nazwa: serwer odpowiedział {}, ponowienie po rejestracji", api.status);
    co_return;
  }
  app::AppState* state = app.state();
  if (!state) co_return;
  // A name changed meanwhile stays pending for its own attempt.
  state->config.with([&](config::Config& c) {
    if (c.name == name) c.name_pending = false;
  });
  app::persist_settings(*state);
  if (api.status < 200 || api.status > 299) co_return;
  if (const json::Value* alias = api.body.is_object() ? api.body.find("alias") : nullptr; alias && alias->is_string()) {
    set_cached_alias(*state, std::string(*alias->as_string()));
  }
  emit_all(app, "device-name", json::write(api.body));
}

void register_settings_commands(Registry& reg) {
  reg.sync("get_config", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    return Answer::json_text(settings_view_json(*std::get<0>(*p)));
  });
  // The change blocks (saving, a host restart that may probe servers), so it runs on the blocking pool; the patch
  // reaches the worker through a shared record, built outside the co_await expression.
  reg.async_task("set_config", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(st, record("patch", config::read_config_patch));
    if (!p) co_return p.error();
    auto patch = std::make_shared<config::ConfigPatch>(std::get<1>(std::move(*p)));
    app::App* app = &c.app();
    const ControlCells* cells = &cells_of(c);
    const util::Clock* clock = &clock_of(c);
    auto job = [app, patch, cells, clock]() -> Result<std::string> {
      if (Result<void> done = set_config(*app, *patch, *cells, *clock); !done) return fail(done.error());
      return settings_view_json(*app->state());
    };
    auto work = app->runtime()->spawn_blocking(std::move(job));
    Result<std::string> view = co_await std::move(work);
    if (!view) co_return Answer::error(view.error().message);
    co_return Answer::json_text(std::move(*view));
  });
  reg.sync("set_autostart", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<bool>("enabled"));
    if (!p) return p.error();
    set_autostart(c.app(), std::get<1>(*p));
    return Answer::null();
  });
  reg.sync("viewer_identity", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    return Answer::json_text(viewer_identity(c.app(), c.context().clock ? *c.context().clock : util::system_clock()));
  });
}

}  // namespace pontra::commands
