// The main window's History tab and the recent connections' pictures over scripted commands: past sessions newest
// first a page at a time, one session opened with its entries, recordings and report, and the pictures beside the
// recent targets, removed with their entry and cleared from the settings.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/util/json.hpp"
#include "shell/pages/main_page_fixture.hpp"

namespace pontra::test {
namespace {

// A string member of a recorded call's arguments ("" when it is not one).
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->if_string() != nullptr ? *m->if_string() : std::string();
}

// Twelve sessions, newest first as `journal_list` answers; the first is the viewer's own with a recording.
std::string journal_list() {
  std::string out = R"([{"file":"v-1765000000000-s1.jsonl","role":"viewer","session":"s1","target":"482913570",)"
                    R"("target_name":"Dom","started":1765000000000,"duration_s":754,"complete":true,"reason":"user"})";
  for (int i = 1; i < 12; ++i) {
    out += R"(,{"file":"h-17640000)" + std::to_string(10 + i) + R"(000-x.jsonl","role":"host","session":"h)" +
           std::to_string(i) + R"(","peer_id":"73160425)" + std::to_string(i % 10) + R"(","peer_name":"Serwis )" +
           std::to_string(i) + R"(","started":17640000)" + std::to_string(10 + i) +
           R"(000,"duration_s":60,"complete":)" + (i == 3 ? "false" : "true") + "}";
  }
  return out + "]";
}

constexpr const char* kEntries =
    R"([{"k":"journal","role":"viewer","session":"s1","target":"482913570","t":1765000000000,"v":1},)"
    R"({"k":"start","t":1765000000000},)"
    R"({"k":"clipboard","t":1765000060000,"dir":"to_host","chars":12},)"
    R"({"k":"transfer","t":1765000070000,"dir":"to_host","done":0,"id":3,"state":"start","total":30,)"
    R"("files":[["a.txt",10],["d/b.txt",20],["c.txt",0]]},)"
    R"({"k":"transfer","t":1765000080000,"dir":"to_host","done":30,"id":3,"state":"done","total":30,"files":[]},)"
    R"({"k":"recording","t":1765000500000,"files":["/home/u/Wideo/Pontra/Dom-1.mp4","/home/u/Wideo/Pontra/Dom-2.mp4"]},)"
    R"({"k":"report","t":1765000700000,"problem":"<b>Drukarka</b> nie drukuje"},)"
    R"({"k":"end","t":1765000754000,"reason":"user"}])";

class HistoryPageTest : public MainPageFixture {
 protected:
  void SetUp() override {
    MainPageFixture::SetUp();
    if (HasFatalFailure()) return;
    answer("active_sessions", R"({"host":0,"viewers":0})");
    answer("journal_list", journal_list());
    answer("journal_read", kEntries);
    answer("rec_play", "null");
    answer("rec_reveal", "null");
    answer("problem_open", "null");
    answer("problem_collect", R"({"parts":[]})");
    answer("thumbs_all", "{}");
    answer("thumb_del", "null");
    answer("thumbs_clear", "null");
    answer("vpn_route", "true");
    answer("open_logs", "null");
    answer("open_page", "null");
    refuse("linux_open_users", "gnome-control-center");
    answer("os_permissions", R"({"screen_recording":true,"accessibility":false})");
    respond("rec_file_info", [](const json::Value& a) -> Reply {
      const std::string path = member(a, "path");
      if (path.ends_with("-2.mp4")) return {false, "not_found"};
      return {true, R"({"name":"Dom-1.mp4","size":5242880})"};
    });
  }
  void click(const std::string& selector) { js("main", "document.querySelector(" + quoted(selector) + ").click()"); }
  static std::string quoted(const std::string& s) { return json::write(json::Value(s)); }
};

