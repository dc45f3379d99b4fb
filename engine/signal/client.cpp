#include "engine/signal/client.hpp"

#include <boost/asio/detached.hpp>
#include <deque>
#include <exception>

#include "engine/log/log.hpp"
#include "engine/net/websocket.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/inbox.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "engine/signal/client_core.hpp"
#include "engine/signal/macs.hpp"

namespace pontra::signal {

struct ReconnectNotify::State {
  std::mutex mu;
  std::uint64_t count = 0;
  rt::WatchSender<std::uint64_t> tx;
  rt::WatchReceiver<std::uint64_t> rx;
  explicit State(rt::Watch<std::uint64_t> w) : tx(std::move(w.tx)), rx(std::move(w.rx)) {}
};

ReconnectNotify::ReconnectNotify() : state_(std::make_shared<State>(rt::Watch<std::uint64_t>(0))) {}

void ReconnectNotify::notify() const {
  std::lock_guard lock(state_->mu);
  state_->tx.send(++state_->count);
}

rt::WatchReceiver<std::uint64_t> ReconnectNotify::receiver() const {
  std::lock_guard lock(state_->mu);
  return state_->rx;
}

namespace {

using rt::Awaitable;
constexpr std::string_view kClientTarget = "krv_core::signal";

// What the loop waits for besides the host's messages. Inputs of one connection or one delay carry its number,
// so that what a finished one leaves behind is recognised and dropped.
struct Connected {
  std::uint64_t gen;
  Result<void> result;
};
struct FrameIn {
  std::uint64_t gen;
  net::WsMessage message;
};
struct ControlIn {  // a WebSocket ping, pong or close frame
  std::uint64_t gen;
};
struct EndedIn {
  std::uint64_t gen;
};
struct TickIn {
  std::uint64_t gen;
};
struct DelayOver {
  std::uint64_t gen;
};
struct StopChanged {};
struct ReconnectAsked {};
using Input = std::variant<Connected, FrameIn, ControlIn, EndedIn, TickIn, DelayOver, StopChanged, ReconnectAsked>;

std::optional<std::uint64_t> generation(const Input& in) {
  return std::visit(
      [](const auto& v) -> std::optional<std::uint64_t> {
        if constexpr (requires { v.gen; }) {
          return v.gen;
        } else {
          return std::nullopt;
        }
      },
      in);
}

enum class Outcome { reconnect, stop };

Awaitable<void> forward_stop(rt::WatchReceiver<bool> stop, rt::Sender<Input> to) {
  // GCC 12 miscompiles co_await in a loop condition, so the waits stand on their own lines here.
  for (;;) {
    const bool changed = co_await stop.changed();
    to.send(StopChanged{});  // a change, or the sender is gone
    if (!changed) co_return;
  }
}

Awaitable<void> forward_reconnect(rt::WatchReceiver<std::uint64_t> requests, rt::Sender<Input> to) {
  for (;;) {
    const bool changed = co_await requests.changed();
    if (!changed) co_return;
    to.send(ReconnectAsked{});
  }
}

Awaitable<void> tick_every(rt::TimePoint first, rt::Duration period, std::uint64_t gen, rt::Sender<Input> to) {
  rt::Interval schedule(first, period, rt::MissedTicks::burst);
  for (;;) {
    co_await rt::sleep_until(schedule.due());
    while (schedule.take(rt::SteadyClock::now())) to.send(TickIn{gen});
  }
}

Awaitable<void> delay_for(rt::Duration d, std::uint64_t gen, rt::Sender<Input> to) {
  co_await rt::sleep_for(d);
  to.send(DelayOver{gen});
}

Awaitable<void> open_socket(std::shared_ptr<net::WssClient> ws, std::string url, std::uint64_t gen,
                            rt::Sender<Input> to) {
  Result<void> r = fail("not connected");
  try {
    r = co_await ws->connect(std::move(url));
  } catch (const std::exception& e) {
    r = fail(e.what());
  }
  to.send(Connected{gen, std::move(r)});
}

Awaitable<void> read_frames(std::shared_ptr<net::WssClient> ws, std::uint64_t gen, rt::Sender<Input> to) {
  for (;;) {
    auto m = co_await ws->read();
    if (!m) break;
    to.send(FrameIn{gen, std::move(*m)});
  }
  to.send(EndedIn{gen});
}

// Cancels a helper task when the phase that started it ends.
struct TaskGuard {
  rt::Task task;
  ~TaskGuard() { task.cancel(); }
};

// Drops a connection when the phase that owns it ends, however it ends.
struct SocketGuard {
  std::shared_ptr<net::WssClient> ws;
  ~SocketGuard() {
    if (ws) ws->shutdown();
  }
};

class Client {
 public:
  Client(rt::Runtime& runtime, SignalConfig config, rt::Receiver<SignalOut> outgoing, rt::Sender<SignalEvent> events,
         rt::WatchReceiver<bool> stop, SignalClientDeps deps, rt::Channel<Input> inputs)
      : pool_(runtime.blocking()),
        config_(std::move(config)),
        events_(std::move(events)),
        stop_(std::move(stop)),
        deps_(std::move(deps)),
        input_(std::move(inputs.tx)),
        inbox_(std::move(outgoing), std::move(inputs.rx)) {
    state_.id = config_.id;
    if (!deps_.macs) deps_.macs = [] { return register_macs(); };
  }

