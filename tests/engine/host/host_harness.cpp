#include "host_harness.hpp"

#include "engine/rt/async.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/timer.hpp"
#include "engine/signal/client.hpp"

namespace pontra::host::test {

namespace {

rt::Runtime::Options two_workers() {
  rt::Runtime::Options o;
  o.workers = 2;
  return o;
}

// Longer than any test; the runtime's stop cancels it.
rt::Awaitable<void> wait_forever() { co_await rt::sleep_for(std::chrono::hours(24)); }

}  // namespace

HostHarness::HostHarness() : runtime(two_workers()) {
  auto [tx, rx] = rt::Channel<HostEvent>();
  events_tx_ = std::move(tx);
  events_rx_ = std::move(rx);

  deps.runtime = &runtime;
  deps.clock = &clock;
  deps.data_dir = dir.path();
  deps.spawn_session = [this](session::SessionArgs) {
    auto [tx, rx] = rt::Channel<session::SessionCmd>();
    std::lock_guard lock(mu_);
    session_inboxes_.push_back(std::move(rx));
    return std::move(tx);
  };
  deps.start_signal = [this](signal::SignalConfig, rt::Receiver<signal::SignalOut> outgoing,
                             rt::Sender<signal::SignalEvent> events, rt::WatchReceiver<bool> stop) {
    auto body = [](HostHarness* self, rt::Receiver<signal::SignalOut> out, rt::Sender<signal::SignalEvent>,
                   rt::WatchReceiver<bool> stop, bool never_ends) -> rt::Awaitable<void> {
      if (never_ends) {
        co_await wait_forever();
        co_return;
      }
      (void)co_await stop.changed();
      // Everything queued before the stop is written before the client ends.
      std::vector<signal::SignalOut> sent;
      while (auto m = out.try_recv()) sent.push_back(std::move(*m));
      std::lock_guard lock(self->mu_);
      for (auto& m : sent) self->signal_sent_.push_back(std::move(m));
    };
    return runtime.spawn(body(this, std::move(outgoing), std::move(events), std::move(stop), signal_never_ends));
  };
  deps.start_ticker = [this](rt::Interval schedule, rt::Sender<rt::Tick> out) {
    {
      std::lock_guard lock(mu_);
      schedule_ = schedule;
      ticks_ = std::move(out);
    }
    push_due_ticks();
    return rt::Task();
  };
  deps.stop_limits = StopLimits{1ms, 2s, 2s};
  // Sessions started by the real spawner gather against this server: a loopback address, so no test looks up
  // or sends to an outside one.
  deps.default_ice_servers = {"stun:127.0.0.1:19302"};
}

HostHarness::~HostHarness() {
  if (handle_) shutdown();
  handle_.reset();
  runtime.stop(5s);
}

void HostHarness::use_real_signal_client(std::string ca_pem, signal::SignalTimings timings) {
  rt::Runtime* rt = &runtime;
  deps.start_signal = [rt, ca = std::move(ca_pem), timings](
                          signal::SignalConfig config, rt::Receiver<signal::SignalOut> outgoing,
                          rt::Sender<signal::SignalEvent> events, rt::WatchReceiver<bool> stop) {
    signal::SignalClientDeps d;
    d.timings = timings;
    d.anchors.pem = ca;
    d.macs = [] { return std::vector<std::string>{}; };
    return signal::spawn_signal_client(*rt, std::move(config), std::move(outgoing), std::move(events), std::move(stop),
                                       std::move(d));
  };
}

HostStartArgs HostHarness::default_args() {
  HostStartArgs a;
  a.signal_url = "wss://127.0.0.1:1/ws";
  a.device_key = "device-key-for-tests";
  a.name = "Komputer testowy";
  a.device_id = "123456789";
  return a;
}

HostStartArgs HostHarness::server_args(std::string wss_url) {
  HostStartArgs a = default_args();
  a.signal_url = std::move(wss_url);
  a.device_id.reset();
  a.device_key = std::string(64, 'a');
  return a;
}

void HostHarness::start(HostStartArgs args) {
  handle_.emplace(host_start(std::move(args), std::move(events_tx_), deps));
}

std::optional<HostEvent> HostHarness::next_event(rt::Duration limit) { return events_rx_.recv_for(limit); }

void HostHarness::settle() {
  auto done = handle_->run_sync(cmd::AccountFileChanged{});
  (void)done.wait_for(10s);
}

bool HostHarness::shutdown(rt::Duration limit) { return handle_->stop(limit); }

void HostHarness::push_due_ticks() {
  std::lock_guard lock(mu_);
  if (!schedule_) return;
  while (auto due = schedule_->take(clock.now())) (void)ticks_.send(rt::Tick{*due});
}

void HostHarness::advance(rt::Duration d) {
  clock.advance(d);
  push_due_ticks();
}

std::optional<rt::TimePoint> HostHarness::first_tick_due() {
  std::lock_guard lock(mu_);
  if (!schedule_) return std::nullopt;
  return schedule_->due() - schedule_->period();
}

void HostHarness::plan_lock_after_session() {
  deps.platform.run_power_action = [this](session::PowerAction) -> Result<void> {
    ++power_calls;
    return {};
  };
  deps.after_start = [this](HostState& s) {
    s.lock_after_last = true;
    s.sessions.emplace("s1", add_session_entry("111", phase::Active{}));
    s.lock_after_sessions.insert("s1");
  };
}

SessionEntry HostHarness::add_session_entry(std::string from_id, SessionPhase phase) {
  auto [tx, rx] = rt::Channel<session::SessionCmd>();
  SessionEntry e;
  e.from_id = std::move(from_id);
  e.from_name = "Podglad " + e.from_id;
  e.state = std::move(phase);
  e.cmd = std::move(tx);
  std::lock_guard lock(mu_);
  session_inboxes_.push_back(std::move(rx));
  return e;
}

std::vector<signal::SignalOut> HostHarness::signal_sent() {
  std::lock_guard lock(mu_);
  return signal_sent_;
}

rt::Task HostHarness::never_ending_task() { return runtime.spawn(wait_forever()); }

}  // namespace pontra::host::test
