// The foreground-window journal against the X11 platform under Xvfb with a fake window manager.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/session/window_journal.hpp"
#include "support/fake_wm.hpp"
#include "support/session_harness.hpp"
#include "support/x11_platform_suite.hpp"

namespace pontra::session {
namespace {

class WindowJournalX11 : public test::X11PlatformSuite<WindowJournalX11> {
 protected:
  static void SetUpTestSuite() { start(1280, 800); }

  std::uint32_t add_window(test::FakeWm& wm, std::string title, std::string cls) {
    return wm.add(test::FakeWindow{}.at(10, 10).sized(400, 300).titled(std::move(title)).classed(cls).owned_by(1));
  }
};

TEST_F(WindowJournalX11, AChangedForegroundWindowIsJournalledOnceAndASecretTitleIsWithheld) {
  auto wm = test::FakeWm::start(server_->display());
  ASSERT_TRUE(wm) << wm.error().message;
  test::SessionHarness h;
  h.build();
  const auto notes = add_window(**wm, "Shopping list", std::string("notes\0Notes\0", 12));
  const auto mail = add_window(**wm, "Inbox", std::string("mail\0Mail\0", 10));

  (*wm)->set_stacking(std::vector<std::uint32_t>{notes, mail});
  journal_active_window(*h.shared, *platform_);
  journal_active_window(*h.shared, *platform_);
  EXPECT_EQ(h.journal_entries("window").size(), 1u) << "the same window twice";
  (*wm)->set_stacking(std::vector<std::uint32_t>{mail, notes});
  journal_active_window(*h.shared, *platform_);
  (*wm)->set_stacking(std::vector<std::uint32_t>{notes, mail});
  journal_active_window(*h.shared, *platform_);
  auto entries = h.journal_entries("window");
  ASSERT_EQ(entries.size(), 3u) << "away and back";
  const auto* title = entries[1].find("title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->as_string(), std::optional<std::string_view>("Shopping list"));

  const auto secret = add_window(**wm, "Reset your PassWord", std::string("notes\0Notes\0", 12));
  (*wm)->set_stacking(std::vector<std::uint32_t>{notes, mail, secret});
  journal_active_window(*h.shared, *platform_);
  entries = h.journal_entries("window");
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_TRUE(entries[3].find("title"));
  EXPECT_TRUE(entries[3].find("title")->is_null());
  ASSERT_TRUE(entries[3].find("hidden"));
  EXPECT_EQ(entries[3].find("hidden")->as_bool(), std::optional<bool>(true));
}

}  // namespace
}  // namespace pontra::session
