// The viewer's page against the real local signalling server (a WebSocket client plays the host) and a fake
// loopback bridge; every native command is scripted.

#include <gtest/gtest.h>

#include <atomic>

#include "crypto/encoding.hpp"
#include "engine/capture/x11_cursor.hpp"
#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/report/compose.hpp"
#include "shell/pages/viewer_page_fixture.hpp"

namespace pontra::test {
namespace {

TEST_F(ViewerPageTest, ConnectsVerifiesGoesLiveDrawsAndSteers) {
  open_viewer();
  auto [session, offer] = host_gets_offer();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(str_of(*offer.find("sdp"), "type"), "offer");
  EXPECT_EQ(str_of(*offer.find("sdp"), "sdp"), FakeBridge::kOfferSdp);
  EXPECT_EQ(json::write(*offer.find("dtls_sig")), R"({"fp":"sha-256 AA:BB:CC","sig":"podpis","v":1})");
  EXPECT_EQ(json::write(*offer.find("video")), R"({"hq":false})");
  snapshot(kLabel, "viewer-connecting");

  // The offer request: the session's relay and the four channels; set_local before the signed offer left.
  const auto offers = bridge_->requests("offer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(json::write(*offers[0].find("channels")), R"(["control","clip-bin","lossless","ptr"])");
  const json::Value* servers = offers[0].find("config")->find("iceServers");
  ASSERT_TRUE(servers);
  ASSERT_TRUE(servers->if_array() && !servers->if_array()->empty());
  EXPECT_EQ(str_of(servers->if_array()->front(), "username"), "pontra");
  EXPECT_EQ(str_of(*offers[0].find("config"), "iceTransportPolicy"), "all");
  EXPECT_EQ(bridge_->requests("set_local").size(), 1u);
  EXPECT_EQ(calls("sign_offer")[0].args.find("session")->as_string(), session);

  // A local candidate goes to the host; the host's candidate waits for the verified answer.
  bridge_->send_text(
      R"({"candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0"},"ev":"ice"})");
  settle();
  auto cand = host_->receive_kind("signal", 20s);
  ASSERT_TRUE(cand) << cand.error().message;
  EXPECT_EQ(str_of(*cand->find("data")->find("candidate"), "sdpMid"), "0");
  host_signal(
      session,
      R"({"candidate":{"candidate":"candidate:2 1 udp 1 127.0.0.1 6000 typ host","sdpMid":"0","sdpMLineIndex":0}})");
  host_signal(session, answer_data(true));
  ASSERT_TRUE(wait_calls("host_verify"));
  const json::Value verify = calls("host_verify")[0].args;
  EXPECT_EQ(verify.find("answer")->as_string(), kAnswerSdp);
  EXPECT_EQ(verify.find("target")->as_string(), host_id_);
  ASSERT_TRUE(requested("add_ice"));
  const auto remote = bridge_->requests("set_remote");
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(str_of(*remote[0].find("desc"), "sdp"), kAnswerSdp);

  // Control opens: the hello; then waiting, caps and the admission.
  bridge_->send_text(R"({"ch":0,"ev":"dc_open"})");
  const json::Value hello = dc(0, "hello");
  EXPECT_EQ(json::write(hello, json::Style::compact, json::KeyOrder::sorted),
            R"({"idle":true,"name":"Technik","pake":false,"t":"hello","win":"00ab"})");
  bridge_->dc_msg(0, R"({"t":"waiting"})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'waiting'"));
  bridge_->send_text(R"({"ch":3,"ev":"dc_open"})");
  bridge_->dc_msg(0, R"({"t":"caps","v":1,"features":["ptr","cursor","displays","quality"],"modules":[]})");
  EXPECT_EQ(str_of(dc(0, "cursor_mode"), "mode"), "local");
  bridge_->dc_msg(0, R"({"t":"auth_ok","perm":{"input":true,"clipboard":true,"files":true,"audio":false},
    "screens":[{"id":0,"w":1280,"h":720,"name":"A","primary":true},{"id":1,"w":1024,"h":768,"name":"B"}],"active":0})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
  ASSERT_TRUE(wait_calls("viewer_live"));
  EXPECT_EQ(json::write(calls("viewer_live")[0].args), R"({"on":true})");

  // The picture: drawn, acknowledged once, colours where the pattern puts them.
  bridge_->send_binary(pattern_frame(1280, 720));
  ASSERT_TRUE(acked(1));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('.overlay')?.textContent.includes('1280×720')"));
  const std::string pixels = js(kLabel, kPatternColours);
  EXPECT_EQ(pixels, "white red") << js(kLabel, "document.body.dataset.renderer");
  EXPECT_EQ(bridge_->acks(), 1);
  snapshot(kLabel, "viewer-live");

