#include <gtest/gtest.h>

#include <fstream>

#include "state_bench.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;

void run(StateBench& b, HostCmd c) { host_handle_cmd(b.s, std::move(c), b.now); }

const session::Perm kAll{true, true, true, true, true, true, true, true, true, true, true};

TEST(HostControl, AcceptBeforeTheHelloKeepsThePermissionForIt) {
  StateBench b;
  auto inbox = b.add("s1", "111", phase::AwaitHello{});
  run(b, cmd::Accept{"s1", session::Perm{.input = true}});
  run(b, cmd::Accept{"s1", session::Perm{.clipboard = true}});
  const auto& hello = std::get<phase::AwaitHello>(b.at("s1").state);
  EXPECT_EQ(hello.preset, (session::Perm{.clipboard = true})) << "the later answer replaces the earlier";
  EXPECT_TRUE(b.at("s1").accepted_at_computer);

  b.add("s2", "222", phase::Active{});
  run(b, cmd::Accept{"s2", kAll});
  EXPECT_TRUE(b.at("s2").accepted_at_computer);
  EXPECT_TRUE(b.at("s2").active());
  EXPECT_FALSE(inbox.try_recv());
  EXPECT_TRUE(b.take_events().empty());
  run(b, cmd::Accept{"nope", kAll});
}

TEST(HostControl, RejectRefusesAWaitingSessionAndEndsARunningOneWithoutAWayBack) {
  StateBench b;
  auto waiting = b.add("w", "111", phase::AwaitConsent{});
  auto running = b.add("r", "222", phase::Active{});
  b.at("r").granted = kAll;
  b.s.reconnect_windows["222"] = ReconnectWindow{"k", std::nullopt, kAll, b.now.mono};
  b.s.reconnect_windows["333"] = ReconnectWindow{"k", std::nullopt, kAll, b.now.mono};

  run(b, cmd::Reject{"w"});
  EXPECT_EQ(std::get<sc::Denied>(*waiting.try_recv()).reason, "rejected");
  run(b, cmd::Reject{"r"});
  EXPECT_EQ(std::get<sc::EndReason>(*running.try_recv()).reason, "rejected");
  EXPECT_EQ(std::get<sc::Bye>(*running.try_recv()).text, "rejected");
  EXPECT_TRUE(b.s.sessions.empty());
  EXPECT_EQ(b.s.reconnect_windows.count("222"), 0u);
  EXPECT_EQ(b.s.reconnect_windows.count("333"), 1u);
  const auto ended = only<event::SessionEnded>(b.take_events());
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].reason, "rejected");
  EXPECT_EQ(ended[1].reason, "rejected");

  run(b, cmd::Reject{"gone"});
  EXPECT_TRUE(b.take_events().empty());
}

TEST(HostControl, RejectCancelsTheViewersRestartWindow) {
  auto& logs = pontra::test::LogCapture::get();
  pontra::test::TempDir dir;
  StateBench b;
  b.s.deps.data_dir = dir.path();
  const auto file = dir / "restart-grace.json";
  {
    std::ofstream(file)
        << R"([{"from_id":"222","perm":{"input":true,"clipboard":false,"files":false,"audio":false},"until":9}])";
  }
  b.s.restart_grace_saved_at = b.now.mono;
  b.add("other", "111", phase::Active{});
  run(b, cmd::Reject{"other"});
  EXPECT_TRUE(std::filesystem::exists(file)) << "another viewer's window stays";

  b.add("r", "222", phase::Active{});
  logs.take();
  run(b, cmd::Reject{"r"});
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(b.s.restart_grace_saved_at);
  bool said = false;
  for (const auto& r : logs.take())
    said |= r.message == "restart: okno powrotu 222 skasowane (zakonczone przy komputerze)";
  EXPECT_TRUE(said);
}

TEST(HostControl, InvitationsNarrowPermissionChanges) {
  struct Case {
    const char* name;
    signal::InvitePerm allow;
    bool help;
    session::Perm want;
  };
  const Case cases[] = {
      {"everything allowed",
       {true, true, true, true},
       false,
       {.input = true,
        .clipboard = true,
        .files = true,
        .audio = true,
        .recording = true,
        .draw = true,
        .files_browse = true}},
      {"help session",
       {true, true, true, true},
       true,
       {.input = true, .clipboard = true, .files = true, .audio = true, .files_browse = true}},
      {"no input", {false, true, false, false}, false, {.clipboard = true, .recording = true}},
      {"files only", {false, false, true, false}, false, {.files = true, .recording = true, .files_browse = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateBench b;
    auto inbox = b.add("s1", "111", phase::Active{});
    b.at("s1").granted = session::Perm{};
    b.at("s1").via_invite = invite(c.allow, c.help);
    run(b, cmd::SetPermission{"s1", kAll});
    EXPECT_EQ(std::get<sc::SetPerm>(*inbox.try_recv()).perm, c.want);
    EXPECT_EQ(b.at("s1").granted, c.want);
    const auto changed = only<event::PermChanged>(b.take_events());
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].perm, c.want);
  }
}

