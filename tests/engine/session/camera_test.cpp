// The camera relay of a session: the viewer's request and its question to the person at the computer, the start,
// the pictures' flow control and the stop.
#include "engine/session/camera.hpp"

#include <gtest/gtest.h>

#include "engine/rt/async.hpp"
#include "engine/session/camera_request.hpp"
#include "engine/session/loop.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct Camera : ::testing::Test {
  Camera() {
    h.build();
    control = h.open_control();
    st.emplace(h.shared, SessionStart{}, h.clock.now());
    (void)h.logs();
  }
  void authorize() {
    session_cmd::Authorize a;
    admit(*st, a, CapsProbe{});
    st->outbox.clear();
  }
  void run(SessionCmd cmd) { (void)loop_command(*st, std::move(cmd), h.clock.now()); }
  Strings sent() {
    Strings out;
    for (auto& m : std::exchange(st->outbox, {})) out.push_back(host_msg_json(m));
    return out;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> camera_states() {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (auto& m : h.host_messages())
      if (auto* r = std::get_if<to_host::RequestState>(&m); r && r->module == "camera")
        out.emplace_back(r->state, r->detail);
    return out;
  }
  std::vector<bool> camera_reports() {
    std::vector<bool> out;
    for (auto& m : h.host_messages())
      if (auto* c = std::get_if<to_host::Camera>(&m)) out.push_back(c->on);
    return out;
  }
  // The question task the loop's shell would start for the queued camera question.
  rt::Task start_question() {
    const auto number = std::exchange(st->camera_question, std::nullopt);
    EXPECT_TRUE(number);
    return h.runtime.spawn(camera_request_task(h.shared, control, h.shared->inbox, number.value_or(0)));
  }
  bool inbox_has_camera_on() {
    return test::eventually([&] {
      while (auto cmd = h.inbox.try_recv())
        if (std::holds_alternative<session_cmd::CameraOn>(*cmd)) return true;
      return false;
    });
  }
  void camera_on() {
    run(session_cmd::Camera{true});
    st->camera_question.reset();
    run(session_cmd::CameraOn{});
    (void)sent();
  }

  test::SessionHarness h;
  std::shared_ptr<test::MemoryPeerChannel> control;
  std::optional<LoopState> st;
  std::shared_ptr<std::atomic<bool>> available = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(Camera, RequestsThatCannotBeGrantedAreAnsweredAtOnce) {
  h.shared->camera_available = available;
  run(session_cmd::Camera{true});
  EXPECT_EQ(sent(), Strings{R"({"t":"camera_state","state":"failed","reason":"not_authorized"})"});
  authorize();
  available->store(false);
  run(session_cmd::Camera{true});
  run(session_cmd::CameraOn{});
  EXPECT_EQ(sent(), (Strings{R"({"t":"camera_state","state":"failed","reason":"unsupported"})",
                             R"({"t":"camera_state","state":"failed","reason":"unsupported"})"}));
  EXPECT_FALSE(st->camera_question);
  EXPECT_FALSE(st->camera.on);
}

TEST_F(Camera, AWaitingQuestionGetsNoSecondAndWithdrawingItSendsNothing) {
  h.shared->camera_available = available;
  authorize();
  run(session_cmd::Camera{true});
  auto task = start_question();
  auto question = h.next_question();
  ASSERT_TRUE(question);
  EXPECT_EQ(question->module, "camera");
  run(session_cmd::Camera{true});
  EXPECT_EQ(sent(), Strings{R"({"t":"camera_state","state":"awaiting_host"})"});
  EXPECT_FALSE(st->camera_question) << "no second question";

  run(session_cmd::Camera{false});
  EXPECT_FALSE(h.question_waiting(question->id));
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(camera_states(), (std::vector<std::pair<std::string, std::optional<std::string>>>{{"cancelled", {}}}));
  // The viewer saw only the question going out.
  EXPECT_EQ(control->sent_tagged("camera_state").size(), 1u);
}

TEST_F(Camera, OfTwoRequestsOnlyTheSecondStartsTheCamera) {
  h.shared->camera_available = available;
  authorize();
  run(session_cmd::Camera{true});
  auto first = start_question();
  auto q1 = h.next_question();
  ASSERT_TRUE(q1);
  run(session_cmd::Camera{false});
  run(session_cmd::Camera{true});
  auto second = start_question();
  auto q2 = h.next_question();
  ASSERT_TRUE(q2);
  EXPECT_NE(q1->id, q2->id);
  EXPECT_FALSE(h.answer_question(q1->id, true)) << "the first question is gone";
  ASSERT_TRUE(first.wait_for(5s));
  std::size_t withdrawn = 0;
  for (const auto& r : h.logs()) withdrawn += r.message == "sesja sess-1: kamera - prosba wycofana przez podglad";
  EXPECT_EQ(withdrawn, 1u);

  ASSERT_TRUE(h.answer_question(q2->id, true));
  ASSERT_TRUE(second.wait_for(5s));
  // The first task's "cancelled" may come before or after the second question went out.
  auto states = camera_states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().first, "running");
  for (const auto& [state, detail] : states) EXPECT_NE(state, "denied");
  ASSERT_TRUE(inbox_has_camera_on());
  run(session_cmd::CameraOn{});
  EXPECT_EQ(sent(), Strings{R"({"t":"camera_state","state":"on"})"});
  EXPECT_TRUE(st->camera.on);
  EXPECT_EQ(camera_reports(), std::vector<bool>{true});
}