TEST_F(HistoryPageTest, PastSessionsOpenWithTheirEntriesRecordingsAndReport) {
  // A report renders natively: the page hands the document over and offers the bytes back.
  answer("report_pdf", R"("JVBERi0xLjQKJcOkw7zDtsOfCg==")");
  open_main();
  click("#nav-history");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#hist-list li').length === 10"));
  EXPECT_EQ(text("main", "#hist-list li .who"), "Dom");
  EXPECT_EQ(text("main", "#hist-pager .muted"), "Strona 1 z 2");
  EXPECT_EQ(js("main", "document.querySelector('#hist-newer').disabled"), "true");
  click("#hist-older");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#hist-list li').length === 2"));
  EXPECT_EQ(text("main", "#hist-list li .who"), "Serwis 10");
  click("#hist-newer");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#hist-list li').length === 10"));
  EXPECT_EQ(call_count("journal_list"), 1u);

  // One session opened: read once, its entries as text, each recording with what the folder says of it.
  js("main", "document.querySelector('#hist-list li .open').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#hist-entries')"));
  ASSERT_EQ(call_count("journal_read"), 1u);
  EXPECT_EQ(json::write(calls("journal_read")[0].args), R"({"file":"v-1765000000000-s1.jsonl"})");
  EXPECT_EQ(text("main", "#hist-detail-title"), "Sesja z Dom");
  EXPECT_EQ(js("main", "document.querySelectorAll('#hist-entries li').length"), "7");
  EXPECT_EQ(js("main", "document.querySelector('#hist-entries b')"), "");
  EXPECT_NE(text("main", "#hist-entries").find("Problem: <b>Drukarka</b> nie drukuje"), std::string::npos);
  ASSERT_TRUE(wait_js("main",
                      "document.querySelector('#hist-recordings li:first-child .muted').textContent !== '' && "
                      "document.querySelector('#hist-recordings li:last-child .field-error').textContent !== ''"));
  EXPECT_EQ(text("main", "#hist-recordings li:first-child .who"), "Dom-1.mp4");
  EXPECT_EQ(text("main", "#hist-recordings li:last-child .field-error"), "Nie znaleziono.");
  EXPECT_EQ(call_count("rec_file_info"), 2u);

  js("main", "document.querySelector('#hist-recordings li:first-child .play').click()");
  ASSERT_TRUE(wait_calls("rec_play"));
  EXPECT_EQ(json::write(calls("rec_play")[0].args), R"({"path":"/home/u/Wideo/Pontra/Dom-1.mp4"})");
  refuse("rec_reveal", "not_recording");
  js("main", "document.querySelector('#hist-recordings li:first-child .reveal').click()");
  ASSERT_TRUE(
      wait_js("main", "document.querySelector('#hist-recordings li:first-child .field-error').textContent !== ''"));
  EXPECT_EQ(text("main", "#hist-recordings li:first-child .field-error"), "Ten plik nie jest nagraniem tego programu.");
  EXPECT_EQ(call_count("rec_play"), 1u);
  EXPECT_EQ(call_count("rec_reveal"), 1u);

  click("#hist-report");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#hist-report-link')"));
  ASSERT_EQ(call_count("report_pdf"), 1u);
  json::Value doc = *json::parse(member(calls("report_pdf")[0].args, "json"));
  EXPECT_EQ(member(doc, "problem"), "<b>Drukarka</b> nie drukuje");
  EXPECT_EQ(member(*doc.find("client"), "id"), "482 913 570");
  // The transfer of three files is its three files; the report is dated when it was made, not when the session ended.
  EXPECT_EQ(json::write(*doc.find("files")),
            R"([{"dir":"to_host","name":"a.txt","size":10},{"dir":"to_host","name":"d/b.txt","size":20},)"
            R"({"dir":"to_host","name":"c.txt","size":0}])");
  EXPECT_GT(doc.find("created_at")->as_i64().value_or(0), 1765000754);
  EXPECT_EQ(member(*doc.find("labels"), "note"), "Wykonane prace");
  EXPECT_EQ(js("main", "document.querySelector('#hist-report-link').download.startsWith('Raport-482913570-')"), "true");
  snapshot("main", "main-history");

  click("#hist-problem");
  ASSERT_TRUE(wait_calls("problem_open"));
  EXPECT_EQ(json::write(calls("problem_open")[0].args), R"({"session":"s1"})");

  // A journal that cannot be read names why.
  refuse("journal_read", "not_found");
  js("main", "document.querySelectorAll('#hist-list li .open')[1].click()");
  ASSERT_TRUE(wait_js("main",
                      "document.querySelector('#hist-detail-error')?.textContent !== '' && "
                      "document.querySelector('#hist-detail-error')"));
  EXPECT_EQ(text("main", "#hist-detail-error"), "Nie znaleziono.");
}

