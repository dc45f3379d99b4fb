#include <gtest/gtest.h>

#include "admission_bench.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/util/json_writer.hpp"
#include "support/log_capture.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;
namespace so = signal::signal_out;

void block(Bench& b, const std::string& from_id, std::optional<std::string> acct) {
  b.s.blocked.devices[from_id] = blocked::BlockedDevice{from_id, "x", std::nullopt, std::move(acct), 1};
}

TEST(HostTrustGate, DenyRejectsWithItsCode) {
  Bench b;
  b.add("s1", "111");
  host_trust_gate(b.s, "s1", "111", "T", decision::Deny{"invite_pin"}, std::nullopt, false, b.now);
  EXPECT_FALSE(b.s.sessions.count("s1"));
  EXPECT_EQ(one_of_kind<sc::Denied>(b.cmds("s1"))->reason, "invite_pin");
  EXPECT_EQ(one_of_kind<so::Bye>(b.sent())->reason, "rejected");
  EXPECT_EQ(one_of_kind<event::SessionEnded>(b.all_events())->reason, "invite_pin");
}

TEST(HostTrustGate, BlockedAccountIsRefusedBeforeConsentUnlessTheSessionIsStrong) {
  for (bool strong : {false, true}) {
    SCOPED_TRACE(strong);
    Bench b;
    block(b, "999", "acct-1");
    auto& e = b.add("s1", "111");
    e.tech = signal::TechInfo{};
    e.tech->acct = "acct-1";
    if (strong) e.consent_basis = "unattended";
    b.s.reconnect_windows["111"] = ReconnectWindow{};
    const std::string long_name(70, 'n');
    host_trust_gate(b.s, "s1", "111", long_name, decision::AskUser{}, std::nullopt, false, b.now);
    const auto events = b.all_events();
    if (!strong) {
      EXPECT_FALSE(b.s.sessions.count("s1"));
      EXPECT_FALSE(b.s.reconnect_windows.count("111"));
      EXPECT_EQ(one_of_kind<sc::Denied>(b.cmds("s1"))->reason, "rejected");
      const auto attempt = one_of_kind<event::BlockedAttempt>(events);
      ASSERT_TRUE(attempt);
      EXPECT_EQ(attempt->from_id, "111");
      EXPECT_EQ(attempt->from_name, std::string(64, 'n'));
      EXPECT_FALSE(one_of_kind<event::IncomingRequest>(events));
    } else {
      EXPECT_TRUE(std::holds_alternative<phase::AwaitConsent>(b.s.sessions.at("s1").state));
      EXPECT_TRUE(one_of_kind<event::IncomingRequest>(events));
    }
  }
}

TEST(HostTrustGate, AskUserWaitsForConsentWithIncomingRequest) {
  struct Case {
    const char* name;
    bool own_device;
    bool setting;
    bool warning;
    std::optional<std::string> code;
    std::optional<std::string> reason;
  };
  for (const auto& c : std::vector<Case>{
           {"own device, setting off", true, false, false, {}, "own_devices_off"},
           {"own device, identity warning", true, true, true, {}, "trust_blocked"},
           {"foreign device with a refusal code", false, false, false, "viewer_cert_invalid", "viewer_cert_invalid"},
           {"foreign device", false, false, false, {}, {}}}) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.s.own_devices_no_password = c.setting;
    auto& e = b.add("s1", "111");
    e.own_device = c.own_device;
    e.identity_warning = c.warning;
    e.own_device_code = c.code;
    e.net = signal::NetInfo{};
    e.from_alias = "Alias";
    host_trust_gate(b.s, "s1", "111", "Technik", decision::AskUser{}, std::nullopt, false, b.now);
    const auto& entry = b.s.sessions.at("s1");
    EXPECT_TRUE(std::holds_alternative<phase::AwaitConsent>(entry.state));
    EXPECT_EQ(entry.deadline, b.now.mono + 180s);
    EXPECT_EQ(one_of_kind<sc::Waiting>(b.cmds("s1"))->reason, c.reason);
    const auto req = one_of_kind<event::IncomingRequest>(b.all_events());
    ASSERT_TRUE(req);
    EXPECT_EQ(req->session, "s1");
    EXPECT_EQ(req->from_name, "Technik");
    EXPECT_EQ(req->from_alias, "Alias");
    EXPECT_EQ(req->alias_changed_recently, c.warning);
    EXPECT_EQ(req->net.has_value(), !c.own_device);
  }
}