  // Keys from the real keyboard, a move and a click over the middle of the picture.
  focus_window(kLabel);
  js(kLabel, "(document.querySelector('.stage').focus(), 0)");
  press(30);  // the A key
  const json::Value kd = dc(0, "kd");
  EXPECT_EQ(json::write(kd, json::Style::compact, json::KeyOrder::sorted), R"({"code":"KeyA","mods":[],"t":"kd"})");
  EXPECT_EQ(str_of(dc(0, "ku"), "code"), "KeyA");
  js(kLabel, R"JS((() => {
    const s = document.querySelector('.stage');
    // Whole-pixel bounds, so the middle of the picture is a whole pixel too.
    Object.assign(s.style, { position: 'fixed', left: '0px', top: '0px', width: '1280px', height: '720px' });
    const at = { clientX: 640, clientY: 360, bubbles: true, button: 0 };
    s.dispatchEvent(new PointerEvent('pointermove', at));
    s.dispatchEvent(new PointerEvent('pointerdown', at));
    s.dispatchEvent(new PointerEvent('pointerup', at));
    s.style.cssText = '';
    return 0;
  })())JS");
  const json::Value mm = dc(3, "mm");
  EXPECT_EQ(json::write(mm, json::Style::compact, json::KeyOrder::sorted), R"({"t":"mm","x":0.5,"y":0.5})");
  ASSERT_FALSE(dc(0, "mb").is_null());
  const auto control = bridge_->dc_texts(0);
  std::vector<std::string> tail;
  for (const auto& m : control) {
    const std::string t = str_of(m, "t");
    if (t == "mm" || t == "mb") tail.push_back(json::write(m, json::Style::compact, json::KeyOrder::sorted));
  }
  EXPECT_EQ(tail, (std::vector<std::string>{R"({"t":"mm","x":0.5,"y":0.5})", R"({"b":0,"d":true,"t":"mb"})",
                                            R"({"b":0,"d":false,"t":"mb"})"}));

  // Chat both ways, a display choice, the quality menu, and vstats from the bridge's statistics.
  bridge_->dc_msg(0, R"({"t":"chat","text":"Dzień dobry"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('.chat .lines')?.textContent.includes('Dzień dobry')"));
  js(kLabel, R"JS((() => {
    const i = document.querySelector('.chat input');
    i.value = '  ' + 'x'.repeat(300) + '  ';
    document.querySelector('.chat form').requestSubmit();
    return 0;
  })())JS");
  // The line goes out whole: the protocol sets no bound on a chat text, and neither does the page.
  EXPECT_EQ(str_of(dc(0, "chat"), "text"), std::string(300, 'x'));
  EXPECT_EQ(js(kLabel, "document.querySelector('.chat input').hasAttribute('maxlength')"), "false");
  // What the host sends is kept within bounds: a line over 4000 characters is cut with a notice, and a flood of
  // lines in one second shows its first twenty and one notice for the rest.
  bridge_->dc_msg(0, R"({"t":"chat","text":")" + std::string(4010, 'y') + R"("})");
  for (int i = 0; i < 40; ++i) bridge_->dc_msg(0, R"({"t":"chat","text":"linia )" + std::to_string(i) + R"("})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.chat .lines .flood')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('.chat .lines .cut').textContent"), " (wiadomość skrócona o 10 znaków)");
  EXPECT_EQ(
      js(kLabel, "document.querySelector('.chat .lines .cut').parentElement.querySelector('.text').textContent.length"),
      "4000");
  // Each line says who wrote it and when.
  EXPECT_EQ(js(kLabel, "document.querySelector('.chat .lines .host .who').textContent"), "Osoba przy komputerze");
  EXPECT_EQ(js(kLabel, "/^\\d{1,2}:\\d{2}$/.test(document.querySelector('.chat .lines .host .when').textContent)"),
            "true");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('.chat .lines .flood').length"), "1");
  EXPECT_EQ(js(kLabel, "document.querySelector('.chat .lines .flood').textContent"),
            "Za dużo wiadomości naraz: części nie pokazano.");
  EXPECT_LE(std::stoi(js(kLabel, "document.querySelectorAll('.chat .lines li.host').length")), 21);
  js(kLabel, R"JS((() => { const s = document.querySelector('.toolbar select'); s.value = '1';
    s.dispatchEvent(new Event('change')); return 0; })())JS");
  EXPECT_EQ(json::write(dc(0, "select_display"), json::Style::compact, json::KeyOrder::sorted),
            R"({"id":1,"t":"select_display"})");
  js(kLabel, R"JS((() => { const s = document.querySelector('[data-role=quality]'); s.value = 'speed';
    s.dispatchEvent(new Event('change')); return 0; })())JS");
  EXPECT_EQ(str_of(dc(0, "quality"), "mode"), "speed");
  EXPECT_EQ(js(kLabel, "localStorage.getItem('krv.quality')"), "speed");
  bridge_->set_stats(R"([{"id":"codec","mimeType":"video/H264","type":"codec"},{"codecId":"codec","framesDecoded":5,
    "framesDropped":0,"framesReceived":5,"id":"inbound","kind":"video","totalDecodeTime":0.01,"type":"inbound-rtp"}])");
  const json::Value vs = dc(0, "vstats");
  ASSERT_FALSE(vs.is_null());
  EXPECT_TRUE(vs.find("dec_fps") && vs.find("drop_s"));

  // Hidden (minimised or covered), the window still takes and acknowledges every frame, so the session and its
  // recording go on; shown again, it draws the newest.
  const int acks = bridge_->acks();
  ASSERT_TRUE(shell_->hide(kLabel));
  ASSERT_TRUE(wait_js(kLabel, "document.hidden"));
  for (int i = 0; i < 3; ++i) {
    bridge_->send_binary(pattern_frame(1280, 720));
    ASSERT_TRUE(acked(acks + 1 + i)) << "frame " << i << " while hidden";
  }
  ASSERT_TRUE(shell_->show(kLabel));
  ASSERT_TRUE(wait_js(kLabel, "!document.hidden"));
  EXPECT_TRUE(wait_js(kLabel, std::string(kPatternColours) + " === 'white red'")) << js(kLabel, kPatternColours);

  // Disconnect: "bye" to the host, the bridge closed, no longer live.
  js(kLabel, "(document.querySelector('.toolbar .danger').click(), 0)");
  settle();
  auto bye = host_->receive_kind("bye", 20s);
  ASSERT_TRUE(bye) << bye.error().message;
  EXPECT_EQ(str_of(*bye, "reason"), "closed");
  EXPECT_TRUE(bridge_closed());
  ASSERT_TRUE(wait_calls("viewer_live", 2));
  EXPECT_EQ(json::write(calls("viewer_live")[1].args), R"({"on":false})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'ended'"));
  snapshot(kLabel, "viewer-ended");
}

// A square pointer shape of `side` pixels as the host sends it.
std::string cursor_shape_msg(const std::string& id, std::uint32_t side, int hx, int hy) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side) * side * 4, 0);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 20;
    rgba[i + 3] = 255;
  }
  const auto png = capture::rgba_png_base64(rgba, side, side);
  EXPECT_TRUE(png);
  const std::string n = std::to_string(side);
  return R"({"t":"cursor_shape","id":")" + id + R"(","w":)" + n + R"(,"h":)" + n + R"(,"hx":)" + std::to_string(hx) +
         R"(,"hy":)" + std::to_string(hy) + R"(,"sw":)" + n + R"(,"sh":)" + n + R"(,"png":")" + png.value_or("") +
         "\"}";
}

