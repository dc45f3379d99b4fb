#pragma once
// The thread a clipboard service owns its display connection on. Callers on any thread queue a job, wake the thread
// through an eventfd and wait for the job's result; the thread takes the queued jobs between its waits on the
// connection and the eventfd.

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/platform/clipboard/clipboard.hpp"

namespace pontra::platform::clipboard {

class ServiceThread {
 public:
  using Jobs = std::deque<std::function<void()>>;

  ServiceThread() = default;
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  // The owner joins first (`stop_and_join`), while its connection still exists.
  ~ServiceThread() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Starts the thread, named "krv-clipboard", running `body`.
  ClipResult<void> start(std::function<void()> body) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return clip_fail(FailKind::other, std::string("eventfd: ") + std::strerror(errno));
    try {
      thread_ = std::thread([body = std::move(body)] {
        ::pthread_setname_np(::pthread_self(), "krv-clipboard");
        body();
      });
    } catch (const std::system_error& e) {
      return clip_fail(FailKind::other, e.what());
    }
    return {};
  }

  // Asks the thread to stop once it has run what is queued and then `last`, and waits for it.
  void stop_and_join(std::function<void()> last = {}) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (last) jobs_.push_back(std::move(last));
    }
    wake();
    thread_.join();
  }

  // Runs `fn` on the thread and gives its result; at once when called there, and fails at once once the thread
  // stops or the connection broke.
  template <class T>
  ClipResult<T> call(std::function<ClipResult<T>()> fn) {
    if (std::this_thread::get_id() == thread_.get_id()) return fn();
    auto task = std::make_shared<std::packaged_task<ClipResult<T>()>>(std::move(fn));
    std::future<ClipResult<T>> result = task->get_future();
    {
      std::lock_guard lock(mu_);
      if (stopping_ || broken_) return clip_fail(FailKind::no_display, "clipboard connection lost");
      jobs_.emplace_back([task] { (*task)(); });
    }
    if (!wake() && errno != EAGAIN) {
      return clip_fail(FailKind::other, std::string("eventfd: ") + std::strerror(errno));
    }
    return result.get();
  }

  // On the thread: the queued jobs, and whether to return after running them.
  std::pair<Jobs, bool> take() {
    std::lock_guard lock(mu_);
    Jobs jobs;
    jobs.swap(jobs_);
    return {std::move(jobs), stopping_};
  }

  // On the thread, once the connection broke: no job is taken any more; the ones queued are handed back to run
  // (each fails fast on the broken connection).
  Jobs close() {
    broken_ = true;
    std::lock_guard lock(mu_);
    stopping_ = true;
    Jobs jobs;
    jobs.swap(jobs_);
    return jobs;
  }

  int wake_fd() const { return wake_fd_; }
  // Clears the eventfd's count after a wake-up.
  void clear_wake() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
  }

  bool broken() const { return broken_; }
  void set_broken() { broken_ = true; }

 private:
  bool wake() {
    const std::uint64_t one = 1;
    return ::write(wake_fd_, &one, sizeof one) >= 0;
  }

  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  Jobs jobs_;
  bool stopping_ = false;  // under mu_
  std::atomic<bool> broken_{false};
};

}  // namespace pontra::platform::clipboard
