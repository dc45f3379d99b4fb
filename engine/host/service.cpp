#include "engine/host/service.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/primitives.hpp"
#include "engine/account/tokens.hpp"
#include "engine/host/handlers.hpp"
#include "engine/host/sleep_inhibitor.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/inbox.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"

namespace pontra::host {

namespace {

// A handler that throws is logged as a panic; the loop goes on with the next input.
template <class F>
void guarded(std::string_view what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::error("app", "PANIKA: {}: {}", what, e.what());
  } catch (...) {
    log::error("app", "PANIKA: {}: nieznany wyjatek", what);
  }
}

struct Spawned {
  HostStartArgs args;
  rt::Sender<HostEvent> events;
  HostDeps deps;
  rt::Receiver<HostCmd> commands;
  rt::WatchSender<bool> stopped;
  std::shared_ptr<session::ServiceCell> service_cell;
};

// The stop switches keep-awake off and lets its guard release the inhibition, the one path that touches it.
void stop_keep_awake(HostState& s) {
  s.keep_awake = false;
  host_sleep_inhibit(s);
}

// Waits, off the runtime's workers, until the last keep-awake change is applied, at most `limit`.
rt::Awaitable<void> keep_awake_applied(rt::BlockingPool& pool, std::shared_ptr<SleepInhibitor> inhibitor,
                                       rt::Duration limit) {
  auto wait = [inhibitor = std::move(inhibitor), limit] { return inhibitor->wait_applied(limit); };
  try {
    const bool done = co_await rt::spawn_blocking(pool, std::move(wait));
    if (!done) log::warn(kLogTarget, "koniec czuwania: zmiana nie zakonczyla sie w czasie");
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "koniec czuwania: {}", e.what());
  }
}