TEST_F(ViewerPageTest, PenDrawsNumberedStrokesAndThePointerTakesTheHostsShape) {
  const std::string session = connected_viewer();
  ASSERT_FALSE(session.empty());
  bridge_->dc_msg(0, R"({"t":"caps","v":1,"features":["cursor","draw"],"modules":[]})");
  EXPECT_EQ(str_of(dc(0, "cursor_mode"), "mode"), "local");
  bridge_->dc_msg(0, R"({"t":"auth_ok","perm":{"input":true,"clipboard":true,"files":true,"audio":false,"draw":true},
    "screens":[],"active":0})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
  bridge_->send_binary(pattern_frame(1280, 720));
  ASSERT_TRUE(acked(1));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=pen]')"));
  // Two strokes with the pen on: numbered, clamped once started, ended on release, and no clicks reach the host.
  js(kLabel, "(document.querySelector('[data-role=pen]').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=pen]').getAttribute('aria-pressed') === 'true'"));
  snapshot(kLabel, "viewer-pen");
  // The picture at whole pixels: 1280 x 720 at (0, 0), so fractions are easy to tell.
  js(kLabel, R"JS((() => { Object.assign(document.querySelector('.stage').style,
    { position: 'fixed', left: '0px', top: '0px', width: '1280px', height: '720px' }); return 0; })())JS");
  const char* stroke = R"JS(((points) => {
    const s = document.querySelector('.stage');
    const ev = (type, [x, y]) => s.dispatchEvent(new PointerEvent(type, { clientX: x, clientY: y, bubbles: true, button: 0, pointerId: 1 }));
    ev('pointerdown', points[0]);
    for (const p of points.slice(1)) ev('pointermove', p);
    ev('pointerup', points[points.length - 1]);
    return 0;
  }))JS";
  js(kLabel, std::string(stroke) + "([[320, 180], [320.5, 180.5], [330, 185], [2000, 180]])");
  js(kLabel, std::string(stroke) + "([[640, 360]])");
  json::Value last;
  ASSERT_TRUE(pump_until(
      [&] {
        std::vector<json::Value> draws;
        for (const auto& m : bridge_->dc_texts(0)) {
          if (str_of(m, "t") == "draw") draws.push_back(m);
        }
        if (draws.empty()) return false;
        last = draws.back();
        return str_of(last, "t") == "draw" && last.find("id")->as_i64() == 2 && last.find("end");
      },
      20s));
  std::string first_points, ids;
  for (const auto& m : bridge_->dc_texts(0)) {
    if (str_of(m, "t") != "draw") continue;
    const auto id = m.find("id")->as_i64().value_or(0);
    ids += std::to_string(id) + (m.find("end") ? "e " : " ");
    if (id != 1) continue;
    for (const auto& p : *m.find("pts")->if_array()) first_points += json::write(p);
  }
  EXPECT_EQ(first_points, "[0.25,0.25][0.2578,0.2569][1,0.25]");
  // Each stroke went whole with its release: the points of one script turn never wait for the timer.
  EXPECT_EQ(ids, "1e 2e ");
  EXPECT_TRUE(bridge_->find_dc(0, "mb").is_null());
  EXPECT_EQ(js(kLabel, "document.querySelector('.stage').dataset.cursor"), "pen");

  // The permission withdrawn: the pen goes away.
  bridge_->dc_msg(0, R"({"t":"perm","perm":{"input":true,"clipboard":true,"files":true,"audio":false,"draw":false}})");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=pen]')"));

  // The host's shape becomes the picture's pointer, scaled with the picture, hotspot and all.
  bridge_->dc_msg(0, cursor_shape_msg("9", 32, 4, 2));
  bridge_->dc_msg(0, R"({"t":"cursor","id":"9"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('.stage').dataset.cursor === '9 32x32 4,2'"))
      << js(kLabel, "document.querySelector('.stage').dataset.cursor");
  EXPECT_EQ(js(kLabel, "document.querySelector('.stage').style.cursor.startsWith('url(\"data:image/png')"), "true");
  js(kLabel, R"JS((() => { Object.assign(document.querySelector('.stage').style, { width: '640px', height: '360px' });
    window.dispatchEvent(new Event('resize')); return 0; })())JS");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('.stage').dataset.cursor === '9 16x16 2,1'"))
      << js(kLabel, "document.querySelector('.stage').dataset.cursor");
  // Moved by the person at the computer, the host's pointer shows where it is, hotspot on the spot, until the
  // technician's own pointer comes over the picture.
  bridge_->dc_msg(0, R"({"t":"cursor_pos","x":0.5,"y":0.25})");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('.host-pointer').hidden"));
  EXPECT_EQ(
      js(kLabel,
         "(() => { const i = document.querySelector('.host-pointer'); return i.style.left + ' ' + i.style.top; })()"),
      "318px 89px");
  js(kLabel, "(document.querySelector('.stage').dispatchEvent(new PointerEvent('pointerenter')), 0)");
  EXPECT_EQ(js(kLabel, "document.querySelector('.host-pointer').hidden"), "true");

  // The menu: hidden is sent and kept; a shape too big for a CSS pointer falls back to the picture's own.
  js(kLabel, R"JS((() => { const s = document.querySelector('[data-role=cursor]'); s.value = 'hidden';
    s.dispatchEvent(new Event('change')); return 0; })())JS");
  ASSERT_TRUE(pump_until(
      [&] {
        auto modes = bridge_->dc_texts(0);
        return !modes.empty() && str_of(modes.back(), "mode") == "hidden";
      },
      20s));
  EXPECT_EQ(js(kLabel, "localStorage.getItem('krv.cursor')"), "hidden");
  EXPECT_EQ(js(kLabel, "document.querySelector('.stage').dataset.cursor"), "");
  js(kLabel, R"JS((() => { const s = document.querySelector('[data-role=cursor]'); s.value = 'local';
    s.dispatchEvent(new Event('change')); return 0; })())JS");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('.stage').dataset.cursor === '9 16x16 2,1'"));
  bridge_->dc_msg(0, cursor_shape_msg("10", 200, 0, 0));
  bridge_->dc_msg(0, R"({"t":"cursor","id":"10"})");
  ASSERT_TRUE(pump_until(
      [&] {
        auto sent = bridge_->dc_texts(0);
        return !sent.empty() && str_of(sent.back(), "t") == "cursor_mode" && str_of(sent.back(), "mode") == "image";
      },
      20s));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=cursor]').value === 'image'"));
  EXPECT_EQ(js(kLabel, "localStorage.getItem('krv.cursor')"), "local");
  EXPECT_EQ(js(kLabel, "document.querySelector('.stage').style.cursor"), "");
  js(kLabel, "(localStorage.removeItem('krv.cursor'), document.querySelector('.stage').style.cssText = '', 0)");
}

