// The main window's page over scripted commands: status, ID, connect box, settings and the held-access banner.

#include <gtest/gtest.h>

#include <cstdio>

#include "crypto/encoding.hpp"
#include "engine/privacy/classify.hpp"
#include "engine/util/json.hpp"
#include "shell/pages/main_page_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

std::string config(bool hide_id) { return main_config(false, hide_id); }

class MainPageTest : public MainPageFixture {
 protected:
  void SetUp() override {
    MainPageFixture::SetUp();
    if (HasFatalFailure()) return;
    answer("active_sessions", R"({"host":1,"viewers":0})");
    answer("linux_status", R"({"session":"x11","pipewire":false,"consent":false,"audio":true})");
    answer("net_status", "{}");
    // access_pending is left out: the page must live with "Command access_pending not found".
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
  // Copying the ID goes through the program's clipboard command, and says what came of it.
  refuse("clip_write", "The native clipboard is not accessible due to being held by another party.");
  js("main", "document.querySelector('#copy-id').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#copy-id-said').textContent !== ''"));
  EXPECT_EQ(text("main", "#copy-id-said"), "Schowek jest zajęty przez inny program.");
  answer("clip_write", "null");
  js("main", "document.querySelector('#copy-id').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#copy-id-said').textContent === 'Skopiowano.'"));
  EXPECT_EQ(json::write(calls("clip_write").back().args), R"({"text":"731604258"})");
  screen_snapshot("main", "main-home-id-copied-pl");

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
  // The copied ID, said in English.
  ASSERT_NO_FATAL_FAILURE(english_from_settings("#nav-home"));
  js("main", "document.querySelector('#show-id')?.click()");
  ASSERT_TRUE(wait_js("main", "!!document.querySelector('#copy-id')"));
  js("main", "document.querySelector('#copy-id').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#copy-id-said')?.textContent === 'Copied.'"));
  screen_snapshot("main", "main-home-id-copied-en");
  js("main", "localStorage.clear()");
}

// Without a tray the window says, until the person has read it, that a closed window comes back with a new start.
TEST_F(MainPageTest, WithoutATrayTheWindowSaysHowAClosedWindowComesBack) {
  answer("get_config", config(false));
  answer("linux_status", R"({"session":"x11","pipewire":false,"consent":false,"audio":true,"tray":false})");
  open_main();
  ASSERT_TRUE(wait_js("main", "!!document.querySelector('#tray-note')"));
  EXPECT_EQ(text("main", "#tray-note p"),
            "Ten pulpit nie ma obszaru powiadomień, więc nie ma w nim ikony Pontry. Po zamknięciu tego okna Pontra "
            "działa dalej w tle i przyjmuje połączenia. Aby znów otworzyć okno, uruchom Pontrę jeszcze raz (z menu "
            "programów albo poleceniem pontra).");
  screen_snapshot("main", "main-no-tray-note-pl");
  js("main", "document.querySelector('#tray-note-ok').click()");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#tray-note')"));
  // Read once is enough: the page loaded again does not say it again.
  js("main", "location.reload()");
  ASSERT_TRUE(wait_js("main", "!!document.querySelector('#banners') && document.readyState === 'complete'"));
  ASSERT_TRUE(wait_calls("linux_status", 2));
  EXPECT_EQ(js("main", "String(!!document.querySelector('#tray-note'))"), "false");
}

