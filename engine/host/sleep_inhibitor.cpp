#include "engine/host/sleep_inhibitor.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace pontra::host {

struct SleepInhibitor::State {
  explicit State(Apply a) : apply(std::move(a)) {}

  // Applies the changes asked until none is left; one caller at a time, as `busy` tells.
  void drain() {
    for (;;) {
      bool on = false;
      {
        std::lock_guard lock(mu);
        if (!pending) {
          busy = false;
          idle.notify_all();
          return;
        }
        on = *std::exchange(pending, std::nullopt);
      }
      try {
        apply(on);
      } catch (...) {
        // The platform reports nothing back; a failed change leaves the next one to try again.
      }
    }
  }

  const Apply apply;
  std::mutex mu;
  std::condition_variable idle;
  std::optional<bool> pending;
  bool busy = false;
};

SleepInhibitor::SleepInhibitor(Apply apply, Submit submit)
    : state_(std::make_shared<State>(std::move(apply))), submit_(std::move(submit)) {}

void SleepInhibitor::want(bool on) {
  {
    std::lock_guard lock(state_->mu);
    state_->pending = on;
    if (state_->busy) return;
    state_->busy = true;
  }
  if (!submit_ || !submit_([state = state_] { state->drain(); })) state_->drain();
}

bool SleepInhibitor::wait_applied(rt::Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, limit, [this] { return !state_->busy && !state_->pending; });
}

}  // namespace pontra::host
