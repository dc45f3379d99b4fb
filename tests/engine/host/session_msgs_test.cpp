#include <gtest/gtest.h>

#include <fstream>

#include "engine/account/account_state.hpp"
#include "engine/util/json.hpp"
#include "engine/util/text.hpp"
#include "state_bench.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;
namespace th = session::to_host;

void msg(StateBench& b, session::SessionToHost m) { host_on_session_msg(b.s, std::move(m), b.now); }

bool logged(const std::vector<pontra::test::LogRecord>& logs, std::string_view text) {
  for (const auto& r : logs) {
    if (r.message == text) return true;
  }
  return false;
}

// A recording at this computer that loses time to a full disk and goes on again leaves both ends in the session's
// journal; a plain start and stop leave nothing there.
TEST(HostSessionMsgs, ARecordingGapGoesIntoTheSessionsJournal) {
  StateBench b;
  auto inbox = b.add("s1", "111", phase::Active{});
  msg(b, th::HostRecording{"s1", {}, true, {}});
  msg(b, th::HostRecording{"s1", {}, true, "no_space"});
  msg(b, th::HostRecording{"s1", {}, true, "resumed"});
  msg(b, th::HostRecording{"gone", {}, true, "no_space"});
  std::vector<std::string> noted;
  for (const auto& c : StateBench::drain(inbox)) {
    const auto* e = std::get_if<sc::Event>(&c);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, "recording_gap");
    noted.push_back(json::write(e->data));
  }
  EXPECT_EQ(noted, (std::vector<std::string>{R"({"reason":"no_space","state":"started"})",
                                             R"({"reason":"resumed","state":"ended"})"}));
  EXPECT_EQ(b.take_events().size(), 4u) << "each report still reaches the shell";
}

TEST(HostSessionMsgs, ReportsReachTheShellWithTheirFields) {
  StateBench b;
  b.add("s1", "111", phase::AwaitHello{});
  json::Value summary = json::Value::object();
  summary.add("frames", 12);
  msg(b, th::Recording{"gone", "999", true});
  msg(b, th::BitlockerShow{"s1", "C:", "123456-654321", 4, true});
  msg(b, th::Summary{"gone", summary});
  msg(b, th::Camera{"s1", true});
  msg(b, th::Camera{"gone", false});
  msg(b, th::HostRecording{"s1", {"/tmp/a.mp4"}, true, {}});
  msg(b, th::RequestState{"s1", "diag_net", "done", "ok", "42", 8});
  const auto events = b.take_events();
  ASSERT_EQ(events.size(), 7u);
  const auto rec = std::get<event::Recording>(events[0]);
  EXPECT_EQ(rec.from_id, "999");
  EXPECT_TRUE(rec.on);
  const auto key = std::get<event::BitlockerKeyShow>(events[1]);
  EXPECT_EQ(key.value, "123456-654321");
  EXPECT_EQ(key.id, 4u);
  EXPECT_TRUE(key.can_send);
  EXPECT_EQ(std::get<event::SessionSummary>(events[2]).summary, summary);
  EXPECT_EQ(std::get<event::Camera>(events[3]).from_name, "Technik 111");
  EXPECT_EQ(std::get<event::Camera>(events[4]).from_name, "");
  EXPECT_EQ(std::get<event::LocalRecording>(events[5]).files, (std::vector<std::string>{"/tmp/a.mp4"}));
  const auto state = std::get<event::ModuleState>(events[6]);
  EXPECT_EQ(state.detail, "ok");
  EXPECT_EQ(state.result, "42");
  EXPECT_EQ(b.at("s1").activity->last_ms.load(), b.wall_ms());

  // An absent detail and result reach the application as null, not as empty texts.
  msg(b, th::RequestState{"s1", "processes", "running", std::nullopt, std::nullopt, 9});
  const auto running = b.take_events();
  ASSERT_EQ(running.size(), 1u);
  const auto json = host_event_json(running[0]);
  EXPECT_NE(json.find(R"("detail":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("result":null)"), std::string::npos) << json;
}