// The blocked list behind the scripted commands: `block_device` adds to it, `unblock_device` takes away, and
// `blocked_list` reads it, as the host would.
class HistoryBlockTest : public HistoryPageTest {
 protected:
  void SetUp() override {
    HistoryPageTest::SetUp();
    if (HasFatalFailure()) return;
    blocked_["731604252"] = "Serwis 2";
    answer("trusted_list", "[]");
    answer("account_status", R"({"bound":false,"pinned":false,"logged_out":false,"service_keys":true})");
    answer("account_change_blocked", "null");
    answer("host_identity_pub", R"("6UzEGy2JtQhXYa6LLORRRm1Q71cFp4N1V763Ljw3-A0")");
    respond("blocked_list", [this](const json::Value&) -> Reply {
      std::lock_guard lock(mu_);
      std::string out = "[";
      for (const auto& [id, name] : blocked_) {
        if (out.size() > 1) out += ",";
        out += R"({"from_id":")" + id + R"(","name":)" + json::write(json::Value(name)) + R"(,"since":1765017000})";
      }
      return {true, out + "]"};
    });
    respond("block_device", [this](const json::Value& a) -> Reply {
      if (refuse_block_) return {false, "perm.remote_input"};
      std::lock_guard lock(mu_);
      blocked_[member(a, "fromId")] = member(a, "name");
      return {true, "null"};
    });
    respond("unblock_device", [this](const json::Value& a) -> Reply {
      std::lock_guard lock(mu_);
      blocked_.erase(member(a, "fromId"));
      return {true, "null"};
    });
  }
  // The entry of the session "h<i>" at this computer, as a selector.
  static std::string entry(int i) {
    return "#hist-list li[data-file=\"h-17640000" + std::to_string(10 + i) + "000-x.jsonl\"]";
  }
  std::string confirm_text() {
    EXPECT_TRUE(wait_js("main", "document.querySelector('#confirm-yes')"));
    return text("main", ".dialog p");
  }

  std::mutex mu_;
  std::map<std::string, std::string> blocked_;
  std::atomic<bool> refuse_block_{false};
};

