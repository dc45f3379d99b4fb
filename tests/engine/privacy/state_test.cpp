#include "engine/privacy/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "engine/platform/platform.hpp"
#include "engine/privacy/settings.hpp"
#include "support/eventually.hpp"

namespace pontra::privacy {
namespace state_test {

using namespace std::chrono_literals;

TEST(FocusedFields, OnlyAChangedListWakesAndFieldsLapse) {
  util::ManualClock clock;
  PrivacyState state;
  WakeGeneration& wake = wake_generation();
  const FieldRect field{10, 20, 100, 30, 0};

  std::uint64_t g = wake.value();
  state.focus_update({field}, clock.now());
  EXPECT_EQ(wake.value(), ++g);
  clock.advance(1400ms);
  state.focus_update({field}, clock.now());  // the same field: nobody wakes, but it stays current
  EXPECT_EQ(wake.value(), g);
  clock.advance(1400ms);
  EXPECT_EQ(state.focus_fields(clock.now()).size(), 1u);
  clock.advance(100ms);
  EXPECT_TRUE(state.focus_fields(clock.now()).empty());

  state.focus_update({}, clock.now());
  EXPECT_EQ(wake.value(), ++g);
  state.focus_update({}, clock.now());
  EXPECT_EQ(wake.value(), g);

  const FieldRect nan{std::numeric_limits<double>::quiet_NaN(), 0, 5, 5, 0};
  state.focus_update({nan}, clock.now());
  state.focus_update({nan}, clock.now());
  EXPECT_EQ(wake.value(), g + 2);
  EXPECT_TRUE(PrivacyState().focus_fields(clock.now()).empty());  // never reported
}

TEST(PrivacyReport, AnUnpublishedDisplayStillCarriesTheSightings) {
  util::ManualClock clock;
  PrivacyState state;
  state.record_sighting("KeePassXC", clock.now());
  state.record_sighting("Bitwarden", clock.now());
  state.record_sighting("KeePassXC", clock.now() + 9s);  // within 10 s: not again

  auto view = state.report(5, 0);
  EXPECT_TRUE(view.rects.empty() && view.manual.empty() && view.window_ids.empty() && view.visible_labels.empty());
  EXPECT_FALSE(view.finance_on_top || view.finance_masked);
  EXPECT_EQ(view.sightings, (std::vector<std::string>{"KeePassXC", "Bitwarden"}));
  EXPECT_EQ(view.last_sequence, 2u);
  EXPECT_EQ(state.report(5, 1).sightings, std::vector<std::string>{"Bitwarden"});
  EXPECT_TRUE(state.report(5, std::nullopt).sightings.empty());

  for (int i = 0; i < 40; ++i) state.record_sighting("w" + std::to_string(i), clock.now());
  view = state.report(5, 0);
  EXPECT_EQ(view.sightings.size(), kSightingRing);
  EXPECT_EQ(view.sightings.front(), "w8");
  EXPECT_EQ(view.last_sequence, 42u);

  state.publish(5, DisplayMasks{{{0.1, 0.2, 0.3, 0.4}}, {1}, {0}, {9}, {"KeePassXC"}, {0}, true, false});
  view = state.report(5, std::nullopt);
  ASSERT_EQ(view.rects.size(), 1u);
  EXPECT_EQ(view.rects[0], (platform::PrivacyView::Rect{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(view.window_ids, std::vector<std::uint64_t>{9});
  EXPECT_TRUE(view.finance_on_top);
}

int watcher_threads() {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "krv-privacy" ? 1 : 0;
  }
  return n;
}

TEST(PrivacyWatcher, TwoStreamsShareOneThreadThatEndsWithThem) {
  util::ManualClock clock;
  WatchOptions options;
  options.clock = &clock;
  options.period = 1ms;
  options.wayland = [] { return false; };
  options.field = [] { return std::optional<Rect>(Rect{5, 6, 70, 20}); };
  privacy_settings_set(PrivacySettings{});
  ASSERT_EQ(privacy_users(), 0u);

  auto first = privacy_watch_start(options);
  auto second = privacy_watch_start(options);
  EXPECT_EQ(privacy_users(), 2u);
  EXPECT_TRUE(privacy_watcher_running());
  ASSERT_TRUE(test::eventually([&] { return focus_fields_snapshot(clock.now()).size() == 1; }));
  EXPECT_EQ(focus_fields_snapshot(clock.now())[0].w, 70);
  EXPECT_EQ(watcher_threads(), 1);

  first.reset();
  EXPECT_EQ(privacy_users(), 1u);
  EXPECT_TRUE(privacy_watcher_running());
  second.reset();
  EXPECT_EQ(privacy_users(), 0u);
  EXPECT_TRUE(test::eventually([] { return !privacy_watcher_running() && watcher_threads() == 0; }))
      << privacy_watcher_running() << " " << watcher_threads();

  // Masking off: the watcher reports nothing, so the old field lapses.
  PrivacySettings off;
  off.mask_active = false;
  privacy_settings_set(off);
  auto again = privacy_watch_start(options);
  clock.advance(2s);
  EXPECT_TRUE(focus_fields_snapshot(clock.now()).empty());
  again.reset();
  privacy_settings_set(PrivacySettings{});
  EXPECT_TRUE(test::eventually([] { return !privacy_watcher_running(); }));
}

TEST(ScreenGuard, CountsRequestsAndNeverGoesBelowZero) {
  ASSERT_EQ(screen_guard_count(), 0u);
  screen_guard_set(false);
  EXPECT_EQ(screen_guard_count(), 0u);
  screen_guard_set(true);
  screen_guard_set(true);
  screen_guard_set(false);
  EXPECT_TRUE(screen_guard_active());
  screen_guard_set(false);
  EXPECT_FALSE(screen_guard_active());
}

}  // namespace state_test
}  // namespace pontra::privacy
