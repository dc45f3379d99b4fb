#include <gtest/gtest.h>

#include <fstream>

#include "engine/log/logfile.hpp"
#include "engine/util/json_writer.hpp"
#include "guard_bench.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host::test {
namespace {

using namespace std::chrono_literals;
namespace sc = session::session_cmd;

std::uint64_t wall_ms(const HostBench& b) { return now_unix_ms(b.now()); }

template <class T, class C>
T ask(HostBench& b, C command) {
  auto [tx, rx] = rt::Oneshot<T>();
  command.reply = std::move(tx);
  host_handle_cmd(b.s, std::move(command), b.now());
  auto answer = rx.wait_for(10s);
  EXPECT_TRUE(answer.has_value()) << "no reply";
  return answer ? std::move(*answer) : T{};
}

TEST(PrivacyCommands, RecentRemoteInputCountsTheWindowItself) {
  GuardBench b;
  const std::uint64_t now = wall_ms(b);
  const struct {
    std::uint64_t last;
    std::uint64_t window;
    bool within;
  } cases[] = {
      {0, 1'000'000, false},         // no remote input yet
      {now - 5000, 5000, true},      // exactly the window ago
      {now - 5000, 4999, false},     //
      {now + 10'000, 0, true},       // stamped in the future
      {now - 1, UINT64_MAX, true},   // a huge window
  };
  for (const auto& c : cases) {
    b.s.cells.last_remote_input->store(c.last);
    EXPECT_EQ(ask<bool>(b, cmd::RecentRemoteInput{c.window, {}}), c.within) << c.last << " " << c.window;
  }
}

TEST(PrivacyCommands, FinanceShowIsRefusedJustAfterRemoteInput) {
  GuardBench b;
  auto guest = b.running("guest");
  auto own = b.running("own", true);
  b.settle();
  ASSERT_TRUE(b.s.finance_active);
  (void)HostBench::drain(guest);
  (void)HostBench::drain(own);
  const std::size_t applied = b.calls->privacy.size();
  (void)b.logged();

  b.s.cells.last_remote_input->store(wall_ms(b) - 2999);
  host_handle_cmd(b.s, cmd::FinanceShow{"bank.pl"}, b.now());
  EXPECT_EQ(b.logged(), std::vector<std::string>{
                            "ochrona bankowa: odsloniecie bank.pl odrzucone - przed chwila bylo zdalne wejscie"});
  EXPECT_TRUE(b.s.revealed_sites.empty());

  b.s.cells.last_remote_input->store(wall_ms(b) - 3001);
  host_handle_cmd(b.s, cmd::FinanceShow{"bank.pl"}, b.now());
  EXPECT_EQ(b.logged(), std::vector<std::string>{"ochrona bankowa: bank.pl odslonieta lokalnie do konca sesji"});
  EXPECT_EQ(b.s.revealed_sites, std::vector<std::string>{"bank.pl"});
  const auto shown = of_kind<sc::FinanceShown>(HostBench::drain(guest));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].site, "bank.pl");
  EXPECT_TRUE(HostBench::drain(own).empty()) << "banking protection does not apply to the own device";
  ASSERT_EQ(b.calls->privacy.size(), applied + 1);
  EXPECT_EQ(b.calls->privacy.back().revealed_sites, std::vector<std::string>{"bank.pl"});

  host_handle_cmd(b.s, cmd::FinanceShow{"bank.pl"}, b.now());
  EXPECT_TRUE(HostBench::drain(guest).empty()) << "already revealed";
  EXPECT_EQ(b.calls->privacy.size(), applied + 1);
  EXPECT_TRUE(b.logged().empty());
}

TEST(PrivacyCommands, FinanceShowWithoutActiveProtectionDoesNothing) {
  GuardBench b;
  host_handle_cmd(b.s, cmd::FinanceShow{"bank.pl"}, b.now());
  EXPECT_TRUE(b.s.revealed_sites.empty());
  EXPECT_TRUE(b.calls->privacy.empty());
  EXPECT_TRUE(b.logged().empty());
}

TEST(PrivacyCommands, MaskWindowKeepsEachIdOnceAndNeedsNoWorkerWithoutSessions) {
  GuardBench b;
  auto waiting = b.add("hello", "222", phase::AwaitHello{});
  host_handle_cmd(b.s, cmd::MaskWindow{7, true}, b.now());
  host_handle_cmd(b.s, cmd::MaskWindow{7, true}, b.now());
  EXPECT_EQ(b.s.masked_windows, std::vector<std::uint64_t>{7});
  ASSERT_EQ(b.calls->privacy.size(), 2u);
  EXPECT_EQ(b.calls->privacy.back().manual_ids, std::vector<std::uint64_t>{7});
  host_handle_cmd(b.s, cmd::MaskWindow{7, false}, b.now());
  EXPECT_TRUE(b.s.masked_windows.empty());
  EXPECT_TRUE(b.calls->privacy.back().manual_ids.empty());
  EXPECT_TRUE(HostBench::drain(waiting).empty()) << "only running sessions hear of masks";
  std::lock_guard lock(b.calls->mu);
  EXPECT_EQ(b.calls->window_lists, 0u) << "no active session: no worker";
}