// The frame setting says when this desktop cannot show the frame.
TEST_F(MainPageTest, TheFrameSettingSaysWhenThisDesktopCannotShowAFrame) {
  answer("get_config", config(false));
  answer("linux_status", R"({"session":"x11","pipewire":false,"consent":false,"audio":true,"tray":true,"frames":false})");
  open_main();
  js("main", "document.querySelector('#nav-settings').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#frame-note')?.hidden === false"));
  EXPECT_EQ(text("main", "#frame-note"),
            "Ten pulpit nie pokaże ramki: potrzebuje ona pulpitu X11 z menedżerem kompozycji okien (na przykład "
            "xcompmgr). W sesji Wayland ramka nie jest pokazywana.");
  js("main", "document.querySelector('#frame-note').scrollIntoView({block: 'center'})");
  screen_snapshot("main", "main-settings-no-frame-pl");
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
  for (int i = 0; i < 11; ++i) {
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
  const std::vector<std::string> ids = {"nav-home",    "nav-settings", "nav-security", "nav-invites", "nav-history",
                                        "nav-problem", "copy-id",      "target",       "password",    "connect"};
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
  EXPECT_EQ(pos(1).first, pos(2).first);
  EXPECT_LT(pos(1).second, pos(2).second);
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(pos(i).first, pos(i + 1).first);
    EXPECT_LT(pos(i).second, pos(i + 1).second);
  }
  EXPECT_LT(pos(7).first, pos(8).first);
  EXPECT_LT(pos(8).first, pos(9).first);
}

TEST_F(MainPageTest, SettingsPatchesLanguageAndHeldAccess) {
  answer("access_pending", R"(["unatt.title","conn.server"])");
  answer("access_resolve", "null");
  refuse("set_config", "perm.local_only");
  open_main();
  ASSERT_TRUE(wait_js("main", "document.querySelector('#access-banner')"));
  const std::string labels =
      js("main", "[...document.querySelectorAll('#access-banner li')].map(e => e.textContent).join(';')");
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
  js("main",
     R"((() => { import('/assets/bridge.js').then(b => b.listen('lang-changed', e => { window.heard = e.payload.lang; })); return 0; })())");
  const std::size_t tray_before = call_count("set_tray_texts");
  js("main",
     "(() => { const s = document.querySelector('#set-language'); s.value = 'en'; s.dispatchEvent(new "
     "Event('change')); return 0; })()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#settings-title')?.textContent === 'Settings'"));
  ASSERT_TRUE(wait_calls("set_tray_texts", tray_before + 1));
  EXPECT_EQ(calls("set_tray_texts").back().args.find("texts")->find("quit")->as_string(), "Quit");
  // The notice viewers get before an update installs follows the language and keeps its seconds placeholder.
  ASSERT_TRUE(wait_calls("set_update_notice", 2));
  EXPECT_EQ(calls("set_update_notice")[0].args.find("text")->as_string(),
            "Ten komputer za {s} s zainstaluje aktualizację. Połączenie potem wróci samo.");
  EXPECT_EQ(calls("set_update_notice").back().args.find("text")->as_string(),
            "This computer installs an update in {s} s. The connection comes back by itself afterwards.");
  ASSERT_TRUE(wait_js("main", "window.heard === 'en'"));
  EXPECT_EQ(js("main", "localStorage.getItem('krv.lang')"), "en");
  EXPECT_EQ(js("main", "document.documentElement.lang"), "en");
  js("main", "localStorage.clear()");
}

// While the settings screen is shown the window's title carries the marker by which the host's privacy guard
// recognises it and paints it over in a shared picture; back home the title is plain again.
TEST_F(MainPageTest, TheSettingsScreenMarksTheWindowTitleForThePrivacyGuard) {
  open_main();
  const auto title = [&] { return shell_->title("main").value_or(""); };
  ASSERT_TRUE(pump_until([&] { return title() == "Pontra"; }, 10s)) << title();
  EXPECT_EQ(privacy::classify_sensitive_window("pontra", "", title()), std::nullopt);

  js("main", "document.querySelector('#nav-settings').click()");
  ASSERT_TRUE(pump_until([&] { return title() != "Pontra"; }, 10s));
  EXPECT_EQ(title(), "Pontra\u200b");
  EXPECT_EQ(privacy::classify_sensitive_window("pontra", "", title()), "Pontra settings");

  js("main", "document.querySelector('#nav-home').click()");
  EXPECT_TRUE(pump_until([&] { return title() == "Pontra"; }, 10s)) << title();
}

