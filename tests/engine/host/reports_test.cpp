// Scam and abuse reports over a hand-driven host state: what ends, what is forgotten and blocked, and what goes to
// the service through the report seam (a recording fake here; the real client is in the network tests).

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "engine/util/text.hpp"
#include "host_bench.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host::test {
namespace {

using namespace std::chrono_literals;
namespace sc = session::session_cmd;

struct Posted {
  std::string api, device_id, device_key;
  account::Report report;
};

// A host with a device ID, a signalling address and the report seam answering `answer`.
struct ReportBench : HostBench {
  ReportBench() {
    s.device_id = "123456789";
    s.signal_config.key = "device-key";
    s.signal_config.url = "wss://127.0.0.1:9/ws";
    s.deps.data_dir = dir.path();
    s.trusted.path = dir.path() / "trusted-operators.json";
    s.blocked.path = dir.path() / blocked::kFileName;
    s.passes_path = dir.path() / "passes.json";
    s.deps.api.post_report = [this](std::string_view api, std::string_view id, std::string_view key,
                                    const account::Report& r) -> Result<HttpReply> {
      std::lock_guard lock(mu);
      posts.push_back({std::string(api), std::string(id), std::string(key), r});
      return answer;
    };
  }

  SessionEntry& session(std::string id, std::string from_id, SessionPhase phase, std::optional<std::string> acct = {},
                        bool strong = false) {
    inboxes.push_back(add(id, std::move(from_id), std::move(phase)));
    SessionEntry& e = s.sessions.at(id);
    e.from_name = "Technik";
    e.own_device = strong;
    if (acct) {
      e.tech = signal::TechInfo{};
      e.tech->acct = std::move(acct);
    }
    return e;
  }

  BlockResult abuse(std::string session, std::string reason = "scam", bool admin = false, std::string details = "") {
    auto [tx, rx] = rt::Oneshot<BlockResult>();
    host_handle_cmd(
        s, cmd::ReportAbuse{std::move(session), std::move(reason), std::move(details), admin, std::move(tx)}, now());
    return rx.wait_for(10s).value_or(BlockResult{false, "no_reply"});
  }

  // The scam report's event, once its worker has finished.
  std::optional<event::ScamReported> scam(std::string session, bool admin = false) {
    host_handle_cmd(s, cmd::ReportScam{std::move(session), admin}, now());
    std::optional<event::ScamReported> got;
    pontra::test::eventually([&] {
      for (auto& e : take_events())
        if (auto* r = std::get_if<event::ScamReported>(&e)) got = *r;
      return got.has_value();
    });
    return got;
  }

  std::vector<Posted> posted() {
    std::lock_guard lock(mu);
    return posts;
  }

