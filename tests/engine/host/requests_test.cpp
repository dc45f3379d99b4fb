#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/host/handlers.hpp"
#include "host_bench.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host {
namespace {

// The binding as the host holds it, from the record account.json stores.
void set_account(HostState& s, const account::AccountState& a) {
  s.account_pub = a.account_pub;
  s.account_hash = a.account_hash;
  s.attestation = a.account_exp;
  s.logged_out = a.logged_out;
}

using namespace std::chrono_literals;
using test::HostBench;

constexpr std::uint64_t kNow = 1'700'000'000;

signal::signal_in::Incoming request(std::string session, std::string from_id = "111") {
  signal::signal_in::Incoming m;
  m.session = std::move(session);
  m.from_id = std::move(from_id);
  m.from_name = "Laptop";
  return m;
}

void incoming(HostBench& b, signal::signal_in::Incoming m) {
  host_on_signal(b.s, signal::signal_event::Message{std::move(m)}, b.now());
}

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

signal::TurnInfo turn_with(std::vector<signal::RelayInfo> relays) {
  return signal::TurnInfo{{"turn:main.test:3478"}, "user", "secret", 600, std::move(relays)};
}

TEST(HostRegistration, StoresTheIdRelaysAndAttestationAndTellsTheShell) {
  HostBench b;
  pontra::test::TempDir dir;
  b.s.account_path = dir / "account.json";
  b.s.account_hash = "h";
  b.s.attestation = kNow + 100;

  const signal::OwnerSig cert{"payload", "sig"};
  host_on_signal(b.s,
                 signal::signal_event::Registered{"987654321", turn_with({{"r1", "Relay", {"turn:r1.test"}}}), "alias",
                                                  cert, true},
                 b.now());
  EXPECT_EQ(b.s.device_id, "987654321");
  EXPECT_TRUE(b.s.invite_only_unconfirmed);
  ASSERT_TRUE(b.s.turn);
  EXPECT_EQ(b.s.last_account_cert, cert);
  auto events = b.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::Relays>(events[0]).active, "r1");
  const auto& reg = std::get<event::Registered>(events[1]);
  EXPECT_EQ(reg.id, "987654321");
  EXPECT_EQ(reg.alias, "alias");
  EXPECT_TRUE(reg.invite_only_unconfirmed);
  EXPECT_FALSE(std::filesystem::exists(*b.s.account_path));

  // Without a certificate the attestation goes and the binding is saved; a second time nothing is written.
  host_on_signal(b.s, signal::signal_event::Registered{"987654321", std::nullopt, std::nullopt, std::nullopt, false},
                 b.now());
  EXPECT_FALSE(b.s.attestation);
  EXPECT_FALSE(b.s.last_account_cert);
  EXPECT_FALSE(b.s.turn);
  ASSERT_TRUE(std::filesystem::exists(*b.s.account_path));
  EXPECT_TRUE(
      has_line(HostBench::logged(), "serwer: komputer nie jest przypisany do konta - moje urzadzenia z oknem zgody"));
  std::filesystem::remove(*b.s.account_path);
  host_on_signal(b.s, signal::signal_event::Registered{"987654321", std::nullopt, std::nullopt, std::nullopt, false},
                 b.now());
  EXPECT_FALSE(std::filesystem::exists(*b.s.account_path));

  b.take_events();
  host_on_signal(b.s, signal::signal_event::Reconnecting{8}, b.now());
  for (signal::SignalIn m : {signal::SignalIn(signal::signal_in::Ping{}), signal::SignalIn(signal::signal_in::Pong{}),
                             signal::SignalIn(signal::signal_in::WakeSend{"x", {}}),
                             signal::SignalIn(signal::signal_in::Registered{"1", {}, {}, {}, {}})}) {
    host_on_signal(b.s, signal::signal_event::Message{std::move(m)}, b.now());
  }
  events = b.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::SignalDisconnected>(events[0]).retry_in_secs, 8u);
  EXPECT_EQ(b.s.device_id, "987654321");
  EXPECT_TRUE(b.take_out().empty());
}