TEST(HostSessionMsgs, TransfersTouchActivityAndLogOnlyTransitions) {
  auto& logs = pontra::test::LogCapture::get();
  StateBench b;
  b.add("s1", "111", phase::Active{});
  logs.take();
  msg(b, th::Transfer{"s1", "upload", "files", {{"a.txt", 3}}, "progress", 1, 3, 7});
  EXPECT_EQ(b.at("s1").activity->last_ms.load(), b.wall_ms());
  EXPECT_FALSE(logged(logs.take(), "sesja s1: transfer 7 upload files: progress (1/3 B)"));
  msg(b, th::Transfer{"gone", "upload", "files", {}, "done", 3, 3, 7});
  EXPECT_TRUE(logged(logs.take(), "sesja gone: transfer 7 upload files: done (3/3 B)"));
  const auto transfers = only<event::Transfer>(b.take_events());
  ASSERT_EQ(transfers.size(), 2u) << "a session that is gone still reports its transfer";
  EXPECT_EQ(transfers[1].session, "gone");
  EXPECT_EQ(transfers[0].files.at(0).first, "a.txt");
}

TEST(HostSessionMsgs, ChatAndDrawingCountOnlyForRunningSessions) {
  StateBench b;
  b.add("wait", "111", phase::AwaitConsent{});
  b.add("run", "222", phase::Active{});
  b.s.deps.platform.monitor_rect = [](std::uint32_t i) -> std::optional<std::array<double, 4>> {
    if (i == 1) return std::array<double, 4>{1920, 0, 1280, 1024};
    return std::nullopt;
  };
  msg(b, th::Chat{"wait", "hej"});
  msg(b, th::Draw{"wait", {{1, 2}}, 1, 3, false});
  EXPECT_TRUE(b.take_events().empty());

  msg(b, th::Chat{"run", "hej"});
  msg(b, th::Draw{"run", {{0.5, 0.25}}, 1, 3, true});
  msg(b, th::Draw{"run", {}, session::kAllDisplays, 4, false});
  const auto events = b.take_events();
  ASSERT_EQ(only<event::Chat>(events).size(), 1u);
  const auto draws = only<event::Draw>(events);
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].from_name, "Technik 222");
  EXPECT_EQ(draws[0].screen, 1u);
  EXPECT_EQ(draws[0].rect, (std::array<double, 4>{1920, 0, 1280, 1024}));
  EXPECT_TRUE(draws[0].end);
  EXPECT_FALSE(draws[1].screen);
  EXPECT_FALSE(draws[1].rect) << "no display, no rectangle";
}

// The host passes a viewer's chat line on whole: no bound of the typed-text kind applies to it.
TEST(HostSessionMsgs, ALongChatLineReachesTheShellUnchanged) {
  StateBench b;
  b.add("run", "222", phase::Active{});
  std::string line = "Dzień dobry, \"proszę\"\n";
  while (util::char_count(line) < 500) line += "ż";
  msg(b, th::Chat{"run", line});
  const auto chats = only<event::Chat>(b.take_events());
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].session, "run");
  EXPECT_EQ(chats[0].text, line);
  // The shell gets the event as JSON.
  const auto shown = json::parse(host_event_json(chats[0]));
  ASSERT_TRUE(shown);
  ASSERT_TRUE(shown->find("text"));
  EXPECT_EQ(shown->find("text")->as_string(), line);
}