// A host whose desktop shares no picture and takes no input: the picture area says why and what the person there
// can do, the session reads as view only with the reason, and a click over the picture sends nothing.
TEST_F(ViewerPageTest, AHostThatCannotShareItsScreenOrTakeInputSaysSoInWords) {
  ASSERT_NO_FATAL_FAILURE(go_live());
  bridge_->dc_msg(0, R"({"t":"error","code":"capture_failed","msg":"Portal request didn't succeed with no information"})");
  bridge_->dc_msg(0, R"({"t":"error","code":"input_unavailable","msg":"no_remote_desktop"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=capture-failed]') && document.querySelector('[data-role=view-only]')"));
  EXPECT_EQ(text(kLabel, "[data-role=capture-failed] .why"),
            "Pulpit drugiego komputera nie pozwala udostępnić ekranu: usługa udostępniania ekranu pulpitu nie zdołała "
            "zacząć udostępniać ekranu.");
  EXPECT_EQ(text(kLabel, "[data-role=capture-failed] .detail"),
            "Szczegóły: Portal request didn't succeed with no information");
  EXPECT_EQ(text(kLabel, "[data-role=state]"), "Połączono, tylko podgląd");
  EXPECT_EQ(text(kLabel, "[data-role=view-only]"),
            "Tylko podgląd: ten pulpit nie pozwala innym programom używać swojej myszy i klawiatury (jego portal "
            "pulpitu nie ma zdalnego sterowania).");
  EXPECT_EQ(js(kLabel, "!!document.querySelector('.stage [data-role=capture-failed]')"), "true") << "in the picture area";
  screen_snapshot(kLabel, "viewer-capture-failed-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=state]')?.textContent === 'Connected, view only'"));
  EXPECT_EQ(text(kLabel, "[data-role=capture-failed] .why"),
            "The other computer's desktop does not let its screen be shared: the desktop's screen-sharing service "
            "could not start sharing the screen.");
  EXPECT_EQ(text(kLabel, "[data-role=view-only]").rfind("View only: this desktop does not let other programs", 0), 0u);
  screen_snapshot(kLabel, "viewer-capture-failed-en");

  const std::size_t before = sent("mb").size();
  js(kLabel, R"JS((() => {
    const s = document.querySelector('.stage');
    const r = s.getBoundingClientRect();
    const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, button: 0 };
    s.dispatchEvent(new PointerEvent('pointerdown', at));
    s.dispatchEvent(new PointerEvent('pointerup', at));
    return 0;
  })())JS");
  settle();
  EXPECT_EQ(sent("mb").size(), before) << "a view-only session sends no clicks";

  // The first picture ends the note.
  bridge_->send_binary(pattern_frame(1280, 720));
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=capture-failed]')"));
}

TEST_F(ViewerPageTest, BadSignatureEndsWithoutSettingTheAnswer) {
  answer("host_verify", R"({"result":"bad_signature"})");
  open_viewer();
  auto [session, offer] = host_gets_offer();
  ASSERT_FALSE(session.empty());
  host_signal(session, answer_data(true));
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'error'"));
  EXPECT_TRUE(bridge_closed());
  EXPECT_TRUE(bridge_->requests("set_remote").empty());
}

TEST_F(ViewerPageTest, ChangedKeyAsksAndRepinsOnConnectAnyway) {
  int verified = 0;
  respond("host_verify", [&verified](const json::Value&) -> Reply {
    return {true,
            ++verified == 1 ? R"({"result":"key_changed","key":"NOWYKLUCZ"})" : R"({"result":"ok","first":false})"};
  });
  open_viewer();
  auto [session, offer] = host_gets_offer();
  ASSERT_FALSE(session.empty());
  host_signal(session, answer_data(true));
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'identity'"));
  EXPECT_NE(text(kLabel, ".card").find("NOWYKLUCZ"), std::string::npos);
  // Cancel is the default.
  EXPECT_EQ(js(kLabel, "document.activeElement.className"), "primary");
  snapshot(kLabel, "viewer-identity");
  js(kLabel, "(document.querySelectorAll('.card button')[1].click(), 0)");
  ASSERT_TRUE(wait_calls("host_repin"));
  EXPECT_EQ(json::write(calls("host_repin")[0].args, json::Style::compact, json::KeyOrder::sorted),
            R"({"key":"NOWYKLUCZ","target":")" + host_id_ + R"("})");
  ASSERT_TRUE(requested("set_remote"));
  EXPECT_EQ(verified, 2);
}

TEST_F(ViewerPageTest, PasswordIsProvedByTheExchangeAndReopenConnectsAgain) {
  answer("take_viewer_password", R"("tajne")");
  answer("pake_respond", R"({"msg":"M","confirm":"C"})");
  answer("pake_confirmed", "true");
  const std::string session = connected_viewer();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(json::write(*bridge_->find_dc(0, "hello").find("pake")), "true");
  bridge_->dc_msg(0, R"({"t":"pake","alg":"spake2","salt":"S"})");
  EXPECT_EQ(json::write(dc(0, "pake"), json::Style::compact, json::KeyOrder::sorted),
            R"({"confirm":"C","msg":"M","t":"pake"})");
  const json::Value pake = calls("pake_respond")[0].args;
  EXPECT_EQ(pake.find("password")->as_string(), "tajne");
  EXPECT_EQ(pake.find("fpOffer")->as_string(), "sha-256 AA:BB:CC");
  EXPECT_EQ(pake.find("fpAnswer")->as_string(), "sha-256 DD:EE");
  EXPECT_EQ(json::write(*pake.find("host"), json::Style::compact, json::KeyOrder::sorted),
            R"({"alg":"spake2","salt":"S","t":"pake"})");
  bridge_->dc_msg(0, R"({"t":"auth_ok","perm":{"input":true,"clipboard":true,"files":true,"audio":true},
    "screens":[],"active":0,"pake_confirm":"HC"})");
  ASSERT_TRUE(wait_calls("pake_confirmed"));
  EXPECT_EQ(calls("pake_confirmed")[0].args.find("confirm")->as_string(), "HC");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));

  // The host ends the session; "viewer-reopen" then connects again.
  ASSERT_TRUE(host_->send(R"({"t":"bye","session":")" + session + R"(","reason":"host_closed"})"));
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'ended'"));
  EXPECT_TRUE(bridge_closed());
  bridge_ = std::make_unique<FakeBridge>();
  std::string url;
  json::append_string(url, bridge_->url());
  answer("rtc_bridge_url", url);
  emit(kLabel, "viewer-reopen", "null");
  ASSERT_TRUE(wait_calls("sign_offer", 2));
  settle();
  auto again = host_->receive_kind("incoming", 20s);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(str_of(*again, "session"), session);
}

