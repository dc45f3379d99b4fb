#pragma once

// BoundedChannel<T>: a queue of fixed capacity with many senders and one receiver, usable from coroutines and
// plain threads.
//
//   auto [tx, rx] = rt::BoundedChannel<Frame>(4);
//   auto r = tx.try_send(std::move(f));   // sent, full or closed; when not sent r.value holds the frame again
//   co_await tx.send(std::move(f));       // waits for room; hands the value back when the receiver is gone
//   auto f = co_await rx.recv();          // nullopt once every sender is gone and the queue is drained
//
// A full queue is the producer's signal to slow down or drop: nothing grows past the capacity. The receiver sees
// "closed" only after it has taken everything that was sent. Wake-ups, of the receiver and of senders waiting for
// room, are posted to the waiting coroutine's executor, never run under the channel's lock. A cancelled recv() or
// send() loses nothing: a queued value stays queued, and a value not yet queued goes down with the cancelled send.
// The receiver can be one queue of an Inbox. Coroutines awaiting recv() or send() include engine/rt/async.hpp.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/rt/channel.hpp"
#include "engine/rt/notifier.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::rt {

template <class... Ts>
class Inbox;

enum class SendStatus { sent, full, closed };

// The outcome of try_send(): the value comes back unless it was sent.
template <class T>
struct TrySend {
  SendStatus status = SendStatus::sent;
  std::optional<T> value;
  bool sent() const { return status == SendStatus::sent; }
};

namespace detail {

template <class T>
class BoundedCore : public CoreBase<T> {
 public:
  explicit BoundedCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), room_(Notifier::make()) {}

  TrySend<T> push(T value) {
    std::shared_ptr<Notifier> n;
    {
      std::lock_guard lock(this->mu_);
      if (!this->receiver_alive_) return {SendStatus::closed, std::optional<T>(std::move(value))};
      if (this->queue_.size() >= capacity_) return {SendStatus::full, std::optional<T>(std::move(value))};
      this->queue_.push_back(std::move(value));
      n = this->notifier_;
    }
    n->notify();
    return {};
  }

  // Takes the oldest value and tells waiting senders there is room; `closed` is set when there is none and no
  // sender is left.
  std::optional<T> pop(bool& closed) {
    std::optional<T> v;
    {
      std::lock_guard lock(this->mu_);
      if (this->queue_.empty()) {
        closed = this->senders_ == 0;
        return std::nullopt;
      }
      v.emplace(std::move(this->queue_.front()));
      this->queue_.pop_front();
      closed = false;
    }
    room_->notify();
    return v;
  }

  std::size_t size() const {
    std::lock_guard lock(this->mu_);
    return this->queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

  void drop_receiver() {
    this->end_receiver();
    // Senders waiting for room learn that none will come.
    room_->notify();
  }

  const std::shared_ptr<Notifier>& room() const { return room_; }

 private:
  const std::size_t capacity_;
  // Moved on by every take and by the receiver's end; senders waiting for room wait on it.
  const std::shared_ptr<Notifier> room_;
};

template <class T>
Awaitable<std::optional<T>> bounded_send(std::shared_ptr<BoundedCore<T>> core, T value) {
  if (!core) co_return std::optional<T>(std::move(value));
  const auto& room = core->room();
  for (;;) {
    const auto seen = room->epoch();
    auto r = core->push(std::move(value));
    if (r.status != SendStatus::full) co_return std::move(r.value);
    value = std::move(*r.value);
    co_await room->wait(seen);
  }
}

}  // namespace detail

template <class T>
class BoundedSender : public detail::SenderBase<detail::BoundedCore<T>> {
 public:
  // An empty sender: every send hands the value back as closed.
  BoundedSender() = default;

  // Queues `value` when there is room; never waits.
  TrySend<T> try_send(T value) const {
    if (!this->core_) return {SendStatus::closed, std::optional<T>(std::move(value))};
    return this->core_->push(std::move(value));
  }
  // Waits for room, then queues `value`. Gives nullopt when queued, or the value itself when the receiver is gone
  // (also while waiting).
  Awaitable<std::optional<T>> send(T value) const { return detail::bounded_send(this->core_, std::move(value)); }

  // True when a try_send() now would find room (a guess only while other senders are active).
  bool has_room() const {
    return this->core_ && !this->core_->receiver_gone() && this->core_->size() < this->core_->capacity();
  }
  void swap(BoundedSender& o) noexcept { this->core_.swap(o.core_); }

 private:
  template <class U>
  friend struct BoundedChannel;
  explicit BoundedSender(std::shared_ptr<detail::BoundedCore<T>> core)
      : detail::SenderBase<detail::BoundedCore<T>>(std::move(core)) {}
};

// Dropping it also tells senders waiting for room that none will come: they get their values back.
template <class T>
class BoundedReceiver : public detail::ReceiverBase<T, detail::BoundedCore<T>> {
 public:
  BoundedReceiver() = default;
  std::size_t size() const { return this->core_ ? this->core_->size() : 0; }
  void swap(BoundedReceiver& o) noexcept { this->core_.swap(o.core_); }

 private:
  template <class U>
  friend struct BoundedChannel;
  template <class... Ts>
  friend class Inbox;
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedCore<T>> core)
      : detail::ReceiverBase<T, detail::BoundedCore<T>>(std::move(core)) {}
};

// A new bounded channel's two ends; take them apart with `auto [tx, rx] = BoundedChannel<T>(capacity);`.
// A capacity of 0 is taken as 1.
template <class T>
struct BoundedChannel {
  explicit BoundedChannel(std::size_t capacity) {
    auto core = std::make_shared<detail::BoundedCore<T>>(capacity);
    tx = BoundedSender<T>(core);
    rx = BoundedReceiver<T>(std::move(core));
  }
  BoundedSender<T> tx;
  BoundedReceiver<T> rx;
};

}  // namespace pontra::rt