TEST(HostSessionMsgs, AnApprovalInAHelpSessionIsRefusedWithoutAskingAnybody) {
  auto& logs = pontra::test::LogCapture::get();
  StateBench b;
  auto help = b.add("help", "111", phase::Active{});
  auto plain = b.add("plain", "222", phase::Active{});
  b.at("help").via_invite = invite({}, true);
  logs.take();
  msg(b, th::Approval{"help", "diag_net", json::Value::object(), 9});
  const auto answer = std::get<sc::Answer>(*help.try_recv());
  EXPECT_EQ(answer.id, 9u);
  EXPECT_FALSE(answer.granted);
  EXPECT_TRUE(b.take_events().empty());
  EXPECT_TRUE(logged(logs.take(), "sesja help: diag_net - odmowa (sesja z pomocy)"));

  msg(b, th::Approval{"plain", "diag_net", json::Value::object(), 10});
  EXPECT_FALSE(plain.try_recv());
  const auto asked = only<event::ModuleRequest>(b.take_events());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id, 10u);
  EXPECT_EQ(asked[0].module, "diag_net");
}

TEST(HostSessionMsgs, PermanentAccessRefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    void (*setup)(SessionEntry&, HostState&);
    const char* reason;  // nullptr: asked at the computer
  };
  const Case cases[] = {
      {"help session also unattended",
       [](SessionEntry& e, HostState&) {
         e.via_invite = invite({}, true);
         e.accepted_at_computer = false;
       },
       "help_session"},
      {"nobody accepted", [](SessionEntry& e, HostState&) { e.accepted_at_computer = false; }, "not_attended"},
      {"waiting", [](SessionEntry& e, HostState&) { e.state = phase::AwaitConsent{}; }, "not_attended"},
      {"own device without key",
       [](SessionEntry& e, HostState&) {
         e.own_device = true;
         e.device_key.reset();
       },
       "not_needed"},
      {"owner session", [](SessionEntry& e, HostState&) { e.owner_session = true; }, "not_needed"},
      {"no key", [](SessionEntry& e, HostState&) { e.device_key.reset(); }, "no_key"},
      {"identity warning",
       [](SessionEntry& e, HostState&) {
         e.identity_warning = true;
         e.trust_asked = true;
       },
       "no_key"},
      {"asked before",
       [](SessionEntry& e, HostState& s) {
         e.trust_asked = true;
         s.trusted.path.reset();
       },
       "already_asked"},
      {"no store", [](SessionEntry&, HostState& s) { s.trusted.path.reset(); }, "unsupported"},
      {"asked", [](SessionEntry&, HostState&) {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateBench b;
    auto inbox = b.add("s1", "111", phase::Active{});
    b.s.trusted.path = "/nonexistent/trusted-operators.json";
    auto& e = b.at("s1");
    e.accepted_at_computer = true;
    e.device_key = "viewer-key";
    c.setup(e, b.s);
    msg(b, th::TrustRequest{"s1"});
    if (c.reason) {
      const auto sent = std::get<sc::SendJson>(*inbox.try_recv()).message;
      json::Value want = json::Value::object();
      want.add("t", "trust_result");
      want.add("ok", false);
      want.add("reason", c.reason);
      EXPECT_EQ(sent, want);
      EXPECT_TRUE(b.take_events().empty());
    } else {
      EXPECT_FALSE(inbox.try_recv());
      const auto asked = only<event::TrustRequest>(b.take_events());
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].from_id, "111");
      EXPECT_TRUE(b.at("s1").trust_asked);
      msg(b, th::TrustRequest{"s1"});
      EXPECT_EQ(std::get<sc::SendJson>(*inbox.try_recv()).message.find("reason")->as_string(), "already_asked");
    }
  }
}

TEST(HostSessionMsgs, TheWeakSessionNoticeGoesOutOnce) {
  StateBench b;
  b.add("s1", "111", phase::Active{});
  b.add("w", "222", phase::AwaitConsent{});
  msg(b, th::WeakSession{"w", "relay"});
  msg(b, th::WeakSession{"s1", "relay"});
  msg(b, th::WeakSession{"s1", "again"});
  const auto uploads = only<event::DiagUpload>(b.take_events());
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].session, "s1");
  EXPECT_EQ(uploads[0].reason, "relay");
}