TEST(HostIncoming, ABlockedDeviceIsRefusedBeforeAnyRecord) {
  HostBench b;
  b.s.blocked.devices["111"] = blocked::BlockedDevice{"111", "x", {}, {}, 1};
  auto m = request("s1");
  m.from_name = std::string(70, 'a') + "ż";
  incoming(b, m);

  EXPECT_TRUE(b.s.sessions.empty());
  EXPECT_TRUE(b.spawned.empty());
  EXPECT_EQ(b.take_out(), (std::vector<signal::SignalOut>{signal::signal_out::Bye{"s1", "rejected", {}, {}}}));
  auto events = b.take_events();
  ASSERT_EQ(events.size(), 1u);
  const auto& attempt = std::get<event::BlockedAttempt>(events[0]);
  EXPECT_EQ(attempt.from_id, "111");
  EXPECT_EQ(attempt.from_name, std::string(64, 'a'));
  EXPECT_TRUE(
      has_line(HostBench::logged(), "sesja s1: polaczenie od zablokowanego 111 (" + m.from_name + ") - odmowa"));
}

TEST(HostIncoming, ABlockedTechnicianAccountIsRefusedUnlessAnExceptionHolds) {
  struct Case {
    const char* what;
    std::string acct;
    bool account = true;
    bool own_device = false;
    bool unattended_invite = false;
    bool password = false;
    bool refused = false;
  };
  const Case cases[] = {
      {"blocked account", "tech-1", true, false, false, false, true},
      {"own device", "tech-1", true, true, false, false, false},
      {"local unattended invitation", "tech-1", true, false, true, false, false},
      {"unattended password set", "tech-1", true, false, false, true, false},
      {"sent without an account", "tech-1", false, false, false, false, false},
      {"65 bytes", std::string(65, 'a'), true, false, false, false, false},
      {"underscore", "tech_1", true, false, false, false, false},
      {"other account", "tech-2", true, false, false, false, false},
  };
  for (const auto& c : cases) {
    HostBench b;
    b.s.device_id = "999";
    b.s.blocked.devices["555"] = blocked::BlockedDevice{"555", "x", {}, c.acct == "tech-2" ? "tech-1" : c.acct, 1};
    b.s.blocked.devices["556"] = blocked::BlockedDevice{"556", "y", {}, std::nullopt, 1};
    auto m = request("s1");
    m.tech = signal::TechInfo{};
    m.tech->account = c.account;
    m.tech->acct = c.acct;
    if (c.own_device) {
      m.same_account = true;
      m.owner_sig = signal::OwnerSig{"p", "s"};
      set_account(b.s, {std::nullopt, "h", kNow + 10, false});
      b.s.deps.verifiers.owner_sig = [](auto&&...) {
        return Result<std::optional<std::string>>(std::optional<std::string>("h"));
      };
    }
    if (c.unattended_invite) {
      m.via_invite = signal::Invite{};
      m.via_invite->invite_id = "inv";
      b.s.invites["inv"] = LocalInvite{"inv", {}, {}, false, {}, true, false, {}, 0};
    }
    if (c.password) {
      ASSERT_TRUE(identity::set_unattended_password(b.s.unattended, "pw"));
    }
    incoming(b, m);
    EXPECT_EQ(b.s.sessions.empty(), c.refused) << c.what;
    if (c.refused) {
      EXPECT_TRUE(std::holds_alternative<event::BlockedAttempt>(b.take_events().at(0))) << c.what;
    } else {
      EXPECT_EQ(b.s.sessions.at("s1").tech->acct.has_value(), c.account && c.acct.size() <= 64 && c.acct != "tech_1")
          << c.what;
    }
  }
}

