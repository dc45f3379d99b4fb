#pragma once

// A host service over fakes: a manual clock, a hand-driven tick, a session spawner and a signalling client that
// record what they get, and a data folder of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "engine/host/service.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/clock.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host::test {

using namespace std::chrono_literals;

class HostHarness {
 public:
  HostHarness();
  ~HostHarness();

  // Change the fakes' wiring here before start().
  HostDeps deps;
  // The signalling client ignores its stop signal and never ends.
  bool signal_never_ends = false;

  // The real signalling client, trusting the authority `ca_pem` (the local test server's), instead of the fake.
  void use_real_signal_client(std::string ca_pem, signal::SignalTimings timings = {});

  static HostStartArgs default_args();
  // The arguments for a first registration with the local signalling server at `wss_url`: no device ID yet, and a
  // device key of the 64 hexadecimal digits the server takes.
  static HostStartArgs server_args(std::string wss_url);
  void start(HostStartArgs args = default_args());

  HostHandle& handle() { return *handle_; }
  void drop_handle() { handle_.reset(); }

  // The next event, or none within `limit`.
  std::optional<HostEvent> next_event(rt::Duration limit = 5s);
  rt::Receiver<HostEvent>& events() { return events_rx_; }

  // Returns once every command sent before has been applied.
  void settle();
  // Sends Shutdown and waits for the stop notification.
  bool shutdown(rt::Duration limit = 10s);

  // Moves both clocks on and delivers the ticks that fell due.
  void advance(rt::Duration d);
  std::optional<rt::TimePoint> first_tick_due();

  // Before start(): the started host holds one running session "s1" with a lock planned after it and the
  // lock-after-last setting on; every power action it asks for is counted in `power_calls`.
  void plan_lock_after_session();
  std::atomic<int> power_calls{0};

  // A record for the sessions map, with the receiving end of its command channel kept here.
  SessionEntry add_session_entry(std::string from_id, SessionPhase phase);
  std::vector<rt::Receiver<session::SessionCmd>>& session_inboxes() { return session_inboxes_; }

  // What the signalling client had queued for it when it ended.
  std::vector<signal::SignalOut> signal_sent();

  // A task that never ends until the runtime stops it.
  rt::Task never_ending_task();

  util::ManualClock clock;
  pontra::test::TempDir dir;

 private:
  void push_due_ticks();

  rt::Receiver<HostEvent> events_rx_;
  rt::Sender<HostEvent> events_tx_;
  std::optional<HostHandle> handle_;
  std::vector<rt::Receiver<session::SessionCmd>> session_inboxes_;

  std::mutex mu_;
  std::optional<rt::Interval> schedule_;
  rt::Sender<rt::Tick> ticks_;
  std::vector<signal::SignalOut> signal_sent_;

 public:
  // Last, so that it goes first: no task it ran outlives the fakes it uses.
  rt::Runtime runtime;
};

// The first event of type E within `limit`; the events before it are dropped.
template <class E>
std::optional<E> wait_event(HostHarness& h, rt::Duration limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto ev = h.next_event(std::chrono::milliseconds(100))) {
      if (auto* e = std::get_if<E>(&*ev)) return *e;
    }
  }
  return std::nullopt;
}

}  // namespace pontra::host::test