TEST(HostTrustGate, PresetConsentAdmitsAtOnce) {
  Bench b;
  b.add("s1", "111", phase::AwaitHello{session::Perm{true}});
  host_trust_gate(b.s, "s1", "111", "T", decision::AskUser{}, session::Perm{true}, false, b.now);
  EXPECT_TRUE(b.s.sessions.at("s1").active());
  EXPECT_EQ(b.s.sessions.at("s1").granted, session::Perm{true});
}

TEST(HostTrustGate, HelpRequestWaitsForTheServersConfirmation) {
  Bench b;
  auto& e = b.add("s1", "111");
  e.via_invite = signal::Invite{};
  e.via_invite->help = true;
  e.via_invite->perm.input = true;
  host_admit(b.s, "s1", session::Perm{true}, false, b.now);
  const auto& entry = b.s.sessions.at("s1");
  ASSERT_TRUE(std::holds_alternative<phase::AwaitServer>(entry.state));
  EXPECT_EQ(entry.deadline, b.now.mono + 5s);
  EXPECT_EQ(entry.accepted_at, b.now.mono);
  EXPECT_EQ(one_of_kind<so::Accepted>(b.sent())->session, "s1");
  EXPECT_TRUE(b.cmds("s1").empty());

  on_signal_msg(b.s, signal::signal_in::AcceptedOk{"s1"}, b.now);
  EXPECT_TRUE(b.s.sessions.at("s1").active());
  EXPECT_TRUE(one_of_kind<sc::Authorize>(b.cmds("s1")));

  on_signal_msg(b.s, signal::signal_in::AcceptedOk{"s1"}, b.now);
  EXPECT_TRUE(b.cmds("s1").empty()) << "a running session is not authorised again";
}

TEST(HostTrustGate, AcceptedOkAuthorisesOnlyAWaitingSession) {
  Bench b;
  b.add("s1", "111", phase::AwaitConsent{});
  on_signal_msg(b.s, signal::signal_in::AcceptedOk{"s1"}, b.now);
  on_signal_msg(b.s, signal::signal_in::AcceptedOk{"nope"}, b.now);
  EXPECT_TRUE(std::holds_alternative<phase::AwaitConsent>(b.s.sessions.at("s1").state));
  EXPECT_TRUE(b.cmds("s1").empty());
  EXPECT_TRUE(b.all_events().empty());
}

TEST(HostTrustGate, AdmissionRefusesBlockedDevices) {
  Bench b;
  block(b, "111", std::nullopt);
  b.add("s1", "111");
  host_admit(b.s, "s1", session::Perm{true}, false, b.now);
  EXPECT_FALSE(b.s.sessions.count("s1"));
  EXPECT_EQ(one_of_kind<sc::Denied>(b.cmds("s1"))->reason, "rejected");
}