TEST_F(HistoryBlockTest, TheCallerOfAPastSessionIsBlockedOrReportedFromItsEntryAndUnblockedInSecurity) {
  open_main();
  // This run heard of session h1 (it started here), so the host still knows it for a report.
  emit("main", "host-event", R"({"type":"session_started","session":"h1","from_name":"Serwis 1","trusted":false})");
  click("#nav-history");
  ASSERT_TRUE(wait_js("main",
                      "document.querySelectorAll('#hist-list li').length === 10 && "
                      "document.querySelector('" +
                          entry(2) + " .blocked-mark')"));
  // The technician's own connection offers nothing; a device already blocked says so instead of a button; only
  // the session the host still knows can be reported.
  EXPECT_EQ(js("main",
               "document.querySelectorAll('#hist-list li:first-child button.block, "
               "#hist-list li:first-child button.report').length"),
            "0");
  EXPECT_EQ(text("main", entry(2) + " .blocked-mark"), "Zablokowane");
  EXPECT_EQ(js("main", "document.querySelectorAll('" + entry(2) + " button.block').length"), "0");
  EXPECT_EQ(js("main", "[...document.querySelectorAll('#hist-list button.report')].map(b => b.dataset.id).join()"),
            "731604251");
  EXPECT_EQ(js("main", "document.querySelector('" + entry(3) + " button.block').getAttribute('aria-label')"),
            "Zablokuj „Serwis 3” (731\u00a0604\u00a0253)");

  // The question says what will happen; Cancel sends nothing.
  click(entry(3) + " button.block");
  EXPECT_EQ(confirm_text(),
            "Połączenia z urządzenia „Serwis 3” (731\u00a0604\u00a0253) będą odrzucane bez pytania, a trwająca z nim "
            "sesja się "
            "zakończy. Możesz to cofnąć w zakładce Bezpieczeństwo, w części „Zablokowane urządzenia”.");
  click("#confirm-cancel");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#confirm-yes')"));
  EXPECT_EQ(call_count("block_device"), 0u);

  // Steered remotely: the refusal stands in words beside the button, and nothing is blocked.
  refuse_block_ = true;
  click(entry(3) + " button.block");
  confirm_text();
  click("#confirm-yes");
  ASSERT_TRUE(wait_js("main", "document.querySelector('" + entry(3) + " .field-error').textContent !== ''"));
  EXPECT_EQ(text("main", entry(3) + " .field-error"),
            "Wygląda na to, że ktoś zdalnie steruje tym komputerem. Zdecyduj sam, myszą i klawiaturą tego komputera.");

  refuse_block_ = false;
  const std::size_t lists = call_count("blocked_list");
  click(entry(3) + " button.block");
  confirm_text();
  click("#confirm-yes");
  ASSERT_TRUE(wait_js("main", "document.querySelector('" + entry(3) +
                                  " .blocked-mark') && "
                                  "document.querySelector('" +
                                  entry(3) + " [role=status]').textContent !== ''"));
  EXPECT_EQ(json::write(calls("block_device")[1].args), R"({"fromId":"731604253","name":"Serwis 3"})");
  EXPECT_EQ(text("main", entry(3) + " [role=status]"),
            "Zablokowano urządzenie „Serwis 3” (731\u00a0604\u00a0253). Jego połączenia będą odrzucane bez pytania.");
  EXPECT_EQ(text("main", entry(3) + " .field-error"), "");
  EXPECT_GT(call_count("blocked_list"), lists);
  snapshot("main", "main-history-blocked");

  // The report of the session the host still knows goes with its category and text.
  answer("report_abuse", R"({"blocked":true,"error":null})");
  click(entry(1) + " button.report");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#abuse-send')"));
  EXPECT_EQ(text("main", ".dialog p"), "Zgłoszenie dotyczące Serwis 1 trafi do usługi razem z tym, co tu napiszesz.");
  click("#abuse-send");
  ASSERT_TRUE(wait_calls("report_abuse"));
  EXPECT_EQ(json::write(calls("report_abuse")[0].args), R"({"details":"","reason":"scam","session":"h1"})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('" + entry(1) + " [role=status]').textContent !== ''"));
  EXPECT_EQ(text("main", entry(1) + " [role=status]"), "Zgłoszenie wysłane. Urządzenie jest zablokowane.");

  // The Security tab lists the device, and Unblock there gives the entry its button back.
  click("#nav-security");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-blocked-list li[data-id=\"731604253\"]')"));
  EXPECT_EQ(text("main", "#sec-blocked-list li[data-id=\"731604253\"] .who"), "Serwis 3");
  click("#sec-blocked-list button.unblock[data-id=\"731604253\"]");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#confirm-yes')"));
  click("#confirm-yes");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#sec-blocked-list li[data-id=\"731604253\"]')"));
  click("#nav-history");
  ASSERT_TRUE(wait_js("main", "document.querySelector('" + entry(3) + " button.block')"));

  // In English the same question and outcome.
  ASSERT_NO_FATAL_FAILURE(english_from_settings("#nav-history"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('" + entry(4) + " button.block')"));
  click(entry(4) + " button.block");
  EXPECT_EQ(confirm_text(),
            "Calls from Serwis 4 (731\u00a0604\u00a0254) will be refused without asking, and a session with it that is "
            "running "
            "now ends. You can undo this under Security, Blocked devices.");
  click("#confirm-yes");
  ASSERT_TRUE(wait_js("main", "document.querySelector('" + entry(4) + " [role=status]')?.textContent !== ''"));
  EXPECT_EQ(text("main", entry(4) + " [role=status]"),
            "Serwis 4 (731\u00a0604\u00a0254) is blocked. Its calls will be refused without asking.");
  EXPECT_EQ(text("main", entry(2) + " .blocked-mark"), "Blocked");
  snapshot("main", "main-history-blocked-en");
  js("main", "localStorage.clear()");
}

TEST_F(HistoryPageTest, RecentConnectionsShowTheirPicturesAndLoseThemWithTheirEntry) {
  open_main();
  // Pictures as a viewer saves them: JPEG of 320 by 200, here of a painted stand-in for a desktop.
  const std::string jpeg = js("main", R"((() => {
    const c = document.createElement('canvas'); c.width = 320; c.height = 200;
    const g = c.getContext('2d');
    g.fillStyle = '#2b5797'; g.fillRect(0, 0, 320, 200);
    g.fillStyle = '#f3f3f3'; g.fillRect(40, 30, 200, 120);
    g.fillStyle = '#1f3a60'; g.fillRect(0, 184, 320, 16);
    return c.toDataURL('image/jpeg', 0.8); })())");
  ASSERT_EQ(jpeg.rfind("data:image/jpeg;base64,", 0), 0u);
  answer("thumbs_all", R"({"482913570":")" + jpeg + R"(","user42":")" + jpeg + R"("})");
  js("main", "(localStorage.setItem('krv.recent', JSON.stringify(['482913570', 'user:42', '731604251'])), 0)");
  // The list is read again when the window gains focus, as after a viewer window saved a picture.
  js("main", "(window.dispatchEvent(new Event('focus')), 0)");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#recent-list img').length === 2"));
  EXPECT_EQ(js("main",
               "[...document.querySelectorAll('#recent-list li')].map(li => li.querySelector('img') ? 1 : 0).join('')"),
            "110");
  EXPECT_EQ(js("main", "document.querySelector('#recent-list img').naturalWidth"), "320") << "the picture decodes";
  snapshot("main", "main-recent-thumbs");

  js("main", "document.querySelector('#recent-list li[data-target=\"user:42\"] .remove').click()");
  ASSERT_TRUE(wait_calls("thumb_del"));
  EXPECT_EQ(json::write(calls("thumb_del")[0].args), R"({"target":"user:42"})");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#recent-list li').length === 2"));
  EXPECT_EQ(js("main", "JSON.parse(localStorage.getItem('krv.recent')).join(',')"), "482913570,731604251");
  EXPECT_EQ(js("main", "document.querySelectorAll('#recent-list img').length"), "1");

  // Settings: turning pictures off is kept for the viewers; clearing calls its command once and empties the list.
  click("#nav-settings");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#set-thumbs')"));
  click("#set-thumbs");
  EXPECT_EQ(js("main", "localStorage.getItem('krv.thumbs')"), "off");
  click("#thumbs-clear");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#thumbs-cleared').textContent !== ''"));
  EXPECT_EQ(call_count("thumbs_clear"), 1u);

  // The desktop's own places: each press calls its command once; a refusal stands beside its button.
  ASSERT_TRUE(wait_js("main", "document.querySelector('#vpn-state').textContent !== ''"));
  EXPECT_EQ(text("main", "#vpn-state"), "Ruch idzie przez VPN.");
  click("#open-logs");
  ASSERT_TRUE(wait_calls("open_logs"));
  click("#open-users");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#open-users-error').textContent !== ''"));
  EXPECT_EQ(text("main", "#open-users-error"), "Coś poszło nie tak. Szczegóły: gnome-control-center");
  click("#open-privacy");
  ASSERT_TRUE(wait_calls("open_page"));
  EXPECT_EQ(json::write(calls("open_page")[0].args), R"({"lang":"pl","page":"privacy"})");
  EXPECT_EQ(call_count("open_logs"), 1u);
  EXPECT_EQ(call_count("linux_open_users"), 1u);

  // What the system allows the program, read when the settings show, each with its system settings.
  ASSERT_TRUE(wait_js("main", "document.querySelector('#os-perm-accessibility').textContent !== ''"));
  EXPECT_EQ(text("main", "#os-perm-screen_recording"), "dozwolone");
  EXPECT_EQ(text("main", "#os-perm-accessibility"), "niedozwolone");
  answer("open_os_settings", "null");
  click("#os-settings-screen_recording");
  ASSERT_TRUE(wait_calls("open_os_settings"));
  EXPECT_EQ(json::write(calls("open_os_settings")[0].args), R"({"kind":"screen_recording"})");
  refuse("open_os_settings", "nieznane uprawnienie");
  click("#os-settings-accessibility");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#os-settings-accessibility-error').textContent !== ''"));
  EXPECT_EQ(text("main", "#os-settings-accessibility-error"), "Coś poszło nie tak. Szczegóły: nieznane uprawnienie");
  EXPECT_EQ(call_count("open_os_settings"), 2u);
  js("main", "document.querySelector('#os-perms').scrollIntoView()");
  snapshot("main", "main-settings-os-perms");

  click("#nav-home");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#recent-list li').length === 2"));
  EXPECT_EQ(js("main", "document.querySelectorAll('#recent-list img').length"), "0");
}