TEST(HostSessionMsgs, LockAfterFollowsTheViewerAndEndedPicksTheCode) {
  StateBench b;
  msg(b, th::LockAfter{"s1", true});
  EXPECT_TRUE(b.s.lock_after_sessions.contains("s1"));
  msg(b, th::LockAfter{"s1", false});
  EXPECT_FALSE(b.s.lock_after_sessions.contains("s1"));
  EXPECT_EQ(only<event::LockAfter>(b.take_events()).size(), 2u);

  for (const char* reason : {"failed", "peer_gone", "failed_ice"}) {
    SCOPED_TRACE(reason);
    auto inbox = b.add("s2", "222", phase::Active{});
    msg(b, th::Ended{"s2", reason});
    EXPECT_EQ(std::get<sc::EndReason>(*inbox.try_recv()).reason, reason);
    EXPECT_EQ(std::get<sc::Bye>(*inbox.try_recv()).text, std::string_view(reason) == "failed" ? "failed" : "closed");
    EXPECT_EQ(only<event::SessionEnded>(b.take_events()).at(0).reason, reason);
  }
}

TEST(HostSessionMsgs, BrowsingIsGrantedWithinWhatTheSessionMayHave) {
  StateBench b;
  b.add("plain", "111", phase::Active{});
  b.at("plain").granted = session::Perm{.input = true, .files = true};
  b.add("noperm", "222", phase::AwaitHello{});
  b.add("nofiles", "333", phase::Active{});
  b.at("nofiles").granted = session::Perm{.input = true};
  b.at("nofiles").via_invite = invite({.input = true});
  b.add("invited", "444", phase::Active{});
  b.at("invited").granted = session::Perm{.input = true, .files = true, .modules = true};
  b.at("invited").via_invite = invite({.input = true, .files = true});

  auto ask = [&](const char* id) {
    auto [tx, rx] = rt::Oneshot<bool>();
    msg(b, th::BrowseRequest{id, std::move(tx)});
    return rx.try_recv();
  };
  EXPECT_EQ(ask("unknown"), false);
  EXPECT_EQ(ask("noperm"), false);
  EXPECT_EQ(ask("nofiles"), false);
  EXPECT_FALSE(b.at("nofiles").granted->files_browse);

  EXPECT_EQ(ask("plain"), true);
  EXPECT_TRUE(b.at("plain").granted->files_browse);
  EXPECT_EQ(only<event::PermChanged>(b.take_events()).size(), 1u);
  EXPECT_EQ(ask("plain"), true);
  EXPECT_TRUE(b.take_events().empty()) << "already browsing: nothing changes";

  EXPECT_EQ(ask("invited"), true);
  EXPECT_EQ(*b.at("invited").granted, (session::Perm{.input = true, .files = true, .files_browse = true}))
      << "the change goes through the invitation's narrowing";
}

TEST(HostSessionMsgs, CaptureTroubleAsksThePlatform) {
  StateBench b;
  msg(b, th::Capture{"s1", "failed"});
  auto told = only<event::CaptureState>(b.take_events());
  ASSERT_EQ(told.size(), 1u) << "the session's window hears of it";
  EXPECT_EQ(told[0].session, "s1");
  EXPECT_EQ(told[0].state, "failed");
  EXPECT_TRUE(b.take_events().empty());
  msg(b, th::Capture{"s1", ""});
  auto again = b.take_events();
  ASSERT_EQ(again.size(), 1u) << "a capture that works again is told, and asks the platform nothing";
  EXPECT_EQ(std::get<event::CaptureState>(again[0]).state, "");
  b.s.deps.platform.missing_permissions = [] { return std::vector<std::string>{"screen_recording"}; };
  msg(b, th::Capture{"s1", "failed"});
  EXPECT_EQ(only<event::PermissionMissing>(b.take_events()).at(0).kind, "screen_recording");
}

