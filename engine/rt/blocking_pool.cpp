#include "engine/rt/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/log/log.hpp"

namespace pontra::rt {
namespace detail {

struct PoolState {
  explicit PoolState(BlockingPool::Options o) : options(o) {
    if (options.max_threads == 0) options.max_threads = 1;
  }

  BlockingPool::Options options;
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

constexpr std::string_view kPoolTarget = "rt";

void run_job(Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log::error(kPoolTarget, "blocking job failed: {}", e.what());
  } catch (...) {
    log::error(kPoolTarget, "blocking job failed: unknown exception");
  }
}

// Threads are detached and share the state, so a pool dropped while a job still blocks leaves nothing dangling.
void worker(std::shared_ptr<PoolState> st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    if (!st->queue.empty()) {
      Job job = std::move(st->queue.front());
      st->queue.pop_front();
      lock.unlock();
      run_job(job);
      // A job's captures (reply senders) are released outside the lock: releasing one may wake another thread.
      job = Job();
      lock.lock();
      continue;
    }
    if (st->stopping) break;
    ++st->idle;
    const bool woken =
        st->work_cv.wait_for(lock, st->options.keep_alive, [&] { return !st->queue.empty() || st->stopping; });
    --st->idle;
    if (!woken) break;
  }
  if (--st->threads == 0) st->done_cv.notify_all();
}

}  // namespace
}  // namespace detail

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<detail::PoolState>(options)) {}

BlockingPool::~BlockingPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->work_cv.notify_all();
}

bool BlockingPool::submit(Job job) {
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  if (st.stopping) return false;
  st.queue.push_back(std::move(job));
  // Idle threads that are already owed a job do not count: each queued job needs a thread of its own.
  if (st.idle >= st.queue.size()) {
    st.work_cv.notify_one();
    return true;
  }
  if (st.threads >= st.options.max_threads) return true;
  ++st.threads;
  try {
    std::thread(detail::worker, state_).detach();
  } catch (const std::system_error& e) {
    --st.threads;
    log::error(detail::kPoolTarget, "blocking pool: cannot start a thread: {}", e.what());
    if (st.threads == 0) {
      // Nobody would ever run it; the caller hears of the failure instead.
      Job dropped = std::move(st.queue.back());
      st.queue.pop_back();
      lock.unlock();
      return false;
    }
  }
  return true;
}

bool BlockingPool::shutdown(Duration limit) {
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  st.stopping = true;
  st.work_cv.notify_all();
  return st.done_cv.wait_for(lock, limit, [&] { return st.threads == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace pontra::rt
