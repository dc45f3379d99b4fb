// A viewer's power requests through a whole session: the real session loop starts the power task, which answers on
// "control" and runs the platform's action once the pause has passed on the session's clock; a lock planned for
// the session's end and cancelled at the computer is not taken.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/session/power_request.hpp"
#include "support/log_capture.hpp"
#include "session_road.hpp"

namespace pontra::host::test {
namespace {

bool has_text(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(PowerRoad, AnAdmittedViewerRestartsTheComputerAndIsRefusedSafeMode) {
  auto platform = std::make_shared<pontra::test::FakePlatform>();
  platform->power = true;
  std::atomic<bool> restarted{false};
  platform->power_action = [&](session::PowerAction a) -> Result<void> {
    restarted = a == session::PowerAction::restart;
    return {};
  };
  SessionRoad road(platform);
  pontra::test::TestViewer viewer;
  const std::string id = road.connect_viewer_with(std::string(64, 'e'), viewer.public_key());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(road.offer_and_open(viewer, id));
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"hello","password":"","pake":false,"name":"Technik","win":"w-1"})"));
  ASSERT_TRUE(wait_event<event::IncomingRequest>(road.h));
  road.h.settle();
  session::Perm perm;
  perm.input = true;
  perm.restart = true;
  road.h.handle().send(cmd::Accept{id, perm});
  auto texts = viewer.control_texts();
  ASSERT_TRUE(eventually(
      [&] {
        texts = viewer.control_texts(texts.size() + 1, 100ms);
        return std::any_of(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.starts_with(R"({"t":"caps")"); });
      },
      10s));

  ASSERT_TRUE(viewer.send_text("control", R"({"t":"power","action":"safe_mode"})"));
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"power","action":"restart"})"));
  const std::string executing = R"({"t":"power","action":"restart","state":"executing"})";
  ASSERT_TRUE(eventually(
      [&] {
        texts = viewer.control_texts(texts.size() + 1, 100ms);
        return has_text(texts, executing);
      },
      10s));
  EXPECT_TRUE(has_text(texts, R"({"t":"power","action":"safe_mode","state":"failed","reason":"unsupported"})"));
  EXPECT_EQ(platform->power_runs.load(), 0);
  // The pause runs on the session's clock, the harness's manual one.
  road.h.clock.advance(session::kPowerPause);
  EXPECT_TRUE(eventually([&] { return restarted.load(); }, 10s));
  EXPECT_EQ(platform->power_runs.load(), 1);
  EXPECT_TRUE(road.h.shutdown(15s));
}

// Reads the viewer's control texts until one equals `text`.
bool control_text_arrives(pontra::test::TestViewer& viewer, std::vector<std::string>& texts, std::string_view text) {
  return eventually(
      [&] {
        texts = viewer.control_texts(texts.size() + 1, 100ms);
        return has_text(texts, text);
      },
      10s);
}

TEST(PowerRoad, ALockCancelledAtTheComputerIsNotTakenWhenTheSessionEnds) {
  auto platform = std::make_shared<pontra::test::FakePlatform>();
  platform->power = true;
  auto locks = std::make_shared<std::atomic<int>>(0);
  SessionRoad road(platform, [locks](HostDeps& deps) {
    deps.platform.run_power_action = [locks](session::PowerAction) -> Result<void> {
      ++*locks;
      return {};
    };
  });
  (void)pontra::test::LogCapture::get().take();
  pontra::test::TestViewer viewer;
  const std::string id = road.connect_viewer_with(std::string(64, 'e'), viewer.public_key());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(road.offer_and_open(viewer, id));
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"hello","password":"","pake":false,"name":"Technik","win":"w-1"})"));
  ASSERT_TRUE(wait_event<event::IncomingRequest>(road.h));
  road.h.settle();
  road.h.handle().send(cmd::Accept{id, session::Perm{.input = true}});
  auto texts = viewer.control_texts();
  ASSERT_TRUE(eventually(
      [&] {
        texts = viewer.control_texts(texts.size() + 1, 100ms);
        return std::any_of(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.starts_with(R"({"t":"caps")"); });
      },
      10s));

  ASSERT_TRUE(viewer.send_text("control", R"({"t":"lock_after","on":true})"));
  ASSERT_TRUE(control_text_arrives(viewer, texts, R"({"t":"lock_after","on":true})"));
  const auto planned = wait_event<event::LockAfter>(road.h);
  ASSERT_TRUE(planned && planned->on);

  road.h.handle().send(cmd::CancelLockAfter{id});
  EXPECT_TRUE(control_text_arrives(viewer, texts, R"({"t":"lock_after","on":false})"))
      << "the viewer was not told that the lock is off";
  const auto cancelled = wait_event<event::LockAfter>(road.h);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->on);

  road.h.handle().send(cmd::End{id});
  ASSERT_TRUE(wait_event<event::SessionEnded>(road.h));
  road.h.settle();
  for (const auto& r : pontra::test::LogCapture::get().take())
    EXPECT_NE(r.message, "koniec ostatniej sesji - blokada komputera");
  EXPECT_EQ(locks->load(), 0);
  EXPECT_TRUE(road.h.shutdown(15s));
}

}  // namespace
}  // namespace pontra::host::test
