#include "engine/channels/channels.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace pontra::session {
namespace {

using namespace std::chrono_literals;

TEST(SessionChannels, EachSendersOrderIsKeptWhenSendersInterleave) {
  auto [tx, rx] = rt::Channel<SessionToHost>();
  constexpr int kPerSender = 500;
  auto run = [](rt::Sender<SessionToHost> s, std::string session) {
    for (int i = 0; i < kPerSender; ++i) {
      (void)s.send(to_host::Chat{session, std::to_string(i)});
    }
  };
  std::thread a(run, tx, "a");
  std::thread b(run, tx, "b");
  a.join();
  b.join();
  tx.reset();

  std::map<std::string, int> next;
  int total = 0;
  while (auto m = rx.recv_for(1s)) {
    auto& chat = std::get<to_host::Chat>(*m);
    EXPECT_EQ(chat.text, std::to_string(next[chat.session]++)) << chat.session;
    ++total;
  }
  EXPECT_EQ(total, 2 * kPerSender);
  EXPECT_TRUE(rx.closed());
}

TEST(SessionChannels, SendToADroppedReceiverHandsTheMessageBackAndClosesItsReply) {
  auto [tx, rx] = rt::Channel<SessionToHost>();
  auto [reply, answer] = rt::Oneshot<bool>();
  { auto gone = std::move(rx); }

  auto back = tx.send(to_host::BrowseRequest{"s1", std::move(reply)});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(session_of(*back), "s1");
  back.reset();  // the sender drops what came back, reply included
  EXPECT_TRUE(answer.closed());
  EXPECT_EQ(answer.wait_for(0s), std::nullopt);

  auto [cmd_tx, cmd_rx] = rt::Channel<SessionCmd>();
  { auto gone = std::move(cmd_rx); }
  EXPECT_TRUE(cmd_tx.is_closed());
  EXPECT_TRUE(cmd_tx.send(session_cmd::Stop{}).has_value());
}

TEST(SessionChannels, SessionOfNamesTheSessionOfEveryKindButTheAccountReply) {
  EXPECT_EQ(session_of(to_host::Ended{"s9", "closed"}), "s9");
  EXPECT_EQ(session_of(to_host::Hello{"s8", "o", "a", "n", std::nullopt, false}), "s8");
  EXPECT_EQ(session_of(to_host::AccountConfirm{}), "");
}

}  // namespace
}  // namespace pontra::session
