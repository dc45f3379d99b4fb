#pragma once

// Channel<T>: an unbounded queue with many senders and one receiver, usable from coroutines and plain threads.
//
//   auto [tx, rx] = rt::Channel<Msg>();
//   tx.send(Msg{...});                    // any thread; hands the value back when the receiver is gone
//   auto m = co_await rx.recv();          // nullopt once every sender is gone and the queue is drained
//   rt::WeakSender<Msg> weak(tx);         // keeps nothing open; weak.upgrade() is a sender while one is left
//
// Sends never wait. The receiver sees "closed" only after it has taken everything that was sent. Wake-ups are
// posted to the waiting coroutine's executor, never run under the channel's lock. A cancelled recv() loses
// nothing: values stay queued until a receive takes them. Coroutines awaiting recv() include engine/rt/async.hpp.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/rt/notifier.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::rt {

template <class... Ts>
class Inbox;

namespace detail {

// What every channel core shares: the queue, the count of senders, the receiver's presence and the notifier its
// receiver waits on. The cores add their own push, pop and receiver's end.
template <class T>
class CoreBase {
 public:
  bool drained_and_closed() const {
    std::lock_guard lock(mu_);
    return queue_.empty() && senders_ == 0;
  }
  bool receiver_gone() const {
    std::lock_guard lock(mu_);
    return !receiver_alive_;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::shared_ptr<Notifier> n;
    {
      std::lock_guard lock(mu_);
      if (--senders_ != 0) return;
      n = notifier_;
    }
    n->notify();
  }

  std::shared_ptr<Notifier> notifier() const {
    std::lock_guard lock(mu_);
    return notifier_;
  }
  // An Inbox puts several channels behind one notifier so one waiter hears all of them.
  void set_notifier(std::shared_ptr<Notifier> n) {
    std::lock_guard lock(mu_);
    notifier_ = std::move(n);
  }

 protected:
  CoreBase() : notifier_(Notifier::make()) {}

  // Marks the receiver gone and empties the queue; the values are dropped outside the lock.
  void end_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_alive_ = false;
      dropped.swap(queue_);
    }
  }

  mutable std::mutex mu_;
  std::deque<T> queue_;
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
  std::shared_ptr<Notifier> notifier_;
};

template <class T>
class ChannelCore : public CoreBase<T> {
 public:
  std::optional<T> push(T value) {
    std::shared_ptr<Notifier> n;
    {
      std::lock_guard lock(this->mu_);
      if (!this->receiver_alive_) return std::optional<T>(std::move(value));
      this->queue_.push_back(std::move(value));
      n = this->notifier_;
    }
    n->notify();
    return std::nullopt;
  }

  // Takes the oldest value; `closed` is set when there is none and no sender is left (nothing can arrive later).
  std::optional<T> pop(bool& closed) {
    std::lock_guard lock(this->mu_);
    if (!this->queue_.empty()) {
      std::optional<T> v(std::move(this->queue_.front()));
      this->queue_.pop_front();
      closed = false;
      return v;
    }
    closed = this->senders_ == 0;
    return std::nullopt;
  }

  // A new sender only while the channel is open: a channel whose senders are all gone stays closed.
  bool add_sender_if_open() {
    std::lock_guard lock(this->mu_);
    if (this->senders_ == 0 || !this->receiver_alive_) return false;
    ++this->senders_;
    return true;
  }

  void drop_receiver() { this->end_receiver(); }
};

// The receiving side of a channel core (ordinary or bounded): anything with `notifier()` and `pop(bool& closed)`.
template <class T, class Core>
Awaitable<std::optional<T>> channel_recv(std::shared_ptr<Core> core) {
  if (!core) co_return std::nullopt;
  auto n = core->notifier();
  for (;;) {
    const auto seen = n->epoch();
    bool closed = false;
    if (auto v = core->pop(closed)) co_return v;
    if (closed) co_return std::nullopt;
    co_await n->wait(seen);
  }
}

// Blocks a plain thread for at most `timeout`; nullopt on timeout or when closed.
template <class T, class Core>
std::optional<T> channel_recv_for(const std::shared_ptr<Core>& core, Duration timeout) {
  if (!core) return std::nullopt;
  const auto deadline = SteadyClock::now() + timeout;
  auto n = core->notifier();
  for (;;) {
    const auto seen = n->epoch();
    bool closed = false;
    if (auto v = core->pop(closed)) return v;
    if (closed || !n->wait_until(seen, deadline)) return core->pop(closed);
  }
}

