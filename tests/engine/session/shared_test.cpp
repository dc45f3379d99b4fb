#include "engine/session/shared.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/rt/async.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using test::SessionHarness;

std::vector<to_host::Ended> ended_messages(SessionHarness& h) {
  std::vector<to_host::Ended> out;
  for (auto& m : h.host_messages()) {
    if (auto* e = std::get_if<to_host::Ended>(&m)) out.push_back(*e);
  }
  return out;
}

TEST(EndSession, TheFirstReasonIsKeptAndTheHostHearsOnce) {
  SessionHarness h;
  auto& s = h.build();
  end_session(s, "failed");
  end_session(s, "closed");
  EXPECT_EQ(s.end_reason, "failed");
  EXPECT_TRUE(s.ended.load());
  const auto ended = ended_messages(h);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].session, "sess-1");
  EXPECT_EQ(ended[0].reason, "failed");
}

TEST(EndSession, RacingCallsSendOneMessageWithTheStoredReason) {
  for (int round = 0; round < 50; ++round) {
    SessionHarness h;
    auto& s = h.build();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&s, i] { end_session(s, "reason-" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    const auto ended = ended_messages(h);
    ASSERT_EQ(ended.size(), 1u);
    ASSERT_TRUE(s.end_reason);
    EXPECT_EQ(ended[0].reason, *s.end_reason) << "the host heard another reason than the one stored";
  }
}

TEST(SendControl, WithoutAChannelNothingIsSentOrLogged) {
  SessionHarness h;
  auto& s = h.build();
  h.logs();
  ASSERT_TRUE(h.run(send_control(s, host_msg::ClipPolicy{true, false})));
  EXPECT_TRUE(h.logs().empty());
}

TEST(SendControl, SendsTheMessageAsJsonAndOnlyLogsARefusal) {
  SessionHarness h;
  auto& s = h.build();
  auto control = h.open_control();
  const HostMsg msg = host_msg::ClipPolicy{true, false};
  ASSERT_TRUE(h.run(send_control(s, msg)));
  EXPECT_EQ(control->sent_texts(), std::vector<std::string>{host_msg_json(msg)});

  h.logs();
  control->fail_sends("kolejka pelna");
  ASSERT_TRUE(h.run(send_control(s, msg)));
  const auto logs = h.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::debug);
  EXPECT_EQ(logs[0].target, kLogTarget);
  EXPECT_EQ(logs[0].message, "control: wysylanie: kolejka pelna");
}

TEST(SessionJournal, TheHeaderNamesThePeerTheHostAndAnOwnerOnlyWhenThereIsOne) {
  for (const std::optional<std::string>& owner : {std::optional<std::string>(), std::optional<std::string>("jan")}) {
    SCOPED_TRACE(owner.value_or("no owner"));
    SessionHarness h;
    h.args.owner = owner;
    auto& s = h.build();
    journal_consent_end(s, "rejected");
    const auto lines = h.journal_lines();
    ASSERT_FALSE(lines.empty()) << "no journal file";
    const auto& head = lines[0];
    EXPECT_EQ(*head.find("k"), json::Value("journal"));
    EXPECT_EQ(*head.find("role"), json::Value("host"));
    EXPECT_EQ(*head.find("session"), json::Value("sess-1"));
    EXPECT_EQ(*head.find("peer_id"), json::Value("111222333"));
    EXPECT_EQ(*head.find("peer_name"), json::Value("Technik"));
    EXPECT_EQ(*head.find("host_name"), json::Value("Komputer"));
    if (owner) {
      ASSERT_TRUE(head.find("owner"));
      EXPECT_EQ(*head.find("owner"), json::Value(*owner));
    } else {
      EXPECT_FALSE(head.find("owner"));
    }
  }
}

TEST(SessionJournal, AConsentEndWritesTheRefusalThenAnEndOfNoDuration) {
  SessionHarness h;
  auto& s = h.build();
  journal_consent_end(s, "timeout");
  const auto lines = h.journal_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(*lines[1].find("k"), json::Value("consent"));
  EXPECT_EQ(*lines[1].find("decision"), json::Value("denied"));
  EXPECT_EQ(*lines[1].find("reason"), json::Value("timeout"));
  EXPECT_EQ(*lines[2].find("k"), json::Value("end"));
  EXPECT_EQ(*lines[2].find("reason"), json::Value("timeout"));
  EXPECT_EQ(*lines[2].find("duration_s"), json::Value(0));
}

