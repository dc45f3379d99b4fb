// The viewer's sound, voice, camera, wallpaper and still-picture controls and the host's notices in a real web view
// with a scripted host: controls only when "caps" offers them, each reported state in words, camera pictures shown
// and acknowledged, a still picture in three pieces drawn and cleared, the recording notice coming and going, and
// an unknown host kind logged.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/encoding.hpp"
#include "shell/pages/viewer_page_fixture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

class ViewerMediaPageTest : public ViewerPageTest {
 protected:
  void live(const std::string& features) {
    go_live(R"({"input":true,"clipboard":true,"files":true,"audio":true})");
    if (HasFatalFailure()) return;
    bridge_->dc_msg(0, R"({"t":"caps","v":1,"features":)" + features + R"(,"modules":[]})");
  }
  std::string shown(const std::string& role) {
    return js(kLabel, "document.querySelector('[data-role=" + role + "]')?.textContent ?? ''");
  }
  // A picture drawn in the page, as standard Base64 of the given type.
  std::string picture(const std::string& type, int w, int h) {
    return js(kLabel, "(() => { const c = document.createElement('canvas'); c.width = " + std::to_string(w) +
                          "; c.height = " + std::to_string(h) +
                          "; const g = c.getContext('2d'); g.fillStyle = '#2a7'; g.fillRect(0, 0, c.width, c.height);"
                          " g.fillStyle = '#fff'; g.fillRect(10, 10, c.width / 2, c.height / 2);"
                          " return c.toDataURL('" + type + "').split(',')[1]; })()");
  }
  // One message on the "lossless" channel (the page's third channel).
  void lossless(const std::string& bytes) { bridge_->send_binary(std::string("\x01\x02", 2) + bytes); }
};

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 255), static_cast<char>((v >> 8) & 255), static_cast<char>((v >> 16) & 255),
          static_cast<char>(v >> 24)};
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 255), static_cast<char>(v >> 8)}; }

TEST_F(ViewerMediaPageTest, ControlsFollowCapsAndEveryStateIsSaid) {
  live(R"(["quality"])");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_js(kLabel, "[...document.querySelectorAll('[data-role=quality] option')].length === 4"));
  EXPECT_EQ(js(kLabel, "String(!!document.querySelector('[data-role=media]'))"), "false");
  EXPECT_EQ(js(kLabel, "String(!!document.querySelector('[data-role=quality] option[value=original]'))"), "false");

  bridge_->dc_msg(0, R"({"t":"caps","v":1,"features":["audio","voice","wallpaper"],"modules":[]})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=audio]') && !!document.querySelector('[data-role=talk]')"));
  EXPECT_EQ(js(kLabel, "String(!!document.querySelector('[data-role=camera]'))"), "false");

  click("[data-role=audio]");
  ASSERT_TRUE(bridge_->wait_dc(0, "audio").find("on")->as_bool().value_or(false));
  click("[data-role=talk]");
  ASSERT_FALSE(bridge_->wait_dc(0, "voice").is_null());
  click("[data-role=mic]");
  ASSERT_FALSE(bridge_->wait_dc(0, "voice_mic").is_null());

  struct Case {
    const char* msg;
    const char* role;
    const char* text;
  };
  const Case cases[] = {
      {R"({"t":"audio_state","on":false,"reason":"no_permission"})", "audio-state", "Dźwięk nie jest dozwolony w tej sesji"},
      {R"({"t":"audio_state","on":false,"reason":"host_off"})", "audio-state", "Dźwięk wyłączono przy komputerze"},
      {R"({"t":"audio_state","on":false,"reason":"no_device"})", "audio-state", "Komputer nie ma dźwięku do wysłania"},
      {R"({"t":"audio_state","on":false,"reason":"unsupported"})", "audio-state", "Komputer nie może wysyłać dźwięku"},
      {R"({"t":"audio_state","on":true})", "audio-state", "Dźwięk jest włączony"},
      {R"({"t":"voice_state","speaker":"on","mic":"asking"})", "voice-state",
       "Komputer odtwarza Twój głos · Pytanie osoby przy komputerze o mikrofon…"},
      {R"({"t":"voice_state","speaker":"muted","mic":"denied"})", "voice-state",
       "Twój głos jest wyciszony przy komputerze · Osoba przy komputerze odmówiła mikrofonu"},
      {R"({"t":"voice_state","speaker":"no_device","mic":"timeout"})", "voice-state",
       "Komputer nie ma głośników dla Twojego głosu · Brak odpowiedzi w sprawie mikrofonu"},
      {R"({"t":"voice_state","speaker":"off","mic":"stopped","why":"session_changed"})", "voice-state",
       "Mikrofon wyłączony: przy komputerze zalogował się inny użytkownik"},
      {R"({"t":"voice_state","speaker":"off","mic":"unsupported"})", "voice-state", "Komputer nie może zapytać o mikrofon"},
      // Talking went off when the computer had no speakers: its playing is not said while no voice is sent.
      {R"({"t":"voice_state","speaker":"on","mic":"on"})", "voice-state", "Słyszysz mikrofon komputera"},
      {R"({"t":"wallpaper","hidden":true,"auto":true})", "wallpaper-state", "Tapeta jest ukryta (automatycznie)"},
  };
  for (const auto& c : cases) {
    bridge_->dc_msg(0, c.msg);
    EXPECT_TRUE(wait_js(kLabel, std::string("document.querySelector('[data-role=") + c.role + "]')?.textContent === " +
                                    json_quoted(c.text)))
        << c.msg << " shows " << shown(c.role);
  }
  snapshot(kLabel, "viewer-media-toolbar");

  // The wallpaper choice: the person's pick goes to the host; automatic leaves the choice to it.
  js(kLabel, "(() => { const s = document.querySelector('[data-role=wallpaper]'); s.value = 'shown';"
             " s.dispatchEvent(new Event('change')); })()");
  auto wp = bridge_->wait_dc(0, "wallpaper");
  ASSERT_NE(wp.find("hide"), nullptr);
  EXPECT_EQ(wp.find("hide")->as_bool(), false);

  // The volume of the host's sound here goes to the bridge that plays it, and is kept for the next session.
  const auto volumes = bridge_->requests("volume").size();
  ASSERT_GE(volumes, 1u) << "the stored volume is set on every new connection";
  js(kLabel, "(() => { const v = document.querySelector('[data-role=volume]'); v.value = '40';"
             " v.dispatchEvent(new Event('change')); })()");
  ASSERT_TRUE(bridge_->wait_requests("volume", volumes + 1));
  EXPECT_EQ(bridge_->requests("volume").back().find("v")->as_i64(), 40);
  EXPECT_EQ(js(kLabel, "localStorage.getItem('viewer.volume')"), "40");
  js(kLabel, "(localStorage.removeItem('viewer.volume'), 0)");
}