// The one owner of a channel core's receiving side; dropping it drops the values still queued, and later sends
// hand their values back.
template <class T, class Core>
class ReceiverBase {
 public:
  ReceiverBase(ReceiverBase&&) noexcept = default;
  ReceiverBase& operator=(ReceiverBase&& o) noexcept {
    ReceiverBase(std::move(o)).core_.swap(core_);
    return *this;
  }
  ReceiverBase(const ReceiverBase&) = delete;
  ReceiverBase& operator=(const ReceiverBase&) = delete;
  ~ReceiverBase() {
    if (core_) core_->drop_receiver();
  }

  // The next value, or nullopt once every sender is gone and everything sent has been taken.
  Awaitable<std::optional<T>> recv() { return channel_recv<T>(core_); }

  // The next value if one is queued. After nullopt, closed() tells "nothing yet" from "nothing ever again".
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    bool closed = false;
    return core_->pop(closed);
  }

  // Blocks a plain thread for at most `timeout`; nullopt on timeout or when closed (see closed()).
  std::optional<T> recv_for(Duration timeout) { return channel_recv_for<T>(core_, timeout); }

  // Every sender is gone and nothing is left to take; once true it stays true.
  bool closed() const { return !core_ || core_->drained_and_closed(); }

 protected:
  ReceiverBase() = default;
  explicit ReceiverBase(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The sending handle of a channel core: copies count as senders, and the receiver sees "closed" once the last
// one is gone.
template <class Core>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(const SenderBase& o) {
    if (this != &o) SenderBase(o).core_.swap(core_);
    return *this;
  }
  SenderBase& operator=(SenderBase&& o) noexcept {
    SenderBase(std::move(o)).core_.swap(core_);
    return *this;
  }
  ~SenderBase() { reset(); }

  // True when nothing sent can be received any more (the receiver is gone, or this sender is empty).
  bool is_closed() const { return !core_ || core_->receiver_gone(); }
  // Lets go of this handle now; the receiver sees "closed" once the last one is gone.
  void reset() {
    if (core_) core_->drop_sender();
    core_.reset();
  }

 protected:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace detail

template <class T>
class WeakSender;

template <class T>
class Sender : public detail::SenderBase<detail::ChannelCore<T>> {
 public:
  // An empty sender: every send hands the value back.
  Sender() = default;

  // Queues `value`. Returns nullopt when queued, or the value itself when the receiver is gone.
  std::optional<T> send(T value) const {
    if (!this->core_) return std::optional<T>(std::move(value));
    return this->core_->push(std::move(value));
  }
  void swap(Sender& o) noexcept { this->core_.swap(o.core_); }

 private:
  template <class U>
  friend struct Channel;
  friend class WeakSender<T>;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core)
      : detail::SenderBase<detail::ChannelCore<T>>(std::move(core)) {}
};

// A handle on a channel that does not count as a sender: the receiver sees "closed" once the last real sender is
// gone, whatever weak handles remain. A task that must not keep its own inbox open holds one and upgrades it for
// each send.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(const Sender<T>& sender) : core_(sender.core_) {}

  // A sender while the channel still has one and its receiver is there; nothing once it has closed.
  std::optional<Sender<T>> upgrade() const {
    auto core = core_.lock();
    if (!core || !core->add_sender_if_open()) return std::nullopt;
    return Sender<T>(std::move(core));
  }

 private:
  std::weak_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver : public detail::ReceiverBase<T, detail::ChannelCore<T>> {
 public:
  Receiver() = default;
  void swap(Receiver& o) noexcept { this->core_.swap(o.core_); }

 private:
  template <class U>
  friend struct Channel;
  template <class... Ts>
  friend class Inbox;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core)
      : detail::ReceiverBase<T, detail::ChannelCore<T>>(std::move(core)) {}
};

// A new channel's two ends; take them apart with `auto [tx, rx] = Channel<T>();`.
template <class T>
struct Channel {
  Channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    tx = Sender<T>(core);
    rx = Receiver<T>(std::move(core));
  }
  Sender<T> tx;
  Receiver<T> rx;
};

}  // namespace pontra::rt