// An installed copy of the program is offered only where the system says there is one; opening it says in words
// when it cannot.
TEST_F(HistoryPageTest, AnInstalledCopyIsOfferedOnlyWhereThereIsOne) {
  answer("installed_app", "false");
  refuse("open_installed_app", "err.unknown");
  open_main();
  click("#nav-settings");
  ASSERT_TRUE(wait_calls("installed_app"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('#os-perm-accessibility').textContent !== ''"));
  EXPECT_EQ(js("main", "document.querySelector('#open-installed').hidden"), "true");

  answer("installed_app", "true");
  click("#nav-home");
  click("#nav-settings");
  ASSERT_TRUE(wait_calls("installed_app", 2));
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#open-installed').hidden"));
  EXPECT_EQ(text("main", "#open-installed"), "Otwórz zainstalowany program");
  click("#open-installed");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#open-installed-error').textContent !== ''"));
  EXPECT_EQ(text("main", "#open-installed-error"), "Coś poszło nie tak.");
  EXPECT_EQ(call_count("open_installed_app"), 1u);
}

// A session this computer was helped in and recorded here: the host's journal names no file, the program's record
// of the session does, and the recording plays from the session's entry, in Polish and in English.
TEST_F(HistoryPageTest, ARecordingMadeAtThisComputerIsListedWithPlay) {
  answer("journal_read",
         R"([{"k":"journal","role":"host","session":"h1","peer_id":"731604251","t":1764000011000,"v":1},)"
         R"({"k":"start","t":1764000011000},{"k":"end","t":1764000071000,"reason":"user"}])");
  answer("rec_list", R"(["/home/u/Stare nagrania/Pontra-h1.mp4"])");
  respond("rec_file_info", [](const json::Value& a) -> Reply {
    return {true, member(a, "path").ends_with("Pontra-h1.mp4") ? R"({"name":"Pontra-h1.mp4","size":1048576})"
                                                               : R"({"name":"?","size":0})"};
  });
  open_main();
  click("#nav-history");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#hist-list li').length === 10"));
  js("main", "document.querySelectorAll('#hist-list li .open')[1].click()");
  ASSERT_TRUE(wait_js("main", "!!document.querySelector('#hist-recordings li .muted')?.textContent"));
  ASSERT_EQ(call_count("rec_list"), 1u);
  EXPECT_EQ(json::write(calls("rec_list")[0].args), R"({"session":"h1"})");
  EXPECT_EQ(text("main", "#hist-recordings li .who"), "Pontra-h1.mp4");
  EXPECT_EQ(text("main", "#hist-recordings li .play"), "Odtwórz");
  EXPECT_EQ(js("main", "document.querySelector('#hist-no-recordings')"), "");
  screen_snapshot("main", "main-history-host-recording");

  js("main", "document.querySelector('#hist-recordings li .play').click()");
  ASSERT_TRUE(wait_calls("rec_play"));
  EXPECT_EQ(json::write(calls("rec_play")[0].args), R"({"path":"/home/u/Stare nagrania/Pontra-h1.mp4"})");

  // The viewer's own session lists what its journal names and asks for nothing more.
  js("main", "document.querySelectorAll('#hist-list li .open')[0].click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#hist-detail-title')?.textContent === 'Sesja z Dom'"));
  EXPECT_EQ(call_count("rec_list"), 1u);

  english_from_settings("#nav-history");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#hist-list li .open').length === 10"));
  js("main", "document.querySelectorAll('#hist-list li .open')[1].click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#hist-recordings li .play')?.textContent === 'Play' && "
                              "!!document.querySelector('#hist-recordings li .muted')?.textContent"));
  EXPECT_EQ(text("main", "#hist-recordings li .who"), "Pontra-h1.mp4");
  screen_snapshot("main", "main-history-host-recording-en");
}

