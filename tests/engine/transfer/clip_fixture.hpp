#pragma once

// One session's clipboard and transfer state over memory channels, a manual clock that the blob sender's pacing
// moves (5 ms sleeps take no real time) and a runtime to run its coroutines on.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/clock.hpp"
#include "support/session_harness.hpp"

namespace pontra::transfer::test {

// Virtual time: every pacing sleep advances the manual clock and counts.
class ManualPacing final : public BlobPacing {
 public:
  explicit ManualPacing(util::ManualClock& clock) : clock_(clock) {}
  rt::TimePoint now() const override { return clock_.now(); }
  rt::Awaitable<void> sleep(rt::Duration d) override {
    clock_.advance(d);
    sleeps.fetch_add(1);
    co_return;
  }
  std::atomic<int> sleeps{0};

 private:
  util::ManualClock& clock_;
};

struct ClipFixture {
  ClipFixture() {
    auto [tx, rx] = rt::Channel<session::SessionToHost>();
    host = std::move(rx);
    clip = std::make_shared<ClipShared>("sess-1", platform, perm, std::move(tx));
    clip->clock = &clock;
    clip->pacing = pacing;
    clip->control.set(control);
    clip->clip_bin.set(bin);
  }

  // Runs `body` to its end (at most 30 s).
  void run(rt::Awaitable<void> body) {
    auto task = runtime.spawn(std::move(body));
    ASSERT_TRUE(task.wait_for(std::chrono::seconds(30)).has_value()) << "the coroutine did not end";
  }

  std::vector<session::to_host::Transfer> transfers() {
    std::vector<session::to_host::Transfer> out;
    while (auto m = host.try_recv()) {
      if (auto* t = std::get_if<session::to_host::Transfer>(&*m)) out.push_back(std::move(*t));
    }
    return out;
  }

  util::ManualClock clock;
  std::shared_ptr<ManualPacing> pacing = std::make_shared<ManualPacing>(clock);
  std::shared_ptr<pontra::test::FakePlatform> platform = std::make_shared<pontra::test::FakePlatform>();
  std::shared_ptr<session::PermSlot> perm = std::make_shared<session::PermSlot>();
  std::shared_ptr<pontra::test::MemoryPeerChannel> control =
      std::make_shared<pontra::test::MemoryPeerChannel>("control");
  std::shared_ptr<pontra::test::MemoryPeerChannel> bin = std::make_shared<pontra::test::MemoryPeerChannel>("clip-bin");
  rt::Receiver<session::SessionToHost> host;
  std::shared_ptr<ClipShared> clip;
  // Last, so that it stops first.
  rt::Runtime runtime;
};

}  // namespace pontra::transfer::test
