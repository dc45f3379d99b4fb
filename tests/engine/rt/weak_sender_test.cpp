#include <gtest/gtest.h>

#include "engine/rt/channel.hpp"

namespace pontra::rt {
namespace {

TEST(WeakSender, KeepsNothingOpenAndUpgradesOnlyWhileASenderIsLeft) {
  auto [tx, rx] = Channel<int>();
  WeakSender<int> weak(tx);

  auto upgraded = weak.upgrade();
  ASSERT_TRUE(upgraded);
  EXPECT_FALSE(upgraded->send(7));
  upgraded.reset();

  tx.reset();
  EXPECT_FALSE(weak.upgrade()) << "a closed channel opened again";
  // What was sent through the upgraded sender is still delivered before the close.
  ASSERT_EQ(rx.try_recv(), 7);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(rx.closed()) << "the weak handle kept the channel open";
}

TEST(WeakSender, UpgradedSenderKeepsTheChannelOpenUntilItGoes) {
  auto [tx, rx] = Channel<int>();
  WeakSender<int> weak(tx);
  auto upgraded = weak.upgrade();
  ASSERT_TRUE(upgraded);
  tx.reset();
  EXPECT_FALSE(rx.closed());
  upgraded->reset();
  EXPECT_TRUE(rx.closed());
}

TEST(WeakSender, GivesNothingWithoutAReceiverOrAChannel) {
  EXPECT_FALSE(WeakSender<int>().upgrade());
  auto [tx, rx] = Channel<int>();
  WeakSender<int> weak(tx);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(weak.upgrade());
}

}  // namespace
}  // namespace pontra::rt