  pontra::test::TempDir dir;
  std::mutex mu;
  std::vector<Posted> posts;
  Result<HttpReply> answer = HttpReply{201, "{}"};
};

Trusted remembered(std::string from_id, std::optional<std::string> invite_id = std::nullopt) {
  Trusted t;
  t.from_id = std::move(from_id);
  t.name = "Technik";
  t.invite_id = std::move(invite_id);
  return t;
}

// The event's fields, comparable.
std::tuple<std::string, std::string, bool, bool> fields(const event::ScamReported& e) {
  return {e.session, e.from_id, e.sent, e.blocked};
}
using Scam = std::tuple<std::string, std::string, bool, bool>;

std::vector<std::string> end_codes(rt::Receiver<session::SessionCmd>& inbox) {
  std::vector<std::string> r;
  for (auto& c : HostBench::drain(inbox)) {
    if (auto* e = std::get_if<sc::EndReason>(&c)) r.push_back(e->reason);
    if (auto* b = std::get_if<sc::Bye>(&c)) r.push_back("bye " + b->text);
    if (auto* d = std::get_if<sc::Denied>(&c)) r.push_back("denied " + d->reason);
  }
  return r;
}

// Who is blocked: the device when the session is not strong or the user is an administrator; the technician
// account only where no strong access of it (its own, another session's, or a protected account) forbids it.
TEST(HostBlockingRule, DeviceAndAccountFollowStrengthAdminAndProtection) {
  struct Case {
    bool strong, admin, protected_acct, other_strong;
    bool device, account;
  };
  const Case cases[] = {
      {false, false, false, false, true, true},  {false, false, false, true, true, false},
      {true, false, false, false, false, false}, {true, true, false, false, true, true},
      {false, false, true, false, true, false},  {false, true, true, false, true, true},
      {true, true, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "strong " << c.strong << " admin " << c.admin << " protected "
                                      << c.protected_acct << " other " << c.other_strong);
    ReportBench b;
    b.session("s1", "111111111", phase::Active{}, "acct-1", c.strong);
    if (c.other_strong) b.session("s2", "222222222", phase::Active{}, "acct-1", true);
    if (c.protected_acct) record_protected_account(b.dir.path(), "acct-1");

    const BlockResult r = b.abuse("s1", "scam", c.admin);
    EXPECT_EQ(r, (BlockResult{c.device, std::nullopt}));
    EXPECT_EQ(blocked::is_blocked(b.s.blocked, "111111111"), c.device);
    const bool acct_blocked = c.device && b.s.blocked.devices.at("111111111").acct == "acct-1";
    EXPECT_EQ(acct_blocked, c.account);
  }
}

TEST(HostAbuseReport, EndsOrRefusesTheSessionAndTakesEveryWayBack) {
  ReportBench b;
  SessionEntry& e = b.session("s1", "111111111", phase::Active{});
  e.granted = session::Perm{.input = true};
  b.s.reconnect_windows.insert_or_assign("111111111", ReconnectWindow{});
  b.s.trusted.entries.insert_or_assign("111111111", remembered("111111111"));
  b.s.trusted.entries.insert_or_assign("invite:i1", remembered("111111111", "i1"));
  b.s.trusted.entries.insert_or_assign("invite:i2", remembered("333333333", "i2"));
  b.session("s2", "222222222", phase::AwaitConsent{});

  EXPECT_EQ(b.abuse("s1", "Spam"), (BlockResult{true, std::nullopt}));
  EXPECT_EQ(end_codes(b.inboxes[0]), (std::vector<std::string>{"reported", "bye rejected"}));
  EXPECT_FALSE(b.s.sessions.contains("s1"));
  EXPECT_FALSE(b.s.recent_ended.contains("s1")) << "cannot be reported again from the ended list";
  EXPECT_TRUE(b.s.reconnect_windows.empty());
  EXPECT_EQ(b.s.trusted.entries.size(), 1u) << "every remembered computer of the device goes, invitations too";
  EXPECT_TRUE(b.s.trusted.entries.contains("invite:i2"));
  EXPECT_TRUE(blocked::is_blocked(b.s.blocked, "111111111"));

  EXPECT_EQ(b.abuse("s2", "malware", false, "opis"), (BlockResult{true, std::nullopt}));
  EXPECT_EQ(end_codes(b.inboxes[1]), (std::vector<std::string>{"denied rejected"}));

  const auto posts = b.posted();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].api, "https://127.0.0.1:9/api");
  EXPECT_EQ(posts[0].device_id, "123456789");
  EXPECT_EQ(posts[0].device_key, "device-key");
  EXPECT_EQ(posts[0].report.reason, "other");
  EXPECT_EQ(posts[0].report.reported_id, "111111111");
  EXPECT_EQ(posts[1].report.reason, "malware");
  EXPECT_EQ(posts[1].report.details, "opis");
  EXPECT_EQ(b.logged()[0], "sesja s1 (111111111): zgloszenie naduzycia (other) - koniec sesji i blokada urzadzenia");
}

TEST(HostAbuseReport, EndedSessionRepeatAndFailures) {
  ReportBench b;
  EXPECT_EQ(b.abuse("nope"), (BlockResult{false, "no_session"}));
  EXPECT_TRUE(b.posted().empty());

  // An ended strong session reported by a non-administrator: nothing blocked, nothing ended again.
  b.s.recent_ended.insert_or_assign("s1", EndedSession{"111111111", "Technik", {}, {}, {}, true, b.now().mono});
  b.s.trusted.entries.insert_or_assign("111111111", remembered("111111111"));
  b.answer = fail("connection refused");
  EXPECT_EQ(b.abuse("s1", "harassment", false, "pierwszy"), (BlockResult{false, "network:connection refused"}));
  EXPECT_FALSE(b.s.recent_ended.contains("s1"));
  EXPECT_TRUE(b.s.blocked.devices.empty());
  EXPECT_TRUE(b.s.trusted.entries.contains("111111111"));
  EXPECT_EQ(b.take_out().size(), 0u) << "no bye for a session already ended";

  // The repeat sends the first report again and blocks nothing, even for an administrator.
  b.answer = HttpReply{403, R"({"error":"x"})"};
  EXPECT_EQ(b.abuse("s1", "other", true, "drugi"), (BlockResult{false, "x"}));
  b.answer = HttpReply{403, "nie json"};
  EXPECT_EQ(b.abuse("s1"), (BlockResult{false, "http_403"}));
  EXPECT_TRUE(b.s.blocked.devices.empty());
  const auto posts = b.posted();
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.report.reason, "harassment");
    EXPECT_EQ(p.report.details, "pierwszy");
  }

  b.s.device_id.reset();
  b.s.recent_ended.insert_or_assign("s2", EndedSession{"222222222", "T", {}, {}, {}, false, b.now().mono});
  EXPECT_EQ(b.abuse("s2"), (BlockResult{true, "not_registered"}));
  b.s.device_id = "123456789";
  b.s.signal_config.url = "https://x/ws";
  EXPECT_EQ(b.abuse("s2"), (BlockResult{true, "network:bad_signal_url"})) << "the stored report, its blocked flag";
  EXPECT_EQ(b.posted().size(), 3u);
}