TEST(HostIncoming, OwnDeviceDecisions) {
  struct Case {
    const char* what;
    bool same_account = true;
    bool owner_sig = true;
    bool token_ok = true;
    std::optional<std::string> token_hash = "h";
    account::AccountState account;
    bool cert = false;
    bool cert_ok = true;
    bool own = false;
    std::optional<std::string> code;
    std::string line;
  };
  const account::AccountState attested{std::nullopt, "h", kNow, false};
  const Case cases[] = {
      {"another account", false, true, true, "h", attested, false, true, false, std::nullopt, ""},
      {"no owner token", true, false, true, "h", attested, false, true, false, std::nullopt,
       "sesja s1: to samo konto bez podpisu serwera - jak polaczenie obce"},
      {"bad owner token", true, true, false, "h", attested, false, true, false, std::nullopt,
       "sesja s1: poswiadczenie wlasciciela odrzucone (wygasl) - jak polaczenie obce"},
      {"server match", true, true, true, "h", attested, false, true, true, std::nullopt, ""},
      {"attestation 60 s past",
       true,
       true,
       true,
       "h",
       {std::nullopt, "h", kNow - 60, false},
       false,
       true,
       true,
       std::nullopt,
       ""},
      {"attestation 61 s past",
       true,
       true,
       true,
       "h",
       {std::nullopt, "h", kNow - 61, false},
       false,
       true,
       false,
       "host_no_account_key",
       "sesja s1: to samo konto, ale ten komputer nie jest zalogowany na konto podgladu (inne konto) - okno zgody"},
      {"other account hash", true, true, true, "x", attested, false, true, false, "host_no_account_key", ""},
      {"certificate fails despite a match",
       true,
       true,
       true,
       "h",
       {"apub", "h", kNow, false},
       true,
       false,
       false,
       "viewer_cert_invalid",
       "sesja s1: certyfikat podgladu odrzucony (zly klucz konta) - okno zgody"},
      {"certificate passes without a match",
       true,
       true,
       true,
       std::nullopt,
       {"apub", std::nullopt, {}, false},
       true,
       true,
       true,
       std::nullopt,
       ""},
      {"pinned key without attestation",
       true,
       true,
       true,
       "h",
       {"apub", std::nullopt, {}, false},
       false,
       true,
       false,
       "viewer_no_cert",
       "sesja s1: to samo konto bez certyfikatu podgladu, serwer nie poswiadczyl konta hosta - okno zgody"},
      {"logged out with a hash",
       true,
       true,
       true,
       "x",
       {"apub", "h", kNow, true},
       false,
       true,
       false,
       "host_no_account_key",
       "sesja s1: to samo konto, ale ten komputer nie jest zalogowany na konto podgladu (wylogowany) - okno zgody"},
      {"no binding",
       true,
       true,
       true,
       "h",
       {},
       false,
       true,
       false,
       "host_no_account_key",
       "sesja s1: to samo konto, ale ten komputer nie jest zalogowany na konto podgladu (brak poswiadczenia konta) - "
       "okno zgody"},
  };
  for (const auto& c : cases) {
    HostBench b;
    b.clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(kNow)));
    b.s.device_id = "999";
    set_account(b.s, c.account);
    std::vector<std::string> checked;
    b.s.deps.verifiers.owner_sig = [&](const signal::OwnerSig&, std::string_view session, std::string_view host,
                                       std::string_view viewer, std::optional<std::string_view> pub,
                                       std::uint64_t now) -> Result<std::optional<std::string>> {
      checked.push_back(fmt::format("{} {} {} {} {}", session, host, viewer, pub.value_or("-"), now));
      if (!c.token_ok) return fail("wygasl");
      return c.token_hash;
    };
    b.s.deps.verifiers.device_cert = [&](const signal::OwnerSig&, std::string_view account_pub, std::string_view id,
                                         std::string_view pub) -> Result<void> {
      checked.push_back(fmt::format("cert {} {} {}", account_pub, id, pub));
      if (!c.cert_ok) return fail("zly klucz konta");
      return {};
    };
    auto m = request("s1");
    m.same_account = c.same_account;
    m.from_pub = "vpub";
    if (c.owner_sig) m.owner_sig = signal::OwnerSig{"p", "s"};
    if (c.cert) m.from_cert = signal::OwnerSig{"cp", "cs"};
    incoming(b, m);
    const auto& e = b.s.sessions.at("s1");
    EXPECT_EQ(e.own_device, c.own) << c.what;
    EXPECT_EQ(e.own_device_code, c.code) << c.what;
    EXPECT_EQ(b.spawned.at(0).own_device_code, c.code) << c.what;
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(HostBench::logged(), c.line)) << c.what;
    }
    if (c.owner_sig && c.same_account) {
      EXPECT_EQ(checked.at(0), "s1 999 111 vpub 1700000000") << c.what;
    }
    if (c.cert && c.token_ok) {
      EXPECT_EQ(checked.at(1), "cert apub 111 vpub") << c.what;
    }
  }
}

