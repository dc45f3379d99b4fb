#include "shell/commands/host_start.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <utility>

#include "engine/appinfo/appinfo.hpp"
#include "engine/capture/openh264_lib.hpp"
#include "engine/host/default_deps.hpp"
#include "engine/host/service.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/session/startup.hpp"
#include "engine/session/task.hpp"
#include "engine/session/waiters.hpp"
#include "engine/util/fs.hpp"
#include "shell/commands/host_events.hpp"
#include "shell/config/persist.hpp"
#include "shell/config/signal_url.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/later_steps.hpp"
#include "shell/core/log_target.hpp"

namespace pontra::commands {
namespace {

constexpr std::string_view kFinanceListFile = "finance-list.json";
// The service's signed list is a few hundred kilobytes; a file far larger is not one it wrote.
constexpr std::size_t kFinanceListMaxBytes = 8 * 1024 * 1024;

// One setting read under a short hold of the settings lock.
template <class F>
auto live(app::AppState& state, F read) {
  return state.config.with([&](const config::Config& c) { return read(c); });
}

// The start-up commands, in their fixed order, through the new handle before anyone else can reach it. Rows that
// the start record's copy does not fix read the live settings, so a change made meanwhile is not lost.
void send_startup_commands(const host::HostHandle& h, app::AppState& state, const config::Config& copy) {
  const auto path = [&](std::string_view name) { return (state.data_dir / name).string(); };
  h.send(host::cmd::LoadUpdateGrace{path("update-grace.json")});
  h.send(host::cmd::SetPassesPath{path("session-passes.json")});
  h.send(host::cmd::LoadTrusted{path("trusted-operators.json")});
  h.send(host::cmd::LoadAccount{path("account.json")});
  h.send(host::cmd::LoadInvites{path("invites.json")});
  h.send(host::cmd::SetOwnDevicesNoPassword{!copy.ask_own_devices});
  h.send(host::cmd::SetMaskPasswords{copy.mask_passwords});
  h.send(host::cmd::SetMaskOwn{copy.mask_own});
  const auto [finance, finance_own] =
      live(state, [](const config::Config& c) { return std::pair(c.finance_protection, c.finance_own); });
  h.set_finance(finance, finance_own);
  h.send(host::cmd::SetOwnDeviceFiles{!copy.ask_own_device_files});
  h.set_keep_awake(live(state, [](const config::Config& c) { return c.keep_awake; }));
  h.send(host::cmd::SetAllowList{live(state, [](const config::Config& c) { return c.unattended_allow; })});
  h.set_invite_only(live(state, [](const config::Config& c) { return c.invite_only; }));
  h.send(host::cmd::CameraAvailable{false});
  h.send(host::cmd::SetCameraUnattended{live(state, [](const config::Config& c) { return c.camera_unattended; })});
  const auto [idle_minutes, lock_after] =
      live(state, [](const config::Config& c) { return std::pair(c.idle_minutes, c.lock_on_end); });
  h.set_idle_protection(idle_minutes, lock_after);
  const config::ClipDirections clip = live(state, [](const config::Config& c) { return config::clip_dir_check(c); });
  h.send(host::cmd::SetClipSync{clip.send, clip.receive});
  h.send(host::cmd::SetNetwork{live(state, [](const config::Config& c) {
    host::NetworkSettings n;
    if (!c.relay.empty()) n.preferred_relay = c.relay;
    n.manual_port = c.direct_port;
    n.upnp = c.upnp;
    return n;
  })});
  h.send(host::cmd::ApplyHostSettings{
      live(state, [](const config::Config& c) { return config::host_settings_object(c); })});
}

// The list stored by the last refresh goes to the host at every start; a file that is missing or not JSON is
// skipped without a word.
void hand_over_stored_list(app::AppState& state, const app::HostWiring& wiring) {
  const std::optional<std::string> text =
      util::read_file_bounded(state.data_dir / kFinanceListFile, kFinanceListMaxBytes);
  if (!text) return;
  Result<json::Value> document = json::parse(*text);
  if (!document) return;
  Result<std::uint64_t> outcome = fail("no_host");
  app::with_host_signed_list(state, outcome, *document, [&](const host::HostHandle& h, const json::Value& d) {
    return verify_signed_list(h, d, wiring);
  });
  if (outcome) {
    log::info(kLog, "ochrona bankowa: lista domen z pliku, wersja {}", *outcome);
  } else {
    log::info(kLog, "ochrona bankowa: zapisana lista ({})", outcome.error().message);
  }
}

}  // namespace

app::HostWiring default_host_wiring(net::TrustAnchors anchors, std::vector<std::string> stun_servers,
                                    config::SignalChoice choice) {
  app::HostWiring w;
  w.start = [anchors = std::move(anchors), stun_servers = std::move(stun_servers)](
                app::App& app, host::HostStartArgs args, rt::Sender<host::HostEvent> events) {
    host::DefaultHostOptions options;
    options.data_dir = app.state()->data_dir;
    options.service_addresses = {config::primary_signal_url(), config::fallback_signal_url()};
    options.anchors = anchors;
    options.app_version = appinfo::app_version();
    options.last_remote_input = control_cells().last_remote_input_ms;
    host::HostDeps deps = host::default_host_deps(*app.runtime(), std::move(options));
    if (!stun_servers.empty()) deps.default_ice_servers = stun_servers;
    session::SessionEnv env;
    env.runtime = app.runtime();
    env.data_dir = app.state()->data_dir;
    env.trust_anchors_pem = anchors.pem;
    env.vpn_probe = session::detect_vpn;
    deps.spawn_session = session::session_spawner(std::move(env));
    deps.notify_session_waiters = session::notify_session_waiters;
    return host::host_start(std::move(args), std::move(events), std::move(deps));
  };
  w.enable_codec = [](const std::filesystem::path& data_dir, bool allowed) {
    // The library state is process-wide and takes its configuration only before its first use.
    static std::once_flag configured;
    std::call_once(configured, [&] {
      capture::H264LibConfig codec;
      codec.data_dir = [data_dir]() -> std::optional<std::filesystem::path> { return data_dir; };
      (void)capture::h264lib_configure(std::move(codec));
    });
    capture::h264lib_enable(allowed);
  };
  w.choose_signal_url = [choice = std::move(choice)](std::string_view configured) {
    return config::choose_signal_url(configured, choice);
  };
  w.choice_blocks = true;
  w.check_finance_list = [](const host::cmd::SetFinanceList& list) {
    return app::finance_list_update(list.list, list.sig, list.key);
  };
  w.start_finance_list_task = [](app::App& app, std::string signal_url) {
    app::finance_list_task(app, std::move(signal_url));
  };
  w.on_event = [](app::App& app, host::HostEvent event) {
    return on_host_event(app, convert_host_event(std::move(event)), default_event_bridge(app));
  };
  return w;
}

namespace {

std::string chosen_signal_url(const app::HostWiring& wiring, const std::string& configured) {
  return wiring.choose_signal_url ? wiring.choose_signal_url(configured) : configured;
}

// The start itself, once the address is chosen for the configured one.
void start_with_signal_url(app::App& app, const std::string& configured, const std::string& signal_url) {
  app::AppState* state = app.state();
  rt::Runtime* runtime = app.runtime();
  const app::HostWiring& wiring = app.host_wiring;
  if (!state || !runtime || !wiring.start) return;
  // Two overlapping starts could otherwise swap their handles in either order and leave the host of the older
  // settings running.
  std::lock_guard start_lock(app.host_start_mutex);

  const config::Config copy = state->config.copy();
  // The address changed while it was being chosen: the change's own start brings the host for the new one.
  if (copy.signal_url != configured) return;
  if (wiring.enable_codec) wiring.enable_codec(state->data_dir, copy.openh264);
  state->signal_url_in_use.set(signal_url);

  auto [event_tx, event_rx] = rt::Channel<host::HostEvent>();
  host::HostStartArgs args;
  args.signal_url = signal_url;
  args.device_key = copy.device_key;
  args.name = copy.name;
  args.device_id = copy.device_id;
  args.password_hash = copy.unattended_password_hash;
  args.force_relay = copy.force_relay;
  host::HostHandle handle = wiring.start(app, std::move(args), std::move(event_tx));

  send_startup_commands(handle, *state, copy);
  if (std::optional<host::HostHandle> previous = replace_host_handle(*state, std::move(handle))) {
    previous->send(host::cmd::Shutdown{});
  }
  state->registration.set(app::status::Connecting{});
  state->host.with([&](std::optional<host::HostHandle>& host) {
    if (host) host->send(host::cmd::SetConsole{copy.console});
  });
  hand_over_stored_list(*state, wiring);

  if (!app.finance_list_task_started) {
    app.finance_list_task_started = true;
    if (wiring.start_finance_list_task) wiring.start_finance_list_task(app, signal_url);
  }
  runtime->spawn(host_event_task(app, std::move(event_rx)));
}

rt::Awaitable<void> choose_then_start(app::App& app, std::string configured) {
  // The job owns copies: a stop of the runtime ends this wait, not the probe, which then runs out on its own.
  auto job = [chooser = app.host_wiring.choose_signal_url, configured]() {
    return chooser ? chooser(configured) : configured;
  };
  std::string signal_url;
  try {
    auto choice = app.runtime()->spawn_blocking(std::move(job));
    signal_url = co_await std::move(choice);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log::error(kLog, "start hosta: {}", e.what());
    co_return;
  } catch (const std::exception& e) {
    log::error(kLog, "start hosta: {}", e.what());
    co_return;
  }
  start_with_signal_url(app, configured, signal_url);
}

}  // namespace

void start_host(app::App& app) {
  app::AppState* state = app.state();
  rt::Runtime* runtime = app.runtime();
  const app::HostWiring& wiring = app.host_wiring;
  if (!state || !runtime || !wiring.start) return;
  const std::string configured = live(*state, [](const config::Config& c) { return c.signal_url; });
  if (!wiring.choice_blocks) {
    start_with_signal_url(app, configured, chosen_signal_url(wiring, configured));
    return;
  }
  // The pages show the new host's progress from now on, while the servers are probed.
  state->registration.set(app::status::Connecting{});
  runtime->spawn(choose_then_start(app, configured));
}

Result<std::uint64_t> verify_signed_list(const host::HostHandle& host, const json::Value& document,
                                         const app::HostWiring& wiring) {
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = document.is_object() ? document.find(key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(*v->as_string());
  };
  std::optional<std::string> payload = text("payload"), sig = text("sig"), kid = text("kid");
  if (!payload || !sig || !kid) return fail("format");
  return host.set_finance_list({std::move(*payload), std::move(*sig), std::move(*kid)},
                               [&](const host::cmd::SetFinanceList& list) -> Result<std::uint64_t> {
                                 if (!wiring.check_finance_list) return fail("unsupported");
                                 return wiring.check_finance_list(list);
                               });
}

std::optional<host::HostHandle> replace_host_handle(app::AppState& state, std::optional<host::HostHandle> next) {
  return state.guard_holders.with([&](const app::KeyedSet& holders) {
    return state.host.with([&](std::optional<host::HostHandle>& host) {
      if (!holders.empty()) {
        if (host) host->send(host::cmd::GuardState{false});
        if (next) next->send(host::cmd::GuardState{true});
      }
      return std::exchange(host, std::move(next));
    });
  });
}

void release_window_guards(app::App& app, std::string_view label) {
  app::AppState* state = app.state();
  if (!state) return;
  const std::string prefix = std::string(label) + "/";
  state->guard_holders.with([&](app::KeyedSet& holders) {
    const bool held = !holders.empty();
    std::erase_if(holders, [&](const std::string& key) { return key.starts_with(prefix); });
    if (!held || !holders.empty()) return;
    state->host.with([](std::optional<host::HostHandle>& host) {
      if (host) host->send(host::cmd::GuardState{false});
    });
  });
}

void set_cached_alias(app::AppState& state, std::string alias) {
  state.registration.with([&](app::StatusView& status) {
    if (auto* online = std::get_if<app::status::Online>(&status)) online->alias = std::move(alias);
  });
}

rt::Awaitable<void> host_event_task(app::App& app, rt::Receiver<host::HostEvent> events) {
  while (std::optional<host::HostEvent> event = co_await events.recv()) {
    if (!app.host_wiring.on_event) continue;
    try {
      co_await app.host_wiring.on_event(app, std::move(*event));
    } catch (const boost::system::system_error& e) {
      // The runtime's stop cancels the task; that is its end, not a failure of the handler.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      log::error(kLog, "PANIKA: {}", e.what());
    } catch (const std::exception& e) {
      log::error(kLog, "PANIKA: {}", e.what());
    } catch (...) {
      log::error(kLog, "PANIKA: {}", "unknown exception");
    }
  }
}

}  // namespace pontra::commands