// The end card says who ended the session: the host's journal behind its short "closed", or this side's
// Disconnect; in Polish and in English, never a code.
TEST_F(ViewerPageTest, TheEndCardSaysWhoEndedTheSession) {
  go_live();
  bridge_->dc_msg(0, R"({"t":"caps","v":1,"features":["journal"],"modules":[]})");
  ASSERT_TRUE(nth("journal_watch", 1).is_object());
  bridge_->dc_msg(0, R"({"t":"journal","entries":[{"k":"authorized","t":1700000000000,"perm":{"input":true}},)"
                     R"({"k":"end","t":1700000060000,"reason":"host_ended","duration_s":60}]})");
  bridge_->dc_msg(0, R"({"t":"bye","reason":"closed"})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'ended'"));
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=end-reason]')"));
  EXPECT_EQ(text(kLabel, "[data-role=end-reason]"), "Sesję zakończyła osoba przy komputerze.");
  screen_snapshot(kLabel, "viewer-ended-by-host-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.documentElement.lang === 'en'"));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=end-reason]')?.textContent === "
                              "'The person at the computer ended the session.'"))
      << text(kLabel, "[data-role=end-reason]");
  screen_snapshot(kLabel, "viewer-ended-by-host-en");

  // Connected again and ended here: the card says it was this side's Disconnect, the host hears "closed".
  bridge_ = std::make_unique<FakeBridge>();
  std::string url;
  json::append_string(url, bridge_->url());
  answer("rtc_bridge_url", url);
  emit(kLabel, "viewer-reopen", "null");
  auto [session, offer] = host_gets_offer();
  ASSERT_FALSE(session.empty());
  answer_and_open(session);
  bridge_->dc_msg(0, R"({"t":"auth_ok","perm":{"input":true},"screens":[{"id":0,"w":1280,"h":720,"name":"A","primary":true}],"active":0})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
  js(kLabel, "(document.querySelector('.toolbar .danger').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'ended'"));
  auto bye = host_->receive_kind("bye", 20s);
  ASSERT_TRUE(bye) << bye.error().message;
  EXPECT_EQ(str_of(*bye, "reason"), "closed");
  EXPECT_EQ(text(kLabel, "[data-role=end-reason]"), "The connection was ended with Disconnect.");
  emit(kLabel, "lang-changed", R"({"lang":"pl"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=end-reason]')?.textContent === "
                              "'Połączenie zakończono przyciskiem Rozłącz.'"))
      << text(kLabel, "[data-role=end-reason]");
  screen_snapshot(kLabel, "viewer-ended-here-pl");
  js(kLabel, "localStorage.clear()");
}

// The colours a saved screenshot of the 1280×720 test pattern shows at a quarter and at three quarters of its width:
// "white red" when the picture is right.
std::string shot_colours(const std::vector<std::uint8_t>& png) {
  const auto picture = platform::clipboard::decode_png(png);
  if (!picture || picture->width != 1280 || picture->height != 720) return "no 1280x720 picture";
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = picture->rgba.data() + (std::size_t{y} * picture->width + x) * 4;
    if (p[0] > 240 && p[1] > 240 && p[2] > 240) return std::string("white");
    if (p[0] > 240 && p[1] < 20 && p[2] < 20) return std::string("red");
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
  };
  return at(320, 360) + " " + at(960, 360);
}

TEST_F(ViewerPageTest, CanvasPathDrawsTheSamePattern) {
  // Chosen before the page loads: the stored renderer choice, then a reload.
  ASSERT_FALSE(open_with_2d_renderer().empty());
  bridge_->dc_msg(0, R"({"t":"auth_ok","perm":{"input":true,"clipboard":true,"files":true,"audio":true},
    "screens":[],"active":0})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
  EXPECT_EQ(js(kLabel, "document.body.dataset.renderer"), "2d");
  bridge_->send_binary(pattern_frame(1280, 720));
  ASSERT_TRUE(acked(1));
  // Acknowledged when taken, converted by the page's drawing worker.
  ASSERT_TRUE(wait_js(kLabel, "window.__viewerCounters().frames >= 1"));
  EXPECT_EQ(js(kLabel, "String(window.__viewerCounters().worker)"), "true");
  const std::string pixels = js(kLabel, kPatternColours);
  EXPECT_EQ(pixels, "white red");
  snapshot(kLabel, "viewer-live-2d");
  // The screenshot of the bitmap canvas is the picture as shown.
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=shot]').disabled"));
  answer("screenshot_save", R"("ekran.png")");
  js(kLabel, "(document.querySelector('[data-role=shot]').click(), 0)");
  ASSERT_TRUE(wait_calls("screenshot_save"));
  auto png = crypto::base64_padded_decode(str_of(calls("screenshot_save")[0].args, "png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(shot_colours(*png), "white red");
  js(kLabel, "(localStorage.removeItem('krv.renderer'), 0)");
}

// Without a stored choice the first frames are drawn with both renderers and the faster one stays: the picture is
// right with it, one canvas shows it, and the page says which one it kept.
TEST_F(ViewerPageTest, FirstFramesPickTheRendererThatStays) {
  go_live();
  const std::string frame = pattern_frame(1280, 720);
  std::atomic<bool> feeding{true};
  bridge_->on_ack([&] {
    if (feeding) bridge_->send_binary(frame);
  });
  bridge_->send_binary(frame);
  ASSERT_TRUE(wait_js(kLabel, "window.__viewerCounters().frames > 0 && !window.__viewerCounters().choosing", 60s));
  feeding = false;
  pump_until([] { return false; }, 300ms);
  bridge_->on_ack({});
  const std::string kept = js(kLabel, "window.__viewerCounters().trial.kind");
  EXPECT_TRUE(kept == "webgl" || kept == "2d") << kept;
  EXPECT_EQ(js(kLabel, "document.body.dataset.renderer"), kept);
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('.stage canvas:not(.still)').length"), "1");
  EXPECT_EQ(js(kLabel, kPatternColours), "white red") << kept;
}

TEST_F(ViewerPageTest, WrongPasswordAsksForItAndConnectsAnew) {
  answer("take_viewer_password", R"("zle")");
  answer("secret_del", "null");
  const std::string session = connected_viewer();
  ASSERT_FALSE(session.empty());
  bridge_->dc_msg(0, R"({"t":"auth_denied","reason":"bad_password"})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'password'"));
  EXPECT_EQ(js(kLabel, "document.activeElement.type"), "password");
  snapshot(kLabel, "viewer-password");
  bridge_ = std::make_unique<FakeBridge>();
  std::string url;
  json::append_string(url, bridge_->url());
  answer("rtc_bridge_url", url);
  js(kLabel, R"JS((() => { document.querySelector('input[type=password]').value = 'dobre';
    document.querySelector('.card form').requestSubmit(); return 0; })())JS");
  ASSERT_TRUE(wait_calls("sign_offer", 2));
  // The typed password leaves the page's fields.
  EXPECT_EQ(js(kLabel, "String(document.querySelectorAll('input[type=password]').length)"), "0");
  EXPECT_EQ(call_count("secret_del"), 0u) << "a password handed over, not remembered, forgets nothing";
}