rt::Awaitable<void> host_service_task(Spawned sp) {
  // Step 1 and 2: the task's own channels and the signalling client's stop signal.
  auto [signal_out_tx, signal_out_rx] = rt::Channel<signal::SignalOut>();
  auto [signal_ev_tx, signal_ev_rx] = rt::Channel<signal::SignalEvent>();
  auto [to_host_tx, to_host_rx] = rt::Channel<session::SessionToHost>();
  auto [signal_stop_tx, signal_stop_rx] = rt::Watch<bool>(false);

  auto state = std::make_unique<HostState>();
  HostState& s = *state;
  s.deps = std::move(sp.deps);
  s.events = std::move(sp.events);
  s.signal_tx = std::move(signal_out_tx);
  s.to_host_tx = std::move(to_host_tx);
  s.service_cell = std::move(sp.service_cell);
  host_prepare(s, sp.args);

  // Step 13: the signalling client.
  rt::Task signal_task;
  if (s.deps.start_signal) {
    signal_task = s.deps.start_signal(s.signal_config, std::move(signal_out_rx), std::move(signal_ev_tx),
                                      std::move(signal_stop_rx));
  } else {
    signal_ev_tx.reset();
  }

  // Step 14: the tick, first due at once; missed ticks queue up and come back to back.
  auto [tick_tx, tick_rx] = rt::Channel<rt::Tick>();
  const rt::Interval schedule(s.deps.clock->now(), s.deps.tick_period, rt::MissedTicks::burst);
  rt::Task ticker;
  if (s.deps.start_ticker) {
    ticker = s.deps.start_ticker(schedule, std::move(tick_tx));
  } else {
    ticker = rt::spawn(co_await boost::asio::this_coro::executor, rt::run_ticker(schedule, std::move(tick_tx)));
  }

  if (s.deps.after_start) guarded("host after_start", [&] { s.deps.after_start(s); });

  {
    rt::Inbox<HostCmd, signal::SignalEvent, session::SessionToHost, rt::Tick> inbox(
        std::move(sp.commands), std::move(signal_ev_rx), std::move(to_host_rx), std::move(tick_rx));
    for (;;) {
      auto item = co_await inbox.recv();
      if (!item) break;
      const Now now = Now::of(*s.deps.clock);
      bool stop = false;
      switch (item->index()) {
        case 0: {
          auto& c = std::get<0>(*item);
          if (std::holds_alternative<cmd::Shutdown>(static_cast<HostCmdVariant&>(c))) {
            stop = true;
          } else {
            guarded("host_handle_cmd", [&] { host_handle_cmd(s, std::move(c), now); });
          }
          break;
        }
        case 1:
          guarded("host_on_signal", [&] { host_on_signal(s, std::move(std::get<1>(*item)), now); });
          break;
        case 2:
          guarded("host_on_session_msg", [&] { host_on_session_msg(s, std::move(std::get<2>(*item)), now); });
          break;
        case 3:
          guarded("host_tick", [&] { host_tick(s, now); });
          break;
        default:
          // Every handle gone stops the service like Shutdown; a closed signalling or tick source is skipped.
          if (std::get<4>(*item).queue != 0) continue;
          stop = true;
          break;
      }
      if (stop) break;
      guarded("host_after_input", [&] { host_after_input(s, now); });
      if (s.deps.after_input) guarded("host after_input", [&] { s.deps.after_input(s); });
    }

    // Stop, step 1: keep-awake ends, and the release is waited for off the runtime's workers.
    guarded("host stop", [&] { stop_keep_awake(s); });
    if (s.sleep_inhibitor) {
      auto applied = keep_awake_applied(s.deps.runtime->blocking(), s.sleep_inhibitor, s.deps.stop_limits.keep_awake);
      co_await std::move(applied);
    }

    // Step 2: the port-mapping task is told to stop; its handle (or that of a pending removal) is awaited below.
    std::optional<rt::Task> upnp_wait;
    if (s.upnp_task) {
      s.upnp_task->stop.send(true);
      upnp_wait = std::move(s.upnp_task->task);
      s.upnp_task.reset();
    } else if (s.upnp_removal) {
      upnp_wait = std::move(*s.upnp_removal);
      s.upnp_removal.reset();
    }

    // Step 3: every session ends with "closed"; the IDs are taken first because ending removes them.
    std::vector<std::string> ids;
    ids.reserve(s.sessions.size());
    for (const auto& [id, entry] : s.sessions) ids.push_back(id);
    const Now now = Now::of(*s.deps.clock);
    for (const auto& id : ids) {
      guarded("host_end_session", [&] { host_end_session(s, id, "closed", "closed", now); });
    }

    // Steps 4 to 6: a short settle, then bounded waits; a task that does not end in time is no longer awaited.
    co_await rt::sleep_for(s.deps.stop_limits.settle);
    if (upnp_wait) (void)co_await upnp_wait->join_for(s.deps.stop_limits.upnp);
    signal_stop_tx.send(true);
    (void)co_await signal_task.join_for(s.deps.stop_limits.signal);

    // Step 7: the state first (its senders close the shell's events and the sessions' commands), then the
    // signalling stop signal and the receivers; the handle's stop notification last.
    ticker.cancel();
    state.reset();
  }
  { auto gone = std::move(signal_stop_tx); }
  sp.stopped.send(true);
}

}  // namespace