TEST(SessionJournal, EventsCarryWallClockMillisecondsAndZeroBefore1970) {
  SessionHarness h;
  auto& s = h.build();
  h.clock.set_wall(util::Clock::wall_time_point(std::chrono::milliseconds(1'700'000'000'123)));
  journal_event(s, "note", json::Value::object());
  h.clock.set_wall(util::Clock::wall_time_point(std::chrono::seconds(-5)));
  journal_event(s, "note", json::Value::object());
  const auto notes = h.journal_entries("note");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(*notes[0].find("t"), json::Value(std::uint64_t{1'700'000'000'123}));
  EXPECT_EQ(*notes[1].find("t"), json::Value(0));
}

TEST(SessionJournal, ActivityIsWrittenOnlyWhenACounterMovedAndThenWhole) {
  SessionHarness h;
  auto& s = h.build();
  journal_activity(s);
  EXPECT_TRUE(h.journal_entries("activity").empty()) << "a quiet minute was journalled";

  s.chat_out = 2;
  journal_activity(s);
  auto lines = h.journal_entries("activity");
  ASSERT_EQ(lines.size(), 1u);
  for (const auto& [field, value] : std::vector<std::pair<std::string, int>>{
           {"clicks", 0}, {"keys", 0}, {"scrolls", 0}, {"chat_in", 0}, {"chat_out", 2}}) {
    ASSERT_TRUE(lines[0].find(field)) << field;
    EXPECT_EQ(*lines[0].find(field), json::Value(value)) << field;
  }
  journal_activity(s);
  EXPECT_EQ(h.journal_entries("activity").size(), 1u) << "the counters were not reset";
}