  Awaitable<void> run() {
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    ex_ = ex;
    TaskGuard stop_forwarder{rt::spawn(ex, forward_stop(stop_, input_))};
    TaskGuard reconnect_forwarder{rt::spawn(ex, forward_reconnect(config_.reconnect.receiver(), input_))};
    for (;;) {
      if (stop_.get()) co_return;
      const Outcome outcome = co_await connect_and_run();
      if (outcome == Outcome::stop) co_return;
      const std::uint32_t units = take_retry(state_, deps_.timings);
      events_.send(signal_event::Reconnecting{units});
      const std::uint64_t gen = ++gen_;
      TaskGuard delay{rt::spawn(ex_, delay_for(deps_.timings.retry_unit * units, gen, input_))};
      const auto over = co_await wait_outside(gen);
      if (!over) co_return;
    }
  }

 private:
  // Waits, outside the connection loop, for the input of phase `gen`; nullopt when the client must stop. The
  // host's messages that arrive meanwhile are held for the next connection, a reconnect request is remembered.
  Awaitable<std::optional<Input>> wait_outside(std::uint64_t gen) {
    for (;;) {
      auto item = co_await inbox_.recv();
      if (!item) co_return std::nullopt;
      if (item->index() == 0) {
        held_.push_back(std::get<0>(std::move(*item)));
      } else if (item->index() == 2) {
        if (std::get<2>(*item).queue == 0) outgoing_closed_ = true;
      } else {
        Input in = std::get<1>(std::move(*item));
        if (std::holds_alternative<StopChanged>(in)) co_return std::nullopt;
        if (std::holds_alternative<ReconnectAsked>(in)) {
          reconnect_pending_ = true;
        } else if (generation(in) == gen) {
          co_return std::move(in);
        }
      }
    }
  }

  Awaitable<bool> write(net::WssClient& ws, const SignalOut& message) {
    auto r = co_await ws.write_text(encode_signal_out(message));
    co_return r.has_value();
  }

  void wake(std::vector<std::string> macs) {
    if (!deps_.wake) return;
    pool_.submit([f = deps_.wake, macs = std::move(macs)]() mutable { f(std::move(macs)); });
  }

  Awaitable<Outcome> connect_and_run() {
    const std::uint64_t gen = ++gen_;
    auto ws = std::make_shared<net::WssClient>(
        ex_, net::WsOptions{deps_.anchors, deps_.timings.io_limit, deps_.timings.max_message});
    SocketGuard guard{ws};
    boost::asio::co_spawn(ex_, open_socket(ws, config_.url, gen, input_), boost::asio::detached);
    auto in = co_await wait_outside(gen);
    if (!in) co_return Outcome::stop;
    if (auto& opened = std::get<Connected>(*in).result; !opened) {
      log::warn(kClientTarget, "sygnalizacja: blad polaczenia: {}", opened.error().message);
      co_return Outcome::reconnect;
    }
    co_return co_await run_connection(std::move(ws), gen);
  }