void host_prepare(HostState& s, const HostStartArgs& args) {
  // Step 3: the shared cells.
  s.signal_config.url = args.signal_url;
  s.signal_config.key = args.device_key;
  s.signal_config.id = args.device_id;
  {
    std::lock_guard lock(s.signal_config.name->mu);
    s.signal_config.name->value = args.name;
  }
  s.device_id = args.device_id;
  s.force_relay = args.force_relay;
  s.default_ice_servers = s.deps.default_ice_servers;
  if (s.deps.last_remote_input) s.cells.last_remote_input = s.deps.last_remote_input;

  // Step 4: one event per permission the platform lacks.
  if (s.deps.platform.missing_permissions) {
    for (auto& kind : s.deps.platform.missing_permissions()) host_emit_event(s, event::PermissionMissing{kind});
  }

  // Steps 5 and 6: the identity key, temporary when it cannot be loaded or stored.
  std::optional<crypto::IdentityKey> key;
  if (s.deps.data_dir) {
    auto loaded = identity::load_or_create_identity_key(*s.deps.data_dir);
    if (loaded) {
      key.emplace(std::move(*loaded));
    } else {
      log::warn(kLogTarget, "klucz tozsamosci: {} - uzywam tymczasowego", loaded.error().message);
    }
  }
  if (!key) {
    if (auto temporary = crypto::generate_identity_key()) key.emplace(std::move(*temporary));
  }
  if (key) {
    s.identity_pub = key->public_key_text();
    s.signal_config.pub = s.identity_pub;
    s.identity = std::make_shared<const crypto::IdentityKey>(std::move(*key));
  }

  // Step 7: the unattended password.
  std::optional<std::string_view> hash;
  if (args.password_hash) hash = *args.password_hash;
  identity::set_password_hash(s.unattended, hash);

  // Step 8: the journal folder.
  if (s.deps.data_dir) s.journal_dir = *s.deps.data_dir / "journal";

  // Step 10: the UPnP port and mapping tag of this device.
  s.upnp_port = net_traversal::upnp_external_port(s.signal_config.key);
  s.upnp_tag = net_traversal::upnp_mapping_tag(s.signal_config.key);

  // Step 11: the blocked devices; the path is kept even when the file is missing, so later saves go there.
  if (s.deps.data_dir) {
    s.blocked = blocked::read_blocked_devices(*s.deps.data_dir / blocked::kFileName);
    host_report_unreadable(s, "blocked", s.blocked.unreadable);
  }

  // Step 12: the reconnect windows of a restart.
  if (s.deps.data_dir) host_grace_load(s, *s.deps.data_dir / kRestartGraceFile, Now::of(*s.deps.clock));
}

HostHandle host_spawn(HostStartArgs args, rt::Sender<HostEvent> events, HostDeps deps) {
  auto [cmd_tx, cmd_rx] = rt::Channel<HostCmd>();
  auto [stopped_tx, stopped_rx] = rt::Watch<bool>(false);
  auto cell = std::make_shared<session::ServiceCell>();
  HostHandle handle(std::move(cmd_tx), stopped_rx, cell);
  rt::Runtime* runtime = deps.runtime;
  // A named value, not a temporary: GCC 12 may destroy a prvalue argument of a coroutine twice.
  Spawned spawned{std::move(args),   std::move(events),     std::move(deps),
                  std::move(cmd_rx), std::move(stopped_tx), std::move(cell)};
  (void)runtime->spawn(host_service_task(std::move(spawned)));
  return handle;
}

HostHandle host_start(HostStartArgs args, rt::Sender<HostEvent> events, HostDeps deps) {
  if (deps.default_ice_servers.empty()) deps.default_ice_servers.emplace_back(kDefaultStunServer);
  if (!deps.verifiers.owner_sig) {
    deps.verifiers.owner_sig = [](const signal::OwnerSig& token, std::string_view session, std::string_view host_id,
                                  std::string_view viewer_id, std::optional<std::string_view> viewer_pub,
                                  std::uint64_t now) {
      return account::verify_owner_sig(token, session, host_id, viewer_id, viewer_pub, now);
    };
  }
  if (!deps.verifiers.device_cert) {
    deps.verifiers.device_cert = [](const signal::OwnerSig& cert, std::string_view account_pub,
                                    std::string_view device_id, std::string_view device_pub) {
      return account::verify_device_cert(cert, account_pub, device_id, device_pub);
    };
  }
  if (!deps.start_signal) {
    rt::Runtime* runtime = deps.runtime;
    deps.start_signal = [runtime](signal::SignalConfig config, rt::Receiver<signal::SignalOut> outgoing,
                                  rt::Sender<signal::SignalEvent> events, rt::WatchReceiver<bool> stop) {
      return signal::spawn_signal_client(*runtime, std::move(config), std::move(outgoing), std::move(events),
                                         std::move(stop));
    };
  }
  return host_spawn(std::move(args), std::move(events), std::move(deps));
}

}  // namespace pontra::host
