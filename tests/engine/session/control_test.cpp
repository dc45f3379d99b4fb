// The loop's control handlers and the cursor feed over the fake platform and a manual clock.
#include "engine/session/control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/util/json_writer.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;

struct Control : ::testing::Test {
  Control() {
    // The capture starts: a failing one would tell the viewer so beside the cursor messages these tests read.
    h.platform->capture_ok = true;
    h.build();
    st.emplace(h.shared, SessionStart{}, h.clock.now());
    st->media.emplace(media::EncoderThread(h.shared->platform, st->video.shared, st->start.video.codec, std::nullopt));
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& m : std::exchange(st->outbox, {})) out.push_back(host_msg_json(m));
    return out;
  }
  std::vector<std::string> timeline() {
    std::vector<std::string> out;
    for (auto& e : st->recorder.take_pending()) out.push_back(e.kind + " " + json::write(e.data));
    return out;
  }
  void command(SessionCmd cmd) { (void)loop_command(*st, std::move(cmd), h.clock.now()); }
  void tick() {
    h.clock.advance(16ms);
    loop_tick(*st, Branch::cursor, h.clock.now());
  }
  void cursor_at(std::uint64_t serial, double x, double y) {
    h.platform->cursor = capture::CursorPosition{serial, x, y};
  }
  void shape(std::uint64_t serial) {
    capture::CursorShape s;
    s.serial = serial;
    s.png = "iVBOR";
    s.width_px = s.height_px = 32;
    s.hot_x = 1;
    s.hot_y = 2;
    s.width = s.height = 0.0167;
    h.platform->shape = s;
  }

  test::SessionHarness h;
  std::optional<LoopState> st;
};

TEST_F(Control, LockAfterOffIsRecordedToldAndAnsweredFalse) {
  h.platform->power = true;
  command(session_cmd::LockAfter{false});
  command(session_cmd::LockAfter{true});
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"t":"lock_after","on":false})", R"({"t":"lock_after","on":true})"}));
  EXPECT_EQ(timeline(), (std::vector<std::string>{R"(lock_after {"on":false})", R"(lock_after {"on":true})"}));
  std::vector<bool> told;
  for (const auto& m : h.host_messages())
    if (const auto* l = std::get_if<to_host::LockAfter>(&m)) told.push_back(l->on);
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
  h.platform->power = false;
  command(session_cmd::LockAfter{true});
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"lock_after","on":false})"});
}

// "Cancel the lock" at the computer: the session takes the plan back as the viewer's own "off" would, so the host
// service drops it from the locks it takes at the end, and the viewer hears of it.
TEST_F(Control, TheLockCancelledAtTheComputerIsToldToTheHostAndTheViewer) {
  h.platform->power = true;
  command(session_cmd::LockAfter{true});
  (void)sent();
  (void)timeline();
  (void)h.host_messages();
  command(session_cmd::LockAfterOff{});
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"lock_after","on":false})"});
  EXPECT_EQ(timeline(), std::vector<std::string>{R"(lock_after {"on":false})"});
  std::vector<bool> told;
  for (const auto& m : h.host_messages())
    if (const auto* l = std::get_if<to_host::LockAfter>(&m)) told.push_back(l->on);
  EXPECT_EQ(told, std::vector<bool>{false});
}

TEST_F(Control, PowerIsRecordedAndQueuedForItsTask) {
  command(session_cmd::Power{PowerAction::sleep});
  command(session_cmd::Power{PowerAction::lock});
  EXPECT_EQ(timeline(), (std::vector<std::string>{R"(power {"action":"sleep"})", R"(power {"action":"lock"})"}));
  EXPECT_EQ(st->power_requests, (std::vector<PowerAction>{PowerAction::sleep, PowerAction::lock}));
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(Control, GuardNoticesChatAndFocusReachTheViewer) {
  command(session_cmd::FullControl{true});
  EXPECT_TRUE(h.shared->full_control.load());
  command(session_cmd::FullControl{false});
  EXPECT_FALSE(h.shared->full_control.load());
  std::size_t long_line = 0, short_line = 0;
  for (const auto& r : test::SessionHarness::logs()) {
    long_line +=
        r.message == "sesja sess-1: pelne sterowanie - bez ochrony okna Pontrej (moje urzadzenie / haslo wlasciciela)";
    short_line += r.message == "sesja sess-1: ochrona okna Pontrej wlaczona";
  }
  EXPECT_EQ(long_line, 1u);
  EXPECT_EQ(short_line, 1u);

  EXPECT_TRUE(h.shared->input_guard_windows.load());  // on until the host says otherwise
  command(session_cmd::InputGuard{false});
  EXPECT_FALSE(h.shared->input_guard_windows.load());
  command(session_cmd::WindowGuardOff{});
  EXPECT_TRUE(h.shared->window_guard.with([](WindowGuard& g) { return g.off; }));

  command(session_cmd::InputBlocked{"own_window"});
  command(session_cmd::TextFocus{true});
  command(session_cmd::Chat{"hej"});
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"t":"input_blocked","reason":"own_window"})",
                                              R"({"t":"text_focus","on":true})", R"({"t":"chat","text":"hej"})"}));
  EXPECT_EQ(h.shared->chat_out.load(), 1u);
}

