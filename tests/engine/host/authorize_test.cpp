#include <gtest/gtest.h>

#include <fstream>

#include "admission_bench.hpp"
#include "engine/util/json.hpp"
#include "support/log_capture.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;

signal::Invite invite(bool input, bool clipboard, bool files, bool audio, bool help = false) {
  signal::Invite inv;
  inv.invite_id = "inv1";
  inv.perm = signal::InvitePerm{input, clipboard, files, audio};
  inv.help = help;
  return inv;
}

session::Perm perm_of(std::initializer_list<bool session::Perm::*> flags) {
  session::Perm p;
  for (auto f : flags) p.*f = true;
  return p;
}

using P = session::Perm;

TEST(HostAuthorize, EffectivePermissionsFollowInvitationOwnDeviceAndRememberedRules) {
  struct Case {
    const char* name;
    std::function<void(Bench&, SessionEntry&)> setup;
    bool remembered;
    session::Perm expected;
  };
  const std::vector<Case> cases = {
      {"invitation caps every flag by its allowances",
       [](Bench&, SessionEntry& e) { e.via_invite = invite(true, true, false, true); }, false,
       perm_of({&P::input, &P::clipboard, &P::audio, &P::draw, &P::recording})},
      {"a help invitation neither draws nor records",
       [](Bench&, SessionEntry& e) { e.via_invite = invite(true, true, true, true, true); }, false,
       perm_of({&P::input, &P::clipboard, &P::files, &P::audio, &P::files_browse})},
      {"own device with files to own devices off",
       [](Bench& b, SessionEntry& e) {
         e.own_device = true;
         b.s.own_devices_no_password = true;
         b.s.own_device_files = false;
       },
       false,
       [] {
         auto p = all_flags();
         p.files_from_host = p.files_browse = false;
         return p;
       }()},
      {"own device with files to own devices on",
       [](Bench& b, SessionEntry& e) {
         e.own_device = true;
         b.s.own_devices_no_password = true;
       },
       false, all_flags()},
      {"an own device whose key the connection did not prove is no own device",
       [](Bench& b, SessionEntry& e) {
         e.own_device = true;
         e.from_pub.reset();
         b.s.own_devices_no_password = true;
       },
       true,
       [] {
         auto p = all_flags();
         p.files_from_host = p.files_browse = false;
         return p;
       }()},
      {"a remembered computer never gets files from the host", [](Bench&, SessionEntry&) {}, true,
       [] {
         auto p = all_flags();
         p.files_from_host = p.files_browse = false;
         return p;
       }()},
      {"an attended session keeps what was granted", [](Bench&, SessionEntry&) {}, false, all_flags()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    c.setup(b, b.add("s1", "111"));
    host_authorize(b.s, "s1", all_flags(), c.remembered, b.now);
    const auto cmds = b.cmds("s1");
    const auto auth = one_of_kind<sc::Authorize>(cmds);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->perm, c.expected);
    EXPECT_EQ(b.s.sessions.at("s1").granted, c.expected);
    EXPECT_TRUE(b.s.sessions.at("s1").active());
    const auto started = one_of_kind<event::SessionStarted>(b.all_events());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->perm, c.expected);
    EXPECT_EQ(started->trusted, c.remembered);
  }
}

TEST(HostAuthorize, ADesktopThatCannotMaskEveryWindowIsLoggedAndToldToThePage) {
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial);
    pontra::test::LogCapture::get().take();
    Bench b;
    b.add("s1", "111");
    b.s.deps.platform.masking_partial = [partial] { return partial; };
    host_authorize(b.s, "s1", all_flags(), false, b.now);
    const auto started = one_of_kind<event::SessionStarted>(b.all_events());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->masking_partial, partial);
    std::size_t lines = 0;
    for (const auto& r : pontra::test::LogCapture::get().take())
      lines += r.message.find("pulpit Wayland") != std::string::npos;
    EXPECT_EQ(lines, partial ? 1u : 0u);
  }
}