TEST(HostControl, TakingInputAwayCancelsAPlannedLockButKeepsItRecorded) {
  StateBench b;
  auto inbox = b.add("s1", "111", phase::Active{});
  b.at("s1").granted = kAll;
  b.s.lock_after_sessions.insert("s1");
  run(b, cmd::SetPermission{"s1", session::Perm{.input = true}});
  EXPECT_TRUE(std::holds_alternative<sc::SetPerm>(*inbox.try_recv()));
  EXPECT_FALSE(inbox.try_recv()) << "input stays: the lock stays";

  run(b, cmd::SetPermission{"s1", session::Perm{.clipboard = true}});
  EXPECT_TRUE(std::holds_alternative<sc::SetPerm>(*inbox.try_recv()));
  EXPECT_TRUE(std::holds_alternative<sc::LockAfterOff>(*inbox.try_recv()));
  EXPECT_TRUE(b.s.lock_after_sessions.contains("s1"));
}

TEST(HostControl, APermissionChangeBeforeAuthorisationOnlyReachesTheSession) {
  StateBench b;
  auto inbox = b.add("s1", "111", phase::AwaitHello{});
  b.s.lock_after_sessions.insert("s1");
  run(b, cmd::SetPermission{"s1", session::Perm{}});
  EXPECT_EQ(std::get<sc::SetPerm>(*inbox.try_recv()).perm, session::Perm{});
  EXPECT_FALSE(inbox.try_recv());
  EXPECT_FALSE(b.at("s1").granted);
  EXPECT_TRUE(b.take_events().empty());
}

TEST(HostControl, CameraReasonsAndAvailability) {
  StateBench b;
  auto a = b.add("a", "111", phase::Active{});
  auto w = b.add("w", "222", phase::AwaitHello{});
  for (const auto& [given, passed] : std::vector<std::pair<std::string, std::string>>{{"no_device", "no_device"},
                                                                                      {"", "host_stopped"},
                                                                                      {"host_stopped", "host_stopped"},
                                                                                      {"NO_DEVICE", "host_stopped"}}) {
    run(b, cmd::CameraStop{"a", given});
    EXPECT_EQ(std::get<sc::CameraStop>(*a.try_recv()).reason, passed) << given;
  }
  run(b, cmd::CameraFrame{"w", {1, 2}});
  EXPECT_FALSE(w.try_recv()) << "pictures only for running sessions";
  run(b, cmd::CameraFrame{"a", {1, 2}});
  EXPECT_EQ(std::get<sc::CameraFrame>(*a.try_recv()).jpeg, (std::vector<std::uint8_t>{1, 2}));

  run(b, cmd::CameraAvailable{true});
  EXPECT_TRUE(b.s.cells.camera_available->load());
  EXPECT_FALSE(a.try_recv());
  run(b, cmd::CameraAvailable{false});
  EXPECT_FALSE(b.s.cells.camera_available->load());
  EXPECT_EQ(std::get<sc::CameraStop>(*a.try_recv()).reason, "no_device");
  EXPECT_EQ(std::get<sc::CameraStop>(*w.try_recv()).reason, "no_device") << "whatever the state";
}

TEST(HostControl, HiddenWakesTheWaitingRequestEvenForAnUnknownSession) {
  StateBench b;
  std::vector<std::pair<std::string, std::uint32_t>> woken;
  b.s.deps.notify_session_waiters = [&](std::string_view s, std::uint32_t id) { woken.emplace_back(s, id); };
  auto inbox = b.add("s1", "111", phase::Active{});
  run(b, cmd::AnswerRequest{"gone", "hidden", 4});
  run(b, cmd::AnswerRequest{"s1", "hidden", 5});
  EXPECT_EQ(woken, (std::vector<std::pair<std::string, std::uint32_t>>{{"gone", 4}, {"s1", 5}}));
  EXPECT_FALSE(inbox.try_recv());

  run(b, cmd::AnswerRequest{"s1", "send", 6});
  const auto text = std::get<sc::RequestText>(*inbox.try_recv());
  EXPECT_EQ(text.id, 6u);
  EXPECT_EQ(text.text, "send");
  EXPECT_EQ(woken.size(), 2u);
}