// A remembered password the host refuses is forgotten, so the next connection asks for it instead of failing again.
TEST_F(ViewerPageTest, ARefusedRememberedPasswordIsForgotten) {
  answer("secret_get", R"("stare haslo")");
  answer("secret_del", "null");
  const std::string session = connected_viewer();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(json::write(calls("secret_get")[0].args), R"({"name":"pw_)" + host_id_ + R"("})");
  bridge_->dc_msg(0, R"({"t":"auth_denied","reason":"bad_password"})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'password'"));
  ASSERT_TRUE(wait_calls("secret_del"));
  EXPECT_EQ(json::write(calls("secret_del")[0].args), R"({"name":"pw_)" + host_id_ + R"("})");
}

// The service may ask the viewer to prove a trusted-device token: only a token of the service's form is signed,
// and the answer carries the token with the signature and its time.
TEST_F(ViewerPageTest, TheServiceGetsAProofOfATrustedDeviceToken) {
  answer("trusted_proof", R"({"sig":"PODPIS","ts":1766188800})");
  open_viewer();
  // The page's commands are answered while the toolkit's loop turns, so the waits here turn it.
  const ConnId viewer = 2;  // after the host's
  auto frame = [&](std::string_view tag) -> std::optional<json::Value> {
    for (const ReceivedFrame& f : server_->received(viewer)) {
      auto v = json::parse(f.data);
      if (v && v->is_object() && v->find("t") && v->find("t")->as_string() == tag) return *v;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(pump_until([&] { return frame("register").has_value(); }, 20s));
  const std::string token = "krv_t_" + std::string(20, 'A');
  for (const std::string& bad : std::initializer_list<std::string>{"krv_t_short", "krv_t_" + std::string(16, 'a') + "!",
                                                                   "xyz_t_" + std::string(20, 'A')}) {
    server_->send(viewer, R"({"t":"prove","token":")" + bad + R"("})");
  }
  server_->send(viewer, R"({"t":"prove","token":")" + token + R"("})");
  ASSERT_TRUE(pump_until([&] { return frame("proof").has_value(); }, 20s));
  auto proof = frame("proof");
  EXPECT_EQ(json::write(*proof, json::Style::compact, json::KeyOrder::sorted),
            R"({"sig":"PODPIS","t":"proof","token":")" + token + R"(","ts":1766188800})");
  ASSERT_EQ(call_count("trusted_proof"), 1u) << "tokens of another form are not signed";
  EXPECT_EQ(json::write(calls("trusted_proof")[0].args), R"({"token":")" + token + R"("})");
}

// An invitation with a PIN: the computer refuses it without, the card asks for the PIN in words, a wrong one is
// refused by the server and asked for again, the right one reaches the computer as used. The PIN never stays in
// the page.
TEST_F(ViewerPageTest, InvitationPinIsAskedForAndAskedAgainWhenWrong) {
  ServiceInvite invite;
  invite.host_id = host_id_;
  invite.pin = "482913";
  invite.via_invite.add("require_accept", false);
  server_->add_invite("krv_i_Pin01", std::move(invite));
  answer("take_viewer_ticket", R"("krv_i_Pin01")");
  const std::string session = connected_viewer();
  ASSERT_FALSE(session.empty());
  bridge_->dc_msg(0, R"({"t":"auth_denied","reason":"invite_pin"})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'pin'"));
  EXPECT_EQ(text(kLabel, ".card h1"), "PIN zaproszenia");
  EXPECT_EQ(text(kLabel, "[data-role=pin-needed]"),
            "To zaproszenie wpuszcza tylko z jego PIN-em. Wpisz PIN przekazany osobno, nie razem z linkiem.");
  EXPECT_EQ(js(kLabel, "document.activeElement.dataset.role"), "pin");
  const auto type_pin = [&](const std::string& pin) {
    js(kLabel, "(() => { document.querySelector('[data-role=pin]').value = " + json::write(json::Value(pin)) +
                   "; document.querySelector('.card form').requestSubmit(); return 0; })()");
  };
  type_pin("111111");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=pin-wrong]')"));
  EXPECT_EQ(text(kLabel, "[data-role=pin-wrong]"), "Ten PIN jest błędny. Sprawdź go i wpisz ponownie.");
  EXPECT_EQ(js(kLabel, "document.querySelector('[data-role=pin]').value"), "");
  screen_snapshot(kLabel, "viewer-pin-wrong-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('.card h1')?.textContent === 'Invitation PIN'"));
  EXPECT_EQ(text(kLabel, "[data-role=pin-wrong]"), "That PIN is not right. Check it and type it again.");
  screen_snapshot(kLabel, "viewer-pin-wrong-en");

  bridge_ = std::make_unique<FakeBridge>();
  std::string url;
  json::append_string(url, bridge_->url());
  answer("rtc_bridge_url", url);
  type_pin("482913");
  ASSERT_TRUE(wait_calls("sign_offer", 2)) << js(kLabel, "document.body.dataset.phase");
  settle();
  auto incoming = host_->receive_kind("incoming", 20s);
  ASSERT_TRUE(incoming) << incoming.error().message << " in phase " << js(kLabel, "document.body.dataset.phase");
  const json::Value* via = incoming->find("via_invite");
  ASSERT_NE(via, nullptr);
  EXPECT_EQ(str_of(*via, "invite_id"), "krv_i_Pin01");
  EXPECT_EQ(json::write(*via->find("pin_used")), "true");
  EXPECT_EQ(js(kLabel, "String(document.body.innerHTML.includes('482913'))"), "false");
  js(kLabel, "localStorage.clear()");
}