TEST(HostAuthorize, BasisLabels) {
  struct Case {
    const char* label;
    std::function<void(Bench&, SessionEntry&)> setup;
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"invite_unattended",
       [](Bench&, SessionEntry& e) {
         e.via_invite = invite(true, false, false, false);
         e.unattended_invite = true;
         e.accepted_at_computer = true;
       },
       false},
      {"help_ticket",
       [](Bench&, SessionEntry& e) {
         e.via_invite = invite(true, false, false, false, true);
         e.consent_basis = "help_ticket";
       },
       false},
      {"invite", [](Bench&, SessionEntry& e) { e.via_invite = invite(true, false, false, false); }, false},
      {"own_device",
       [](Bench& b, SessionEntry& e) {
         e.own_device = true;
         b.s.own_devices_no_password = true;
       },
       true},
      {"trusted", [](Bench&, SessionEntry&) {}, true},
      {"reconnect", [](Bench&, SessionEntry& e) { e.consent_basis = "reconnect"; }, false},
      {"attended", [](Bench&, SessionEntry&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    c.setup(b, b.add("s1", "111"));
    host_authorize(b.s, "s1", all_flags(), c.remembered, b.now);
    const auto started = one_of_kind<event::SessionStarted>(b.all_events());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->access, c.label);
    const auto journal = one_of_kind<sc::Event>(b.cmds("s1"));
    ASSERT_TRUE(journal);
    EXPECT_EQ(*journal->data.find("access"), json::Value(c.label));
  }
}

TEST(HostAuthorize, ConsentJournalRecordsTermsOnlyWhenAcceptedAtTheComputer) {
  for (bool accepted : {false, true}) {
    Bench b;
    auto& e = b.add("s1", "111");
    e.tech = signal::TechInfo{};
    e.tech->terms = "Regulamin";
    e.tech->terms_v = 3;
    e.accepted_at_computer = accepted;
    const auto granted = perm_of({&P::input, &P::clipboard});
    host_authorize(b.s, "s1", granted, false, b.now);
    const auto journal = one_of_kind<sc::Event>(b.cmds("s1"));
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->kind, "consent");
    json::Value expected = json::Value::object();
    expected.add("decision", "granted");
    expected.add("access", "attended");
    expected.add("perm", session::perm_value(granted));
    expected.add("alias", nullptr);
    if (accepted) expected.add("terms", *json::parse(R"({"text":"Regulamin","v":3})"));
    EXPECT_EQ(journal->data, expected);
  }
}

TEST(HostAuthorize, UnattendedPasswordGivesOwnerRightsUnlessARememberedComputerAdmitted) {
  for (bool remembered : {false, true}) {
    SCOPED_TRACE(remembered);
    Bench b;
    identity::set_password_hash(b.s.unattended, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA");
    ASSERT_TRUE(b.s.unattended.hash);
    auto& e = b.add("s1", "111");
    e.consent_basis = "unattended";
    host_authorize(b.s, "s1", all_flags(), remembered, b.now);
    const auto cmds = b.cmds("s1");
    EXPECT_EQ(one_of_kind<sc::FmWithoutConsent>(cmds)->on, !remembered);
    EXPECT_EQ(one_of_kind<sc::OwnDeviceFiles>(cmds)->on, !remembered);
    const auto& entry = b.s.sessions.at("s1");
    EXPECT_EQ(entry.owner_session, !remembered);
    EXPECT_EQ(entry.guest, remembered);
    EXPECT_EQ(entry.owner_basis.has_value(), !remembered);
    if (!remembered) {
      EXPECT_EQ(entry.owner_basis, identity::password_hash_id(b.s.unattended));
    }
  }
}

TEST(HostAuthorize, ResumeIsOfferedOnlyForAStoredPass) {
  struct Case {
    const char* name;
    bool invited;
    bool key;
    bool writable;
    bool offered;
  };
  for (const auto& c : std::vector<Case>{{"stored", false, true, true, true},
                                         {"invitation session", true, true, true, false},
                                         {"no device key", false, false, true, false},
                                         {"the write failed", false, true, false, false}}) {
    SCOPED_TRACE(c.name);
    Bench b;
    // A regular file where the folder should be makes the write fail, for root too.
    if (!c.writable) std::ofstream(b.dir / "not-a-folder") << "x";
    b.s.passes_path = c.writable ? b.dir / "session-passes.json" : b.dir / "not-a-folder" / "session-passes.json";
    auto& e = b.add("s1", "111");
    if (c.invited) e.via_invite = invite(true, true, true, true);
    if (!c.key) e.device_key.reset();
    host_authorize(b.s, "s1", perm_of({&P::input}), false, b.now);
    const auto auth = one_of_kind<sc::Authorize>(b.cmds("s1"));
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->resume_s, c.offered ? std::optional<std::uint64_t>(43'200) : std::nullopt);
    if (c.offered) {
      const auto passes = read_pass_map(*b.s.passes_path).value_or(PassMap{});
      ASSERT_EQ(passes.count("111"), 1u);
      EXPECT_EQ(passes.at("111").key, "key-111");
      EXPECT_EQ(passes.at("111").last, b.unix());
      EXPECT_TRUE(passes.at("111").perm.input);
    }
  }
}

TEST(HostAuthorize, PassIssueDropsStaleAndFuturePasses) {
  Bench b;
  const auto path = b.dir / "session-passes.json";
  PassMap old;
  old["fresh"] = Pass{"k1", {}, kWallStart - 43'200, std::nullopt};
  old["stale"] = Pass{"k2", {}, kWallStart - 43'201, std::nullopt};
  old["future"] = Pass{"k3", {}, kWallStart + 1, std::nullopt};
  ASSERT_TRUE(write_plain(path, pass_map_json(old)));
  b.s.passes_path = path;
  EXPECT_TRUE(pass_issue(b.s, "new", "k4", perm_of({&P::files}), "basis", b.now));
  const auto passes = read_pass_map(path).value_or(PassMap{});
  EXPECT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes.count("fresh"), 1u);
  ASSERT_EQ(passes.count("new"), 1u);
  EXPECT_EQ(passes.at("new").owner_basis, "basis");
}

TEST(HostAuthorize, BankingProtectsGuestsAndShowsTheirRevealedSites) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own);
    Bench b;
    b.s.revealed_sites = {"bank-a.example", "bank-b.example"};
    b.s.own_devices_no_password = true;
    auto& e = b.add("s1", "111");
    e.own_device = own;
    host_authorize(b.s, "s1", all_flags(), false, b.now);
    const auto cmds = b.cmds("s1");
    EXPECT_EQ(one_of_kind<sc::FinanceGuard>(cmds)->on, !own);
    std::vector<std::string> shown;
    for (const auto& f : all_of_kind<sc::FinanceShown>(cmds)) shown.push_back(f.site);
    EXPECT_EQ(shown, own ? std::vector<std::string>{} : b.s.revealed_sites);
    EXPECT_EQ(b.s.sessions.at("s1").finance_applied, !own);
  }
}

