#pragma once

// Oneshot<T>: one value from one sender to one receiver, typically the reply to a request sent over a Channel.
//
//   auto [reply, answer] = rt::Oneshot<Result<void>>();
//   commands.send(Cmd{..., std::move(reply)});
//   auto r = co_await answer.recv();          // or answer.wait_for(5s) on a plain thread
//
// A sender destroyed without sending closes it: the receiver gets nullopt. A cancelled recv() leaves the value in
// place for a later receive.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/rt/notifier.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::rt {

namespace detail {

template <class T>
class OneshotCore {
 public:
  std::optional<T> put(T value) {
    {
      std::lock_guard lock(mu_);
      if (!receiver_alive_ || sender_done_) return std::optional<T>(std::move(value));
      value_.emplace(std::move(value));
      sender_done_ = true;
    }
    notifier_->notify();
    return std::nullopt;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mu_);
      if (sender_done_) return;
      sender_done_ = true;
    }
    notifier_->notify();
  }
  void drop_receiver() {
    std::optional<T> dropped;
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    dropped.swap(value_);
  }
  // The value when it has arrived; `closed` is set when none is there and none can come.
  std::optional<T> take(bool& closed) {
    std::lock_guard lock(mu_);
    std::optional<T> v;
    v.swap(value_);
    closed = !v && sender_done_;
    return v;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return sender_done_ && !value_;
  }
  bool receiver_gone() const {
    std::lock_guard lock(mu_);
    return !receiver_alive_;
  }
  const std::shared_ptr<Notifier>& notifier() const { return notifier_; }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  bool sender_done_ = false;
  bool receiver_alive_ = true;
  std::shared_ptr<Notifier> notifier_ = Notifier::make();
};

template <class T>
Awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotCore<T>> core) {
  if (!core) co_return std::nullopt;
  for (;;) {
    const auto seen = core->notifier()->epoch();
    bool closed = false;
    if (auto v = core->take(closed)) co_return v;
    if (closed) co_return std::nullopt;
    co_await core->notifier()->wait(seen);
  }
}

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    OneshotSender(std::move(o)).swap(*this);
    return *this;
  }
  ~OneshotSender() {
    if (core_) core_->drop_sender();
  }

  // Delivers `value`; returns it back when the receiver is gone or a value was already sent.
  std::optional<T> send(T value) {
    if (!core_) return std::optional<T>(std::move(value));
    auto back = core_->put(std::move(value));
    core_.reset();
    return back;
  }
  // True when a send could not be received (receiver gone, already sent, or empty sender).
  bool is_closed() const { return !core_ || core_->receiver_gone(); }
  void swap(OneshotSender& o) noexcept { core_.swap(o.core_); }

 private:
  template <class U>
  friend struct Oneshot;
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    OneshotReceiver(std::move(o)).swap(*this);
    return *this;
  }
  ~OneshotReceiver() {
    if (core_) core_->drop_receiver();
  }

  // The value, or nullopt when the sender went away without sending (or the value was already taken).
  Awaitable<std::optional<T>> recv() { return detail::oneshot_recv(core_); }

  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    bool closed = false;
    return core_->take(closed);
  }

  // Blocks a plain thread for at most `timeout`; nullopt on timeout or when closed (see closed()).
  std::optional<T> wait_for(Duration timeout) {
    if (!core_) return std::nullopt;
    const auto deadline = SteadyClock::now() + timeout;
    const auto& n = core_->notifier();
    for (;;) {
      const auto seen = n->epoch();
      bool closed = false;
      if (auto v = core_->take(closed)) return v;
      if (closed || !n->wait_until(seen, deadline)) return core_->take(closed);
    }
  }

  // No value is waiting and none can arrive any more.
  bool closed() const { return !core_ || core_->closed(); }
  void swap(OneshotReceiver& o) noexcept { core_.swap(o.core_); }

 private:
  template <class U>
  friend struct Oneshot;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

// A new one-shot's two ends; take them apart with `auto [tx, rx] = Oneshot<T>();`.
template <class T>
struct Oneshot {
  Oneshot() {
    auto core = std::make_shared<detail::OneshotCore<T>>();
    tx = OneshotSender<T>(core);
    rx = OneshotReceiver<T>(std::move(core));
  }
  OneshotSender<T> tx;
  OneshotReceiver<T> rx;
};

}  // namespace pontra::rt