// What this session or the computer cannot do stays as a disabled control that says why: sound not allowed or not
// there to send, privacy mode where the computer cannot blank its screen; in Polish and in English.
TEST_F(ViewerMediaPageTest, ControlsTheComputerCannotUseAreDisabledWithTheReason) {
  go_live(R"({"input":true,"clipboard":true,"files":true,"audio":false})");
  ASSERT_FALSE(HasFatalFailure());
  bridge_->dc_msg(0, R"({"t":"caps","v":1,"features":["audio"],"modules":[]})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=audio]') && !!document.querySelector('[data-role=privacy]')"));
  const std::string read =
      "(() => { const a = document.querySelector('[data-role=audio]'); const p = document.querySelector('[data-role=privacy]');"
      " const said = (r) => document.querySelector(`[data-role=${r}]`)?.textContent ?? '';"
      " return [a.disabled, a.textContent, said('audio-state'), !!document.querySelector('[data-role=volume]'), p.disabled,"
      " document.querySelector('[data-role=privacy-unavailable] .why')?.textContent ?? ''].join('|'); })()";
  EXPECT_EQ(js(kLabel, read),
            "true|Dźwięk|Dźwięk nie jest dozwolony w tej sesji|false|true|Ten komputer nie potrafi wygasić swojego ekranu.");
  click("[data-role=audio]");
  screen_snapshot(kLabel, "viewer-unavailable-controls-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=audio]')?.textContent === 'Sound'"));
  EXPECT_EQ(js(kLabel, read), "true|Sound|Sound is not allowed in this session|false|true|This computer cannot blank its screen.");
  screen_snapshot(kLabel, "viewer-unavailable-controls-en");
  emit(kLabel, "lang-changed", R"({"lang":"pl"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=audio]')?.textContent === 'Dźwięk'"));

  // Allowed later, the switch works; the computer then says it has no sound to send, and the switch goes back off.
  bridge_->dc_msg(0, R"({"t":"perm","perm":{"input":true,"clipboard":true,"files":true,"audio":true}})");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=audio]').disabled"));
  click("[data-role=audio]");
  ASSERT_TRUE(bridge_->wait_dc(0, "audio").find("on")->as_bool().value_or(false));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=audio]').textContent === 'Wyłącz dźwięk'"));
  bridge_->dc_msg(0, R"({"t":"audio_state","on":false,"reason":"no_device"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=audio]').disabled"));
  EXPECT_EQ(js(kLabel, read),
            "true|Dźwięk|Komputer nie ma dźwięku do wysłania|false|true|Ten komputer nie potrafi wygasić swojego ekranu.");
  js(kLabel, "(localStorage.clear(), 0)");
}

