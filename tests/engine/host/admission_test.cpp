#include <gtest/gtest.h>

#include "admission_bench.hpp"
#include "engine/util/json.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;

session::to_host::Hello hello(const std::string& session, std::optional<std::string> key, std::string name = "laptop",
                              bool pake = false) {
  return session::to_host::Hello{session, "ofp", "afp", std::move(name), std::move(key), pake};
}

bool admitted(const Bench& b, const std::string& id) {
  auto it = b.s.sessions.find(id);
  return it != b.s.sessions.end() && it->second.active();
}
bool asked(const Bench& b, const std::string& id) {
  auto it = b.s.sessions.find(id);
  return it != b.s.sessions.end() && std::holds_alternative<phase::AwaitConsent>(it->second.state);
}
std::optional<std::string> refusal(Bench& b, const std::string& id) {
  auto denied = one_of_kind<sc::Denied>(b.cmds(id));
  if (!denied) return std::nullopt;
  return denied->reason;
}

// A viewer that came through invitation "inv1" of this computer, unattended, with key "key-111".
struct InviteBench : Bench {
  InviteBench(bool require_pin, bool pin_used, std::uint64_t created_ago) {
    LocalInvite local;
    local.invite_id = "inv1";
    local.unattended = true;
    local.require_pin = require_pin;
    local.created_at = kWallStart - created_ago;
    s.invites["inv1"] = local;
    auto& e = add("s1", "111");
    e.via_invite = signal::Invite{};
    e.via_invite->invite_id = "inv1";
    e.via_invite->pin_used = pin_used;
    e.via_invite->perm = signal::InvitePerm{true, true, false, false};
  }
};