// The problem report asked for about one session: the screen comes up with the session, lists what the package
// holds, and saves it as the gzip of the manifest; a failed save shows its text, a cancelled one nothing.
TEST_F(MainPageTest, ProblemReportGathersAndSavesTheCompressedManifest) {
  const std::string manifest =
      R"({"version":"1.0.0","os":"linux","target":"linux-x86_64","service":false,"parts":[)"
      R"({"kind":"app","name":"krv.log","text":"start\nżółw\n"},{"kind":"update","name":"update.log","text":""},)"
      R"({"kind":"sessions","name":"sesja s-7","text":"{\n  \"secs\": 12\n}"}]})";
  answer("problem_collect", manifest);
  refuse("problem_save", "No space left on device");
  open_main();
  emit("main", "problem-open", R"("s-7")");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#problem-session')?.textContent === 'Dotyczy sesji s-7'"));
  EXPECT_EQ(js("main", "document.querySelector('#nav-problem').getAttribute('aria-current')"), "page");
  EXPECT_EQ(js("main", "document.querySelector('#problem-save').disabled"), "true");

  js("main", "document.querySelector('#problem-collect').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#problem-parts li').length === 3"));
  EXPECT_EQ(js("main", "[...document.querySelectorAll('#problem-parts li')].map(e => e.textContent).join(';')"),
            "Dziennik programu krv.log 14 B;Dziennik aktualizacji update.log 0 B;Podsumowanie sesji sesja s-7 16 B");
  snapshot("main", "main-problem-report");

  js("main", "document.querySelector('#problem-save').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#problem-error').textContent.length > 0"));
  EXPECT_EQ(text("main", "#problem-error"), "Coś poszło nie tak. Szczegóły: No space left on device");
  ASSERT_EQ(call_count("problem_save"), 1u);
  const json::Value args = calls("problem_save")[0].args;
  const std::string name(args.find("name")->as_string().value_or(""));
  EXPECT_TRUE(name.starts_with("pontra-zgloszenie-") && name.ends_with("-s-7.gz")) << name;
  // The package is the manifest's JSON, compressed with gzip.
  TempDir dir;
  auto gz = crypto::base64_padded_decode(args.find("data")->as_string().value_or(""));
  ASSERT_TRUE(gz);
  put(dir / "p.gz", std::string(gz->begin(), gz->end()));
  std::FILE* p = ::popen(("gzip -dc " + (dir / "p.gz").string()).c_str(), "r");
  std::string unpacked;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) unpacked.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(json::write(*json::parse(unpacked)), json::write(*json::parse(manifest)));

  answer("problem_save", R"("/home/u/zgłoszenie.gz")");
  js("main", "document.querySelector('#problem-save').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#problem-status').textContent.length > 0"));
  EXPECT_EQ(text("main", "#problem-status"), "Zapisano: /home/u/zgłoszenie.gz");
  EXPECT_EQ(text("main", "#problem-error"), "");
  answer("problem_save", "null");
  js("main", "document.querySelector('#problem-save').click()");
  ASSERT_TRUE(wait_calls("problem_save", 3));
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#problem-save').disabled"));
  EXPECT_EQ(text("main", "#problem-status"), "");
}

