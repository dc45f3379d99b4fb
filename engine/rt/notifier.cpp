#include "engine/rt/notifier.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <unordered_map>
#include <utility>

#include "engine/rt/async.hpp"

namespace pontra::rt::detail {
namespace {

using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

std::atomic<std::uint64_t> g_next_wait_id{1};

// The pending waits of one execution context. When the context shuts down (a forced stop, or an io_context
// destroyed while coroutines still wait on channels), its waits are dropped here: their coroutine frames are freed
// instead of leaking in a cycle with the channel they wait on, and no later send posts into a dead context.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  bool down = false;
  int completing = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Notifier>> waits;

  bool add(std::uint64_t id, std::weak_ptr<Notifier> n) {
    std::lock_guard lock(mu);
    if (down) return false;
    waits.emplace(id, std::move(n));
    return true;
  }

  // Claims wait `id` for resumption. Refused once shutdown has begun: the shutdown then drops the wait itself.
  bool begin_complete(std::uint64_t id) {
    std::lock_guard lock(mu);
    if (down) return false;
    waits.erase(id);
    ++completing;
    return true;
  }

  void end_complete() {
    std::lock_guard lock(mu);
    if (--completing == 0 && down) cv.notify_all();
  }

  void shutdown() {
    std::unordered_map<std::uint64_t, std::weak_ptr<Notifier>> taken;
    {
      std::unique_lock lock(mu);
      down = true;
      // A resumption already claimed is being posted right now; the context must outlive that post.
      cv.wait(lock, [&] { return completing == 0; });
      taken.swap(waits);
    }
    for (auto& [id, weak] : taken) {
      if (auto n = weak.lock()) n->abandon(id);
    }
  }
};

class WaitService final : public boost::asio::execution_context::service {
 public:
  using key_type = WaitService;
  static boost::asio::execution_context::id id;

  explicit WaitService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), registry(std::make_shared<Registry>()) {}
  void shutdown() override { registry->shutdown(); }

  std::shared_ptr<Registry> registry;
};

boost::asio::execution_context::id WaitService::id;

struct CancelWait {
  std::weak_ptr<Notifier> notifier;
  std::uint64_t id;
  void operator()(boost::asio::cancellation_type_t) {
    if (auto n = notifier.lock()) n->cancel_wait(id);
  }
};

// Resumes the coroutine on its own executor; the slot is cleared there, where the coroutine's cancellation runs.
void post_completion(const boost::asio::any_io_executor& ex, Handler handler, boost::system::error_code ec) {
  boost::asio::post(ex, [h = std::move(handler), ec]() mutable {
    h.get_cancellation_slot().clear();
    std::move(h)(ec);
  });
}

}  // namespace

struct Notifier::Waiters {
  struct Entry {
    std::uint64_t id;
    Handler handler;
    // Tracked, so io_context::run() does not return while a coroutine waits here for another thread.
    boost::asio::any_io_executor work;
    std::shared_ptr<Registry> registry;
  };
  // A list, so entries are spliced and never move-assigned: Boost 1.81's any_completion_handler move assignment
  // recurses without end.
  std::list<Entry> list;

  // Posts a claimed entry's resumption and lets its context's shutdown go on. The entry's executor goes before
  // that: it may hold the last reference to a strand, whose end needs the context, and once the coroutine has
  // resumed nothing else keeps the context alive for this thread.
  static void complete(Entry& e, boost::system::error_code ec) {
    post_completion(e.work, std::move(e.handler), ec);
    e.work = {};
    e.registry->end_complete();
  }

  std::list<Entry> claim(std::uint64_t only_id, bool all) {
    std::list<Entry> out;
    for (auto it = list.begin(); it != list.end();) {
      auto next = std::next(it);
      if ((all || it->id == only_id) && it->registry->begin_complete(it->id)) out.splice(out.end(), list, it);
      it = next;
    }
    return out;
  }
};

struct WaitStart {
  std::shared_ptr<Notifier> self;
  std::uint64_t seen;

  template <class H>
  void operator()(H&& handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::any_io_executor work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    auto registry =
        boost::asio::use_service<WaitService>(boost::asio::query(ex, boost::asio::execution::context)).registry;
    const std::uint64_t id = g_next_wait_id.fetch_add(1, std::memory_order_relaxed);
    // The erased handler forwards the coroutine's cancellation to a slot of its own, which is where ours goes.
    // It is installed before the wait becomes visible to notify(), so the slot is only touched on this executor.
    Handler erased(std::forward<H>(handler));
    auto slot = erased.get_cancellation_slot();
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{self, id});

    std::unique_lock lock(self->mu_);
    const bool changed = self->epoch_.load(std::memory_order_acquire) != seen;
    if (changed || !registry->add(id, self)) {
      lock.unlock();
      post_completion(work, std::move(erased),
                      changed ? boost::system::error_code() : boost::asio::error::operation_aborted);
      return;
    }
    self->waiters_->list.emplace_back(
        Notifier::Waiters::Entry{id, std::move(erased), std::move(work), std::move(registry)});
  }
};

std::shared_ptr<Notifier> Notifier::make() { return std::shared_ptr<Notifier>(new Notifier()); }

Notifier::Notifier() : waiters_(std::make_unique<Waiters>()) {}
Notifier::~Notifier() = default;

void Notifier::notify() {
  std::list<Waiters::Entry> wake;
  bool threads = false;
  {
    std::lock_guard lock(mu_);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    threads = blocked_threads_ > 0;
    wake = waiters_->claim(0, true);
  }
  if (threads) cv_.notify_all();
  for (auto& e : wake) Waiters::complete(e, {});
}

void Notifier::cancel_wait(std::uint64_t id) {
  std::list<Waiters::Entry> wake;
  {
    std::lock_guard lock(mu_);
    wake = waiters_->claim(id, false);
  }
  for (auto& e : wake) Waiters::complete(e, boost::asio::error::operation_aborted);
}

bool Notifier::abandon(std::uint64_t id) {
  std::list<Waiters::Entry> dropped;
  {
    std::lock_guard lock(mu_);
    auto& list = waiters_->list;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->id == id) {
        dropped.splice(dropped.end(), list, it);
        break;
      }
    }
  }
  // Destroying the handler frees the waiting coroutine's frames; their destructors may notify, so no lock is held.
  return !dropped.empty();
}

Awaitable<void> Notifier::wait(std::uint64_t seen) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      WaitStart{shared_from_this(), seen}, boost::asio::use_awaitable);
}

Awaitable<bool> Notifier::wait(std::uint64_t seen, TimePoint deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  if (epoch() != seen) co_return true;
  if (SteadyClock::now() >= deadline) co_return false;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto which = co_await (wait(seen) || timer.async_wait(boost::asio::use_awaitable));
  co_return which.index() == 0 || epoch() != seen;
}

bool Notifier::wait_until(std::uint64_t seen, TimePoint deadline) {
  std::unique_lock lock(mu_);
  ++blocked_threads_;
  const bool changed = cv_.wait_until(lock, deadline, [&] { return epoch_.load(std::memory_order_acquire) != seen; });
  --blocked_threads_;
  return changed;
}

}  // namespace pontra::rt::detail