TEST(HostAdmission, UnattendedInvitationPinsTheFirstKeyWithinADay) {
  struct Case {
    const char* name;
    bool require_pin;
    bool pin_used;
    std::uint64_t created_ago;
    std::optional<std::string> refused;
  };
  for (const auto& c : std::vector<Case>{{"unused for 86,399 s", false, false, 86'399, std::nullopt},
                                         {"unused for 86,400 s", false, false, 86'400, "invite_expired"},
                                         {"with a PIN, after a day", true, true, 200'000, std::nullopt},
                                         {"PIN required and not given", true, false, 10, "invite_pin"}}) {
    SCOPED_TRACE(c.name);
    InviteBench b(c.require_pin, c.pin_used, c.created_ago);
    host_on_hello(b.s, hello("s1", "key-111"), b.now);
    if (c.refused) {
      EXPECT_EQ(refusal(b, "s1"), *c.refused);
      const auto denied = one_of_kind<event::InviteDenied>(b.all_events());
      ASSERT_TRUE(denied);
      EXPECT_EQ(denied->reason, *c.refused);
      EXPECT_TRUE(b.s.trusted.entries.empty());
      continue;
    }
    ASSERT_TRUE(admitted(b, "s1"));
    const auto& entry = b.s.sessions.at("s1");
    EXPECT_TRUE(entry.unattended_invite);
    EXPECT_EQ(entry.granted, (session::Perm{true, true, false, false, false, false, false, false, false, true}));
    ASSERT_EQ(b.s.trusted.entries.count("invite:inv1"), 1u);
    const auto& pin = b.s.trusted.entries.at("invite:inv1");
    EXPECT_EQ(pin.pub_key, "key-111");
    EXPECT_EQ(pin.from_id, "111");
    EXPECT_TRUE(pin.full_control);
  }
}

TEST(HostAdmission, PinnedInvitationAdmitsOnlyItsDevice) {
  InviteBench b(true, true, 10);
  b.s.trusted.entries["invite:inv1"] = Trusted{"111", "T", {}, {}, 1, "key-111", "inv1", {}, true};
  b.s.sessions.at("s1").from_pub = "key-other";
  host_on_hello(b.s, hello("s1", "key-other"), b.now);
  EXPECT_EQ(refusal(b, "s1"), "invite_other_device");
  EXPECT_EQ(one_of_kind<event::InviteDenied>(b.all_events())->reason, "invite_other_device");

  // Even the pinned key itself admits only when the connection proved it.
  InviteBench c(true, true, 10);
  c.s.trusted.entries["invite:inv1"] = Trusted{"111", "T", {}, {}, 1, "key-111", "inv1", {}, true};
  c.s.sessions.at("s1").from_pub.reset();
  host_on_hello(c.s, hello("s1", "key-111"), c.now);
  EXPECT_TRUE(asked(c, "s1"));
}

TEST(HostAdmission, InvitationWithoutAcceptanceStillNeedsItsPin) {
  for (bool pin_used : {false, true}) {
    SCOPED_TRACE(pin_used);
    InviteBench b(true, pin_used, 10);
    b.s.invites["inv1"].unattended = false;
    b.s.sessions.at("s1").via_invite->require_accept = false;
    host_on_hello(b.s, hello("s1", "key-111"), b.now);
    if (pin_used) {
      EXPECT_TRUE(admitted(b, "s1"));
      EXPECT_FALSE(b.s.sessions.at("s1").unattended_invite);
    } else {
      EXPECT_EQ(refusal(b, "s1"), "invite_pin");
    }
  }
}

TEST(HostAdmission, HelpTicketAdmitsItsRequestOnce) {
  Bench b;
  b.s.help_tickets["REQ-1"] = b.unix() + 60;
  for (const char* id : {"s1", "s2"}) {
    auto& e = b.add(id, "111");
    e.via_invite = signal::Invite{};
    e.via_invite->help = true;
    e.via_invite->request_id = "REQ-1";
    e.via_invite->perm = signal::InvitePerm{true, true, true, true};
    e.tech = signal::TechInfo{};
    e.tech->account = true;
  }
  host_on_hello(b.s, hello("s1", "key-111"), b.now);
  const auto& first = b.s.sessions.at("s1");
  ASSERT_TRUE(std::holds_alternative<phase::AwaitServer>(first.state)) << "a help request still waits for the server";
  EXPECT_EQ(std::get<phase::AwaitServer>(first.state).perm,
            (session::Perm{true, false, false, false, false, false, false, false, false, true}));
  EXPECT_EQ(first.consent_basis, "help_ticket");
  EXPECT_TRUE(b.s.help_tickets.empty());

  host_on_hello(b.s, hello("s2", "key-111", "other"), b.now);
  EXPECT_TRUE(asked(b, "s2"));
}

TEST(HostAdmission, ReconnectWindowIsOpenForExactly120Seconds) {
  for (auto after : {120000ms, 120001ms}) {
    Bench b;
    b.s.reconnect_windows["111"] = ReconnectWindow{"key-111", std::nullopt, session::Perm{true, true}, b.now.mono};
    b.advance(after);
    b.add("s1", "111");
    host_on_hello(b.s, hello("s1", "key-111"), b.now);
    if (after == 120000ms) {
      ASSERT_TRUE(admitted(b, "s1"));
      EXPECT_EQ(b.s.sessions.at("s1").granted, (session::Perm{true, true}));
      EXPECT_EQ(b.s.sessions.at("s1").consent_basis, "reconnect");
      const auto cmds = b.cmds("s1");
      EXPECT_EQ(all_of_kind<sc::Event>(cmds).front().kind, "reconnect");
      EXPECT_TRUE(one_of_kind<event::Resumed>(b.all_events()));
    } else {
      EXPECT_TRUE(asked(b, "s1"));
    }
  }
}

TEST(HostAdmission, LiveSessionsOfTheSameKeyGiveTheCommonPermissions) {
  Bench b;
  b.add("a", "111", phase::Active{}).granted = session::Perm{true, true, false};
  b.add("b", "111", phase::Active{}).granted = session::Perm{true, false, true};
  b.s.sessions.at("a").hello_name = "pc-a";
  b.s.sessions.at("b").hello_name = "pc-b";
  b.add("s1", "111");
  host_on_hello(b.s, hello("s1", "key-111", "pc-c"), b.now);
  ASSERT_TRUE(admitted(b, "s1"));
  EXPECT_EQ(b.s.sessions.at("s1").granted, session::Perm{true});
  EXPECT_TRUE(admitted(b, "a") && admitted(b, "b")) << "other hello names are not replaced";
}

TEST(HostAdmission, SessionPassIsHonouredForTwelveHours) {
  struct Case {
    long long age;
    bool honoured;
  };
  for (const auto& c : std::vector<Case>{{43'200, true}, {43'201, false}, {-1, false}}) {
    SCOPED_TRACE(c.age);
    Bench b;
    b.s.passes_path = b.dir / "session-passes.json";
    PassMap passes;
    passes["111"] = Pass{"key-111", session::to_permissions(session::Perm{true, false, true}),
                         static_cast<std::uint64_t>(static_cast<long long>(kWallStart) - c.age), std::nullopt};
    ASSERT_TRUE(write_plain(*b.s.passes_path, pass_map_json(passes)));
    b.add("s1", "111");
    host_on_hello(b.s, hello("s1", "key-111"), b.now);
    if (c.honoured) {
      ASSERT_TRUE(admitted(b, "s1"));
      EXPECT_EQ(b.s.sessions.at("s1").consent_basis, "resumed");
      EXPECT_EQ(b.s.sessions.at("s1").granted->files, true);
    } else {
      EXPECT_TRUE(asked(b, "s1"));
    }
  }
}

TEST(HostAdmission, RememberedComputerNeedsItsProvenKey) {
  struct Case {
    const char* name;
    std::optional<std::string> pub_key;
    bool server_key;
    bool admitted;
  };
  for (const auto& c : std::vector<Case>{{"matching key", "key-111", true, true},
                                         {"record without key", std::nullopt, true, false},
                                         {"key the server did not announce", "key-111", false, false}}) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.s.trusted.entries["111"] = Trusted{"111", "T", {}, session::Perm{true, true}, 1, c.pub_key, {}, {}, false};
    auto& e = b.add("s1", "111");
    if (!c.server_key) e.from_pub.reset();
    host_on_hello(b.s, hello("s1", "key-111"), b.now);
    if (c.admitted) {
      ASSERT_TRUE(admitted(b, "s1"));
      EXPECT_EQ(one_of_kind<event::SessionStarted>(b.all_events())->access, "trusted");
    } else {
      EXPECT_TRUE(asked(b, "s1"));
      EXPECT_TRUE(b.s.sessions.at("s1").identity_warning);
    }
  }
}

TEST(HostAdmission, UnprovenKeyIsNeverAdmittedOnIdentityAlone) {
  Bench b;
  b.s.own_devices_no_password = true;
  b.s.passes_path = b.dir / "session-passes.json";
  PassMap passes;
  passes["111"] = Pass{"key-111", {}, kWallStart, std::nullopt};
  ASSERT_TRUE(write_plain(*b.s.passes_path, pass_map_json(passes)));
  b.s.reconnect_windows["111"] = ReconnectWindow{"key-111", std::nullopt, session::Perm{true}, b.now.mono};
  auto& e = b.add("s1", "111");
  e.own_device = true;
  e.from_pub.reset();
  host_on_hello(b.s, hello("s1", "key-111"), b.now);
  EXPECT_TRUE(asked(b, "s1"));
  EXPECT_TRUE(one_of_kind<event::IncomingRequest>(b.all_events()));
}

TEST(HostAdmission, OwnDeviceIsAdmittedWithEveryPermission) {
  Bench b;
  b.s.own_devices_no_password = true;
  b.add("s1", "111").own_device = true;
  host_on_hello(b.s, hello("s1", "key-111"), b.now);
  ASSERT_TRUE(admitted(b, "s1"));
  EXPECT_EQ(b.s.sessions.at("s1").granted, all_flags());
}

TEST(HostAdmission, AuthorisedHelloReplacesTheSameNamedSession) {
  Bench b;
  b.add("old", "111", phase::Active{}).granted = session::Perm{true};
  b.add("s1", "111");
  host_on_hello(b.s, hello("s1", "key-111", "laptop"), b.now);
  ASSERT_TRUE(admitted(b, "s1"));
  EXPECT_FALSE(b.s.sessions.count("old"));
  bool replaced = false;
  for (const auto& ended : all_of_kind<event::SessionEnded>(b.all_events())) replaced |= ended.reason == "replaced";
  EXPECT_TRUE(replaced);
}

TEST(HostAdmission, PreDecisionRefusalIsHandedOnUnchanged) {
  Bench b;
  b.s.signal_config.unattended_allow->value.list = {"222222222"};
  b.s.reconnect_windows["111"] = ReconnectWindow{"key-111", std::nullopt, session::Perm{true}, b.now.mono};
  b.add("s1", "111");
  host_on_hello(b.s, hello("s1", "key-111", "laptop", true), b.now);
  EXPECT_EQ(refusal(b, "s1"), "not_allowed");
  EXPECT_FALSE(one_of_kind<event::InviteDenied>(b.all_events()));
}

TEST(HostAdmission, HelloIsDecidedOnlyWhileAwaited) {
  Bench b;
  b.s.reconnect_windows["111"] = ReconnectWindow{"key-111", std::nullopt, session::Perm{true}, b.now.mono};
  b.add("s1", "111", phase::AwaitConsent{});
  host_on_hello(b.s, hello("s1", "key-111", "new name"), b.now);
  EXPECT_TRUE(asked(b, "s1"));
  EXPECT_EQ(b.s.sessions.at("s1").hello_name, "new name");
  EXPECT_TRUE(b.cmds("s1").empty());
  host_on_hello(b.s, hello("nope", "key-111"), b.now);
  EXPECT_TRUE(b.all_events().empty());
}

// A caller that came through an invitation and waits for the person at the computer: the request the consent
// window gets says what the invitation allows at most, and accepting everything grants exactly that.
TEST(HostAdmission, AnInvitationsRequestCarriesItsLimitsAndAcceptanceGrantsNoMore) {
  struct Case {
    const char* name;
    const char* invite_id;  // "here" is an invitation of this computer allowing input, clipboard and audio
    signal::InvitePerm sent;
    bool help;
    session::Perm allows;
  };
  const signal::InvitePerm all{true, true, true, true};
  for (const auto& c : std::vector<Case>{
           {"narrowed by this computer's invitation", "here", all, false,
            session::Perm{.input = true, .clipboard = true, .audio = true, .recording = true, .draw = true}},
           {"a help invitation neither draws nor records", "here", all, true,
            session::Perm{.input = true, .clipboard = true, .audio = true}},
           {"an invitation held elsewhere, as the server sent it", "elsewhere", {false, false, true, false}, false,
            session::Perm{.files = true, .recording = true, .files_browse = true}},
           {"an invitation that allows nothing", "elsewhere", {}, false, session::Perm{.recording = true}}}) {
    SCOPED_TRACE(c.name);
    Bench b;
    session::Permissions local;
    local.input = local.clipboard = local.audio = true;
    b.s.invites["here"] = LocalInvite{"here", local, std::nullopt, true, std::nullopt, false, false, {}, 0};

    signal::signal_in::Incoming m;
    m.session = "s1";
    m.from_id = "111";
    m.from_name = "Technik";
    m.from_pub = "key-111";
    m.via_invite = signal::Invite{};
    m.via_invite->invite_id = c.invite_id;
    m.via_invite->perm = c.sent;
    m.via_invite->help = c.help;
    m.via_invite->note = "Drukarka";
    host_on_signal(b.s, signal::signal_event::Message{std::move(m)}, b.now);
    host_on_hello(b.s, hello("s1", "key-111"), b.now);

    const auto req = one_of_kind<event::IncomingRequest>(b.all_events());
    ASSERT_TRUE(req) << "the person at the computer is not asked";
    const auto shown = json::parse(host_event_json(*req));
    ASSERT_TRUE(shown);
    const json::Value* invite = shown->find("via_invite");
    ASSERT_TRUE(invite && invite->find("allows")) << host_event_json(*req);
    EXPECT_EQ(session::read_perm(*invite->find("allows")).value_or(all_flags()), c.allows);

    host_handle_cmd(b.s, cmd::Accept{"s1", all_flags()}, b.now);
    // A help request's session starts once the server confirms it.
    if (c.help) host_on_signal(b.s, signal::signal_event::Message{signal::signal_in::AcceptedOk{"s1"}}, b.now);
    const auto started = one_of_kind<event::SessionStarted>(b.all_events());
    ASSERT_TRUE(started) << "the accepted session was not authorised";
    EXPECT_EQ(started->perm, c.allows);
    EXPECT_EQ(b.s.sessions.at("s1").granted, c.allows);
  }
}

TEST(HostAdmission, DecisionDebugForm) {
  EXPECT_EQ(hello_decision_text(decision::AskUser{}), "AskUser");
  EXPECT_EQ(hello_decision_text(decision::Deny{"locked"}), "Deny(\"locked\")");
  EXPECT_EQ(hello_decision_text(decision::Authorize{session::Perm{true}}),
            "Authorize(Perm { input: true, clipboard: false, files: false, files_from_host: false, audio: false, "
            "restart: false, diag: false, recording: false, modules: false, draw: false, files_browse: false })");
}

}  // namespace
}  // namespace pontra::host::test