TEST(HostAbuseReport, ReportsAreForgottenTogetherAtTwenty) {
  ReportBench b;
  for (int i = 0; i < 21; ++i) {
    const std::string id = "s" + std::to_string(i);
    b.s.recent_ended.insert_or_assign(id, EndedSession{"111111111", "T", {}, {}, {}, false, b.now().mono});
    b.abuse(id);
  }
  EXPECT_EQ(b.s.abuse_reports.size(), 1u);
  EXPECT_TRUE(b.s.abuse_reports.contains("s20"));
}

TEST(HostBlockedDevices, The501stEvictsTheOldest) {
  ReportBench b;
  b.s.blocked.path.reset();  // filled without writing the file each time
  for (int i = 0; i < 500; ++i)
    blocked::add_blocked_device(b.s.blocked, std::to_string(100000000 + i), "T", {}, {}, 1000 + i);
  b.s.blocked.path = b.dir.path() / blocked::kFileName;
  b.s.recent_ended.insert_or_assign("s1", EndedSession{"999999999", "Zly", {}, {}, {}, false, b.now().mono});
  b.abuse("s1");
  EXPECT_EQ(b.s.blocked.devices.size(), 500u);
  EXPECT_FALSE(blocked::is_blocked(b.s.blocked, "100000000"));
  EXPECT_TRUE(blocked::is_blocked(b.s.blocked, "999999999"));
}