// The account confirmation of the pinning side tasks, with a verifier that accepts the token "good" for the
// account "acct-A".
struct AccountBench : StateBench {
  AccountBench() {
    s.device_id = "123456789";
    s.account_path = dir / "account.json";
    s.deps.verifiers.host_account = [](const signal::OwnerSig& t, std::string_view, std::string_view,
                                       std::optional<std::uint64_t>) -> Result<HostAccountFacts> {
      if (t.payload != "good") return fail("bad signature");
      return HostAccountFacts{"acct-A", 1700003600};
    };
  }
  Result<void> confirm(std::optional<std::string> token, bool needs_pin) {
    auto [tx, rx] = rt::Oneshot<Result<void>>();
    std::optional<signal::OwnerSig> att;
    if (token) att = signal::OwnerSig{*token, "sig"};
    msg(*this, th::AccountConfirm{std::move(tx), std::move(att), needs_pin});
    return *rx.try_recv();
  }
  pontra::test::TempDir dir;
};

std::string code(const Result<void>& r) { return r ? "ok" : r.error().message; }

TEST(HostAccountConfirm, ARunningSessionLeavesTheBindingAlone) {
  AccountBench b;
  b.add("s1", "111", phase::Active{});
  b.s.logged_out = true;
  EXPECT_EQ(code(b.confirm(std::string("good"), false)), "session_active");
  EXPECT_TRUE(b.s.logged_out);
  EXPECT_FALSE(b.s.attestation);
  EXPECT_FALSE(std::filesystem::exists(*b.s.account_path));
}

TEST(HostAccountConfirm, WithoutPinningTheAttestationIsAdopted) {
  AccountBench b;
  b.s.logged_out = true;
  b.s.account_hash = "acct-old";
  EXPECT_EQ(code(b.confirm(std::string("forged"), false)), "bad_cert");
  EXPECT_TRUE(b.s.logged_out);
  EXPECT_EQ(code(b.confirm(std::string("good"), false)), "ok");
  EXPECT_FALSE(b.s.logged_out);
  EXPECT_EQ(b.s.account_hash, "acct-A");
  EXPECT_EQ(b.s.attestation, 1700003600u);
  EXPECT_EQ(account::load_account_state(*b.s.account_path).account_hash, "acct-A");

  AccountBench c;
  c.s.logged_out = true;
  EXPECT_EQ(code(c.confirm(std::nullopt, false)), "ok");
  EXPECT_FALSE(c.s.logged_out);
}

TEST(HostAccountConfirm, PinningRules) {
  struct Case {
    const char* name;
    std::optional<std::string> pub;
    std::optional<std::string> hash;
    bool logged_out;
    std::optional<std::string> token;
    const char* want;
  };
  const Case cases[] = {
      {"verified, nothing pinned", {}, {}, false, "good", "ok"},
      {"verified, nothing pinned, logged out", {}, {}, true, "good", "not_confirmed"},
      {"verified, same account pinned", "pub", "acct-A", false, "good", "ok"},
      {"verified, other account pinned", "pub", "acct-B", false, "good", "not_confirmed"},
      {"verified, pinned, logged out", "pub", "acct-A", true, "good", "not_confirmed"},
      {"no token, nothing pinned", {}, {}, false, {}, "not_assigned"},
      {"bad token, nothing pinned", {}, {}, false, "forged", "bad_cert"},
      {"bad token, pinned", "pub", "acct-A", false, "forged", "not_confirmed"},
      {"no token, logged out", {}, {}, true, {}, "not_confirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountBench b;
    b.s.account_pub = c.pub;
    b.s.account_hash = c.hash;
    b.s.logged_out = c.logged_out;
    EXPECT_EQ(code(b.confirm(c.token, true)), c.want);
    if (std::string_view(c.want) != "ok") {
      EXPECT_FALSE(b.s.attestation);
    }
  }
}

}  // namespace
}  // namespace pontra::host::test