TEST_F(Control, WindowProtectionSwitchedOffAtTheComputerIsAWarning) {
  (void)test::SessionHarness::logs();
  command(session_cmd::WindowGuardOff{});
  std::vector<std::pair<log::Level, std::string>> lines;
  for (const auto& r : test::SessionHarness::logs())
    if (r.message.find("ochrona okien") != std::string::npos) lines.emplace_back(r.level, r.message);
  EXPECT_EQ(lines, (std::vector<std::pair<log::Level, std::string>>{
                       {log::Level::warn, "sesja sess-1: ochrona okien Dunmar wylaczona przez uzytkownika hosta"}}));
}

TEST_F(Control, CursorFeedSendsEachShapeOnceBeforeNamingIt) {
  command(session_cmd::CursorMode{"local"});
  EXPECT_TRUE(loop_enabled(*st)[static_cast<std::size_t>(Branch::cursor)]);
  EXPECT_FALSE(h.platform->cursor_in_frames.load());
  cursor_at(7, 0.25, 0.5);
  shape(7);
  tick();
  EXPECT_EQ(
      sent(),
      (std::vector<std::string>{
          R"({"t":"cursor_shape","id":"7","w":32,"h":32,"hx":1.0,"hy":2.0,"sw":0.0167,"sh":0.0167,"png":"iVBOR"})",
          R"({"t":"cursor","id":"7"})"}));
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"cursor_pos","x":0.25,"y":0.5})"});
  cursor_at(7, 0.2514, 0.5);
  tick();
  EXPECT_TRUE(sent().empty());  // under 0.0015
  cursor_at(7, 0.123456, 0.5);
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"cursor_pos","x":0.1235,"y":0.5})"});

  // A shape without a picture is named null; a shape seen before is named without its picture.
  cursor_at(8, 0.5, 0.5);
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"cursor","id":null})"});
  cursor_at(7, 0.5, 0.5);
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"cursor","id":"7"})"});
}

TEST_F(Control, NoPositionWhileTheViewersOwnMoveIsRecentAndNear) {
  command(session_cmd::CursorMode{"local"});
  cursor_at(7, 0.25, 0.5);
  shape(7);
  tick();
  sent();
  h.shared->pointer_pos.set(std::pair{0.2505, 0.5005});
  h.shared->pointer_time.set(h.clock.now());
  tick();
  EXPECT_TRUE(sent().empty());
  h.clock.advance(400ms);
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"cursor_pos","x":0.25,"y":0.5})"});
}

TEST_F(Control, ImageModeStopsTheFeedAndLocalNamesTheSerialAgain) {
  command(session_cmd::CursorMode{"local"});
  cursor_at(7, 0.25, 0.5);
  shape(7);
  tick();
  sent();
  const int starts = h.platform->capture_starts.load();
  command(session_cmd::CursorMode{"image"});
  EXPECT_FALSE(loop_enabled(*st)[static_cast<std::size_t>(Branch::cursor)]);
  EXPECT_TRUE(h.platform->cursor_in_frames.load());
  EXPECT_EQ(h.platform->capture_starts.load(), starts + 1) << "the capture was not restarted for the cursor change";
  command(session_cmd::CursorMode{"local"});
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"t":"cursor","id":"7"})"});
  EXPECT_EQ(timeline(), (std::vector<std::string>{R"(cursor_mode {"mode":"local"})", R"(cursor_mode {"mode":"image"})",
                                                  R"(cursor_mode {"mode":"local"})"}));
  // The end puts the cursor back into the frames.
  stop_steps(*st, h.clock.now());
  end_phase(*st);
  EXPECT_TRUE(h.platform->cursor_in_frames.load());
}

TEST_F(Control, ServiceAgentNoteOncePerThreeSecondsPerText) {
  for (int i = 0; i < 3; ++i) {
    agent_note_step(*st, std::string("locked"), h.clock.now());
    h.clock.advance(1s);
  }
  agent_note_step(*st, std::string("uac"), h.clock.now());
  agent_note_step(*st, std::nullopt, h.clock.now());
  agent_note_step(*st, std::string("locked"), h.clock.now());  // 3 s after the first
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"t":"input_blocked","reason":"locked"})",
                                              R"({"t":"input_blocked","reason":"uac"})",
                                              R"({"t":"input_blocked","reason":"locked"})"}));
}

TEST_F(Control, StopReleasesHeldInputRightAfterTheEndingFlag) {
  ASSERT_TRUE(input_guard_check(*h.shared, capture::MouseButton{0, true}, false));
  ASSERT_TRUE(input_guard_check(*h.shared, capture::Key{"ShiftLeft", {}, true}, false));
  h.platform->clear_injected();
  stop_steps(*st, h.clock.now());
  std::vector<std::string> got;
  for (const auto& i : h.platform->injected()) got.push_back(capture::input_event_text(i.event));
  EXPECT_EQ(got, (std::vector<std::string>{capture::input_event_text(capture::MouseButton{0, false}),
                                           capture::input_event_text(capture::Key{"ShiftLeft", {}, false})}));
  EXPECT_FALSE(input_guard_check(*h.shared, capture::Key{"KeyA", {}, true}, false));
}

}  // namespace
}  // namespace pontra::session
