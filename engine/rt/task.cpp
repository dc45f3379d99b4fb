#include "engine/rt/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/notifier.hpp"

namespace pontra::rt {
namespace detail {

struct TaskState {
  std::mutex mu;
  std::optional<Result<void>> outcome;
  bool cancel_requested = false;
  // Emitted only on `strand`, where the coroutine runs. Both are dropped when the task ends (the signal holds a
  // copy of the strand), so a handle kept past its runtime holds nothing of the runtime.
  std::shared_ptr<boost::asio::cancellation_signal> signal = std::make_shared<boost::asio::cancellation_signal>();
  Executor strand;
  std::shared_ptr<Notifier> done = Notifier::make();
  std::weak_ptr<GroupState> group;
};

struct GroupState {
  explicit GroupState(const Executor& e) : ex(e) {}
  Executor ex;
  mutable std::mutex mu;
  std::unordered_map<TaskState*, std::shared_ptr<TaskState>> tasks;
  std::shared_ptr<Notifier> changed = Notifier::make();

  void remove(TaskState* s) {
    std::shared_ptr<TaskState> gone;
    {
      std::lock_guard lock(mu);
      auto it = tasks.find(s);
      if (it == tasks.end()) return;
      gone = std::move(it->second);
      tasks.erase(it);
    }
    changed->notify();
  }
  std::size_t size() const {
    std::lock_guard lock(mu);
    return tasks.size();
  }
  std::vector<std::shared_ptr<TaskState>> snapshot() const {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<TaskState>> out;
    out.reserve(tasks.size());
    for (const auto& [p, s] : tasks) out.push_back(s);
    return out;
  }
};

namespace {

constexpr std::string_view kTarget = "rt";

Result<void> outcome_of(const std::exception_ptr& e, bool cancel_requested) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (cancel_requested && err.code() == boost::asio::error::operation_aborted) return fail("cancelled");
    return fail(err.what());
  } catch (const std::exception& err) {
    return fail(err.what());
  } catch (...) {
    return fail("unknown exception");
  }
}

void finish(TaskState& s, Result<void> outcome) {
  Executor strand;
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  std::shared_ptr<GroupState> group;
  {
    std::lock_guard lock(s.mu);
    if (s.outcome) return;
    s.outcome = std::move(outcome);
    strand = std::move(s.strand);
    signal = std::move(s.signal);
    group = s.group.lock();
  }
  s.done->notify();
  if (group) group->remove(&s);
}

// The task's completion handler. Destroyed without being called when its runtime is torn down with the task still
// suspended: the task then counts as abandoned, so waiters and its group hear of its end.
class Finish {
 public:
  explicit Finish(std::shared_ptr<TaskState> s) : s_(std::move(s)) {}
  Finish(Finish&& o) noexcept = default;
  Finish& operator=(Finish&&) = delete;
  ~Finish() {
    if (s_) finish(*s_, fail("abandoned"));
  }
  void operator()(std::exception_ptr e) {
    auto s = std::move(s_);
    bool cancel_requested = false;
    {
      std::lock_guard lock(s->mu);
      cancel_requested = s->cancel_requested;
    }
    auto outcome = outcome_of(e, cancel_requested);
    if (!outcome && outcome.error().message != "cancelled") {
      log::warn(kTarget, "task ended with an exception: {}", outcome.error().message);
    }
    finish(*s, std::move(outcome));
  }

