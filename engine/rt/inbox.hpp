#pragma once

// Inbox<Ts...>: one waiter over several channels, taken with fairness or in a fixed order of priority.
//
// An Inbox is built from the receivers of ordinary or bounded channels, so each input keeps its own senders, types
// and close (the host service's commands, signalling events and session messages, and a tick channel fed by
// run_ticker()).
// All the channels are put behind one notifier, so a single wait hears every one of them. Each receive starts at
// a randomly chosen queue and takes from the first one, in order and wrapping around, that has a value: when all
// are busy, every queue is served in turn, none is favoured, and nothing is lost (values stay queued until taken).
//
//   rt::Inbox<HostCmd, SignalEvent, SessionToHost, rt::Tick> inbox(std::move(cmd_rx), ...);
//   while (auto item = co_await inbox.recv()) {
//     switch (item->index()) { case 0: ...; case 4: /* std::get<4>(*item).queue closed */ }
//   }
//
// An item is a value of queue I (variant index I) or, once per queue, `Closed{I}` after queue I has closed and
// been drained; the closed queue is then skipped. recv() yields nullopt when every queue has been reported closed.
// Switch on index() when two queues carry the same type. The random start can be seeded for tests.
//
// Built with `rt::fixed_order` first, every receive starts at queue 0 instead: a queue is taken only when all the
// queues before it are empty, for a writer whose inputs have fixed priorities (replies before bulk data).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "engine/rt/bounded_channel.hpp"
#include "engine/rt/channel.hpp"

namespace pontra::rt {

// Reported once for a queue of an Inbox when all its senders are gone and it is empty.
struct Closed {
  std::size_t queue;
  bool operator==(const Closed&) const = default;
};

// Tag of the Inbox constructor whose receives always start at queue 0.
struct FixedOrder {};
inline constexpr FixedOrder fixed_order{};

namespace detail {

std::uint64_t random_seed();

// splitmix64: small, fast and good enough to pick a starting queue.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

}  // namespace detail

template <class... Ts>
class Inbox {
  static_assert(sizeof...(Ts) > 0, "an Inbox needs at least one queue");

 public:
  static constexpr std::size_t queue_count = sizeof...(Ts);
  using Item = std::variant<Ts..., Closed>;

  // One queue of the inbox: the receiver of a Channel or of a BoundedChannel.
  template <class T>
  class Queue {
   public:
    Queue(Receiver<T>&& r) : plain_(std::move(r.core_)) {}
    Queue(BoundedReceiver<T>&& r) : bounded_(std::move(r.core_)) {}
    Queue(Queue&&) noexcept = default;
    Queue& operator=(Queue&& o) noexcept {
      Queue(std::move(o)).swap(*this);
      return *this;
    }
    // Dropping the inbox drops its receivers: later sends hand their values back.
    ~Queue() {
      if (plain_) plain_->drop_receiver();
      if (bounded_) bounded_->drop_receiver();
    }

    std::optional<T> pop(bool& closed) {
      if (plain_) return plain_->pop(closed);
      if (bounded_) return bounded_->pop(closed);
      closed = true;
      return std::nullopt;
    }
    void share(const std::shared_ptr<detail::Notifier>& n) {
      if (plain_) plain_->set_notifier(n);
      if (bounded_) bounded_->set_notifier(n);
    }
    void swap(Queue& o) noexcept {
      plain_.swap(o.plain_);
      bounded_.swap(o.bounded_);
    }

   private:
    std::shared_ptr<detail::ChannelCore<T>> plain_;
    std::shared_ptr<detail::BoundedCore<T>> bounded_;
  };

  explicit Inbox(Queue<Ts>... queues) : Inbox(detail::random_seed(), std::move(queues)...) {}
  Inbox(std::uint64_t seed, Queue<Ts>... queues)
      : queues_(std::move(queues)...), notifier_(detail::Notifier::make()), rng_(seed) {
    std::apply([this](auto&... q) { (q.share(notifier_), ...); }, queues_);
    // Values sent before the switch of notifier are found by the first scan, so no wake-up is owed for them.
  }
  Inbox(FixedOrder, Queue<Ts>... queues) : Inbox(std::uint64_t{0}, std::move(queues)...) { fixed_ = true; }
  Inbox(Inbox&&) = default;
  Inbox& operator=(Inbox&&) = default;

  // The next item; nullopt once every queue has been reported closed. One wait at a time, and the inbox must not
  // move or go away while it is awaited.
  Awaitable<std::optional<Item>> recv() { return recv_impl(this); }

  std::optional<Item> try_recv() {
    const std::size_t start = fixed_ ? 0 : static_cast<std::size_t>(rng_.next() % queue_count);
    for (std::size_t k = 0; k < queue_count; ++k) {
      if (auto item = poll((start + k) % queue_count)) return item;
    }
    return std::nullopt;
  }

  // Blocking form for plain threads; nullopt on timeout or when every queue is reported closed (see closed()).
  std::optional<Item> recv_for(Duration timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      const auto seen = notifier_->epoch();
      if (auto item = try_recv()) return item;
      if (closed() || !notifier_->wait_until(seen, deadline)) return try_recv();
    }
  }

  // For a caller that picks the queue itself: the next item of queue `i` alone (or its `Closed` once).
  std::optional<Item> try_recv_at(std::size_t i) { return i < queue_count ? poll(i) : std::nullopt; }
  // Waiting for any queue by hand: read the epoch, poll, then wait until the epoch moves on (true) or `deadline`
  // passes (false). A value sent between the read and the wait is never missed.
  std::uint64_t epoch() const noexcept { return notifier_->epoch(); }
  // (A template only so that the awaitable type is needed where it is used.)
  template <class B = bool>
  Awaitable<B> wait_until(std::uint64_t seen, TimePoint deadline) {
    return notifier_->wait(seen, deadline);
  }

  // Every queue has closed and been reported.
  bool closed() const {
    for (bool r : reported_) {
      if (!r) return false;
    }
    return true;
  }

 private:
  static Awaitable<std::optional<Item>> recv_impl(Inbox* self) {
    for (;;) {
      const auto seen = self->notifier_->epoch();
      if (auto item = self->try_recv()) co_return item;
      if (self->closed()) co_return std::nullopt;
      co_await self->notifier_->wait(seen);
    }
  }

  std::optional<Item> poll(std::size_t i) {
    if (reported_[i]) return std::nullopt;
    return poll_at(i, std::index_sequence_for<Ts...>{});
  }

  template <std::size_t... I>
  std::optional<Item> poll_at(std::size_t i, std::index_sequence<I...>) {
    std::optional<Item> out;
    ((i == I ? (out = poll_one<I>(), true) : false) || ...);
    return out;
  }

  template <std::size_t I>
  std::optional<Item> poll_one() {
    bool closed = true;
    if (auto v = std::get<I>(queues_).pop(closed)) return Item(std::in_place_index<I>, std::move(*v));
    if (!closed) return std::nullopt;
    reported_[I] = true;
    return Item(std::in_place_index<queue_count>, Closed{I});
  }

  std::tuple<Queue<Ts>...> queues_;
  std::shared_ptr<detail::Notifier> notifier_;
  detail::SplitMix rng_;
  bool fixed_ = false;
  std::array<bool, queue_count> reported_{};
};

}  // namespace pontra::rt