// Talking records the technician's microphone through the bridge while it lasts; a microphone that cannot be
// recorded switches talking off again, tells the host, and says why.
TEST_F(ViewerMediaPageTest, TalkRecordsTheMicrophoneThroughTheBridgeAndSaysWhenItCannot) {
  live(R"(["voice"])");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=talk]')"));
  const auto pressed = [&] { return js(kLabel, "document.querySelector('[data-role=talk]').getAttribute('aria-pressed')"); };

  click("[data-role=talk]");
  ASSERT_TRUE(bridge_->wait_requests("voice", 1));
  EXPECT_EQ(bridge_->requests("voice")[0].find("on")->as_bool(), true);
  click("[data-role=talk]");
  ASSERT_TRUE(bridge_->wait_requests("voice", 2));
  EXPECT_EQ(bridge_->requests("voice")[1].find("on")->as_bool(), false);
  EXPECT_EQ(pressed(), "false");

  bridge_->refuse("voice", "glos: brak mikrofonu");
  click("[data-role=talk]");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=voice-state]')?.textContent === "
                              "'Nie można nagrywać Twojego mikrofonu'"))
      << shown("voice-state");
  EXPECT_EQ(pressed(), "false");
  std::vector<bool> talks;
  for (const auto& m : bridge_->dc_texts(0))
    if (m.find("t") && m.find("t")->as_string() == "voice") talks.push_back(m.find("talk")->as_bool().value_or(false));
  EXPECT_EQ(talks, (std::vector<bool>{true, false, true, false})) << "the host hears that the talk ended";
  snapshot(kLabel, "viewer-media-no-microphone");

  // Asked again with a working microphone: the old failure is gone.
  bridge_->refuse("voice", "");
  click("[data-role=talk]");
  ASSERT_TRUE(bridge_->wait_requests("voice", 4));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=talk]').getAttribute('aria-pressed') === 'true'"));
  EXPECT_EQ(shown("voice-state"), "");
}

TEST_F(ViewerMediaPageTest, CameraPicturesShowInTheBoxAndAreAcknowledged) {
  live(R"(["camera"])");
  ASSERT_FALSE(HasFatalFailure());
  click("[data-role=camera]");
  ASSERT_TRUE(bridge_->wait_dc(0, "camera").find("on")->as_bool().value_or(false));
  bridge_->dc_msg(0, R"({"t":"camera_state","state":"awaiting_host"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=camera-state]')?.textContent === "
                              "'Czekanie, aż osoba przy komputerze pozwoli na kamerę…'"));
  bridge_->dc_msg(0, R"({"t":"camera_state","state":"on"})");
  const std::string jpeg = picture("image/jpeg", 160, 120);
  ASSERT_FALSE(jpeg.empty());
  bridge_->dc_msg(0, R"({"t":"camera_frame","seq":1,"jpeg":")" + jpeg + R"("})");
  ASSERT_TRUE(pump_until([&] { return !sent("camera_ack").empty(); }, 20s));
  EXPECT_EQ(sent("camera_ack")[0].find("seq")->as_i64(), 1);
  EXPECT_EQ(js(kLabel, "String(document.querySelector('[data-role=camera-box] img').naturalWidth)"), "160");
  EXPECT_EQ(js(kLabel, "String(document.querySelector('[data-role=camera-box]').hidden)"), "false");
  snapshot(kLabel, "viewer-media-camera");

  // A picture that does not load is acknowledged too, so the host's pictures keep coming.
  bridge_->dc_msg(0, R"({"t":"camera_frame","seq":2,"jpeg":"AAAA"})");
  ASSERT_TRUE(pump_until([&] { return sent("camera_ack").size() == 2; }, 20s));
  EXPECT_EQ(sent("camera_ack")[1].find("seq")->as_i64(), 2);

  // Refusals and the end: the box closes and says why.
  const std::pair<const char*, const char*> ends[] = {
      {R"({"t":"camera_state","state":"failed","reason":"unsupported"})", "Komputer nie ma kamery"},
      {R"({"t":"camera_state","state":"denied"})", "Osoba przy komputerze odmówiła kamery"},
      {R"({"t":"camera_state","state":"off","reason":"host_stopped"})", "Kamera jest wyłączona"},
  };
  for (const auto& [msg, text] : ends) {
    bridge_->dc_msg(0, msg);
    EXPECT_TRUE(wait_js(kLabel, std::string("document.querySelector('[data-role=camera-state]')?.textContent === ") +
                                    json_quoted(text)))
        << msg;
    EXPECT_EQ(js(kLabel, "String(document.querySelector('[data-role=camera-box]').hidden)"), "true");
  }
  // Pictures after the camera closed are neither shown nor acknowledged.
  bridge_->dc_msg(0, R"({"t":"camera_frame","seq":3,"jpeg":")" + jpeg + R"("})");
  settle();
  EXPECT_EQ(sent("camera_ack").size(), 2u);
}