TEST_F(MainPageTest, RecordingsFolderIsShownChosenAndOpened) {
  answer("rec_dir", R"("/home/ja/Wideo/Pontra")");
  answer("rec_pick_dir", "null", 500ms);
  answer("rec_open_dir", "null");
  open_main();
  js("main", "document.querySelector('#nav-settings').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#rec-dir')?.textContent === '/home/ja/Wideo/Pontra'"));
  EXPECT_EQ(text("main", "#rec-dir-label"), "Folder nagrań");

  // Cancelled (or refused by the guard): the folder shown stays; the button waits for the dialog meanwhile.
  js("main", "document.querySelector('#rec-pick').click()");
  ASSERT_TRUE(wait_calls("rec_pick_dir"));
  EXPECT_EQ(js("main", "document.querySelector('#rec-pick').disabled"), "true");
  js("main", "document.querySelector('#rec-pick').click()");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#rec-pick').disabled"));
  EXPECT_EQ(call_count("rec_pick_dir"), 1u) << "a press while the dialog is open sends nothing";
  EXPECT_EQ(text("main", "#rec-dir"), "/home/ja/Wideo/Pontra");

  // A folder name is shown as text, never as markup.
  answer("rec_pick_dir", R"("/media/<b>dysk</b>")");
  js("main", "document.querySelector('#rec-pick').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#rec-dir').textContent === '/media/<b>dysk</b>'"));
  EXPECT_EQ(js("main", "document.querySelector('#rec-dir b') === null"), "true");

  refuse("rec_open_dir", "No such file or directory");
  js("main", "document.querySelector('#rec-open').click()");
  ASSERT_TRUE(wait_calls("rec_open_dir"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('#err-record_dir').textContent.length > 0"));
  EXPECT_NE(text("main", "#err-record_dir").find("No such file or directory"), std::string::npos);
  js("main", "document.querySelector('#sec-clipboard').scrollIntoView()");
  snapshot("main", "main-settings-recordings");
}

TEST_F(MainPageTest, AboutShowsTheUpdaterAndItsReleaseNotesAsText) {
  answer("update_status", R"({"state":"unknown"})");
  answer("about_info",
         R"({"version":"0.1.111","built":"2026-12-05","target":"linux-x86_64","os":"linux","signed_by":null})");
  answer("update_check_now", "null", 600ms);
  answer("update_install_now", "null");
  answer("release_notes", R"({"version":"2.0.0","notes":"Szybsze łączenie\n<b>bez HTML</b>"})");
  open_main();
  js("main", "document.querySelector('#nav-settings').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#about-facts')?.textContent.length > 0"));
  EXPECT_EQ(text("main", "#about-facts"), "Pontra 0.1.111 · zbudowano 2026-12-05 · linux-x86_64");
  EXPECT_EQ(text("main", "#update-line"), "Aktualizacje nie były jeszcze sprawdzane.");
  EXPECT_EQ(js("main", "document.querySelector('#update-line').getAttribute('role')"), "status");

  // A check: the button stays disabled, with its spinner, until the answer.
  js("main", "document.querySelector('#update-check').click()");
  ASSERT_TRUE(wait_calls("update_check_now"));
  EXPECT_EQ(js("main", "document.querySelector('#update-check').disabled"), "true");
  js("main", "document.querySelector('#update-check').click()");
  emit("main", "update-status", R"({"state":"checking"})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#update-line').textContent === 'Sprawdzam aktualizacje…'"));
  emit("main", "update-status", R"({"state":"updating","version":"2.0.0"})");
  emit("main", "update-state", R"({"phase":"waiting","version":"2.0.0","with":"Jan <i>Kowalski</i>","can_now":true})");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#update-install-now').hidden"));
  EXPECT_EQ(text("main", "#update-line"), "Wersja 2.0.0 zainstaluje się po zakończeniu sesji (Jan <i>Kowalski</i>).");
  EXPECT_EQ(js("main", "document.querySelector('#update-line i') === null"), "true");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#update-check').disabled"));
  EXPECT_EQ(call_count("update_check_now"), 1u);
  js("main", "(document.querySelector('#sec-about').scrollIntoView(), 0)");
  snapshot("main", "main-settings-about-waiting");
  js("main", "document.querySelector('#update-install-now').click()");
  ASSERT_TRUE(wait_calls("update_install_now"));

  emit("main", "update-state", R"({"phase":"downloading","version":"2.0.0","progress":0.5})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#update-install-now').hidden"));
  EXPECT_EQ(text("main", "#update-line"), "Pobieram wersję 2.0.0: 50%");
  emit("main", "update-status", R"({"state":"offline"})");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#update-check').disabled"));
  EXPECT_EQ(js("main", "document.querySelector('#update-download').hidden"), "true");

  // A release this copy cannot install: the download page is offered instead.
  answer("open_page", "null");
  emit("main", "update-status", R"({"state":"available","version":"2.0.0"})");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#update-download').hidden"));
  EXPECT_EQ(text("main", "#update-line"), "Dostępna jest wersja 2.0.0.");
  EXPECT_EQ(text("main", "#update-download"), "Otwórz stronę pobierania");
  js("main", "document.querySelector('#update-download').click()");
  ASSERT_TRUE(wait_calls("open_page"));
  EXPECT_EQ(json::write(calls("open_page")[0].args), R"({"lang":"pl","page":"download"})");

  // Release notes from the server are text, never markup.
  js("main", "document.querySelector('#release-notes-btn').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#release-notes .notes-text') !== null"));
  EXPECT_EQ(text("main", "#release-notes-title"), "Wersja 2.0.0");
  EXPECT_EQ(text("main", "#release-notes .notes-text"), "Szybsze łączenie\n<b>bez HTML</b>");
  EXPECT_EQ(js("main", "document.querySelector('#release-notes b') === null"), "true");
  refuse("release_notes", "error sending request");
  js("main", "document.querySelector('#release-notes-btn').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#update-error').textContent.length > 0"));
  EXPECT_EQ(text("main", "#update-error"),
            "Nie udało się pobrać opisu nowej wersji. Sprawdź połączenie z internetem i spróbuj ponownie."
            "Szczegóły: error sending request");
}

