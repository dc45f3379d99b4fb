#pragma once

// Two PeerConnections on one strand of a real runtime, host candidates on 127.0.0.1 only. The test thread hands
// work to the strand with `on()` and waits for what the callbacks record with `wait_for()`.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/peer_connection.hpp"

namespace pontra::rtc::test {

// What the callbacks saw, guarded for the test thread.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;

  template <class F>
  void note(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, done);
  }
};

class Strand {
 public:
  Strand() : runtime_(rt::Runtime::Options{2, {}}), strand_(rt::make_strand(runtime_.executor())) {}
  ~Strand() { runtime_.stop(std::chrono::seconds(5)); }

  const rt::Executor& executor() const { return strand_; }

  // Runs `f` on the strand and returns its result.
  template <class F>
  auto on(F f) -> decltype(f()) {
    using R = decltype(f());
    std::packaged_task<R()> task(std::move(f));
    auto fut = task.get_future();
    rt::post_to(strand_, [&task] { task(); });
    return fut.get();
  }

 private:
  rt::Runtime runtime_;
  rt::Executor strand_;
};

inline PeerConnectionConfig loopback_config() {
  PeerConnectionConfig c;
  c.local_addresses = {"127.0.0.1"};
  return c;
}

// Offer from `a`, answer from `b`, candidates trickled straight across. Call on the strand.
inline void negotiate(PeerConnection& a, PeerConnection& b) {
  a.on_local_candidate([&b](IceCandidateInit c) { (void)b.add_remote_candidate(c); });
  b.on_local_candidate([&a](IceCandidateInit c) { (void)a.add_remote_candidate(c); });
  a.on_gathering_done([&b] { (void)b.add_remote_candidate({}); });
  b.on_gathering_done([&a] { (void)a.add_remote_candidate({}); });
  auto offer = a.create_offer();
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(a.set_local_description(*offer));
  auto r = b.set_remote_description(*offer);
  ASSERT_TRUE(r) << r.error().message;
  auto answer = b.create_answer();
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(b.set_local_description(*answer));
  r = a.set_remote_description(*answer);
  ASSERT_TRUE(r) << r.error().message;
}

}  // namespace pontra::rtc::test