TEST_F(ViewerMediaPageTest, RecordingNoticeHiddenWindowsAndUnknownKinds) {
  live(R"([])");
  ASSERT_FALSE(HasFatalFailure());
  bridge_->dc_msg(0, R"({"t":"host_recording","on":true})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=host-recording]')?.textContent === "
                              "'Ta sesja jest nagrywana przy komputerze'"));
  EXPECT_EQ(js(kLabel, "String(!!document.querySelector('[data-role=host-recording] .rec-dot'))"), "true");
  bridge_->dc_msg(0, R"({"t":"hidden_windows","items":[{"x":0.1,"y":0.1,"w":0.2,"h":0.2,"app":"Bank <b>"},
    {"x":0.5,"y":0.5,"w":0.1,"h":0.1,"app":"Keys"},{"x":0.5,"y":0.5,"w":0,"h":0.1,"app":"Gone"}]})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=hidden-windows]')"));
  EXPECT_EQ(shown("hidden-windows"), "Komputer ukrywa 2 okna: Bank <b>, Keys");
  snapshot(kLabel, "viewer-media-recording");
  bridge_->dc_msg(0, R"({"t":"host_recording","on":false})");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=host-recording]')"));

  const auto before = call_count("debug_log");
  bridge_->dc_msg(0, R"({"t":"brand_new_kind","x":1})");
  ASSERT_TRUE(pump_until([&] { return call_count("debug_log") > before; }, 20s));
  EXPECT_NE(str_of(calls("debug_log").back().args, "msg").find("brand_new_kind"), std::string::npos);
}

TEST_F(ViewerMediaPageTest, StillPictureInThreePiecesIsDrawnAndClearedByTheNextChange) {
  live(R"(["quality","lossless"])");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=quality] option[value=original]')"));
  js(kLabel, "(() => { const s = document.querySelector('[data-role=quality]'); s.value = 'original';"
             " s.dispatchEvent(new Event('change')); })()");
  auto q = bridge_->wait_dc(0, "quality");
  EXPECT_EQ(str_of(q, "mode"), "best");
  EXPECT_EQ(q.find("lossless")->as_bool(), true);

  auto png = crypto::base64_padded_decode(picture("image/png", 200, 100));
  ASSERT_TRUE(png);
  const std::string bytes(png->begin(), png->end());
  ASSERT_GT(bytes.size(), 30u);
  const std::size_t a = bytes.size() / 3, b = 2 * bytes.size() / 3;
  lossless("\x01" + le32(7) + le32(static_cast<std::uint32_t>(bytes.size())) + le16(200) + le16(100) + bytes.substr(0, a));
  // A piece of another picture is no part of this one.
  lossless("\x02" + le32(8) + "junk");
  lossless("\x02" + le32(7) + bytes.substr(a, b - a));
  lossless("\x02" + le32(7) + bytes.substr(b));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=still]').hidden === false"));
  EXPECT_EQ(js(kLabel, "(() => { const c = document.querySelector('[data-role=still]'); return c.width + 'x' + c.height; })()"),
            "200x100");
  lossless(std::string("\x03\x00\x00\x00\x00", 5));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=still]').hidden === true"));
}

}  // namespace
}  // namespace pontra::test