  // `socket` stays owned by the caller's guard too, which shuts it down however this phase ends.
  Awaitable<Outcome> run_connection(std::shared_ptr<net::WssClient> socket, std::uint64_t gen) {
    net::WssClient& ws = *socket;
    ConnectionState conn;
    const SignalOut reg = build_register(state_, conn, config_, deps_.app_version, deps_.macs());
    const bool registered = co_await write(ws, reg);
    if (!registered) co_return Outcome::reconnect;
    conn.last_frame_at = rt::SteadyClock::now();
    const auto period = std::chrono::duration_cast<rt::Duration>(deps_.timings.ping_period);
    TaskGuard ticker{rt::spawn(ex_, tick_every(conn.last_frame_at + period, period, gen, input_))};
    ws.on_control_frame([to = input_, gen] { to.send(ControlIn{gen}); });
    boost::asio::co_spawn(ex_, read_frames(socket, gen, input_), boost::asio::detached);

    // What the host sent while there was no connection goes first, in order.
    while (!held_.empty()) {
      SignalOut m = std::move(held_.front());
      held_.pop_front();
      const bool written = co_await write(ws, m);
      if (!written) co_return Outcome::reconnect;
    }
    if (outgoing_closed_) co_return Outcome::stop;
    if (reconnect_pending_) {
      reconnect_pending_ = false;
      co_await ws.close();
      co_return Outcome::reconnect;
    }

    for (;;) {
      auto item = co_await inbox_.recv();
      if (!item) co_return Outcome::stop;
      if (item->index() == 0) {
        const bool written = co_await write(ws, std::get<0>(*item));
        if (!written) co_return Outcome::reconnect;
        continue;
      }
      if (item->index() == 2) {
        if (std::get<2>(*item).queue != 0) continue;
        outgoing_closed_ = true;
        co_return Outcome::stop;
      }
      Input in = std::get<1>(std::move(*item));
      if (std::holds_alternative<StopChanged>(in)) {
        co_await flush_and_close(ws);
        co_return Outcome::stop;
      }
      if (std::holds_alternative<ReconnectAsked>(in)) {
        co_await ws.close();
        co_return Outcome::reconnect;
      }
      if (generation(in) != gen) continue;
      if (auto* f = std::get_if<FrameIn>(&in)) {
        conn.last_frame_at = rt::SteadyClock::now();
        if (!f->message.text) continue;
        FrameEffects fx = handle_text(state_, conn, f->message.data);
        if (fx.event) events_.send(std::move(*fx.event));
        if (fx.wake) wake(std::move(*fx.wake));
        if (fx.pong) {
          const SignalOut pong = signal_out::Pong();
          co_await write(ws, pong);  // a dead connection shows at the next read or ping
        }
        if (fx.reconnect) co_return Outcome::reconnect;
      } else if (std::holds_alternative<ControlIn>(in)) {
        conn.last_frame_at = rt::SteadyClock::now();
      } else if (std::holds_alternative<EndedIn>(in)) {
        co_return Outcome::reconnect;
      } else if (std::holds_alternative<TickIn>(in)) {
        if (handle_tick(conn, rt::SteadyClock::now(), deps_.timings) == TickAction::drop) co_return Outcome::reconnect;
        const SignalOut ping = signal_out::Ping();
        const bool pinged = co_await write(ws, ping);
        if (!pinged) co_return Outcome::reconnect;
      }
    }
  }

  // A stop while connected: what the host has already queued (its sessions' byes) is written before the close.
  Awaitable<void> flush_and_close(net::WssClient& ws) {
    while (auto item = inbox_.try_recv()) {
      if (item->index() != 0) continue;
      const bool written = co_await write(ws, std::get<0>(*item));
      if (!written) co_return;
    }
    co_await ws.close();
  }

  rt::BlockingPool& pool_;
  SignalConfig config_;
  rt::Sender<SignalEvent> events_;
  rt::WatchReceiver<bool> stop_;
  SignalClientDeps deps_;
  rt::Sender<Input> input_;
  rt::Inbox<SignalOut, Input> inbox_;
  rt::Executor ex_;
  ClientState state_;
  std::deque<SignalOut> held_;
  std::uint64_t gen_ = 0;
  bool outgoing_closed_ = false;
  bool reconnect_pending_ = false;
};

Awaitable<void> client_task(std::shared_ptr<Client> client) { co_await client->run(); }

}  // namespace

rt::Task spawn_signal_client(rt::Runtime& runtime, SignalConfig config, rt::Receiver<SignalOut> outgoing,
                             rt::Sender<SignalEvent> events, rt::WatchReceiver<bool> stop, SignalClientDeps deps) {
  auto client = std::make_shared<Client>(runtime, std::move(config), std::move(outgoing), std::move(events),
                                         std::move(stop), std::move(deps), rt::Channel<Input>());
  return runtime.spawn(client_task(std::move(client)));
}

}  // namespace pontra::signal
