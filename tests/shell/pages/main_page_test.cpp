// The main window's page over scripted commands: status, ID, connect box, settings and the held-access banner.

#include <gtest/gtest.h>

#include "engine/util/json.hpp"
#include "shell/pages/page_fixture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

const char* kConfig = R"({"device_id":"731604258","name":"Biuro","has_password":false,
  "signal_url":"wss://pontra.example/ws","force_relay":false,"scam_warning_seen":false,"mock":false,
  "autostart":false,"autostart_available":true,"ask_own_devices":true,"mask_passwords":true,"mask_own":false,
  "finance_protection":true,"finance_own":false,"ask_own_device_files":true,"openh264":true,"record_auto":false,
  "keep_awake":true,"console":false,"camera_unattended":false,"clip_sync":true,"clip_dir":"both","idle_minutes":0,
  "lock_on_end":false,"session_frame":true,"unattended_allow":[],"invite_only":false,
  "invite_only_unsupported":false,"help_unsupported":false,"help_ticket_unsupported":false,"hide_id":HIDE,
  "upnp":false,"direct_port":0,"relay":""})";

std::string config(bool hide_id) {
  std::string c = kConfig;
  c.replace(c.find("HIDE"), 4, hide_id ? "true" : "false");
  return c;
}

class MainPageTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    answer("get_status", R"({"state":"online","id":"731604258","alias":null,"invite_only_unconfirmed":false})");
    answer("get_config", config(false));
    answer("active_sessions", R"({"host":1,"viewers":0})");
    answer("set_tray_texts", "null");
    answer("rtc_bridge_ready", "true");
    answer("linux_status", R"({"session":"x11","pipewire":false,"consent":false,"audio":true})");
    answer("net_status", "{}");
    answer("debug_log", "null");
    // access_pending is left out: the page must live with "Command access_pending not found".
  }
  void open_main() {
    open_page("main", "index.html", "document.querySelector('#status-text')?.textContent === 'Online'", 1000, 760);
    // Earlier tests of this process may have left a language or recent targets in the shared storage.
    js("main", "(localStorage.clear(), 0)");
  }
};

TEST_F(MainPageTest, StatusIdAndCountdown) {
  answer("get_config", config(true));
  open_main();
  EXPECT_EQ(text("main", "#device-id"), "Numer ukryty");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#session-counts')"));
  EXPECT_NE(text("main", "#session-counts").find("1"), std::string::npos);
  ASSERT_TRUE(wait_calls("set_tray_texts"));
  EXPECT_EQ(calls("set_tray_texts")[0].args.find("texts")->find("open")->as_string(), "Otwórz Pontra");

  js("main", "document.querySelector('#show-id').click()");
  EXPECT_EQ(text("main", "#device-id"), "731 604 258");
  EXPECT_EQ(js("main", "document.activeElement.id"), "hide-id");

  emit("main", "host-event", R"({"type":"signal_disconnected","retry_in_secs":5})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#status-text').textContent.includes('5 sekund')"));
  EXPECT_EQ(text("main", "#status-text"), "Brak połączenia · Ponowna próba za 5 sekund");
  // The countdown runs down on the page's own clock.
  ASSERT_TRUE(wait_js("main", "document.querySelector('#status-text').textContent.includes('4 sekundy')", 3s));
  emit("main", "host-event", R"({"type":"registered","id":"731604258","alias":null,"invite_only_unconfirmed":false})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#status-text').textContent === 'Online'"));

  emit("main", "host-event", R"({"type":"incoming_request","session":"s1","from_id":"123456789","from_name":"Jan",
    "from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,"own_device":false,"message":null,
    "via_invite":null,"tech":null,"net":null})");
  emit("main", "host-event", R"({"type":"session_started","session":"s1","from_name":"Jan","trusted":false,
    "perm":{"input":true,"clipboard":true,"files":true,"files_from_host":false,"audio":false,"restart":false,
    "diag":true,"recording":false,"modules":false,"draw":true,"files_browse":false},"access":"attended",
    "account":null})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('.session-list .who')?.textContent === 'Jan'"));
  snapshot("main", "main-home-online-session");
  answer("end", "null");
  js("main", "document.querySelector('.session-list button').click()");
  ASSERT_TRUE(wait_calls("end"));
  EXPECT_EQ(calls("end")[0].args.find("session")->as_string(), "s1");
}

