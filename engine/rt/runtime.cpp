#include "engine/rt/runtime.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <random>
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

  void run_worker() {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        // A handler threw; the others must keep running.
        log::error(kTarget, "runtime worker: uncaught exception: {}", e.what());
      } catch (...) {
        log::error(kTarget, "runtime worker: uncaught exception");
      }
    }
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