TEST_F(Camera, ARefusalIsDeniedToTheViewer) {
  h.shared->camera_available = available;
  authorize();
  run(session_cmd::Camera{true});
  auto task = start_question();
  auto q = h.next_question();
  ASSERT_TRUE(q);
  ASSERT_TRUE(h.answer_question(q->id, false));
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_EQ(control->sent_texts(), (Strings{R"({"t":"camera_state","state":"awaiting_host"})",
                                            R"({"t":"camera_state","state":"denied","reason":"denied"})"}));
  EXPECT_EQ(camera_states(),
            (std::vector<std::pair<std::string, std::optional<std::string>>>{{"denied", std::string("denied")}}));
  EXPECT_FALSE(h.shared->camera_question.copy().pending);
  // A later request asks again.
  run(session_cmd::Camera{true});
  EXPECT_TRUE(st->camera_question);
}

TEST_F(Camera, AnUnattendedSessionStartsWithoutAQuestion) {
  h.shared->camera_available = available;
  authorize();
  run(session_cmd::CameraUnattended{true});
  run(session_cmd::Camera{true});
  EXPECT_FALSE(st->camera_question);
  ASSERT_TRUE(inbox_has_camera_on());
  run(session_cmd::CameraOn{});
  EXPECT_EQ(sent(), Strings{R"({"t":"camera_state","state":"on"})"});
}

TEST_F(Camera, PicturesAreSentOnlyInTheirLimitsAndWithinTheAcknowledgementWindow) {
  h.shared->camera_available = available;
  authorize();
  run(session_cmd::CameraFrame{{0xFF, 0xD8, 0x00}});  // camera off
  camera_on();

  std::vector<std::uint8_t> largest(kCameraPictureMax, 0x11);
  largest[0] = 0xFF;
  largest[1] = 0xD8;
  auto too_large = largest;
  too_large.push_back(0x11);
  run(session_cmd::CameraFrame{too_large});
  run(session_cmd::CameraFrame{{0xFF, 0xD9, 0x00}});
  run(session_cmd::CameraFrame{{0xFF}});
  EXPECT_TRUE(sent().empty());

  run(session_cmd::CameraFrame{{0xFF, 0xD8, 0x00, 0x01}});
  run(session_cmd::CameraFrame{largest});
  run(session_cmd::CameraFrame{{0xFF, 0xD8}});  // two unacknowledged: dropped
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"({"t":"camera_frame","seq":1,"jpeg":"/9gAAQ=="})");
  EXPECT_NE(out[1].find(R"("seq":2)"), std::string::npos);

  run(session_cmd::CameraAck{3});  // above the last sent
  run(session_cmd::CameraFrame{{0xFF, 0xD8}});
  EXPECT_TRUE(sent().empty());
  run(session_cmd::CameraAck{1});
  run(session_cmd::CameraFrame{{0xFF, 0xD8}});
  EXPECT_EQ(sent(), Strings{R"({"t":"camera_frame","seq":3,"jpeg":"/9g="})"});

  // The host stops it; a new start numbers from 1 again.
  run(session_cmd::CameraStop{"host"});
  EXPECT_EQ(sent(), Strings{R"({"t":"camera_state","state":"off","reason":"host"})"});
  camera_on();
  run(session_cmd::CameraFrame{{0xFF, 0xD8}});
  EXPECT_EQ(sent(), Strings{R"({"t":"camera_frame","seq":1,"jpeg":"/9g="})"});
  EXPECT_EQ(camera_reports(), (std::vector<bool>{true, false, true}));
}

TEST_F(Camera, TheViewerSwitchesItOffAndTheSessionEndReportsOnlyToTheHost) {
  h.shared->camera_available = available;
  authorize();
  camera_on();
  run(session_cmd::Camera{false});
  EXPECT_EQ(sent(), Strings{R"({"t":"camera_state","state":"off","reason":"viewer"})"});
  run(session_cmd::CameraOn{});  // the viewer no longer wants it
  EXPECT_FALSE(st->camera.on);

  camera_on();
  (void)camera_reports();
  stop_steps(*st, h.clock.now());
  end_phase(*st);
  EXPECT_EQ(camera_reports(), std::vector<bool>{false});
  for (const auto& m : sent()) EXPECT_EQ(m.find("camera_state"), std::string::npos) << m;
}

TEST_F(Camera, CapsNameTheCameraOnlyWhenTheComputerHasOne) {
  const auto has_camera = [&] {
    auto caps = caps_msg(*st, *h.platform, CapsProbe{});
    return std::find(caps.features.begin(), caps.features.end(), "camera") != caps.features.end();
  };
  EXPECT_FALSE(has_camera());
  h.shared->camera_available = available;
  EXPECT_TRUE(has_camera());
  available->store(false);
  EXPECT_FALSE(has_camera());
}

}  // namespace
}  // namespace pontra::session