TEST(SessionRegistry, RegisteringPrunesEndedSessionsKeepingTheOrder) {
  SessionHarness h;
  auto& registry = *h.registry;
  std::vector<std::shared_ptr<SessionShared>> records;
  for (int i = 0; i < 4; ++i) {
    records.push_back(std::make_shared<SessionShared>());
    records.back()->session_id = "s" + std::to_string(i);
    session_task_prepare(registry, records.back());
  }
  records[0].reset();
  records[2].reset();
  // A dead entry stays until the next registration.
  EXPECT_EQ(registry.sessions.size(), 4u);
  auto last = std::make_shared<SessionShared>();
  last->session_id = "s4";
  session_task_prepare(registry, last);
  std::vector<std::string> ids;
  for (const auto& w : registry.sessions) ids.push_back(w.lock()->session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s3", "s4"}));
}

TEST(SystemAction, RefusedWhilePrivacyModeIsHeldAndCountedOtherwise) {
  auto registry = std::make_shared<SessionRegistry>();
  registry->privacy_owner = "other";
  EXPECT_FALSE(system_action_begin(registry));
  EXPECT_EQ(registry->system_changes.load(), 0u) << "a refused action left its count";

  registry->privacy_owner.reset();
  {
    auto first = system_action_begin(registry);
    auto second = system_action_begin(registry);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(registry->system_changes.load(), 2u);
    first->reset();
    first->reset();
    EXPECT_EQ(registry->system_changes.load(), 1u) << "a guard released twice";
  }
  EXPECT_EQ(registry->system_changes.load(), 0u);
}

TEST(Questions, NumbersAreOddAndDistinctAndAGuardRemovesOnlyItsOwnQuestion) {
  SessionHarness h;
  h.build();
  auto [tx1, rx1] = rt::Oneshot<bool>();
  auto [tx2, rx2] = rt::Oneshot<bool>();
  auto first = question_register(h.shared, std::move(tx1));
  auto second = question_register(h.shared, std::move(tx2));
  EXPECT_NE(first.number, second.number);
  EXPECT_EQ(first.number & 1u, 1u);
  EXPECT_EQ(second.number & 1u, 1u);
  first.guard.reset();
  std::lock_guard lock(h.shared->questions_mu);
  EXPECT_FALSE(h.shared->pending_questions.contains(first.number));
  EXPECT_TRUE(h.shared->pending_questions.contains(second.number));
}

TEST(CandidateIp, MatchesTheCandidatesAddressAgainstTheList) {
  rtc::StatsReport report;
  auto candidate = [](std::string id, std::string address) {
    rtc::CandidateStats c;
    c.id = std::move(id);
    c.info.address = std::move(address);
    return c;
  };
  report.entries = {candidate("v4", "192.0.2.10"), candidate("v6", "[2001:db8::1]"), candidate("bad", "host.local"),
                    candidate("empty", "")};
  struct Case {
    std::string id;
    std::vector<std::string> list;
    bool match;
  };
  const std::vector<Case> cases = {
      {"v4", {"198.51.100.1", "192.0.2.10"}, true},
      {"v4", {"192.0.2.11"}, false},
      {"v6", {"2001:db8::1"}, true},
      {"v6", {"2001:0db8:0:0::1"}, true},
      {"v6", {"[2001:db8::1]"}, true},
      {"bad", {"host.local"}, false},
      {"empty", {""}, false},
      {"missing", {"192.0.2.10"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " in " + (c.list.empty() ? "" : c.list[0]));
    EXPECT_EQ(candidate_ip_in_list(report, c.id, c.list), c.match);
  }
}

TEST(ClipboardPolicy, NothingMovesBeforeTheViewerMayUseTheClipboard) {
  SessionHarness h;
  auto& s = h.build();
  s.clip_host_receives = false;
  EXPECT_EQ(clip_policy_msg(s).send, false);
  s.perm->set(Perm{.input = true});
  EXPECT_FALSE(clip_policy_msg(s).send) << "sent without the clipboard permission";
  s.perm->set(Perm{.clipboard = true});
  EXPECT_TRUE(clip_policy_msg(s).send);
  EXPECT_FALSE(clip_policy_msg(s).receive);

  // The clipboard state sends only while the viewer accepts as well.
  s.clip_viewer_accepts = false;
  clipboard_enabled(s);
  EXPECT_EQ(transfer::clip_policy(*s.clip), (transfer::ClipPolicy{false, false}));
  s.clip_viewer_accepts = true;
  s.clip_host_receives = true;
  clipboard_enabled(s);
  EXPECT_EQ(transfer::clip_policy(*s.clip), (transfer::ClipPolicy{true, true}));
}

TEST(SessionMessages, SignalPrivacyAndDisplaysCarryTheSessionsOwnState) {
  SessionHarness h;
  auto& s = h.build();
  {
    std::lock_guard lock(s.candidate_mid_mu);
    s.candidate_mid = "video";
  }
  send_signal_data(s, candidate_signal_data(s, "candidate:1 1 udp 1 192.0.2.1 9 typ host"));
  const auto out = h.signal_messages();
  ASSERT_EQ(out.size(), 1u);
  const auto& sig = std::get<signal::signal_out::Signal>(out[0]);
  EXPECT_EQ(sig.session, "sess-1");
  const auto* inner = sig.data.find("candidate");
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner->find("candidate"), json::Value("candidate:1 1 udp 1 192.0.2.1 9 typ host"));
  EXPECT_EQ(*inner->find("sdpMid"), json::Value("video"));
  EXPECT_EQ(*inner->find("sdpMLineIndex"), json::Value(0));

  s.privacy_request = 17;
  privacy_mode_event(s, "on", std::nullopt);
  const auto host = h.host_messages();
  ASSERT_EQ(host.size(), 1u);
  const auto& state = std::get<to_host::RequestState>(host[0]);
  EXPECT_EQ(state.session, "sess-1");
  EXPECT_EQ(state.id, 17u);
  EXPECT_EQ(state.module, "privacy_mode");
  EXPECT_EQ(state.state, "on");

  h.platform->displays = {platform::DisplayInfo{}, platform::DisplayInfo{}};
  s.shown_display = kAllDisplays;
  auto all = displays_msg(s);
  EXPECT_EQ(all.screens.size(), 2u);
  EXPECT_TRUE(all.all);
  EXPECT_FALSE(all.active);
  EXPECT_FALSE(all.all_supported);
  h.platform->all_displays = platform::DisplayInfo{};
  s.shown_display = 1;
  auto one = displays_msg(s);
  EXPECT_EQ(one.active, 1u);
  EXPECT_TRUE(one.all_supported);
}

}  // namespace
}  // namespace pontra::session
