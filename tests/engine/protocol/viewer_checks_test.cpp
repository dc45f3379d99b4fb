#include "engine/protocol/viewer_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log/log.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using viewer_msg::DrawPoint;

// What each kind needs to pass the gate once the viewer is admitted; `handshake` kinds pass only before.
enum class Need { handshake, nothing, input, clipboard, draw, diag, files };

struct GateRow {
  ViewerKind kind;
  Need need;
};

// Every kind in catalogue order.
constexpr GateRow kGate[] = {
    {ViewerKind::hello, Need::handshake},
    {ViewerKind::pake, Need::handshake},
    {ViewerKind::mm, Need::input},
    {ViewerKind::mb, Need::input},
    {ViewerKind::text_focus_watch, Need::nothing},
    {ViewerKind::journal_watch, Need::nothing},
    {ViewerKind::stay, Need::nothing},
    {ViewerKind::wh, Need::input},
    {ViewerKind::kd, Need::input},
    {ViewerKind::ku, Need::input},
    {ViewerKind::text, Need::input},
    {ViewerKind::type_keys, Need::input},
    {ViewerKind::type_keys_stop, Need::nothing},
    {ViewerKind::clip, Need::clipboard},
    {ViewerKind::clip_policy, Need::nothing},
    {ViewerKind::chat, Need::nothing},
    {ViewerKind::draw, Need::draw},
    {ViewerKind::audio, Need::nothing},
    {ViewerKind::camera, Need::nothing},
    {ViewerKind::camera_ack, Need::nothing},
    {ViewerKind::voice, Need::nothing},
    {ViewerKind::voice_mic, Need::nothing},
    {ViewerKind::module_run, Need::nothing},
    {ViewerKind::module_cancel, Need::nothing},
    {ViewerKind::bitlocker_key, Need::nothing},
    {ViewerKind::host_settings_get, Need::nothing},
    {ViewerKind::trust_request, Need::nothing},
    {ViewerKind::diag_upload, Need::nothing},
    {ViewerKind::host_settings, Need::nothing},
    {ViewerKind::screen, Need::nothing},
    {ViewerKind::cad, Need::input},
    {ViewerKind::power, Need::input},
    {ViewerKind::lock_after, Need::input},
    {ViewerKind::console_open, Need::input},
    {ViewerKind::console_window, Need::input},
    {ViewerKind::console_run, Need::input},
    {ViewerKind::console_cancel, Need::input},
    {ViewerKind::console_close, Need::input},
    {ViewerKind::privacy_mode, Need::nothing},
    {ViewerKind::diag, Need::diag},
    {ViewerKind::files_offer, Need::files},
    {ViewerKind::files_get, Need::nothing},
    {ViewerKind::files_cancel, Need::nothing},
    {ViewerKind::fm_list, Need::nothing},
    {ViewerKind::fm_get, Need::nothing},
    {ViewerKind::fm_put, Need::nothing},
    {ViewerKind::fm_put_part, Need::nothing},
    {ViewerKind::fm_rename, Need::nothing},
    {ViewerKind::fm_mkdir, Need::nothing},
    {ViewerKind::fm_delete, Need::nothing},
    {ViewerKind::fm_cancel, Need::nothing},
    {ViewerKind::recording, Need::nothing},
    {ViewerKind::resize_request, Need::input},
    {ViewerKind::displays, Need::nothing},
    {ViewerKind::select_display, Need::nothing},
    {ViewerKind::wallpaper, Need::input},
    {ViewerKind::cursor_mode, Need::nothing},
    {ViewerKind::privacy_close, Need::input},
    {ViewerKind::vstats, Need::nothing},
    {ViewerKind::quality, Need::nothing},
};
static_assert(std::size(kGate) == std::variant_size_v<ViewerMsg>);

TEST(ProtoPermissionGate, EveryKindUnderEachPermissionState) {
  // Admitted sets: no flag, each gating flag alone, every flag (files_from_host and the rest gate nothing here).
  const auto with = [](bool Perm::*flag) {
    Perm p;
    if (flag != nullptr) p.*flag = true;
    return p;
  };
  const std::pair<Need, Perm> single[] = {
      {Need::input, with(&Perm::input)}, {Need::clipboard, with(&Perm::clipboard)}, {Need::draw, with(&Perm::draw)},
      {Need::diag, with(&Perm::diag)},   {Need::files, with(&Perm::files)},
  };
  Perm others = to_perm(Permissions{false, false, false, true, true, true, false, true, true, false, true});
  Perm everything = to_perm(Permissions{true, true, true, true, true, true, true, true, true, true, true});

  for (std::size_t i = 0; i < std::size(kGate); ++i) {
    const GateRow& r = kGate[i];
    ASSERT_EQ(static_cast<std::size_t>(r.kind), i) << "rows stand in catalogue order";
    SCOPED_TRACE(viewer_kind_tag(r.kind));
    EXPECT_EQ(message_blocked_by_perm(r.kind, std::nullopt), r.need != Need::handshake);
    EXPECT_EQ(message_blocked_by_perm(r.kind, Perm{}), r.need != Need::nothing);
    EXPECT_EQ(message_blocked_by_perm(r.kind, others), r.need != Need::nothing);
    EXPECT_EQ(message_blocked_by_perm(r.kind, everything), r.need == Need::handshake);
    for (const auto& [need, perm] : single) {
      EXPECT_EQ(message_blocked_by_perm(r.kind, perm), r.need != Need::nothing && r.need != need)
          << "with one flag for need " << static_cast<int>(need);
    }
  }
}