TEST_F(MainPageTest, AnOpenedLinkIsTakenOnceShownAsTextAndActsOnlyWhenConfirmed) {
  // A link that started the program waits in its slot until the page asks.
  answer("take_pending_help", R"("ABCD1234")");
  answer("take_pending_login", "null");
  answer("take_pending_invite", "null");
  open_main();
  ASSERT_TRUE(wait_js("main", "document.querySelector('#link-banner')"));
  EXPECT_EQ(text("main", "#link-text"), "Ten komputer ma dołączyć do sesji pomocy z kodem ABCD-1234.");
  snapshot("main", "main-help-link-banner");

  // A later link comes with its event; the page takes it, and a code that looks like markup stays text.
  answer("take_pending_invite", R"("<b>x</b>12")");
  emit("main", "invite-open", R"("<b>x</b>12")");
  ASSERT_TRUE(wait_calls("take_pending_invite", 2));
  ASSERT_TRUE(wait_js("main", "document.querySelector('#link-text').textContent.includes('zaproszenie')"));
  EXPECT_EQ(text("main", "#link-text"), "Zostanie otwarte zaproszenie <b>x</b>12.");
  EXPECT_EQ(js("main", "document.querySelectorAll('#link-text b').length"), "0");

  // Only the person's confirmation hands the link on.
  js("main", "(window.handed = [], addEventListener('krv-link', (e) => handed.push(e.detail)), 0)");
  answer("take_pending_login", "null");
  emit("main", "login-open", R"("krv_l_aaaaaaaaaaaa")");
  ASSERT_TRUE(wait_calls("take_pending_login", 2));
  EXPECT_EQ(js("main", "JSON.stringify(handed)"), "[]") << "an event whose value was already taken shows nothing new";
  js("main", "document.querySelector('#link-continue').click()");
  EXPECT_EQ(js("main", "JSON.stringify(handed)"), R"([{"kind":"invite","value":"<b>x</b>12"}])");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#link-banner')"));

  answer("take_pending_login", R"("krv_l_secret123456")");
  emit("main", "login-open", R"("krv_l_secret123456")");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#link-banner')"));
  EXPECT_EQ(js("main", "document.body.textContent.includes('secret')"), "false") << "a login token was shown";
  js("main", "document.querySelector('#link-dismiss').click()");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#link-banner')"));
  EXPECT_EQ(js("main", "handed.length"), "1");
}

}  // namespace
}  // namespace pontra::test
