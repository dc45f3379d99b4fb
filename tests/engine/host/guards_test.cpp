#include <gtest/gtest.h>

#include "guard_bench.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;

std::vector<bool> full_control(rt::Receiver<session::SessionCmd>& inbox) {
  std::vector<bool> v;
  for (const auto& c : of_kind<sc::FullControl>(HostBench::drain(inbox))) v.push_back(c.on);
  return v;
}

TEST(GuestGuards, FullControlOnlyWhileEverySessionIsAnOwnerSession) {
  GuardBench b;
  auto own = b.running("own", true);
  auto guest = b.running("guest");
  b.settle();
  EXPECT_EQ(full_control(own), std::vector<bool>{});
  EXPECT_EQ(full_control(guest), std::vector<bool>{});
  EXPECT_FALSE(b.s.sessions.at("own").full_control);

  b.end("guest");
  EXPECT_EQ(full_control(own), std::vector<bool>{true});
  b.settle();
  EXPECT_EQ(full_control(own), std::vector<bool>{}) << "sent once";

  auto waiting = b.add("hello", "222", phase::AwaitHello{});
  b.settle();
  EXPECT_EQ(full_control(own), std::vector<bool>{false}) << "a session still being admitted is no owner session";
  EXPECT_EQ(full_control(waiting), std::vector<bool>{});
}

TEST(GuestGuards, APlannedLockWaitsForTheLastSession) {
  GuardBench b;
  b.s.keep_awake = false;
  auto one = b.running("s1");
  auto two = b.running("s2");
  b.s.lock_after_sessions.insert("s1");
  b.settle();
  b.end("s1");
  EXPECT_EQ(b.calls->power_calls(), 0u);
  EXPECT_EQ(b.lines_with("blokada"), std::vector<std::string>{});
  b.end("s2");
  EXPECT_EQ(b.lines_with("blokada"), std::vector<std::string>{"koniec ostatniej sesji - blokada komputera"});
  EXPECT_TRUE(b.s.lock_after_sessions.empty());
  EXPECT_TRUE(pontra::test::eventually([&] { return b.calls->power_calls() == 1; }));
  std::lock_guard lock(b.calls->mu);
  EXPECT_EQ(b.calls->power, std::vector<session::PowerAction>{session::PowerAction::lock});
}

TEST(GuestGuards, NoLockAfterAnUpdateOrWithNothingAsked) {
  struct Case {
    bool updating;
    bool setting;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {true, true, {"koniec sesji przez aktualizacje - bez blokady komputera"}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    GuardBench b;
    b.s.lock_after_last = c.setting;
    auto inbox = b.running("s1");
    b.settle();
    b.s.updating = c.updating;
    (void)b.logged();
    b.end("s1");
    EXPECT_EQ(b.lines_with("blokad"), c.lines);
    EXPECT_FALSE(b.s.updating);
    EXPECT_FALSE(b.s.session_was_running);
    EXPECT_EQ(b.calls->power_calls(), 0u);
  }
}

// An update prepared while no session runs (and then called off) leaves nothing behind: the next session's end
// still locks the computer.
TEST(GuestGuards, AnUpdateWithoutARunningSessionDoesNotSpareTheNextLock) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting);
    GuardBench b;
    pontra::test::TempDir dir;
    b.s.lock_after_last = true;
    std::optional<rt::Receiver<session::SessionCmd>> asking;
    if (waiting) asking = b.add("w", "222", phase::AwaitConsent{});
    b.settle();
    auto [tx, rx] = rt::Oneshot<std::uint64_t>();
    on_cmd(b.s, cmd::PrepareUpdate{(dir.path() / "update-grace.json").string(), std::move(tx)}, b.now());
    EXPECT_EQ(rx.try_recv(), std::optional<std::uint64_t>(0));
    b.settle();

    auto inbox = b.running("s1");
    b.settle();
    (void)b.logged();
    b.end("s1");
    EXPECT_EQ(b.lines_with("blokad"), std::vector<std::string>{"koniec ostatniej sesji - blokada komputera"});
    EXPECT_TRUE(pontra::test::eventually([&] { return b.calls->power_calls() == 1; }));
  }
}

TEST(GuestGuards, AFailedLockIsLogged) {
  GuardBench b;
  b.s.lock_after_last = true;
  b.calls->power_result = fail("brak programu");
  auto inbox = b.running("s1");
  b.settle();
  b.end("s1");
  std::vector<std::string> warned;
  EXPECT_TRUE(pontra::test::eventually([&] {
    for (auto& line : b.lines_with("blokada komputera po sesji")) warned.push_back(line);
    return !warned.empty();
  }));
  EXPECT_EQ(warned, std::vector<std::string>{"blokada komputera po sesji: brak programu"});
}