TEST(HostIncoming, TheRecordAndTheSessionStartFromTheRequest) {
  HostBench b;
  b.clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(kNow)));
  {
    std::lock_guard lock(b.s.signal_config.name->mu);
    b.s.signal_config.name->value = "Komputer";
  }
  b.s.turn = turn_with({{"r1", "A", {"turn:a.test"}}, {"r2", "B", {"turn:b.test"}}});
  b.s.preferred_relay = "r2";
  b.s.force_relay = true;

  auto m = request("s1");
  m.from_alias = "alias";
  m.account = "acct";
  m.message = "hello";
  m.from_pub = "vpub";
  m.alias_prev_until = 7;
  m.unattended_allow = true;
  m.from_pub_changed_at = kNow - 604'799;
  m.net = signal::NetInfo{};
  m.net->org = "isp";
  m.via_invite = signal::Invite{};
  m.via_invite->invite_id = "unknown";
  m.via_invite->require_accept = false;
  m.via_invite->help = true;
  incoming(b, m);

  ASSERT_EQ(b.spawned.size(), 1u);
  const auto& a = b.spawned[0];
  EXPECT_EQ(a.session, "s1");
  EXPECT_EQ(a.peer_id, "111");
  EXPECT_EQ(a.peer_name, "Laptop");
  EXPECT_EQ(a.peer_pub, "vpub");
  EXPECT_EQ(a.host_name, "Komputer");
  EXPECT_EQ(a.ice_servers,
            (std::vector<session::IceServer>{{{"turn:b.test"}, "user", "secret"}, {{"stun:127.0.0.1:19302"}, "", ""}}));
  EXPECT_TRUE(a.force_relay);
  EXPECT_TRUE(a.invited);
  EXPECT_TRUE(a.help);
  EXPECT_EQ(a.activity->last_ms.load(), kNow * 1000);
  EXPECT_FALSE(a.activity->idle.load());

  const auto& e = b.s.sessions.at("s1");
  EXPECT_EQ(e.activity, a.activity) << "the activity record is shared with the session";
  EXPECT_TRUE(std::holds_alternative<phase::AwaitHello>(e.state));
  EXPECT_FALSE(std::get<phase::AwaitHello>(e.state).preset);
  EXPECT_EQ(e.deadline, b.now().mono + 30s);
  EXPECT_FALSE(e.limit_deadline);
  EXPECT_EQ(e.from_alias, "alias");
  EXPECT_EQ(e.account, "acct");
  EXPECT_EQ(e.message, "hello");
  EXPECT_EQ(e.alias_prev_until, 7u);
  EXPECT_EQ(e.unattended_allow, true);
  EXPECT_EQ(e.net->org, "isp");
  EXPECT_TRUE(e.identity_warning);
  EXPECT_TRUE(e.key_change_only);
  ASSERT_TRUE(e.via_invite);
  EXPECT_TRUE(e.via_invite->require_accept) << "an invitation this computer does not hold needs acceptance";
  EXPECT_TRUE(has_line(HostBench::logged(), "zaproszenie unknown bez zgody, ale nie z tego hosta - pytam"));

  // The first request for a session wins.
  auto again = request("s1", "222");
  incoming(b, again);
  EXPECT_EQ(b.spawned.size(), 1u);
  EXPECT_EQ(b.s.sessions.at("s1").from_id, "111");

  // A key change exactly seven days ago is not recent; one in the future is.
  struct KeyCase {
    std::uint64_t changed_at;
    bool alias_changed;
    bool warning;
    bool key_only;
  };
  for (const KeyCase k : {KeyCase{kNow - 604'800, false, false, false}, KeyCase{kNow + 50, false, true, true},
                          KeyCase{kNow - 604'800, true, true, false}}) {
    // Each from its own caller: one caller has one request waiting at a time.
    auto r = request("k" + std::to_string(b.s.sessions.size()), "3" + std::to_string(b.s.sessions.size()));
    r.from_pub_changed_at = k.changed_at;
    r.alias_changed_recently = k.alias_changed;
    const std::string id = r.session;
    incoming(b, r);
    EXPECT_EQ(b.s.sessions.at(id).identity_warning, k.warning) << k.changed_at;
    EXPECT_EQ(b.s.sessions.at(id).key_change_only, k.key_only) << k.changed_at;
  }
}

TEST(HostIncoming, ASessionLeasesTheReservedPortUnlessRelayOnlyAndGetsEveryRelayUrl) {
  HostBench b;
  b.s.turn = turn_with({{"r1", "A", {"turn:a.test"}}, {"r2", "B", {"turn:b.test", "turns:b.test"}}});
  net_traversal::upnp_set_port(*b.s.upnp, 40001, true);

  b.s.force_relay = true;
  incoming(b, request("relay", "111"));
  ASSERT_EQ(b.spawned.size(), 1u);
  EXPECT_FALSE(b.spawned[0].port_lease) << "a relay-only session took the port";
  EXPECT_FALSE(net_traversal::upnp_snapshot(*b.s.upnp).in_use);

  b.s.force_relay = false;
  incoming(b, request("direct", "222"));
  ASSERT_EQ(b.spawned.size(), 2u);
  const auto& a = b.spawned[1];
  ASSERT_TRUE(a.port_lease);
  EXPECT_EQ(a.port_lease->port(), 40001);
  EXPECT_EQ(a.relay_urls, (std::vector<std::vector<std::string>>{
                              {"turn:main.test:3478"}, {"turn:a.test"}, {"turn:b.test", "turns:b.test"}}));

  incoming(b, request("second", "333"));
  ASSERT_EQ(b.spawned.size(), 3u);
  EXPECT_FALSE(b.spawned[2].port_lease) << "two sessions hold the port";
  EXPECT_EQ(b.spawned[2].relay_urls.size(), 3u);

  b.s.turn.reset();
  incoming(b, request("no-relays", "444"));
  EXPECT_TRUE(b.spawned.back().relay_urls.empty());
}

TEST(HostIncoming, ALocalInvitationNarrowsTheRequest) {
  HostBench b;
  b.clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(kNow)));
  session::Permissions allowed;
  allowed.input = allowed.audio = true;
  b.s.invites["live"] = LocalInvite{"live", allowed, 600, true, kNow + 1, false, true, {}, 0};
  b.s.invites["open"] = LocalInvite{"open", allowed, std::nullopt, false, std::nullopt, false, true, {}, 0};
  b.s.invites["gone"] = LocalInvite{"gone", allowed, 600, false, kNow, false, true, {}, 0};

  struct Case {
    const char* invite;
    std::optional<std::uint64_t> asked_limit;
    signal::InvitePerm perm;
    bool require_accept;
    std::optional<std::uint64_t> limit;
  };
  const signal::InvitePerm all{true, true, true, true};
  const Case cases[] = {
      {"live", 1200, {true, false, false, true}, true, 600},
      {"live", 300, {true, false, false, true}, true, 300},
      {"live", std::nullopt, {true, false, false, true}, true, 600},
      {"open", 300, {true, false, false, true}, false, 300},
      {"open", std::nullopt, {true, false, false, true}, false, std::nullopt},
      // Expired at exactly now counts as missing: nothing narrowed, acceptance required.
      {"gone", 1200, all, true, 1200},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto m = request("s" + std::to_string(n++));
    m.via_invite = signal::Invite{};
    m.via_invite->invite_id = c.invite;
    m.via_invite->perm = all;
    m.via_invite->require_accept = false;
    m.via_invite->session_limit_secs = c.asked_limit;
    const std::string id = m.session;
    incoming(b, m);
    const auto& inv = *b.s.sessions.at(id).via_invite;
    EXPECT_EQ(inv.perm, c.perm) << c.invite;
    EXPECT_EQ(inv.require_accept, c.require_accept) << c.invite;
    EXPECT_EQ(inv.session_limit_secs, c.limit) << c.invite;
    // The next case waits neither behind this caller's request nor behind the bound on waiting requests.
    b.s.sessions.erase(id);
  }
}

