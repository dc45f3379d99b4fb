#include <gtest/gtest.h>

#include <string>

#include "engine/protocol/viewer_checks.hpp"
#include "engine/protocol/viewer_msg.hpp"
#include "viewer_case.hpp"

namespace pontra::session {
namespace {

using namespace viewer_msg;
using test::Case;
using test::check;

TEST(ProtoViewerMsgMedia, SwitchesAndAcknowledgements) {
  const Case cases[] = {
      {R"({"t":"audio","on":true})", Audio{true}, ""},
      {R"({"t":"camera","on":false})", Camera{false}, ""},
      {R"({"t":"voice","talk":true})", Voice{true}, ""},
      {R"({"t":"voice_mic","on":true})", VoiceMic{true}, ""},
      {R"({"t":"lock_after","on":false})", LockAfter{false}, ""},
      {R"({"t":"privacy_mode","on":true})", PrivacyMode{true}, ""},
      {R"({"t":"recording","on":true})", Recording{true}, ""},
      {R"({"t":"recording","on":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {R"(["recording"])", std::nullopt,
       "invalid length 0, expected struct variant ViewerMsg::Recording with at least 1 element"},
      {R"({"t":"audio"})", std::nullopt, "missing field `on`"},
      {R"({"t":"voice","on":true})", std::nullopt, "missing field `talk`"},
      {R"({"t":"camera_ack","seq":4294967295})", CameraAck{4294967295u}, ""},
      {R"({"t":"camera_ack","seq":4294967296})", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"screen","id":2})", Screen{2}, ""},
      {R"({"t":"screen"})", std::nullopt, "missing field `id`"},
      {R"({"t":"privacy_close","id":18446744073709551615})", PrivacyClose{18446744073709551615u}, ""},
      {R"({"t":"privacy_close","id":18446744073709551616})", std::nullopt,
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"t":"privacy_close","id":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtoViewerMsgMedia, PowerActionsAndQualityModes) {
  const Case cases[] = {
      {R"({"t":"power","action":"restart"})", Power{PowerAction::restart}, ""},
      {R"({"t":"power","action":"safe_mode"})", Power{PowerAction::safe_mode}, ""},
      {R"({"t":"power","action":{"sleep":null}})", Power{PowerAction::sleep}, ""},
      {R"({"t":"power","action":{"hibernate":{}}})", Power{PowerAction::hibernate}, ""},
      {R"(["power","lock"])", Power{PowerAction::lock}, ""},
      {R"({"t":"power"})", std::nullopt, "missing field `action`"},
      {R"({"t":"power","action":"reboot"})", std::nullopt,
       "unknown variant `reboot`, expected one of `restart`, `shutdown`, `sleep`, `hibernate`, `lock`, `safe_mode`"},
      {R"({"t":"power","action":"Lock"})", std::nullopt, ""},
      {R"({"t":"power","action":null})", std::nullopt, "invalid type: null, expected enum PowerAction"},
      {R"({"t":"power","action":{"sleep":1}})", std::nullopt,
       "invalid type: integer `1`, expected unit variant PowerAction::sleep"},
      {R"({"t":"power","action":{"sleep":{"a":1}}})", std::nullopt, ""},
      {R"({"t":"power","action":{"sleep":null,"lock":null}})", std::nullopt,
       "invalid length 2, expected enum PowerAction with one key"},
      {R"({"t":"power","action":{}})", std::nullopt, "invalid length 0, expected enum PowerAction with one key"},
      {R"({"t":"power","action":{"nap":null}})", std::nullopt, ""},
      {R"({"t":"quality"})", Quality{}, ""},
      {R"({"t":"quality","mode":"auto"})", Quality{QualityMode::automatic, {}, {}, {}, false}, ""},
      {R"({"t":"quality","mode":{"best":null},"lossless":true,"scale":1})",
       Quality{QualityMode::best, {}, {}, 1.0, true}, ""},
      {R"({"t":"quality","mode":"speed","max_fps":30,"max_bitrate":4294967295,"scale":0.5})",
       Quality{QualityMode::speed, 30u, 4294967295u, 0.5, false}, ""},
      {R"(["quality",null,null,2000000])", Quality{std::nullopt, std::nullopt, 2000000u, std::nullopt, false}, ""},
      {R"({"t":"quality","mode":null,"max_fps":null})", Quality{}, ""},
      {R"({"t":"quality","mode":"Best"})", std::nullopt,
       "unknown variant `Best`, expected one of `auto`, `best`, `balanced`, `speed`"},
      {R"({"t":"quality","mode":"ultra"})", std::nullopt, ""},
      {R"({"t":"quality","lossless":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"t":"quality","max_bitrate":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["quality",null,null,null,null,false,0])", std::nullopt,
       "invalid length 6, expected struct variant ViewerMsg::Quality with at most 5 elements"},
  };
  for (const auto& c : cases) check(c);
  EXPECT_EQ(power_action_name(PowerAction::safe_mode), "safe_mode");
  EXPECT_EQ(quality_mode_name(QualityMode::automatic), "auto");
}

TEST(ProtoViewerMsgMedia, DisplaysResizeWallpaperCursor) {
  const Case cases[] = {
      {R"({"t":"resize_request"})", ResizeRequest{0, 0, false}, ""},
      {R"(["resize_request",1280,720])", ResizeRequest{1280, 720, false}, ""},
      {R"({"t":"resize_request","restore":true})", ResizeRequest{0, 0, true}, ""},
      {R"({"t":"resize_request","w":null})", std::nullopt, "invalid type: null, expected u32"},
      {R"({"t":"resize_request","w":1920.0,"h":1080})", std::nullopt,
       "invalid type: floating point `1920.0`, expected u32"},
      {R"({"t":"displays","id":3,"all":"x"})", Displays{}, ""},
      {R"({"t":"select_display","id":null,"all":true})", SelectDisplay{std::nullopt, true}, ""},
      {R"({"t":"select_display","id":2,"all":true})", SelectDisplay{2u, true}, ""},
      {R"({"t":"select_display","id":2})", SelectDisplay{2u, false}, ""},
      {R"({"t":"select_display","all":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"t":"wallpaper"})", Wallpaper{std::nullopt}, ""},
      {R"({"t":"wallpaper","hide":null})", Wallpaper{std::nullopt}, ""},
      {R"({"t":"wallpaper","hide":false})", Wallpaper{false}, ""},
      {R"({"t":"wallpaper","hide":0})", std::nullopt, "invalid type: integer `0`, expected a boolean"},
      {R"({"t":"cursor_mode","mode":"none"})", CursorMode{"none"}, ""},
      {R"({"t":"cursor_mode"})", std::nullopt, "missing field `mode`"},
  };
  for (const auto& c : cases) check(c);

  EXPECT_EQ(select_display_target(SelectDisplay{2u, true}), kAllDisplays);
  EXPECT_EQ(select_display_target(SelectDisplay{std::nullopt, true}), kAllDisplays);
  EXPECT_EQ(select_display_target(SelectDisplay{2u, false}), 2u);
  EXPECT_EQ(select_display_target(SelectDisplay{std::nullopt, false}), std::nullopt);
  for (std::string_view mode : {"image", "local", "hidden"}) EXPECT_TRUE(cursor_mode_known(mode)) << mode;
  for (std::string_view mode : {"none", "Local", ""}) EXPECT_FALSE(cursor_mode_known(mode)) << mode;
}

TEST(ProtoViewerMsgMedia, Vstats) {
  const Case cases[] = {
      {R"({"t":"vstats"})", Vstats{}, ""},
      {R"({"t":"vstats","recv_fps":30})",
       Vstats{0, 0, std::nullopt, 30.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, ""},
      {R"({"t":"vstats","dec_fps":29.5,"drop_s":0.1,"dec_ms":null,"jb_ms":12.25,"lost":18446744073709551615,)"
       R"("nack":3,"pli":0,"freezes":1})",
       Vstats{29.5, 0.1, std::nullopt, std::nullopt, 12.25, 18446744073709551615u, 3u, 0u, 1u}, ""},
      {R"(["vstats",1,2,3,4,5,6,7,8,9])", Vstats{1, 2, 3.0, 4.0, 5.0, 6u, 7u, 8u, 9u}, ""},
      {R"({"t":"vstats","dec_fps":null})", std::nullopt, "invalid type: null, expected f64"},
      {R"({"t":"vstats","lost":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"t":"vstats","nack":1.0})", std::nullopt, "invalid type: floating point `1.0`, expected u64"},
      {R"(["vstats",1,2,3,4,5,6,7,8,9,10])", std::nullopt,
       "invalid length 10, expected struct variant ViewerMsg::Vstats with at most 9 elements"},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace pontra::session