TEST_F(MainPageTest, ConnectWithRealKeys) {
  refuse("open_viewer", "err.id_format");
  open_main();
  focus_window("main");
  js("main", "document.querySelector('#target').focus()");
  type("12345");
  press(kEnter);
  ASSERT_TRUE(wait_calls("open_viewer"));
  EXPECT_EQ(calls("open_viewer")[0].args.find("target")->as_string(), "12345");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#target-error').textContent.length > 0"));
  EXPECT_EQ(text("main", "#target-error"), "Wpisz 9-cyfrowy numer ID albo nazwę, np. biuro.pc@pontra.");
  EXPECT_EQ(js("main", "document.activeElement.id"), "target");

  // A slow answer: the spinner comes after about 300 ms, and a second press sends nothing.
  answer("open_viewer", "null", 1000ms);
  js("main", "(document.querySelector('#target').value = '', document.querySelector('#password').value = 'tajne', 0)");
  type("731604258");
  // Read before the key goes out: the page's timer starts when the key arrives, never earlier.
  const auto start = std::chrono::steady_clock::now();
  press(kEnter);
  ASSERT_TRUE(wait_calls("open_viewer", 2));
  EXPECT_EQ(js("main", "document.querySelector('#connect').classList.contains('spinning')"), "false");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#connect').classList.contains('spinning')", 2s));
  const auto spun = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spun, 250ms);
  EXPECT_LT(spun, 900ms);
  press(kEnter);
  js("main", "document.querySelector('#connect').click()");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#connect').disabled", 3s));
  EXPECT_EQ(call_count("open_viewer"), 2u);
  EXPECT_EQ(calls("open_viewer")[1].args.find("target")->as_string(), "731604258");
  EXPECT_TRUE(calls("open_viewer")[0].args.find("password")->is_null());
  // The password went with the call and is gone from the page.
  EXPECT_EQ(calls("open_viewer")[1].args.find("password")->as_string(), "tajne");
  EXPECT_EQ(js("main", "document.querySelector('#password').value"), "");
  EXPECT_EQ(js("main", "document.querySelector('#target-error').textContent"), "");
  EXPECT_EQ(js("main", "JSON.parse(localStorage.getItem('krv.recent'))[0]"), "731604258");

  emit("main", "viewer-failed", "null");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#target-error').textContent.length > 0"));
  EXPECT_EQ(text("main", "#target-error"), "Okno połączenia nie wczytało się. Spróbuj ponownie.");
}

TEST_F(MainPageTest, TabWalksHomeInVisualOrderWithFocusRing) {
  open_main();
  focus_window("main");
  js("main", "(document.activeElement.blur(), 0)");
  std::vector<std::string> order;
  for (int i = 0; i < 8; ++i) {
    // The key lands asynchronously: read the focus once it has moved.
    js("main", "(window.__focusBefore = document.activeElement, 0)");
    press(kTab);
    EXPECT_TRUE(wait_js("main", "document.activeElement !== window.__focusBefore")) << "Tab " << i;
    order.push_back(js("main", R"((() => {
      const e = document.activeElement;
      const r = e.getBoundingClientRect();
      const ring = getComputedStyle(e).outlineStyle !== 'none' && parseFloat(getComputedStyle(e).outlineWidth) > 0;
      return [e.id || e.textContent, Math.round(r.top), Math.round(r.left), ring].join('|');
    })())"));
  }
  const std::vector<std::string> ids = {"nav-home", "nav-settings", "copy-id", "target", "password", "connect"};
  ASSERT_GE(order.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(order[i].substr(0, order[i].find('|')), ids[i]) << order[i];
    EXPECT_TRUE(order[i].ends_with("|true")) << "no focus ring on " << order[i];
  }
  // Visual order: each stop lies below the previous one, or on its line further right; the connect card
  // stands right of the computer card, so its fields come after the copy button.
  auto pos = [&](std::size_t i) {
    const std::string& s = order[i];
    const auto a = s.find('|'), b = s.find('|', a + 1), c = s.find('|', b + 1);
    return std::pair<int, int>(std::stoi(s.substr(a + 1, b - a - 1)), std::stoi(s.substr(b + 1, c - b - 1)));
  };
  EXPECT_EQ(pos(0).first, pos(1).first);
  EXPECT_LT(pos(0).second, pos(1).second);
  EXPECT_LT(pos(3).first, pos(4).first);
  EXPECT_LT(pos(4).first, pos(5).first);
}