TEST(PrivacyCommands, MaskWindowNotesTheApplicationInTheJournalOfRunningSessions) {
  GuardBench b;
  b.calls->windows = {{"Bank", "Konto", 7, false, false}};
  auto inbox = b.running("s1");
  const struct {
    std::uint64_t window;
    bool on;
    std::string data;
  } cases[] = {{7, true, R"({"app":"Bank","on":true})"}, {9, false, R"({"app":"","on":false})"}};
  for (const auto& c : cases) {
    host_handle_cmd(b.s, cmd::MaskWindow{c.window, c.on}, b.now());
    std::vector<session::SessionCmd> got;
    EXPECT_TRUE(pontra::test::eventually([&] {
      for (auto& m : HostBench::drain(inbox)) got.push_back(std::move(m));
      return got.size() >= 2;
    }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<sc::MasksChanged>(got[0]));
    const auto* journal = std::get_if<sc::Event>(&got[1]);
    ASSERT_NE(journal, nullptr);
    EXPECT_EQ(journal->kind, "privacy_manual");
    EXPECT_EQ(json::write(journal->data), c.data);
  }
}

TEST(PrivacyCommands, ListWindowsAndGuardStateGoToThePlatform) {
  GuardBench b;
  b.calls->windows = {{"Bank", "Konto", 7, true, true}};
  const auto windows = ask<std::vector<ShareableWindow>>(b, cmd::ListWindows{});
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].id, 7u);
  EXPECT_EQ(windows[0].app, "Bank");
  EXPECT_EQ(windows[0].title, "Konto");
  EXPECT_TRUE(windows[0].masked);

  host_handle_cmd(b.s, cmd::GuardState{true}, b.now());
  host_handle_cmd(b.s, cmd::GuardState{false}, b.now());
  EXPECT_EQ(b.calls->screen_guard, (std::vector<bool>{true, false}));
}

TEST(PrivacyCommands, SetHostAudioReachesSessionsInEveryState) {
  GuardBench b;
  std::vector<rt::Receiver<session::SessionCmd>> inboxes;
  inboxes.push_back(b.add("a", "1", phase::AwaitHello{}));
  inboxes.push_back(b.add("b", "2", phase::AwaitConsent{}));
  inboxes.push_back(b.add("c", "3", phase::AwaitServer{}));
  inboxes.push_back(b.running("d"));
  host_handle_cmd(b.s, cmd::SetHostAudio{true}, b.now());
  for (auto& inbox : inboxes) {
    const auto audio = of_kind<sc::HostAudio>(HostBench::drain(inbox));
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_TRUE(audio[0].allowed);
  }
  EXPECT_TRUE(b.s.host_audio);
  EXPECT_EQ(json::write(b.s.host_settings), R"({"audio":true})");
  EXPECT_EQ(b.logged(), std::vector<std::string>{"dzwiek tego komputera dla podgladow: dozwolony"});
}

TEST(PrivacyCommands, JournalWithoutAFolderAndWithABadName) {
  GuardBench b;
  EXPECT_EQ(json::write(ask<json::Value>(b, cmd::JournalRead{"h-1.jsonl", 0, {}})), R"({"error":"not_found"})");
  EXPECT_EQ(json::write(ask<json::Value>(b, cmd::JournalList{})), "[]");
  pontra::test::TempDir dir;
  host_handle_cmd(b.s, cmd::SetJournalDir{dir.path().string()}, b.now());
  EXPECT_EQ(json::write(ask<json::Value>(b, cmd::JournalRead{"../x", 0, {}})), R"({"error":"bad_name"})");
  EXPECT_EQ(json::write(ask<json::Value>(b, cmd::JournalRead{"h-none.jsonl", 0, {}})), R"({"error":"not_found"})");
}

TEST(PrivacyCommands, LogTailReadsTheLogFilesOfTheFolder) {
  GuardBench b;
  EXPECT_TRUE(ask<std::vector<LogPart>>(b, cmd::LogTail{1000, {}}).empty()) << "no log folder known";

  pontra::test::TempDir dir;
  {
    log::FileLogger logger(dir.path() / "krv.log", log::Level::info);
    logger.write(log::Level::info, "krv_core::host", "pierwsza linia");
    logger.write(log::Level::warn, "krv_core::host", "druga linia");
  }
  b.s.deps.log_dir = dir.path();
  const auto parts = ask<std::vector<LogPart>>(b, cmd::LogTail{163'840, {}});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "krv.log");
  EXPECT_NE(parts[0].text.find("pierwsza linia"), std::string::npos);
  EXPECT_NE(parts[0].text.find("druga linia"), std::string::npos);
}

}  // namespace
}  // namespace pontra::host::test