TEST(HostControl, SessionCommandsReachOnlyKnownSessions) {
  StateBench b;
  auto inbox = b.add("s1", "111", phase::AwaitConsent{});
  run(b, cmd::SendChat{"s1", "not yet"});
  run(b, cmd::CancelTransfer{"s1", 3});
  run(b, cmd::AnswerFileRequest{"s1", 4, true});
  run(b, cmd::AnswerModuleRequest{"s1", 5, false});
  run(b, cmd::CloseConsole{"s1"});
  run(b, cmd::SetVoiceVolume{"gone", 7});
  EXPECT_EQ(std::get<sc::TransferCancel>(*inbox.try_recv()).id, 3u);
  EXPECT_EQ(std::get<sc::FileRequestAnswer>(*inbox.try_recv()).allow, true);
  const auto answer = std::get<sc::Answer>(*inbox.try_recv());
  EXPECT_EQ(answer.id, 5u);
  EXPECT_FALSE(answer.granted);
  const auto close = std::get<sc::ConsoleClose>(*inbox.try_recv());
  EXPECT_EQ(close.reason, "host");
  EXPECT_FALSE(close.id);
  EXPECT_FALSE(inbox.try_recv()) << "chat only for running sessions";
}

TEST(HostControl, StayConnectedRestartsTheIdleCount) {
  StateBench b;
  b.add("s1", "111", phase::Active{});
  b.at("s1").activity->last_ms = 5;
  run(b, cmd::StayConnected{"s1"});
  EXPECT_EQ(b.at("s1").activity->last_ms.load(), b.wall_ms());
}

TEST(HostControl, AcceptAndRememberRemembersOnlyUninvitedViewersWithAKey) {
  StateBench b;
  b.add("keyed", "111", phase::AwaitHello{});
  b.at("keyed").device_key = "viewer-key";
  b.at("keyed").from_alias = "biuro";
  b.add("nokey", "222", phase::AwaitHello{});
  b.add("invited", "333", phase::AwaitHello{});
  b.at("invited").device_key = "k3";
  b.at("invited").via_invite = invite();
  const session::Perm perm{.input = true, .clipboard = true};
  for (const char* id : {"keyed", "nokey", "invited"}) {
    run(b, cmd::AcceptAndRemember{id, perm});
    EXPECT_EQ(std::get<phase::AwaitHello>(b.at(id).state).preset, perm) << id << " is accepted in every case";
  }
  ASSERT_EQ(b.s.trusted.entries.size(), 1u);
  const auto& t = b.s.trusted.entries.at("111");
  EXPECT_EQ(t, (Trusted{"111", "Technik 111", "biuro", perm, 1700000000, "viewer-key", {}, {}, false}));
}

TEST(HostControl, RevokePassDropsTheReconnectWindowWithoutASession) {
  auto& logs = pontra::test::LogCapture::get();
  StateBench b;
  b.s.reconnect_windows["111"] = ReconnectWindow{"k", std::nullopt, kAll, b.now.mono};
  logs.take();
  run(b, cmd::RevokePass{"111"});
  EXPECT_TRUE(b.s.reconnect_windows.empty());
  bool said = false;
  for (const auto& r : logs.take()) said |= r.message == "przepustka sesji 111: cofnieta przez uzytkownika hosta";
  EXPECT_TRUE(said);
}

TEST(HostControl, EndAndRevokeSaysSo) {
  auto& logs = pontra::test::LogCapture::get();
  StateBench b;
  b.add("s1", "111", phase::Active{});
  logs.take();
  run(b, cmd::EndAndRevoke{"s1"});
  run(b, cmd::EndAndRevoke{"gone"});
  int said = 0;
  for (const auto& r : logs.take()) said += r.message == "sesja s1 (111): zakonczona, przepustka cofnieta";
  EXPECT_EQ(said, 1);
}

// Needs the local user's end and the stored session passes of the merged host service.
TEST(HostControl, EndDeletesTheViewersPassAndEndsItsRunningSessions) {
  pontra::test::TempDir dir;
  StateBench b;
  b.s.passes_path = dir / "session-passes.json";
  {
    std::ofstream(*b.s.passes_path)
        << R"({"111":{"key":"k","perm":{"input":true,"clipboard":false,"files":false,"files_from_host":false,)"
           R"("audio":false,"restart":false,"diag":false,"recording":false},"last":1700000000}})";
  }
  b.add("a", "111", phase::Active{});
  b.add("b", "111", phase::Active{});
  b.add("c", "111", phase::AwaitConsent{});
  run(b, cmd::End{"a"});
  EXPECT_EQ(b.s.sessions.size(), 1u);
  EXPECT_EQ(b.s.sessions.count("c"), 1u);
  std::ifstream in(*b.s.passes_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("111"), std::string::npos);
}

}  // namespace
}  // namespace pontra::host::test
