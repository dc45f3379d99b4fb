// The first real session, end to end under Xvfb: the host service with the real session spawner and the real
// Linux platform, our peer connection over loopback and the local signalling server. The viewer is admitted, its
// pointer and keys reach a window through XTEST, and the end lets go of what it still held.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "engine/capture/x11_state.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/util/json_writer.hpp"
#include "session_road.hpp"
#include "support/x11_event_window.hpp"
#include "support/xvfb.hpp"

namespace pontra::host::test {
namespace {

using pontra::test::XInputEvent;

// X key codes are Linux input event codes + 8; X button 1 is the viewer's button 0.
constexpr std::uint8_t kShiftL = 50, kA = 38;

bool starts(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

TEST(FirstRealSession, ViewerInputReachesTheDesktopAndTheEndReleasesWhatItHeld) {
  auto server = pontra::test::Xvfb::start(1025, 769);
  ASSERT_TRUE(server) << server.error().message;
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  std::shared_ptr<capture::X11State> x11 = capture::x11_state_open((*server)->display().c_str());
  ASSERT_TRUE(x11);
  pontra::test::X11EventWindow window((*server)->display());
  ASSERT_TRUE(window.ok());
  platform::LinuxPlatformOptions options;
  options.x11 = [x11] { return static_cast<const capture::X11State*>(x11.get()); };
  options.portal_input = [] { return nullptr; };
  SessionRoad road(std::make_shared<platform::LinuxPlatform>(options));

  // Registered, connected and offered through the server; the answer comes back the same way.
  pontra::test::TestViewer viewer;
  const std::string id = road.connect_viewer_with(std::string(64, 'e'), viewer.public_key());
  ASSERT_FALSE(id.empty()) << "the viewer could not ask to connect";
  auto record = road.record_of(id);
  ASSERT_FALSE(record.expired()) << "no session task started";
  ASSERT_TRUE(road.offer_and_open(viewer, id));

  // The hello goes to the host, which admits the viewer with input allowed.
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"hello","password":"","pake":false,"name":"Technik","win":"w-1"})"));
  ASSERT_TRUE(wait_event<event::IncomingRequest>(road.h)) << "the host did not ask at the computer";
  road.h.settle();
  session::Perm perm;
  perm.input = true;
  road.h.handle().send(cmd::Accept{id, perm});
  auto texts = viewer.control_texts();
  for (const auto caps_until = std::chrono::steady_clock::now() + 10s;
       std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return starts(t, R"({"t":"caps")"); }) &&
       std::chrono::steady_clock::now() < caps_until;)
    texts = viewer.control_texts(texts.size() + 1, 100ms);
  // What follows "caps" (the sound and voice states among it) may arrive in the same read.
  std::vector<std::string> kinds;
  for (const auto& t : texts) {
    if (starts(t, R"({"t":"waiting")")) continue;  // while the host asks at the computer
    kinds.push_back(t.substr(0, t.find(',')));
    if (starts(t, R"({"t":"caps")")) break;
  }
  ASSERT_EQ(kinds, (std::vector<std::string>{R"({"t":"auth_ok")", R"({"t":"clip_policy")", R"({"t":"caps")"}));

  // A move on "ptr" puts the pointer on the matching pixel; a button and keys on "control" reach the window.
  ASSERT_TRUE(viewer.send_text("ptr", R"({"t":"mm","x":0.25,"y":0.5})"));
  EXPECT_TRUE(eventually([&] {
    return window.pointer(x11->conn()) == std::pair{256, 384};
  })) << "the pointer did not move";
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"mb","b":0,"d":true})"));
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"mb","b":0,"d":false})"));
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"kd","code":"KeyA","mods":[]})"));
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"ku","code":"KeyA","mods":[]})"));
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"kd","code":"ShiftLeft","mods":["Shift"]})"));
  std::vector<XInputEvent> seen;
  auto arrived = [&](std::size_t n) {
    return eventually([&] {
      for (const auto& e : window.take(x11->conn())) seen.push_back(e);
      return seen.size() >= n;
    });
  };
  ASSERT_TRUE(arrived(5)) << "the input did not reach the window: " << ::testing::PrintToString(seen);
  EXPECT_EQ(seen, (std::vector<XInputEvent>{{XCB_BUTTON_PRESS, 1, 0},
                                            {XCB_BUTTON_RELEASE, 1, 0},
                                            {XCB_KEY_PRESS, kA, 0},
                                            {XCB_KEY_RELEASE, kA, 0},
                                            {XCB_KEY_PRESS, kShiftL, 0}}));

  // The end: the held Shift goes up, the viewer gets the summary, then "bye", then the close.
  texts = viewer.control_texts();
  const std::size_t before_end = texts.size();
  road.h.handle().send(cmd::End{id});
  ASSERT_TRUE(arrived(6)) << "the held key was not released";
  EXPECT_EQ(seen.back(), (XInputEvent{XCB_KEY_RELEASE, kShiftL, XCB_MOD_MASK_SHIFT}));
  const auto at_end = viewer.texts_until_bye(before_end, 10s);
  // Other messages of the running session may come first; the end is the summary, then "bye".
  ASSERT_GE(at_end.size(), 2u) << "the end did not reach the viewer";
  auto summary = json::parse(at_end[at_end.size() - 2]);
  ASSERT_TRUE(summary && summary->find("duration_s")) << at_end[at_end.size() - 2];
  EXPECT_TRUE(starts(at_end.back(), R"({"t":"bye")")) << at_end.back();
  EXPECT_TRUE(viewer.wait_control_closed(10s) || viewer.wait_state(rtc::PeerConnectionState::closed, 1ms) ||
              viewer.wait_state(rtc::PeerConnectionState::disconnected, 10s))
      << "the connection was not closed";

  bool ended = false;
  bool summarised = false;
  const auto events_until = std::chrono::steady_clock::now() + 10s;
  while ((!ended || !summarised) && std::chrono::steady_clock::now() < events_until) {
    if (auto ev = road.h.next_event(100ms)) {
      if (auto* e = std::get_if<event::SessionEnded>(&*ev); e && e->session == id) ended = true;
      if (auto* e = std::get_if<event::SessionSummary>(&*ev); e && e->session == id) summarised = true;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(summarised);
  EXPECT_TRUE(eventually([&] { return record.expired(); })) << "the session's record outlived its end";
  EXPECT_TRUE(road.h.shutdown(15s));
  ::unsetenv("XDG_SESSION_TYPE");
}

}  // namespace
}  // namespace pontra::host::test