TEST(GuestGuards, KeepAwakeFollowsRunningSessionsAndTheSetting) {
  GuardBench b;
  auto waiting = b.add("hello", "222", phase::AwaitHello{});
  b.settle();
  EXPECT_TRUE(b.calls->inhibit.empty()) << "only running sessions count";
  auto inbox = b.running("s1");
  b.settle();
  b.settle();
  EXPECT_EQ(b.calls->inhibit, std::vector<bool>{true});
  EXPECT_EQ(b.lines_with("zasyp"), std::vector<std::string>{"sesja trwa - komputer nie zasypia"});
  host_handle_cmd(b.s, cmd::SetKeepAwake{false}, b.now());
  b.settle();
  EXPECT_EQ(b.calls->inhibit, (std::vector<bool>{true, false}));
  EXPECT_EQ(b.lines_with("zasn"), std::vector<std::string>{"komputer moze zasnac"});
}

TEST(GuestGuards, MaskingSwitchedOffDuringAGuestSession) {
  GuardBench b;
  b.s.finance_on = false;
  b.s.mask_passwords = true;
  auto inbox = b.running("guest");
  b.settle();
  EXPECT_TRUE(b.s.masking_active);
  EXPECT_EQ(b.lines_with("zaslanianie"), std::vector<std::string>{"zaslanianie hasel: aktywne"});
  ASSERT_EQ(b.calls->privacy.size(), 1u);
  EXPECT_TRUE(b.calls->privacy.back().mask_active);

  host_handle_cmd(b.s, cmd::SetMaskPasswords{false}, b.now());
  b.settle();
  EXPECT_EQ(b.lines_with("zaslanianie"), std::vector<std::string>{"zaslanianie hasel: nieaktywne (brak sesji goscia)"});
  ASSERT_EQ(b.calls->privacy.size(), 2u);
  EXPECT_FALSE(b.calls->privacy.back().mask_active);
}

TEST(GuestGuards, MaskingCoversOwnDevicesOnlyWithTheirSetting) {
  for (const bool own_setting : {false, true}) {
    GuardBench b;
    b.s.mask_passwords = true;
    b.s.mask_own = own_setting;
    auto inbox = b.running("own", true);
    b.settle();
    EXPECT_EQ(b.s.masking_active, own_setting);
  }
}

TEST(GuestGuards, BankingSwitchedOnDuringAGuestSessionRevealsTheKnownSites) {
  GuardBench b;
  b.s.finance_on = false;
  b.s.revealed_sites = {"bank-a.pl", "bank-b.pl"};
  auto guest = b.running("guest");
  b.settle();
  auto first = HostBench::drain(guest);
  ASSERT_EQ(of_kind<sc::FinanceGuard>(first).size(), 1u) << "a new running session always hears once";
  EXPECT_FALSE(of_kind<sc::FinanceGuard>(first)[0].on);
  (void)b.logged();

  host_handle_cmd(b.s, cmd::SetFinance{true, false}, b.now());
  b.settle();
  const auto cmds = HostBench::drain(guest);
  ASSERT_EQ(cmds.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<sc::FinanceGuard>(cmds[0]));
  EXPECT_TRUE(std::get<sc::FinanceGuard>(cmds[0]).on);
  ASSERT_TRUE(std::holds_alternative<sc::FinanceShown>(cmds[1]));
  EXPECT_EQ(std::get<sc::FinanceShown>(cmds[1]).site, "bank-a.pl");
  ASSERT_TRUE(std::holds_alternative<sc::FinanceShown>(cmds[2]));
  EXPECT_EQ(std::get<sc::FinanceShown>(cmds[2]).site, "bank-b.pl");
  EXPECT_EQ(b.lines_with("ochrona bankowa: a"), std::vector<std::string>{"ochrona bankowa: aktywna (sesja goscia)"});
  EXPECT_TRUE(b.s.finance_active);
  EXPECT_TRUE(b.calls->privacy.back().finance_active);

  b.end("guest");
  EXPECT_FALSE(b.s.finance_active);
  EXPECT_TRUE(b.s.revealed_sites.empty()) << "revealed sites are forgotten with the protection";
  EXPECT_EQ(b.lines_with("ochrona bankowa"), std::vector<std::string>{"ochrona bankowa: nieaktywna"});
}

TEST(GuestGuards, BankingCoversOwnDevicesOnlyWithTheirSetting) {
  for (const bool own_setting : {false, true}) {
    GuardBench b;
    b.s.finance_own = own_setting;
    auto own = b.running("own", true);
    b.settle();
    b.settle();
    const auto guards = of_kind<sc::FinanceGuard>(HostBench::drain(own));
    ASSERT_EQ(guards.size(), 1u);
    EXPECT_EQ(guards[0].on, own_setting);
    EXPECT_EQ(b.s.finance_active, own_setting);
  }
}

}  // namespace
}  // namespace pontra::host::test
