// The shell's stop of the host service: true once the host has stopped, false at the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "engine/host/handle.hpp"

namespace pontra::host {
namespace {

using namespace std::chrono_literals;

struct StopFixture {
  StopFixture() : watch(false) {
    auto [tx, rx] = rt::Channel<HostCmd>();
    commands = std::move(rx);
    handle.emplace(std::move(tx), watch.rx, std::make_shared<session::ServiceCell>());
  }
  rt::Watch<bool> watch;
  rt::Receiver<HostCmd> commands;
  std::optional<HostHandle> handle;
};

TEST(HostStop, AnEndedHostAnswersTrueAtOnceAndGetsTheShutdown) {
  StopFixture f;
  f.watch.tx.send(true);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.handle->stop(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto cmd = f.commands.try_recv();
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(std::holds_alternative<cmd::Shutdown>(*cmd));
}

TEST(HostStop, AHostThatKeepsChangingWithoutEndingAnswersFalseAtTheLimitNotEarlier) {
  StopFixture f;
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      f.watch.tx.send(false);
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.handle->stop(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  done = true;
  churn.join();
}

TEST(HostStop, AHostWhoseWatchSenderVanishedHasStopped) {
  StopFixture f;
  std::thread gone([tx = std::move(f.watch.tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto dropped = std::move(tx);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.handle->stop(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  gone.join();
}

}  // namespace
}  // namespace pontra::host
