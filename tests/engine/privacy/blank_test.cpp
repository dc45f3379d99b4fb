#include "engine/privacy/blank.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/platform/linux_platform.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::privacy {
namespace blank_test {

using namespace std::chrono_literals;

TEST(Blanking, LinuxCannotBlank) {
  Blanking slot;
  EXPECT_EQ(slot.set(true).error().message, "unsupported");
  EXPECT_EQ(slot.set(true).error().message, "unsupported");
  EXPECT_TRUE(slot.set(false));
  EXPECT_EQ(slot.poll(), "off");

  platform::LinuxPlatform p;
  EXPECT_EQ(p.blank_set(true).error().message, "unsupported");
  EXPECT_EQ(p.blank_off(), "off");
  EXPECT_EQ(p.wallpaper_hide().error().message, "brak katalogu stanu");
  EXPECT_TRUE(p.wallpaper_restore());
}

TEST(Blanking, TheWatchdogEndsASilentPeriod) {
  util::ManualClock clock;
  int started = 0;
  std::shared_ptr<BlankState> seen;
  Blanking slot(
      [&](std::shared_ptr<BlankState> period) -> Result<void> {
        ++started;
        seen = std::move(period);
        return {};
      },
      &clock, 8s, 10ms);
  ASSERT_TRUE(slot.set(true));
  clock.advance(7s);
  ASSERT_TRUE(slot.set(true));  // renews the same period
  EXPECT_EQ(started, 1);
  clock.advance(7s);
  EXPECT_EQ(slot.poll(), std::nullopt);
  clock.advance(9s);
  EXPECT_EQ(slot.poll(), "watchdog");
  EXPECT_TRUE(seen->ended.load());
  EXPECT_EQ(slot.poll(), "off");

  ASSERT_TRUE(slot.set(true));
  EXPECT_EQ(started, 2);
  clock.advance(9s);
  ASSERT_TRUE(slot.set(true));  // the old period expired: a new one
  EXPECT_EQ(started, 3);
  // The blanker never confirms its stop: off waits the stop wait and no longer.
  EXPECT_TRUE(slot.set(false));
  EXPECT_TRUE(seen->stop_requested.load());
  EXPECT_EQ(slot.poll(), "off");

  Blanking failing([](std::shared_ptr<BlankState>) -> Result<void> { return fail("no screen"); }, &clock);
  EXPECT_EQ(failing.set(true).error().message, "no screen");
  EXPECT_EQ(failing.poll(), "off");
}

TEST(Wallpaper, TheStateFileDecidesHidingAndIsRemovedOnRestore) {
  test::TempDir dir;
  const auto file = dir.path() / "wallpaper.json";
  EXPECT_EQ(wallpaper_hide(std::nullopt).error().message, "brak katalogu stanu");
  EXPECT_EQ(wallpaper_hide(dir.path()).error().message, "unsupported");
  test::LogCapture::get().take();
  wallpaper_restore(dir.path());
  EXPECT_TRUE(test::LogCapture::get().take().empty());

  std::ofstream(file) << "{}";
  EXPECT_TRUE(wallpaper_hide(dir.path()));
  wallpaper_restore(dir.path(), [](const std::filesystem::path&) -> Result<void> { return fail("busy"); });
  EXPECT_TRUE(std::filesystem::exists(file));
  auto records = test::LogCapture::get().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "tapeta: przywracanie: busy (sprobuje przy nastepnym starcie)");

  platform::LinuxPlatformOptions options;
  options.data_dir = dir.path();
  platform::LinuxPlatform p(options);
  EXPECT_TRUE(p.wallpaper_restore());
  EXPECT_FALSE(std::filesystem::exists(file));
  records = test::LogCapture::get().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "krv_core::wallpaper");
  EXPECT_EQ(records[0].message, "tapeta przywrocona");
}

}  // namespace blank_test
}  // namespace pontra::privacy
