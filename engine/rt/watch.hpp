#pragma once

// Watch<T>: the latest value of something, with change notification for any number of readers.
//
//   auto [stop_tx, stop_rx] = rt::Watch<bool>(false);
//   stop_tx.send(true);                       // replaces the value and wakes every reader
//   while (co_await stop_rx.changed()) { if (stop_rx.get()) break; }
//
// A reader sees only the newest value: updates between two looks are merged. Each reader (receivers are copyable)
// keeps its own note of the version it has seen.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/rt/notifier.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::rt {

namespace detail {

template <class T>
class WatchCore {
 public:
  explicit WatchCore(T initial) : value_(std::move(initial)) {}

  bool store(T value) {
    bool listened = false;
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
      ++version_;
      listened = receivers_ > 0;
    }
    notifier_->notify();
    return listened;
  }
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }
  // Marks the current version seen when it is newer than `seen`; `closed` is set when the sender is gone.
  bool take_change(std::uint64_t& seen, bool& closed) const {
    std::lock_guard lock(mu_);
    closed = !sender_alive_;
    if (version_ == seen) return false;
    seen = version_;
    return true;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mu_);
      sender_alive_ = false;
    }
    notifier_->notify();
  }
  void add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    --receivers_;
  }
  std::size_t receivers() const {
    std::lock_guard lock(mu_);
    return receivers_;
  }
  const std::shared_ptr<Notifier>& notifier() const { return notifier_; }

 private:
  mutable std::mutex mu_;
  T value_;
  std::uint64_t version_ = 0;
  bool sender_alive_ = true;
  std::size_t receivers_ = 0;
  std::shared_ptr<Notifier> notifier_ = Notifier::make();
};

template <class T>
Awaitable<Dependent<bool, T>> watch_changed(std::shared_ptr<WatchCore<T>> core, std::uint64_t* seen) {
  for (;;) {
    const auto epoch = core->notifier()->epoch();
    bool closed = false;
    if (core->take_change(*seen, closed)) co_return true;
    if (closed) co_return false;
    co_await core->notifier()->wait(epoch);
  }
}

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : core_(o.core_), seen_(o.seen_) { core_->add_receiver(); }
  // The moved-from reader is empty and may only be destroyed or assigned to.
  WatchReceiver(WatchReceiver&& o) noexcept : core_(std::move(o.core_)), seen_(o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) WatchReceiver(o).swap(*this);
    return *this;
  }
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    WatchReceiver(std::move(o)).swap(*this);
    return *this;
  }
  ~WatchReceiver() {
    if (core_) core_->drop_receiver();
  }

  // A copy of the latest value; does not mark it seen.
  T get() const { return core_->get(); }
  // A newer value than the last one seen is there.
  bool has_changed() const {
    std::uint64_t seen = seen_;
    bool closed = false;
    return core_->take_change(seen, closed);
  }
  void mark_seen() { seen_ = core_->version(); }
  // The sender is gone: no value will ever follow the latest one.
  bool sender_gone() const {
    std::uint64_t seen = seen_;
    bool closed = false;
    (void)core_->take_change(seen, closed);
    return closed;
  }

  // Completes with true (and marks it seen) once a value newer than the last seen is there, or with false when
  // the sender is gone and nothing new is left. The receiver must outlive the wait.
  Awaitable<detail::Dependent<bool, T>> changed() { return detail::watch_changed(core_, &seen_); }

  // Blocking form of changed() for plain threads; false on timeout or when the sender is gone.
  bool wait_changed_for(Duration timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    const auto& n = core_->notifier();
    for (;;) {
      const auto epoch = n->epoch();
      bool closed = false;
      if (core_->take_change(seen_, closed)) return true;
      if (closed || !n->wait_until(epoch, deadline)) return core_->take_change(seen_, closed);
    }
  }

  void swap(WatchReceiver& o) noexcept {
    core_.swap(o.core_);
    std::swap(seen_, o.seen_);
  }

 private:
  template <class U>
  friend class WatchSender;
  template <class U>
  friend struct Watch;
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen) : core_(std::move(core)), seen_(seen) {
    core_->add_receiver();
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    WatchSender(std::move(o)).swap(*this);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  // Readers waiting in changed() complete with false.
  ~WatchSender() {
    if (core_) core_->drop_sender();
  }

  // Replaces the value and wakes the readers; returns whether any reader is left to see it.
  bool send(T value) { return core_->store(std::move(value)); }
  T get() const { return core_->get(); }
  bool has_receivers() const { return core_->receivers() > 0; }
  // A new reader that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_, core_->version()); }
  void swap(WatchSender& o) noexcept { core_.swap(o.core_); }

 private:
  template <class U>
  friend struct Watch;
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::WatchCore<T>> core_;
};

// A new watch holding `initial` (seen by the first receiver); take it apart with `auto [tx, rx] = Watch<T>(v);`.
template <class T>
struct Watch {
  explicit Watch(T initial) : tx(std::make_shared<detail::WatchCore<T>>(std::move(initial))), rx(tx.core_, 0) {}
  WatchSender<T> tx;
  WatchReceiver<T> rx;
};

}  // namespace pontra::rt