TEST(HostIncoming, TechnicianFactsAreCleaned) {
  signal::TechInfo t;
  t.account = true;
  t.name = "  " + std::string(70, 'x');
  t.company = " \t ";
  t.country = "PL";
  t.acct = "a-Z-9";
  t.terms = "\r\n  Zasady\r\nuslugi\x01\x7f\xc2\x85 ";
  t.terms_v = 3;
  t.verified = true;
  const auto c = clean_tech_info(t);
  EXPECT_EQ(c.name, "  " + std::string(62, 'x'));
  EXPECT_FALSE(c.company);
  EXPECT_EQ(c.country, "PL");
  EXPECT_EQ(c.acct, "a-Z-9");
  EXPECT_EQ(c.terms, "Zasady\nuslugi");
  EXPECT_EQ(c.terms_v, 3u);
  EXPECT_TRUE(c.verified);

  for (const char* bad : {"pl", "POL", "P", "P1"}) {
    t.country = bad;
    EXPECT_FALSE(clean_tech_info(t).country) << bad;
  }
  t.terms = "\x01\r\n \x02";
  const auto no_terms = clean_tech_info(t);
  EXPECT_FALSE(no_terms.terms);
  EXPECT_FALSE(no_terms.terms_v);
}

}  // namespace
}  // namespace pontra::host