TEST_F(MainPageTest, SettingsPatchesLanguageAndHeldAccess) {
  answer("access_pending", R"(["unatt.title","conn.server"])");
  answer("access_resolve", "null");
  refuse("set_config", "perm.local_only");
  open_main();
  ASSERT_TRUE(wait_js("main", "document.querySelector('#access-banner')"));
  const std::string labels = js("main", "[...document.querySelectorAll('#access-banner li')].map(e => e.textContent).join(';')");
  EXPECT_EQ(labels, "Hasło dostępu bez nadzoru;Adres serwera");
  snapshot("main", "main-held-access-banner");
  answer("access_pending", "null");
  js("main", "document.querySelector('#access-approve').click()");
  ASSERT_TRUE(wait_calls("access_resolve"));
  EXPECT_TRUE(calls("access_resolve")[0].args.find("accept")->as_bool().value_or(false));
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#access-banner')"));

  js("main", "document.querySelector('#nav-settings').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#set-hide_id')"));
  // A refusal puts the switch back and shows why.
  js("main", "document.querySelector('#set-hide_id').click()");
  ASSERT_TRUE(wait_calls("set_config"));
  EXPECT_EQ(json::write(calls("set_config")[0].args), R"({"patch":{"hide_id":true}})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#err-hide_id').textContent.length > 0"));
  EXPECT_EQ(js("main", "document.querySelector('#set-hide_id').checked"), "false");
  EXPECT_EQ(text("main", "#err-hide_id"), "To można zmienić tylko myszą i klawiaturą tego komputera.");

  // An accepted patch: the switch shows the state of the answer, one key per call.
  std::string changed = config(false);
  changed.replace(changed.find("\"keep_awake\":true"), 17, "\"keep_awake\":false");
  answer("set_config", changed);
  js("main", "document.querySelector('#set-keep_awake').click()");
  ASSERT_TRUE(wait_calls("set_config", 2));
  EXPECT_EQ(json::write(calls("set_config")[1].args), R"({"patch":{"keep_awake":false}})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#set-keep_awake').checked === false"));
  // The name goes on Enter.
  answer("set_config", config(false));
  focus_window("main");
  js("main", "(document.querySelector('#set-name').select(), 0)");
  type("Dom");
  press(kEnter);
  ASSERT_TRUE(wait_calls("set_config", 3));
  EXPECT_EQ(json::write(calls("set_config")[2].args), R"({"patch":{"name":"Dom"}})");
  // The field shows what the answer says, and a refused address on blur goes back with its error.
  ASSERT_TRUE(wait_js("main", "document.querySelector('#set-name').value === 'Biuro'"));
  EXPECT_EQ(call_count("set_config"), 3u);
  refuse("set_config", "err.server_url");
  js("main", "(document.querySelector('#set-signal_url').select(), 0)");
  type("ws");
  press(kTab);
  ASSERT_TRUE(wait_calls("set_config", 4));
  EXPECT_EQ(json::write(calls("set_config")[3].args), R"({"patch":{"signal_url":"ws"}})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#err-signal_url').textContent.length > 0"));
  EXPECT_EQ(text("main", "#err-signal_url"), "Adres serwera musi zaczynać się od wss://.");
  EXPECT_EQ(js("main", "document.querySelector('#set-signal_url').value"), "wss://pontra.example/ws");
  js("main", "document.querySelector('#sec-security').scrollIntoView()");
  snapshot("main", "main-settings-security");

  // English: the page re-renders, the tray gets English texts and the other pages hear of it.
  js("main", R"((() => { import('/assets/bridge.js').then(b => b.listen('lang-changed', e => { window.heard = e.payload.lang; })); return 0; })())");
  const std::size_t tray_before = call_count("set_tray_texts");
  js("main", "(() => { const s = document.querySelector('#set-language'); s.value = 'en'; s.dispatchEvent(new Event('change')); return 0; })()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#settings-title')?.textContent === 'Settings'"));
  ASSERT_TRUE(wait_calls("set_tray_texts", tray_before + 1));
  EXPECT_EQ(calls("set_tray_texts").back().args.find("texts")->find("quit")->as_string(), "Quit");
  ASSERT_TRUE(wait_js("main", "window.heard === 'en'"));
  EXPECT_EQ(js("main", "localStorage.getItem('krv.lang')"), "en");
  EXPECT_EQ(js("main", "document.documentElement.lang"), "en");
  js("main", "localStorage.clear()");
}

}  // namespace
}  // namespace pontra::test