// A past session read as sentences: each entry's kind and details in words, durations with units, the other side's
// ID grouped and the computer's name from the journal, and why a problem cannot be reported; in Polish and English.
TEST_F(HistoryPageTest, PastSessionsReadAsSentences) {
  answer("journal_list",
         R"([{"file":"v-1765000000000-x.jsonl","role":"viewer","target":"482913570","started":1765000000000,)"
         R"("duration_s":1221,"complete":true,"reason":"host_ended"}])");
  answer("journal_read",
         R"([{"k":"journal","role":"viewer","target":"482913570","target_name":"Biuro Ani","t":1765000000000,"v":1},)"
         R"({"k":"consent","t":1765000001000,"decision":"granted","access":"attended","alias":null,)"
         R"("perm":{"input":true,"clipboard":false,"files":false,"files_from_host":false,"audio":false,"restart":false,)"
         R"("diag":true,"recording":false,"modules":false,"draw":false,"files_browse":true}},)"
         R"({"k":"route","t":1765000002000,"local":"host","remote":"srflx","relay":false,"dtls_cipher":"ECDHE-ECDSA-AES128-GCM-SHA256"},)"
         R"({"k":"console_cmd","t":1765000003000,"cmd":"df -h","elevated":false,"seq":1,"shell":"bash"},)"
         R"({"k":"type_keys","t":1765000004000,"n":12},)"
         R"({"k":"module_result","t":1765000005000,"module":"processes","state":"done","detail":null},)"
         R"({"k":"end","t":1765001221000,"reason":"host_ended","duration_s":1221}])");
  open_main();
  click("#nav-history");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#hist-list li').length === 1"));
  EXPECT_EQ(text("main", "#hist-list li .who"), "482 913 570");
  EXPECT_EQ(text("main", "#hist-list li .duration"), "20 min 21 s");
  js("main", "document.querySelector('#hist-list li .open').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#hist-entries li').length === 6"));
  const std::string lines =
      "[...document.querySelectorAll('#hist-entries li')].map(li => li.querySelector('.kind').textContent + ': ' + "
      "li.querySelector('.text').textContent).join('\\n')";
  EXPECT_EQ(js("main", lines),
            "Zgoda: Dostęp przyznany przez osobę przy komputerze: Sterowanie myszą i klawiaturą, Odczyt danych "
            "diagnostycznych, Przeglądanie plików.\n"
            "Połączenie: Połączenie jest bezpośrednie. Jest szyfrowane.\n"
            "Konsola: Polecenie w konsoli: df -h\n"
            "Wpisywanie: Technik wpisał tekst klawiszami: 12 znaków.\n"
            "Narzędzie: Procesy: gotowe.\n"
            "Koniec: Sesja trwała 20 min 21 s. Sesję zakończyła osoba przy komputerze.");
  EXPECT_EQ(text("main", "#hist-peer"), "Komputer: Biuro Ani, ID 482 913 570");
  EXPECT_EQ(text("main", "#hist-detail-title"), "Sesja z Biuro Ani");
  EXPECT_NE(text("main", "#hist-facts").find("20 min 21 s · Zakończenie: Sesję zakończyła osoba przy komputerze."),
            std::string::npos)
      << text("main", "#hist-facts");
  EXPECT_EQ(js("main", "document.querySelector('#hist-problem').disabled"), "true");
  EXPECT_EQ(text("main", "#hist-problem-why"),
            "Zgłoszenie problemu jest niedostępne: dziennik tej sesji nie zapisał jej numeru, więc nie da się jej wskazać.");
  screen_snapshot("main", "main-history-sentences-pl");

  english_from_settings("#nav-history");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#hist-list li .open').length === 1"));
  js("main", "document.querySelector('#hist-list li .open').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#hist-entries li').length === 6 && "
                              "document.querySelector('#hist-entries li .kind').textContent === 'Consent'"));
  EXPECT_EQ(js("main", "document.querySelectorAll('#hist-entries li .text')[5].textContent"),
            "The session lasted 20 min 21 s. The person at the computer ended the session.");
  EXPECT_EQ(text("main", "#hist-peer"), "Computer: Biuro Ani, ID 482 913 570");
  EXPECT_EQ(text("main", "#hist-list li .duration"), "20 min 21 s");
  screen_snapshot("main", "main-history-sentences-en");
  // Nothing on the page reads like a member name or JSON.
  EXPECT_EQ(js("main", "String(/[{}\"]|files_browse|dtls_cipher|module_result|type_keys/.test(document.querySelector('#hist-detail').textContent))"),
            "false");
}

}  // namespace
}  // namespace pontra::test