TEST_F(ViewerPageTest, RefusedServerAddressEndsAtOnce) {
  answer("viewer_identity",
         R"({"id":"555444333","key":")" + kViewerKey +
             R"(","name":"Technik","signal_url":"wss://obcy.example/ws","force_relay":false,"relay":""})");
  open_viewer();
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'error'", 5s));
  EXPECT_NE(text(kLabel, ".card").find("niedozwolony"), std::string::npos);
}

// The screenshot button saves the picture as drawn: a PNG of the frame's size, under the computer's name and
// the time; the saved file's name or the failure shows under the toolbar. The report panel saves the session's
// service report with those screenshots in it.
TEST_F(ViewerPageTest, ScreenshotAndServiceReportAreSavedFromTheSession) {
  const std::string session = connected_viewer();
  ASSERT_FALSE(session.empty());
  bridge_->dc_msg(0, R"({"t":"auth_ok","perm":{"input":true,"clipboard":true,"files":true,"audio":false},
    "screens":[],"active":0})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
  EXPECT_EQ(js(kLabel, "document.querySelector('[data-role=shot]').disabled"), "true");
  bridge_->send_binary(pattern_frame(1280, 720));
  ASSERT_TRUE(acked(1));
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=shot]').disabled"));
  EXPECT_EQ(js(kLabel, "document.querySelector('[data-role=shot]').getAttribute('aria-label')"), "Zrzut ekranu");

  answer("screenshot_save", R"("ekran.png")");
  js(kLabel, "(document.querySelector('[data-role=shot]').click(), 0)");
  ASSERT_TRUE(wait_calls("screenshot_save"));
  const json::Value args = calls("screenshot_save")[0].args;
  const std::string name = str_of(args, "name");
  EXPECT_TRUE(name.starts_with("Pontra-" + host_id_ + "-") && name.ends_with(".png")) << name;
  auto png = crypto::base64_padded_decode(str_of(args, "png"));
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{(*png)[at]} << 24) | ((*png)[at + 1] << 16) | ((*png)[at + 2] << 8) | (*png)[at + 3];
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 720u);
  // The frame itself, drawn in an earlier task: white on the left, red on the right.
  EXPECT_EQ(shot_colours(*png), "white red");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=shot-note]')"));
  EXPECT_EQ(text(kLabel, "[data-role=shot-note]"), "Zapisano zrzut ekranu: ekran.png");
  // Above the picture at most three notices that only tell show, the newest; an older one comes back when a newer
  // one goes, and a notice that only tells goes by itself.
  js(kLabel, R"JS((() => {
    const box = document.querySelector('[data-role=shot-note]').parentElement.parentElement;
    for (let i = 0; i < 3; ++i) {
      const extra = document.createElement('div');
      extra.className = 'notice told';
      extra.setAttribute('role', 'status');
      extra.dataset.role = 'extra-note';
      box.appendChild(document.createElement('div')).appendChild(extra);
    }
    return 0;
  })())JS");
  const std::string rebuild =
      "(document.querySelector('[data-role=chat]').click(), document.querySelector('[data-role=chat]').click(), 0)";
  js(kLabel, rebuild);
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=shot-note]').hidden"));
  EXPECT_EQ(js(kLabel, "[...document.querySelectorAll('.notice')].filter((n) => !n.hidden).length"), "3");
  js(kLabel, "(document.querySelectorAll('[data-role=extra-note]').forEach((n) => n.parentElement.remove()), 0)");
  js(kLabel, rebuild);
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=shot-note]').hidden"));
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=shot-note]')"));

  refuse("screenshot_save", "err.save_no_space");
  js(kLabel, "(window.__shotButton = document.querySelector('[data-role=shot]'), window.__shotButton.click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=shot-note][role=alert]')"));
  EXPECT_EQ(text(kLabel, "[data-role=shot-note]"), "Zrzut ekranu nie został zapisany. Na dysku zabrakło miejsca.");
  // The button that was pressed is the same one afterwards (a new one would leave the old one's tooltip standing).
  EXPECT_EQ(js(kLabel, "window.__shotButton === document.querySelector('[data-role=shot]')"), "true");
  // An error stays until it is closed.
  js(kLabel, rebuild);
  EXPECT_EQ(js(kLabel, "String(document.querySelector('[data-role=shot-note]').hidden)"), "false");
  js(kLabel, "(document.querySelector('[data-role=shot-note] [data-role=notice-close]').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=shot-note]')"));

  // The report panel: the typed texts survive the panel's rebuilds, and the document it saves is one the native
  // renderer turns into a PDF, with the two screenshots of this session in it.
  answer("report_save", "true");
  js(kLabel, "(document.querySelector('[data-role=report]').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=report-save]')"));
  EXPECT_EQ(text(kLabel, "aside.report .hint"), "Zrzuty ekranu w raporcie: 2");
  js(kLabel, R"JS((() => {
    const put = (role, v) => { const e = document.querySelector(`[data-role=${role}]`); e.value = v;
      e.dispatchEvent(new Event('input', { bubbles: true })); };
    put('report-tech', 'Jan Kowalski'); put('report-problem', 'Wolny komputer'); put('report-summary', 'Dysk do wymiany');
    put('report-contact', 'tel. 600 100 200');
    return 0; })())JS");
  // The logo, chosen with our own button in the system's file dialog and read through the file commands: a file
  // that is no picture is refused in words; a wide PNG is taken and shown.
  std::string logo_bytes = "not a picture";
  answer("clipx_pick", "5");
  respond("fmx_send_pick", [&logo_bytes](const json::Value&) -> Reply {
    return {true, R"({"token":3,"files":[{"i":0,"path":"logo.png","size":)" + std::to_string(logo_bytes.size()) +
                      R"(,"dir":false}]})"};
  });
  answer("fmx_send_free", "null");
  shell_->commands().add("fmx_read", [&logo_bytes](ui::Invocation call, ui::Responder r) {
    const auto offset = static_cast<std::size_t>(call.args.find("offset")->as_i64().value_or(0));
    r.resolve_bytes(logo_bytes.substr(std::min(offset, logo_bytes.size())));
  });
  EXPECT_EQ(text(kLabel, "[data-role=report-logo]"), "Wybierz plik z logo…");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('aside.report input[type=file]').length"), "0");
  js(kLabel, "(document.querySelector('[data-role=report-logo]').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=report-logo-error]')"));
  EXPECT_EQ(text(kLabel, "[data-role=report-logo-error]"), "Ten plik nie jest obrazem PNG ani JPEG, który da się odczytać.");
  ASSERT_TRUE(wait_calls("fmx_send_free"));
  const std::string logo_png = js(kLabel, R"JS((() => {
    const c = document.createElement('canvas'); c.width = 1200; c.height = 300;
    const g = c.getContext('2d'); g.fillStyle = '#c00'; g.fillRect(0, 0, 1200, 300);
    return c.toDataURL('image/png').split(',')[1]; })())JS");
  auto decoded = crypto::base64_padded_decode(logo_png);
  ASSERT_TRUE(decoded);
  logo_bytes.assign(decoded->begin(), decoded->end());
  js(kLabel, "(document.querySelector('[data-role=report-logo]').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=report-logo-kept]')?.naturalWidth === 600"));
  EXPECT_EQ(js(kLabel, "!!document.querySelector('[data-role=report-logo-error]')"), "false");
  snapshot(kLabel, "viewer-report");
  // A save the person cancels in the dialog writes no report into the session's journal, which History reads as
  // a report saved.
  const auto journalled_reports = [&] {
    std::size_t n = 0;
    for (const auto& c : calls("journal_append")) {
      if (json::write(c.args).find(R"("k":"report")") != std::string::npos) ++n;
    }
    return n;
  };
  answer("journal_append", "null");
  answer("report_save", "false");
  js(kLabel, "(document.querySelector('[data-role=report-save]').click(), 0)");
  ASSERT_TRUE(wait_calls("report_save"));
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=report-save]').disabled"));
  EXPECT_EQ(journalled_reports(), 0u);
  answer("report_save", "true");
  const std::size_t appends = calls("journal_append").size();
  js(kLabel, "(document.querySelector('[data-role=report-save]').click(), 0)");
  ASSERT_TRUE(wait_calls("report_save", 2));
  ASSERT_TRUE(wait_calls("journal_append", appends + 1));
  EXPECT_EQ(journalled_reports(), 1u);
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=report-result]')"));
  EXPECT_EQ(text(kLabel, "[data-role=report-result]"), "Raport zapisany.");
  EXPECT_EQ(js(kLabel, "document.querySelector('[data-role=report-summary]').value"), "Dysk do wymiany");
  const json::Value report_args = calls("report_save")[1].args;
  const std::string report_name = str_of(report_args, "name");
  EXPECT_TRUE(report_name.starts_with("Raport-" + host_id_ + "-") && report_name.ends_with(".pdf")) << report_name;
  auto doc = json::parse(str_of(report_args, "json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(str_of(*doc->find("technician"), "name"), "Jan Kowalski");
  // The contact line, the computer's ID as people read it, and the page's own wording of its fields.
  EXPECT_EQ(str_of(*doc->find("technician"), "contact"), "tel. 600 100 200");
  EXPECT_EQ(str_of(*doc->find("client"), "id"), host_id_.substr(0, 3) + " " + host_id_.substr(3, 3) + " " + host_id_.substr(6));
  EXPECT_EQ(str_of(*doc->find("labels"), "note"), "Wykonane prace");
  EXPECT_EQ(json::write(*doc->find("extra")), R"([["Zakończenie","sesja jeszcze trwa"]])");
  EXPECT_TRUE(str_of(*doc->find("technician"), "logo").starts_with("/9j/")) << "the logo goes as a JPEG";
  EXPECT_EQ(str_of(*doc, "problem"), "Wolny komputer");
  ASSERT_TRUE(doc->find("screenshots")->if_array());
  EXPECT_EQ(doc->find("screenshots")->if_array()->size(), 2u);
  EXPECT_TRUE(doc->find("session")->find("perm")->find("files")->as_bool().value_or(false));
  auto pdf = report::render_report(str_of(report_args, "json"));
  ASSERT_TRUE(pdf) << pdf.error().message;
  EXPECT_TRUE(pdf->starts_with("%PDF-"));

  refuse("report_save", "bad_report");
  js(kLabel, "(document.querySelector('[data-role=report-save]').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=report-result][role=alert]')"));
  EXPECT_EQ(text(kLabel, "[data-role=report-result]"), "Raport nie został zapisany. Danych raportu nie da się odczytać.");
  EXPECT_EQ(js(kLabel, "localStorage.getItem('krv.report.tech')"), "Jan Kowalski");
  EXPECT_EQ(js(kLabel, "localStorage.getItem('krv.report.logo')?.startsWith('/9j/')"), "true")
      << "kept with the profile";
  js(kLabel, "(document.querySelector('[data-role=report-logo-remove]').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=report-logo-kept]')"));
  EXPECT_EQ(js(kLabel, "localStorage.getItem('krv.report.logo') === null"), "true");
  js(kLabel, "(localStorage.removeItem('krv.report.tech'), localStorage.removeItem('krv.report.contact'), 0)");
}

}  // namespace
}  // namespace pontra::test