TEST(HostTrustGate, HelpTickets) {
  auto& logs = pontra::test::LogCapture::get();
  Bench b;
  const std::uint64_t later = b.unix() + 600;
  EXPECT_TRUE(host_help_ticket(b.s, std::string(128, 'a'), later, b.now));
  for (const std::string& bad : {std::string(129, 'a'), std::string("a.b"), std::string("a b"), std::string()}) {
    EXPECT_EQ(host_help_ticket(b.s, bad, later, b.now).error().message, "bad_request") << bad;
  }
  EXPECT_EQ(host_help_ticket(b.s, "past", b.unix(), b.now).error().message, "bad_request");

  (void)logs.take();
  ASSERT_TRUE(host_help_ticket(b.s, "capped", b.unix() + 10'000, b.now));
  EXPECT_EQ(b.s.help_tickets.at("capped"), b.unix() + 7'200);
  bool logged = false;
  for (const auto& r : logs.take()) logged |= r.message == "bilet szybkiej pomocy capped: wazny 7200 s";
  EXPECT_TRUE(logged);

  for (int i = 0; b.s.help_tickets.size() < 8; ++i)
    ASSERT_TRUE(host_help_ticket(b.s, "t" + std::to_string(i), later, b.now));
  EXPECT_EQ(host_help_ticket(b.s, "ninth", later, b.now).error().message, "full");
  EXPECT_TRUE(host_help_ticket(b.s, "capped", later + 5, b.now));
  EXPECT_EQ(b.s.help_tickets.at("capped"), later + 5);
  b.advance(601s);
  EXPECT_TRUE(host_help_ticket(b.s, "ninth", b.unix() + 60, b.now)) << "expired tickets make room";

  auto& running = b.add("s1", "111", phase::Active{});
  running.granted = session::Perm{true};
  EXPECT_EQ(host_help_ticket(b.s, "bad ticket", b.unix() + 60, b.now).error().message, "busy");
}

TEST(HostTrustGate, HelpTicketCommandAnswersWithTheResult) {
  Bench b;
  auto [reply, answer] = rt::Oneshot<Result<void>>();
  host_handle_cmd(b.s, cmd::HelpTicket{"REQ-1", b.unix() + 60, std::move(reply)}, b.now);
  auto got = answer.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_value());
  EXPECT_EQ(b.s.help_tickets.count("REQ-1"), 1u);
}

TEST(HostTrustGate, StrongAdmissionRecordsTheTechnicianAccountUpTo256) {
  Bench b;
  {
    std::vector<std::string> list;
    for (int i = 0; i < 256; ++i) list.push_back("a" + std::to_string(i));
    json::Writer w;
    w.value(list);
    ASSERT_TRUE(write_plain(b.dir / "protected-accts.json", w.text()));
  }
  auto& e = b.add("s1", "111");
  e.own_device = true;
  e.tech = signal::TechInfo{};
  e.tech->acct = "newest";
  host_admit(b.s, "s1", session::Perm{true}, false, b.now);
  auto list = load_protected_accounts(b.dir.path());
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list.front(), "a1");
  EXPECT_EQ(list.back(), "newest");

  auto& weak = b.add("s2", "222");
  weak.tech = signal::TechInfo{};
  weak.tech->acct = "weak";
  host_admit(b.s, "s2", session::Perm{true}, false, b.now);
  EXPECT_EQ(load_protected_accounts(b.dir.path()), list);
}

TEST(HostTrustGate, StrengthFollowsTheAdmission) {
  Bench b;
  auto& e = b.add("s1", "111");
  EXPECT_FALSE(host_session_is_strong(b.s, e, b.now));
  e.unattended_invite = true;
  EXPECT_TRUE(host_session_is_strong(b.s, e, b.now));
  e.unattended_invite = false;

  identity::set_password_hash(b.s.unattended, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA");
  b.s.passes_path = b.dir / "session-passes.json";
  PassMap passes;
  passes["111"] = Pass{"key-111", {}, b.unix() - 43'200, identity::password_hash_id(b.s.unattended)};
  ASSERT_TRUE(write_plain(*b.s.passes_path, pass_map_json(passes)));
  EXPECT_TRUE(host_session_is_strong(b.s, e, b.now));
  b.advance(1s);
  EXPECT_FALSE(host_session_is_strong(b.s, e, b.now)) << "a pass older than 12 h no longer counts";
}

}  // namespace
}  // namespace pontra::host::test