TEST(HostAuthorize, SessionLimitAndUnknownSessions) {
  Bench b;
  auto& limited = b.add("s1", "111");
  limited.via_invite = invite(true, true, true, true);
  limited.via_invite->session_limit_secs = 600;
  auto& unlimited = b.add("s2", "222");
  unlimited.via_invite = invite(true, true, true, true);
  unlimited.via_invite->session_limit_secs = 0;
  host_authorize(b.s, "s1", all_flags(), false, b.now);
  host_authorize(b.s, "s2", all_flags(), false, b.now);
  EXPECT_EQ(b.s.sessions.at("s1").limit_deadline, b.now.mono + 600s);
  EXPECT_FALSE(b.s.sessions.at("s2").limit_deadline);
  EXPECT_EQ(b.s.sessions.at("s1").activity->last_ms.load(), kWallStart * 1000);
  (void)b.all_events();

  host_authorize(b.s, "nope", all_flags(), false, b.now);
  EXPECT_TRUE(b.all_events().empty());
}

// A limit too large for the clock is no limit in practice: the deadline stays in the far future instead of wrapping
// into the past, so the first tick does not end the session with "invite_limit".
TEST(HostAuthorize, AnOversizedSessionLimitDoesNotEndTheSessionAtOnce) {
  for (const std::uint64_t secs : {std::uint64_t{10'000'000'000}, std::uint64_t{1} << 62, UINT64_MAX}) {
    SCOPED_TRACE(secs);
    Bench b;
    auto& e = b.add("s1", "111");
    e.via_invite = invite(true, true, true, true);
    e.via_invite->session_limit_secs = secs;
    host_authorize(b.s, "s1", all_flags(), false, b.now);
    ASSERT_TRUE(b.s.sessions.at("s1").limit_deadline);
    EXPECT_GT(*b.s.sessions.at("s1").limit_deadline, b.now.mono + std::chrono::hours(24 * 365 * 200));
    (void)b.all_events();
    host_tick(b.s, b.now);
    b.advance(std::chrono::minutes(10));
    host_tick(b.s, b.now);
    EXPECT_EQ(b.s.sessions.count("s1"), 1u);
    EXPECT_TRUE(all_of_kind<event::SessionEnded>(b.all_events()).empty());
    EXPECT_TRUE(all_of_kind<sc::SessionLimit>(b.cmds("s1")).empty());
  }
}

}  // namespace
}  // namespace pontra::host::test