TEST(HostScamReport, StagesHaveTheirLogLineAndWords) {
  struct Case {
    std::string stage, words, code;
    SessionPhase phase;
  };
  const Case cases[] = {
      {"session", "w trakcie sesji", "bye closed", phase::Active{}},
      {"consent", "z okna zgody", "bye rejected", phase::AwaitConsent{}},
      {"ended", "po zakonczeniu polaczenia", "", phase::Active{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    ReportBench b;
    SessionEntry& e = b.session("s1", "111111111", c.phase);
    e.from_alias = "Ali";
    e.message = std::string(3000, 'm');
    e.tech = signal::TechInfo{};
    e.tech->account = true;
    e.tech->name = "Jan";
    e.tech->verified = true;
    if (c.stage == "ended") host_end_session(b.s, "s1", "closed", "closed", b.now());
    b.drain(b.inboxes[0]);
    b.logged();

    auto r = b.scam("s1");
    ASSERT_TRUE(r);
    EXPECT_EQ(fields(*r), (Scam{"s1", "111111111", true, true}));
    EXPECT_EQ(b.logged()[0], "sesja s1 (111111111): zgloszona jako oszustwo (" + c.stage + ") - koniec i blokada");
    auto codes = end_codes(b.inboxes[0]);
    if (c.code.empty()) {
      EXPECT_TRUE(codes.empty());
      EXPECT_TRUE(b.s.recent_ended.contains("s1")) << "an ended session stays among the ended ones";
    } else {
      EXPECT_EQ(codes, (std::vector<std::string>{"scam_reported", c.code}));
    }
    const auto posts = b.posted();
    ASSERT_EQ(posts.size(), 1u);
    const std::string& d = posts[0].report.details;
    EXPECT_EQ(util::char_count(d), 2000u);
    EXPECT_TRUE(d.starts_with("Zglos oszusta (" + c.words +
                              "). Nazwa: Technik; alias: Ali; konto: tak; zweryfikowane: tak; platne: nie; "
                              "wizytowka: Jan / - / -; wiadomosc: mmm"))
        << d.substr(0, 200);
    EXPECT_EQ(posts[0].report.reason, "scam");
  }
}

TEST(HostScamReport, StrongSessionOfNonAdminEndsButBlocksNothing) {
  ReportBench b;
  SessionEntry& e = b.session("s1", "111111111", phase::Active{}, "acct-1", true);
  e.granted = session::Perm{.input = true};
  b.s.reconnect_windows.insert_or_assign("111111111", ReconnectWindow{});
  b.s.trusted.entries.insert_or_assign("111111111", remembered("111111111"));
  b.session("s2", "111111111", phase::Active{});

  auto r = b.scam("s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(fields(*r), (Scam{"s1", "111111111", true, false}));
  EXPECT_EQ(end_codes(b.inboxes[0]), (std::vector<std::string>{"scam_reported", "bye closed"}));
  EXPECT_TRUE(b.s.reconnect_windows.empty());
  EXPECT_TRUE(b.s.blocked.devices.empty());
  EXPECT_TRUE(b.s.trusted.entries.contains("111111111"));
  EXPECT_TRUE(b.s.sessions.contains("s2")) << "no other session is touched";
  EXPECT_EQ(b.logged()[0],
            "sesja s1 (111111111): zgloszona jako oszustwo (session) - koniec, bez blokady (dostep ustawiony przez "
            "wlasciciela, zglasza konto bez uprawnien administratora)");
}

// A viewer without a device ID leaves nothing to block, and both reports say so.
TEST(HostScamReport, AViewerWithoutADeviceIdIsNotBlocked) {
  ReportBench b;
  b.session("s1", "", phase::Active{});
  b.session("s2", "", phase::AwaitConsent{});
  auto r = b.scam("s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(fields(*r), (Scam{"s1", "", true, false}));
  EXPECT_EQ(b.abuse("s2"), (BlockResult{false, std::nullopt}));
  EXPECT_TRUE(b.s.blocked.devices.empty());
  EXPECT_FALSE(std::filesystem::exists(*b.s.blocked.path));
}

TEST(HostScamReport, OtherSessionsOfTheDeviceOrAccountEnd) {
  ReportBench b;
  b.session("s1", "111111111", phase::Active{}, "acct-1");
  b.session("s2", "111111111", phase::Active{});
  b.session("s3", "222222222", phase::AwaitConsent{}, "acct-1");
  b.session("s4", "333333333", phase::Active{}, "acct-1", true);
  b.session("s5", "444444444", phase::Active{}, "acct-2");

  // The strong session s4 of the same account keeps its account from being blocked; only the device goes.
  auto r = b.scam("s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(end_codes(b.inboxes[1]), (std::vector<std::string>{"blocked", "bye closed"}));
  EXPECT_TRUE(b.s.sessions.contains("s3"));
  EXPECT_FALSE(b.s.blocked.devices.at("111111111").acct);

  b.s.sessions.erase("s4");
  b.session("s6", "555555555", phase::Active{}, "acct-1");
  ASSERT_TRUE(b.scam("s6"));
  EXPECT_EQ(end_codes(b.inboxes[2]), (std::vector<std::string>{"blocked", "bye rejected"}));
  EXPECT_EQ(b.s.blocked.devices.at("555555555").acct, "acct-1");
  EXPECT_TRUE(b.s.sessions.contains("s5"));
}

TEST(HostScamReport, UnknownUnregisteredAndRepeat) {
  ReportBench b;
  host_handle_cmd(b.s, cmd::ReportScam{"nope", false}, b.now());
  auto events = b.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(fields(std::get<event::ScamReported>(events[0])), (Scam{"nope", "", false, false}));
  EXPECT_EQ(b.logged(), (std::vector<std::string>{"sesja nope: Zglos oszusta - nieznana sesja, nic nie zablokowano"}));

  b.s.device_id.reset();
  b.s.recent_ended.insert_or_assign("s1", EndedSession{"111111111", "T", {}, {}, {}, false, b.now().mono});
  auto r = b.scam("s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(fields(*r), (Scam{"s1", "111111111", false, true}));
  EXPECT_TRUE(b.posted().empty());

  // The repeat re-sends the stored report with this computer's ID, without logging or blocking again.
  b.s.device_id = "123456789";
  b.s.blocked.devices.clear();
  b.logged();
  r = b.scam("s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(fields(*r), (Scam{"s1", "111111111", true, true}));
  EXPECT_TRUE(b.s.blocked.devices.empty());
  EXPECT_TRUE(b.logged().empty());
  ASSERT_EQ(b.posted().size(), 1u);
  EXPECT_EQ(b.posted()[0].device_id, "123456789");
}

}  // namespace
}  // namespace pontra::host::test