TEST(ProtoPermissionGate, LoggedRefusalsAndActivity) {
  for (const GateRow& r : kGate) {
    const ViewerKind k = r.kind;
    SCOPED_TRACE(viewer_kind_tag(k));
    const bool logged = k == ViewerKind::mb || k == ViewerKind::wh || k == ViewerKind::kd;
    EXPECT_EQ(gate_refusal_logged(k), logged);
    const bool activity = k == ViewerKind::mm || k == ViewerKind::mb || k == ViewerKind::wh || k == ViewerKind::kd ||
                          k == ViewerKind::ku || k == ViewerKind::text || k == ViewerKind::type_keys ||
                          k == ViewerKind::clip || k == ViewerKind::chat || k == ViewerKind::draw;
    EXPECT_EQ(counts_as_activity(k), activity);
  }
}

TEST(ProtoTextFocusCheck, OnlyReleasesOfTheMainButtonWhileWatching) {
  const struct {
    viewer_msg::Mb mb;
    bool watch;
    bool due;
  } cases[] = {
      {{0, false}, true, true}, {{2, false}, true, false},  {{4, false}, true, false},   {{1, false}, true, false},
      {{0, true}, true, false}, {{0, false}, false, false}, {{255, false}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_focus_check_due(c.mb, c.watch), c.due) << int(c.mb.b) << " d=" << c.mb.d << " w=" << c.watch;
  }
}

TEST(ProtoHelloWin, FirstSixtyFourCharactersWithoutSplitting) {
  const std::string hex100(100, 'a');
  EXPECT_EQ(hello_win(hex100), std::string(64, 'a'));
  EXPECT_EQ(hello_win("0a1b"), "0a1b");
  EXPECT_EQ(hello_win(""), "");

  std::string wide;  // 100 two-byte characters
  for (int i = 0; i < 100; ++i) wide += "é";
  std::string want;
  for (int i = 0; i < 64; ++i) want += "é";
  EXPECT_EQ(hello_win(wide), want);

  const std::string mixed = std::string(63, 'x') + "😀" + "tail";  // the 64th character is four bytes
  EXPECT_EQ(hello_win(mixed), std::string(63, 'x') + "😀");
}

TEST(ProtoDrawPointClamp, BoundsCountAndCoordinates) {
  auto clamped = draw_point_clamp({{1.5, -0.2}, {0.25, 0.75}, {-3, 7}});
  ASSERT_TRUE(clamped);
  EXPECT_EQ(*clamped, (std::vector<DrawPoint>{{1.0, 0.0}, {0.25, 0.75}, {0.0, 1.0}}));
  EXPECT_TRUE(draw_point_clamp({}));
  EXPECT_TRUE(draw_point_clamp(std::vector<DrawPoint>(64, {0.5, 0.5})));
  EXPECT_FALSE(draw_point_clamp(std::vector<DrawPoint>(65, {0.5, 0.5})));
}

TEST(ProtoDrawRate, FifteenHundredPointsPerWindow) {
  util::ManualClock clock;
  DrawRate rate;
  EXPECT_TRUE(rate.check(1000, clock.now()));
  clock.advance(500ms);
  EXPECT_TRUE(rate.check(500, clock.now()));  // 1500: at the limit
  EXPECT_FALSE(rate.check(1, clock.now()));   // 1501
  clock.advance(499ms);
  EXPECT_FALSE(rate.check(0, clock.now()));  // refused messages still count in the window
  clock.advance(1ms);                        // a second after the window began: a new window
  EXPECT_TRUE(rate.check(64, clock.now()));
  EXPECT_FALSE(rate.check(SIZE_MAX, clock.now()));  // saturates instead of wrapping
  EXPECT_FALSE(rate.check(SIZE_MAX, clock.now()));
  clock.advance(1s);
  EXPECT_FALSE(rate.check(1501, clock.now()));
  clock.advance(1s);
  EXPECT_TRUE(rate.check(0, clock.now()));
}

}  // namespace
}  // namespace pontra::session