 private:
  std::shared_ptr<TaskState> s_;
};

std::shared_ptr<TaskState> start(const Executor& ex, Awaitable<void> body, const std::shared_ptr<GroupState>& group) {
  auto s = std::make_shared<TaskState>();
  s->strand = boost::asio::make_strand(ex);
  Executor strand = s->strand;
  if (group) {
    s->group = group;
    std::lock_guard lock(group->mu);
    group->tasks.emplace(s.get(), s);
  }
  boost::asio::co_spawn(strand, std::move(body), boost::asio::bind_cancellation_slot(s->signal->slot(), Finish(s)));
  return s;
}

Awaitable<Result<void>> join_state(std::shared_ptr<TaskState> s) {
  for (;;) {
    const auto seen = s->done->epoch();
    {
      std::lock_guard lock(s->mu);
      if (s->outcome) co_return *s->outcome;
    }
    co_await s->done->wait(seen);
  }
}

Awaitable<std::optional<Result<void>>> join_state_for(std::shared_ptr<TaskState> s, TimePoint deadline) {
  for (;;) {
    const auto seen = s->done->epoch();
    {
      std::lock_guard lock(s->mu);
      if (s->outcome) co_return *s->outcome;
    }
    if (!co_await s->done->wait(seen, deadline)) {
      std::lock_guard lock(s->mu);
      co_return s->outcome;
    }
  }
}

Awaitable<bool> wait_empty(std::shared_ptr<GroupState> state, TimePoint deadline) {
  for (;;) {
    const auto seen = state->changed->epoch();
    if (state->size() == 0) co_return true;
    if (!co_await state->changed->wait(seen, deadline)) co_return state->size() == 0;
  }
}

}  // namespace
}  // namespace detail

bool Task::done() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->outcome.has_value();
}

void Task::cancel() const {
  if (!state_) return;
  Executor strand;
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  {
    std::lock_guard lock(state_->mu);
    if (state_->outcome) return;
    state_->cancel_requested = true;
    strand = state_->strand;
    signal = state_->signal;
  }
  boost::asio::post(strand, [s = state_, signal = std::move(signal)] {
    {
      // The task ends on this strand too, so a task not done here is still suspended in its coroutine.
      std::lock_guard lock(s->mu);
      if (s->outcome) return;
    }
    signal->emit(boost::asio::cancellation_type::terminal);
  });
}

Awaitable<Result<void>> Task::join() const {
  if (!state_) return []() -> Awaitable<Result<void>> { co_return Result<void>{}; }();
  return detail::join_state(state_);
}

Awaitable<std::optional<Result<void>>> Task::join_for(Duration limit) const {
  if (!state_) {
    return []() -> Awaitable<std::optional<Result<void>>> { co_return std::optional<Result<void>>(Result<void>{}); }();
  }
  return detail::join_state_for(state_, SteadyClock::now() + limit);
}

std::optional<Result<void>> Task::wait_for(Duration limit) const {
  if (!state_) return Result<void>{};
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    const auto seen = state_->done->epoch();
    {
      std::lock_guard lock(state_->mu);
      if (state_->outcome) return state_->outcome;
    }
    if (!state_->done->wait_until(seen, deadline)) {
      std::lock_guard lock(state_->mu);
      return state_->outcome;
    }
  }
}

Task spawn(const Executor& ex, Awaitable<void> body) { return Task(detail::start(ex, std::move(body), nullptr)); }

Executor make_strand(const Executor& ex) { return boost::asio::make_strand(ex); }

TaskGroup::TaskGroup(const Executor& ex) : state_(std::make_shared<detail::GroupState>(ex)) {}

TaskGroup::~TaskGroup() { cancel_all(); }

Task TaskGroup::spawn(Awaitable<void> body) { return Task(detail::start(state_->ex, std::move(body), state_)); }

Task TaskGroup::spawn_on(const Executor& ex, Awaitable<void> body) {
  return Task(detail::start(ex, std::move(body), state_));
}

std::size_t TaskGroup::running() const { return state_->size(); }

void TaskGroup::cancel_all() {
  for (auto& s : state_->snapshot()) Task(std::move(s)).cancel();
}

Awaitable<bool> TaskGroup::stop(Duration limit) {
  cancel_all();
  return detail::wait_empty(state_, SteadyClock::now() + limit);
}

bool TaskGroup::stop_for(Duration limit) {
  const auto deadline = SteadyClock::now() + limit;
  cancel_all();
  for (;;) {
    const auto seen = state_->changed->epoch();
    if (state_->size() == 0) return true;
    if (!state_->changed->wait_until(seen, deadline)) return state_->size() == 0;
  }
}

}  // namespace pontra::rt
