#include "engine/rt/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/inbox.hpp"

namespace pontra::rt {
namespace {

constexpr std::string_view kTarget = "rt";

unsigned worker_threads(unsigned asked) {
  if (asked != 0) return asked;
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

// Members are destroyed bottom-up: the io_context (and with it the frames of tasks that never ended) goes before
// the blocking pool whose jobs those frames may still await.
struct Runtime::Impl {
  explicit Impl(const Options& o)
      : pool(o.blocking),
        workers_wanted(worker_threads(o.workers)),
        ctx(static_cast<int>(workers_wanted)),
        guard(boost::asio::make_work_guard(ctx)),
        tasks(ctx.get_executor()) {}

  BlockingPool pool;
  unsigned workers_wanted;
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  TaskGroup tasks;
  std::vector<std::thread> workers;
  std::mutex stop_mu;
  bool stopped = false;
  bool graceful = false;

  // The loops of dedicated_loop(), destroyed before the shared io_context.
  struct DedicatedLoop {
    boost::asio::io_context ctx{1};
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  std::mutex loops_mu;
  std::vector<std::unique_ptr<DedicatedLoop>> loops;
  bool loops_stopped = false;

  static void run_loop(boost::asio::io_context& c) {
    for (;;) {
      try {
        c.run();
        return;
      } catch (const std::exception& e) {
        // A handler threw; the others must keep running.
        log::error(kTarget, "runtime worker: uncaught exception: {}", e.what());
      } catch (...) {
        log::error(kTarget, "runtime worker: uncaught exception");
      }
    }
  }

  void run_worker() { run_loop(ctx); }

  // Joins the loops whose threads have ended and drops them.
  void reap_loops() {
    std::vector<std::unique_ptr<DedicatedLoop>> ended;
    {
      std::lock_guard lock(loops_mu);
      std::erase_if(loops, [&](std::unique_ptr<DedicatedLoop>& l) {
        if (!l->ended.load()) return false;
        ended.push_back(std::move(l));
        return true;
      });
    }
    for (auto& l : ended) l->thread.join();
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  impl_->workers.reserve(impl_->workers_wanted);
  for (unsigned i = 0; i < impl_->workers_wanted; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] { impl->run_worker(); });
  }
}

Runtime::~Runtime() { stop(std::chrono::seconds(5)); }

Executor Runtime::executor() const { return impl_->ctx.get_executor(); }

unsigned Runtime::worker_count() const { return impl_->workers_wanted; }

BlockingPool& Runtime::blocking() { return impl_->pool; }

Task Runtime::spawn(Awaitable<void> body) { return impl_->tasks.spawn(std::move(body)); }

Task Runtime::spawn_on(const Executor& ex, Awaitable<void> body) { return impl_->tasks.spawn_on(ex, std::move(body)); }

Executor Runtime::dedicated_loop(const char* name) {
  impl_->reap_loops();
  auto loop = std::make_unique<Impl::DedicatedLoop>();
  // A tracked executor counts as work while any copy of it lives: the loop runs until its users are gone.
  Executor ex = boost::asio::require(loop->ctx.get_executor(), boost::asio::execution::outstanding_work.tracked);
  Impl::DedicatedLoop* l = loop.get();
  std::lock_guard lock(impl_->loops_mu);
  // After stop() the loop is kept but never run: what is spawned there does not start.
  if (!impl_->loops_stopped) {
    l->thread = std::thread([l, thread_name = std::string(name)] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      Impl::run_loop(l->ctx);
      l->ended.store(true);
    });
  }
  impl_->loops.push_back(std::move(loop));
  return ex;
}

bool Runtime::stop(Duration grace) {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return impl_->graceful;
  const auto deadline = SteadyClock::now() + grace;
  impl_->graceful = impl_->tasks.stop_for(grace);
  if (!impl_->graceful) {
    log::warn(kTarget, "runtime stop: {} tasks still running after the grace period", impl_->tasks.running());
  }
  impl_->guard.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
  {
    std::lock_guard lock(impl_->loops_mu);
    impl_->loops_stopped = true;
    for (auto& l : impl_->loops) l->ctx.stop();
    for (auto& l : impl_->loops) {
      if (l->thread.joinable()) l->thread.join();
    }
  }
  const auto left = std::max(Duration::zero(), deadline - SteadyClock::now());
  if (!impl_->pool.shutdown(left)) log::warn(kTarget, "runtime stop: blocking jobs still running");
  impl_->stopped = true;
  return impl_->graceful;
}

void post_to(const Executor& ex, Job job) {
  boost::asio::post(ex, [job = std::move(job)]() mutable { job(); });
}

namespace detail {

std::uint64_t random_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace detail
}  // namespace pontra::rt
