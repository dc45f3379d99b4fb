// The main window's Security tab over scripted commands: the unattended password and its allow list, the
// remembered and blocked devices, and the account section. Every action calls its command once, only after its
// confirmation where it has one; refusals stand next to their control; the password is kept nowhere.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/util/json.hpp"
#include "shell/pages/key_file_crypto.hpp"
#include "shell/pages/main_page_fixture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

std::string config(bool has_password, const std::string& allow = "[]") {
  return main_config(has_password, false, allow);
}

class SecurityPageTest : public MainPageFixture {
 protected:
  void SetUp() override {
    MainPageFixture::SetUp();
    if (HasFatalFailure()) return;
    answer("active_sessions", R"({"host":0,"viewers":0})");
    answer("trusted_list", "[]");
    answer("blocked_list", "[]");
    answer("account_status", R"({"bound":false,"pinned":false,"logged_out":false,"service_keys":true})");
    answer("account_change_blocked", "null");
    answer("host_identity_pub", R"("6UzEGy2JtQhXYa6LLORRRm1Q71cFp4N1V763Ljw3-A0")");
  }
  void open_security() {
    open_main();
    js("main", "document.querySelector('#nav-security').click()");
    ASSERT_TRUE(wait_js("main", "document.querySelector('#security-title')"));
  }
  void click(const std::string& selector) { js("main", "document.querySelector('" + selector + "').click()"); }
  void set_value(const std::string& selector, const std::string& value) {
    js("main", "(() => { const e = document.querySelector('" + selector + "'); e.value = " + quoted(value) +
                   "; e.dispatchEvent(new Event('input')); return 0; })()");
  }
  static std::string quoted(const std::string& s) {
    json::Value v(s);
    return json::write(v);
  }
  // Whether the text appears anywhere in the page: its markup, the values of its fields, or its storage.
  bool page_holds(const std::string& secret) {
    const std::string q = quoted(secret);
    return js("main", "document.documentElement.outerHTML.includes(" + q +
                          ") || [...document.querySelectorAll('input, textarea')].some(e => e.value.includes(" + q +
                          ")) || JSON.stringify(localStorage).includes(" + q + ")") == "true";
  }
  bool logged(const std::string& secret) {
    for (const Call& c : calls("debug_log")) {
      if (json::write(c.args).find(secret) != std::string::npos) return true;
    }
    return false;
  }
  void confirm_dialog() {
    ASSERT_TRUE(wait_js("main", "document.querySelector('#confirm-yes')"));
    click("#confirm-yes");
    ASSERT_TRUE(wait_js("main", "!document.querySelector('#confirm-yes')"));
  }
};

TEST_F(SecurityPageTest, ThePasswordIsCheckedSentOnceAndKeptNowhere) {
  open_security();
  EXPECT_EQ(text("main", "#sec-pw-state"), "Brak hasła: każde połączenie trzeba zaakceptować tutaj.");
  EXPECT_EQ(text("main", "#sec-pw-save"), "Ustaw hasło");
  EXPECT_EQ(js("main", "document.querySelector('#sec-pw-remove').hidden"), "true");

  // The page's own rules: nothing goes out, the fields are emptied, the reason stands beside them.
  struct Case {
    const char* pw;
    const char* again;
    const char* error;
  };
  const Case refused[] = {
      {"krotkie", "krotkie", "Hasło musi mieć co najmniej 8 znaków."},
      {"Dobre-haslo-1", "Dobre-haslo-2", "Hasła się różnią. Wpisz je ponownie."},
  };
  for (const Case& c : refused) {
    set_value("#sec-pw-new", c.pw);
    set_value("#sec-pw-confirm", c.again);
    click("#sec-pw-save");
    ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-pw-error').textContent.length > 0")) << c.pw;
    EXPECT_EQ(text("main", "#sec-pw-error"), c.error);
    EXPECT_FALSE(page_holds(c.pw)) << c.pw;
  }
  EXPECT_EQ(call_count("set_password"), 0u);

  // Typed with real keys: the strength shows as a word; the guard's refusal comes back as its text.
  refuse("set_password", "perm.local_only", 400ms);
  focus_window("main");
  js("main", "document.querySelector('#sec-pw-new').focus()");
  type("Tajne-haslo-77");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-pw-strength').textContent === 'Siła: dobre'"));
  press(kTab);
  type("Tajne-haslo-77");
  press(kEnter);
  ASSERT_TRUE(wait_calls("set_password"));
  EXPECT_EQ(json::write(calls("set_password")[0].args), R"({"elevate":false,"password":"Tajne-haslo-77"})");
  EXPECT_FALSE(page_holds("Tajne-haslo-77")) << "the password stayed in the page while the call ran";
  press(kEnter);
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-pw-error').textContent.length > 0"));
  EXPECT_EQ(text("main", "#sec-pw-error"), "To można zmienić tylko myszą i klawiaturą tego komputera.");
  EXPECT_EQ(call_count("set_password"), 1u);

  // Accepted: the tab shows the state the settings now say.
  answer("set_password", "null");
  answer("get_config", config(true));
  set_value("#sec-pw-new", "Zażółć-gęślą-jaźń-7");
  set_value("#sec-pw-confirm", "Zażółć-gęślą-jaźń-7");
  click("#sec-pw-save");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-pw-status').textContent === 'Hasło zapisane.'"));
  EXPECT_EQ(text("main", "#sec-pw-state"), "Hasło jest ustawione: dostęp bez nadzoru jest włączony.");
  EXPECT_EQ(text("main", "#sec-pw-save"), "Zmień hasło");
  EXPECT_EQ(text("main", "#sec-pw-error"), "");
  EXPECT_EQ(calls("set_password")[1].args.find("password")->as_string(), "Zażółć-gęślą-jaźń-7");
  set_value("#sec-pw-new", "abcdefghij");
  snapshot("main", "main-security-password");
  set_value("#sec-pw-new", "");

  // Removing asks first; Cancel sends nothing.
  click("#sec-pw-remove");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#confirm-cancel')"));
  click("#confirm-cancel");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#confirm-cancel')"));
  EXPECT_EQ(js("main", "document.activeElement.id"), "sec-pw-remove");
  EXPECT_EQ(call_count("set_password"), 2u);
  answer("get_config", config(false));
  click("#sec-pw-remove");
  confirm_dialog();
  ASSERT_TRUE(wait_calls("set_password", 3));
  EXPECT_EQ(json::write(calls("set_password")[2].args), R"({"elevate":false,"password":null})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-pw-remove').hidden"));
  EXPECT_EQ(text("main", "#sec-pw-status"), "Hasło usunięte. Dostęp bez nadzoru jest wyłączony.");

  for (const char* pw : {"krotkie", "Dobre-haslo-1", "Tajne-haslo-77", "Zażółć-gęślą-jaźń-7"}) {
    EXPECT_FALSE(page_holds(pw)) << pw;
    EXPECT_FALSE(logged(pw)) << pw;
  }
}

TEST_F(SecurityPageTest, TheAllowListNamesABadEntryAndShowsWhenTheServerHasTheList) {
  answer("get_config", config(true, R"(["731604258"])"));
  open_security();
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#sec-allow-list li').length === 1"));
  EXPECT_EQ(text("main", "#sec-allow-list li .what"), "731 604 258");

  set_value("#sec-allow-input", "111222333, ewa@@firma");
  click("#sec-allow-add");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-allow-error').textContent.length > 0"));
  EXPECT_EQ(text("main", "#sec-allow-error"), "„ewa@@firma” nie jest adresem konta w rodzaju nazwa@example.com.");
  EXPECT_EQ(call_count("set_unattended_allow"), 0u);

  // The host's own refusal shows as its text and changes nothing.
  refuse("set_unattended_allow", "err.access_after_session");
  set_value("#sec-allow-input", "111 222 333; Ewa@Firma.pl");
  click("#sec-allow-add");
  ASSERT_TRUE(wait_calls("set_unattended_allow"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-allow-error').textContent.startsWith('Tę zmianę')"));
  EXPECT_EQ(json::write(calls("set_unattended_allow")[0].args),
            R"({"elevate":false,"list":["731604258","111222333","ewa@firma.pl"]})");
  EXPECT_EQ(js("main", "document.querySelectorAll('#sec-allow-list li').length"), "1");

  answer("set_unattended_allow", config(true, R"(["731604258","111222333","ewa@firma.pl"])"));
  click("#sec-allow-add");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#sec-allow-list li').length === 3"));
  EXPECT_EQ(text("main", "#sec-allow-status"), "Zapisano. Czekam, aż serwer przyjmie nową listę…");
  EXPECT_EQ(text("main", "#sec-allow-error"), "");
  EXPECT_EQ(js("main", "document.querySelector('#sec-allow-input').value"), "");
  emit("main", "host-event", R"({"type":"registered","id":"731604258","alias":null,"invite_only_unconfirmed":false})");
  ASSERT_TRUE(
      wait_js("main", "document.querySelector('#sec-allow-status').textContent === 'Serwer ma już nową listę.'"));
  js("main", "(document.querySelector('#sec-allow').scrollIntoView(), 0)");
  snapshot("main", "main-security-allow-list");

  // Removing one entry sends the rest.
  answer("set_unattended_allow", config(true, R"(["731604258","ewa@firma.pl"])"));
  click("#sec-allow-list button[data-entry=\"111222333\"]");
  ASSERT_TRUE(wait_calls("set_unattended_allow", 3));
  EXPECT_EQ(json::write(calls("set_unattended_allow")[2].args),
            R"({"elevate":false,"list":["731604258","ewa@firma.pl"]})");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#sec-allow-list li').length === 2"));
}

TEST_F(SecurityPageTest, RememberedAndBlockedDevicesActOnceAfterTheirConfirmation) {
  answer("trusted_list", R"([
    {"id":"111222333","from_id":"111222333","name":"Laptop <b>Jana</b>","alias":"jan.pc","perm":{},"since":1764844200,
     "invite_id":null,"expires_at":null,"full_control":true},
    {"id":"invite:ab12","from_id":"","name":"Serwis Firma","alias":null,"perm":{},"since":1764930600,
     "invite_id":"ab12","expires_at":1767222000,"full_control":false}])");
  answer("blocked_list", R"([
    {"from_id":"987654321","name":"Pomoc Techniczna 24","alias":null,"acct":"acct-9","since":1765017000},
    {"from_id":"123123123","name":"Ewa","alias":"ewa.dom","since":1764757800}])");
  answer("trusted_revoke", "null");
  open_security();
  // The device reported as a scam earlier in this run can be reported for abuse from its row.
  emit("main", "host-event",
       R"({"type":"scam_reported","session":"s-42","from_id":"987654321","sent":true,"blocked":true})");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#sec-trusted-list li').length === 2"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-blocked-list li button.report')"));
  EXPECT_EQ(js("main", "document.querySelector('#sec-trusted-list li .who').textContent"), "Laptop <b>Jana</b>");
  EXPECT_EQ(js("main", "document.querySelector('#sec-trusted-list b') === null"), "true");
  EXPECT_EQ(js("main", "document.querySelectorAll('#sec-blocked-list button.report').length"), "1");
  js("main", "(document.querySelector('#sec-trusted').scrollIntoView(), 0)");
  snapshot("main", "main-security-remembered-blocked");

  // Revoking: Escape closes the question and sends nothing; Yes sends the entry's ID once.
  focus_window("main");
  click("#sec-trusted-list button[data-id=\"invite:ab12\"]");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#confirm-yes')"));
  EXPECT_EQ(js("main", "document.activeElement.id"), "confirm-cancel");
  press(kEsc);
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#confirm-yes')"));
  EXPECT_EQ(call_count("trusted_revoke"), 0u);
  const std::size_t lists = call_count("trusted_list");
  answer("trusted_list", R"([{"id":"111222333","from_id":"111222333","name":"Laptop Jana","alias":null,"perm":{},
    "since":1764844200,"invite_id":null,"expires_at":null,"full_control":false}])");
  click("#sec-trusted-list button[data-id=\"invite:ab12\"]");
  confirm_dialog();
  ASSERT_TRUE(wait_calls("trusted_revoke"));
  EXPECT_EQ(json::write(calls("trusted_revoke")[0].args), R"({"fromId":"invite:ab12"})");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#sec-trusted-list li').length === 1"));
  EXPECT_EQ(call_count("trusted_list"), lists + 1);
  EXPECT_EQ(call_count("trusted_revoke"), 1u);

  // Unblocking: a refusal stands in the device's row; an accepted one reloads the list.
  refuse("unblock_device", "blocked.local_only");
  click("#sec-blocked-list button.unblock[data-id=\"123123123\"]");
  confirm_dialog();
  ASSERT_TRUE(wait_calls("unblock_device"));
  ASSERT_TRUE(wait_js("main",
                      "document.querySelector('#sec-blocked-list li[data-id=\"123123123\"] .field-error')"
                      ".textContent.length > 0"));
  EXPECT_EQ(text("main", "#sec-blocked-list li[data-id=\"123123123\"] .field-error"),
            "Urządzenie może odblokować tylko osoba przy tym komputerze, jego własną myszą i klawiaturą.");
  answer("unblock_device", "null");
  answer("blocked_list", R"([{"from_id":"987654321","name":"Pomoc Techniczna 24","alias":null,"acct":"acct-9",
    "since":1765017000}])");
  click("#sec-blocked-list button.unblock[data-id=\"123123123\"]");
  confirm_dialog();
  ASSERT_TRUE(wait_calls("unblock_device", 2));
  EXPECT_EQ(json::write(calls("unblock_device")[1].args), R"({"fromId":"123123123"})");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#sec-blocked-list li').length === 1"));

  // The abuse report: its category and text go with the session the device was last seen in.
  answer("report_abuse", R"({"blocked":true,"error":"network:timed out"})");
  click("#sec-blocked-list button.report");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#abuse-send')"));
  js("main", "(document.querySelector('#abuse-reason').value = 'spam', 0)");
  set_value("#abuse-details", "Dzwonili pięć razy <i>dziś</i>");
  snapshot("main", "main-security-abuse-report");
  click("#abuse-send");
  ASSERT_TRUE(wait_calls("report_abuse"));
  EXPECT_EQ(json::write(calls("report_abuse")[0].args),
            R"({"details":"Dzwonili pięć razy <i>dziś</i>","reason":"spam","session":"s-42"})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-blocked-list li .field-error').textContent.length > 0"));
  EXPECT_EQ(text("main", "#sec-blocked-list li .field-error"),
            "Nie udało się wysłać zgłoszenia: usługa jest nieosiągalna.");
  answer("report_abuse", R"({"blocked":true,"error":null})");
  click("#sec-blocked-list button.report");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#abuse-send')"));
  click("#abuse-send");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-blocked-list li [role=status]').textContent.length > 0"));
  EXPECT_EQ(text("main", "#sec-blocked-list li [role=status]"), "Zgłoszenie wysłane. Urządzenie jest zablokowane.");
  EXPECT_EQ(calls("report_abuse")[1].args.find("reason")->as_string(), "scam");
}

// A remembered computer blocked from its row: the question says it is also forgotten, a refusal stands in the row,
// and once the host has done it the computer leaves the list for the blocked devices, where Unblock undoes it.
TEST_F(SecurityPageTest, ARememberedComputerIsBlockedAndForgottenAfterItsQuestion) {
  // The host's lists as the scripted commands change them; shared, as the page may still ask after the test body.
  struct Lists {
    std::mutex mu;
    bool remembered = true, blocked = false;
    std::atomic<bool> refuse{true};
  };
  auto lists = std::make_shared<Lists>();
  respond("trusted_list", [lists](const json::Value&) -> Reply {
    std::lock_guard lock(lists->mu);
    std::string out =
        R"([{"id":"invite:ab12","from_id":"invite:ab12","name":"","alias":null,"perm":{},"since":1764930600,
      "invite_id":"ab12","expires_at":1767222000,"full_control":true})";
    if (lists->remembered) {
      out += R"(,{"id":"111222333","from_id":"111222333","name":"Laptop Jana","alias":null,"perm":{},
        "since":1764844200,"invite_id":null,"expires_at":null,"full_control":true})";
    }
    return {true, out + "]"};
  });
  respond("blocked_list", [lists](const json::Value&) -> Reply {
    std::lock_guard lock(lists->mu);
    return {true, lists->blocked ? R"([{"from_id":"111222333","name":"Laptop Jana","since":1765017000}])" : "[]"};
  });
  respond("block_device", [lists](const json::Value&) -> Reply {
    if (lists->refuse) return {false, "perm.remote_input"};
    std::lock_guard lock(lists->mu);
    lists->remembered = false;
    lists->blocked = true;
    return {true, "null"};
  });
  respond("unblock_device", [lists](const json::Value&) -> Reply {
    std::lock_guard lock(lists->mu);
    lists->blocked = false;
    return {true, "null"};
  });
  open_security();
  // A request of this computer earlier in this run: the session can still be reported from the row.
  emit("main", "host-event", R"({"type":"incoming_request","session":"s-7","from_id":"111222333",
    "from_name":"Laptop Jana","from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null})");
  const std::string row = "#sec-trusted-list li[data-id=\"111222333\"]";
  ASSERT_TRUE(wait_js("main", "document.querySelector('" + row + " button.report')"));
  EXPECT_EQ(
      js("main", "document.querySelectorAll('#sec-trusted-list li[data-id=\"invite:ab12\"] button.block').length"), "0")
      << "an invitation not yet used names no device";
  EXPECT_EQ(text("main", "#sec-trusted-list li[data-id=\"invite:ab12\"] .facts"),
            "Zaproszenie bez nadzoruZaproszeniePełne sterowanieod 5 gru 2025, 10:30do 31 gru 2025, 23:00");
  js("main", "(document.querySelector('#sec-trusted').scrollIntoView(), 0)");
  snapshot("main", "main-security-remembered-block");

  click(row + " button.block");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#confirm-yes')"));
  EXPECT_EQ(
      text("main", ".dialog p"),
      "Połączenia z urządzenia „Laptop Jana” (111\u00a0222\u00a0333) będą odrzucane bez pytania, a trwająca z nim "
      "sesja "
      "się zakończy. Ten komputer zostanie też zapomniany i straci stały dostęp. Blokadę możesz cofnąć w "
      "zakładce Bezpieczeństwo, w części „Zablokowane urządzenia”; stały dostęp trzeba będzie wtedy dać od nowa.");
  snapshot("main", "main-security-remembered-block-question");
  press(kEsc);
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#confirm-yes')"));
  EXPECT_EQ(call_count("block_device"), 0u);

  click(row + " button.block");
  confirm_dialog();
  ASSERT_TRUE(wait_js("main", "document.querySelector('" + row + " .field-error').textContent !== ''"));
  EXPECT_EQ(text("main", row + " .field-error"),
            "Wygląda na to, że ktoś zdalnie steruje tym komputerem. Zdecyduj sam, myszą i klawiaturą tego komputera.");
  EXPECT_EQ(text("main", "#sec-blocked-list"), "Żadne urządzenie nie jest zablokowane.");

  lists->refuse = false;
  click(row + " button.block");
  confirm_dialog();
  ASSERT_TRUE(wait_js("main", "!document.querySelector('" + row +
                                  "') && "
                                  "document.querySelector('#sec-blocked-list li[data-id=\"111222333\"]')"));
  EXPECT_EQ(text("main", "#sec-trusted-status"),
            "Zablokowano urządzenie „Laptop Jana” (111\u00a0222\u00a0333) i zapomniano ten komputer. Blokadę cofniesz "
            "w części "
            "„Zablokowane urządzenia”.");
  ASSERT_EQ(call_count("block_device"), 2u);
  EXPECT_EQ(json::write(calls("block_device")[1].args), R"({"fromId":"111222333","name":"Laptop Jana"})");
  snapshot("main", "main-security-remembered-blocked");

  click("#sec-blocked-list button.unblock[data-id=\"111222333\"]");
  confirm_dialog();
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#sec-blocked-list li[data-id=\"111222333\"]')"));

  // Given permanent access again, and asked in English.
  lists->remembered = true;
  ASSERT_NO_FATAL_FAILURE(english_from_settings("#nav-security"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('" + row + " button.block')"));
  EXPECT_EQ(text("main", "#sec-trusted-list li[data-id=\"invite:ab12\"] .who"), "Unattended invitation");
  click(row + " button.block");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#confirm-yes')"));
  EXPECT_EQ(text("main", ".dialog p"),
            "Calls from Laptop Jana (111\u00a0222\u00a0333) will be refused without asking, and a session with it "
            "that is running now ends. This computer is also forgotten and loses its permanent access. You can undo "
            "the block under Security, Blocked devices; permanent access would then have to be given again.");
  snapshot("main", "main-security-remembered-block-question-en");
  click("#confirm-cancel");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#confirm-yes')"));
  EXPECT_EQ(call_count("block_device"), 2u);
}

// Lists that started empty because their files could not be read are told in words where the person looks: the
// banner above every tab and the list's own section, with where the old file went shown as text. A report that
// comes while the page is open shows at once; "Got it" closes the banner, the sections keep saying it.
TEST_F(SecurityPageTest, UnreadableListsAreToldInTheBannerAndBesideTheLists) {
  answer("unreadable_lists", "[]");
  open_security();
  ASSERT_TRUE(wait_calls("unreadable_lists"));
  EXPECT_EQ(js("main", "document.querySelector('#lists-banner') === null"), "true");

  answer("unreadable_lists", R"([
    {"list":"trusted","path":"/home/ewa/.local/share/pontra/trusted-operators.json","moved_to":null},
    {"list":"blocked","path":"/home/ewa/.local/share/pontra/blocked-devices.json",
     "moved_to":"/home/ewa/.local/share/pontra/blocked-devices.json.bad-1767222000<b>x</b>"}])");
  emit("main", "host-event", R"({"type":"list_unreadable","list":"blocked"})");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#lists-banner .list-unreadable').length === 2"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-blocked-unreadable .list-unreadable')"));
  EXPECT_EQ(text("main", "#lists-banner h2"), "Część zapisanych list tego komputera nie dała się odczytać");
  const std::string blocked =
      "Nie udało się odczytać listy zablokowanych urządzeń. Urządzenia, które były na niej wcześniej, mogą znów "
      "próbować łączyć się z tym komputerem.Dawny plik przeniesiono do: "
      "/home/ewa/.local/share/pontra/blocked-devices.json.bad-1767222000<b>x</b>";
  EXPECT_EQ(text("main", "#sec-blocked-unreadable"), blocked);
  EXPECT_EQ(text("main", "#lists-banner .list-unreadable[data-list=blocked]"), blocked);
  EXPECT_EQ(js("main", "document.querySelector('#lists-banner b') === null"), "true");
  EXPECT_EQ(text("main", "#sec-trusted-unreadable"),
            "Nie udało się odczytać listy zapamiętanych komputerów. Komputery, które były na niej wcześniej, nie "
            "połączą się już bez pytania: trzeba je będzie znowu zaakceptować.Pliku nie dało się przenieść, więc "
            "został bez zmian w tym miejscu: /home/ewa/.local/share/pontra/trusted-operators.jsonZmiany tej listy "
            "nie zostaną w nim zapisane, dopóki program działa.");
  // The banner comes first: the lost blocked devices before the remembered computers.
  EXPECT_EQ(js("main", "document.querySelector('#lists-banner .list-unreadable').dataset.list"), "blocked");
  screen_snapshot("main", "main-security-unreadable-lists");
  js("main", "(document.querySelector('#sec-blocked').scrollIntoView(), 0)");
  screen_snapshot("main", "main-security-unreadable-blocked");

  // English, from the settings.
  ASSERT_NO_FATAL_FAILURE(english_from_settings("#nav-security"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('#sec-blocked-unreadable .list-unreadable')"));
  EXPECT_EQ(text("main", "#lists-banner h2"), "Some lists saved on this computer could not be read");
  EXPECT_EQ(text("main", "#sec-blocked-unreadable"),
            "The list of blocked devices could not be read. Devices that were on it before may call this computer "
            "again.The old file was moved to: /home/ewa/.local/share/pontra/blocked-devices.json.bad-1767222000<b>x</b>");
  screen_snapshot("main", "main-security-unreadable-lists-en");
  js("main", "(document.querySelector('#sec-trusted').scrollIntoView(), 0)");
  screen_snapshot("main", "main-security-unreadable-trusted-en");

  click("#lists-banner-ok");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#lists-banner') === null"));
  EXPECT_EQ(js("main", "document.querySelector('#sec-blocked-unreadable .list-unreadable') !== null"), "true");
  js("main", "localStorage.clear()");
}

TEST_F(SecurityPageTest, TheAccountSectionBindsWithoutShowingTheTokenAndSaysWhatHoldsItBack) {
  answer("account_status", R"({"bound":false,"pinned":false,"logged_out":false,"service_keys":false})");
  refuse("host_confirm_account", "api_not_allowed");
  open_security();
  ASSERT_TRUE(wait_js("main", "document.querySelector('#acct-key').textContent.includes(' ')"));
  EXPECT_EQ(text("main", "#acct-key"), "6UzE Gy2J tQhX Ya6L LORR Rm1Q 71cF p4N1 V763 Ljw3 -A0");
  EXPECT_EQ(text("main", "#acct-state"), "Ten komputer nie jest przypisany do konta.");
  EXPECT_EQ(js("main", "document.querySelector('#acct-no-keys').hidden"), "false");
  EXPECT_EQ(js("main", "document.querySelector('#acct-unpin').hidden"), "true");

  // A typed code goes to the service of the configured server; the field is emptied.
  set_value("#acct-token", "krv_l_Typed-123");
  click("#acct-bind");
  ASSERT_TRUE(wait_calls("host_confirm_account"));
  EXPECT_EQ(json::write(calls("host_confirm_account")[0].args),
            R"({"api":"https://pontra.example/api","token":"krv_l_Typed-123"})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#acct-bind-error').textContent.length > 0"));
  EXPECT_EQ(text("main", "#acct-bind-error"), "Ta usługa kont nie należy do ustawionego serwera.");
  EXPECT_FALSE(page_holds("krv_l_Typed-123"));
  set_value("#acct-token", "zły kod");
  click("#acct-bind");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#acct-bind-error').textContent.startsWith('Kod logowania')"));
  EXPECT_EQ(call_count("host_confirm_account"), 1u);

  // A sign-in link: its token goes with the call and is never shown.
  answer("host_confirm_account", "null");
  answer("account_status", R"({"bound":true,"pinned":false,"logged_out":false,"service_keys":false})");
  js("main", "document.querySelector('#nav-home').click()");
  js("main",
     "(window.dispatchEvent(new CustomEvent('krv-link', { detail: { kind: 'login', value: 'krv_l_FromLink99' } })), "
     "0)");
  ASSERT_TRUE(wait_js("main", "document.activeElement?.id === 'acct-bind'"));
  EXPECT_EQ(js("main", "document.querySelector('#acct-link').hidden"), "false");
  EXPECT_FALSE(page_holds("krv_l_FromLink99"));
  click("#acct-bind");
  ASSERT_TRUE(wait_calls("host_confirm_account", 2));
  EXPECT_EQ(calls("host_confirm_account")[1].args.find("token")->as_string(), "krv_l_FromLink99");
  ASSERT_TRUE(wait_js(
      "main",
      "document.querySelector('#acct-state').textContent === 'Ten komputer jest przypisany do Twojego konta.'"));
  EXPECT_EQ(text("main", "#acct-bind-status"), "Ten komputer jest teraz przypisany do konta.");
  EXPECT_EQ(js("main", "document.querySelector('#acct-unpin').hidden"), "false");

  // The alias: the service's verdict is read from the answer's body.
  answer("host_set_alias", R"({"status":429,"body":{"error":"rate_limited"}})");
  set_value("#acct-alias", "biuro.pc");
  click("#acct-alias-save");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#acct-alias-error').textContent.length > 0"));
  EXPECT_EQ(text("main", "#acct-alias-error"),
            "Usługa nie przyjęła aliasu. Zmieniano go już wiele razy; spróbuj ponownie za jakiś czas.");
  answer("host_set_alias", R"({"status":200,"body":{"alias":"biuro.pc"}})");
  click("#acct-alias-save");
  ASSERT_TRUE(
      wait_js("main", "document.querySelector('#acct-alias-status').textContent === 'Alias to teraz biuro.pc.'"));
  EXPECT_EQ(json::write(calls("host_set_alias")[1].args), R"({"alias":"biuro.pc"})");
  js("main", "(document.querySelector('#sec-account').scrollIntoView(), 0)");
  snapshot("main", "main-security-account");

  // Removing the binding asks first.
  answer("host_unpin_account", "null");
  answer("account_status", R"({"bound":false,"pinned":false,"logged_out":true,"service_keys":false})");
  click("#acct-unpin");
  confirm_dialog();
  ASSERT_TRUE(wait_calls("host_unpin_account"));
  EXPECT_EQ(json::write(calls("host_unpin_account")[0].args), R"({"elevate":false})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#acct-state').textContent.includes('wylogowane')"));

  // While a change is held back, the binding controls are off and say why; a refresh reads the settings again.
  answer("account_change_blocked", R"("err.signin_after_session")");
  answer("security_sync", config(true));
  click("#acct-sync");
  ASSERT_TRUE(wait_calls("security_sync"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('#acct-held').textContent.length > 0"));
  EXPECT_EQ(text("main", "#acct-held"), "Logowanie jest możliwe tylko zanim ktoś się połączy.");
  EXPECT_EQ(
      js("main", "document.querySelector('#acct-bind').disabled && document.querySelector('#acct-token').disabled"),
      "true");
  EXPECT_EQ(text("main", "#sec-pw-state"), "Hasło jest ustawione: dostęp bez nadzoru jest włączony.");
}

// A key file sealed elsewhere (here by native code) is chosen in the Security tab and opened with its password: a
// wrong password and a file of another kind are told in words, and the keys go when hidden.
TEST_F(SecurityPageTest, AKeyFileOpensWithItsPasswordOnly) {
  open_security();
  const std::string password = "hasło do pliku 1";
  const std::string sealed = seal_key_file(
      R"({"drive":"D:","created_at":1766188800,"keys":[{"id":"4C1A","key":"111111-222222"},{"id":"9F","key":"333333-444444"}]})",
      password);
  auto choose = [&](const std::string& text) {
    js("main", "(() => { const dt = new DataTransfer(); dt.items.add(new File([" + quoted(text) +
                   "], 'BitLocker-D-2026-12-19.pontrakey')); const e = document.querySelector('#kf-file'); "
                   "e.files = dt.files; e.dispatchEvent(new Event('change')); return 0; })()");
  };
  click("#kf-open");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#kf-error').textContent === 'Najpierw wybierz plik z kluczem.'"));

  struct Case {
    std::string file, pw, error;
  };
  for (const Case& c : {Case{sealed, password + "x", "Złe hasło albo plik został zmieniony."},
                        Case{"BitLocker C:\t4C1A\t111111-222222", password, "To nie jest plik z kluczem BitLocker tego programu."},
                        Case{R"({"format":"pontra-bitlocker-key","v":2})", password, "To nie jest plik z kluczem BitLocker tego programu."}}) {
    choose(c.file);
    set_value("#kf-pw", c.pw);
    click("#kf-open");
    ASSERT_TRUE(wait_js("main", "document.querySelector('#kf-error').textContent === " + quoted(c.error), 60s)) << c.error;
    EXPECT_EQ(js("main", "document.querySelector('#kf-pw').value"), "") << "the password is not kept";
    EXPECT_EQ(js("main", "document.querySelector('#kf-shown').hidden"), "true");
  }

  choose(sealed);
  EXPECT_EQ(text("main", "#kf-name"), "BitLocker-D-2026-12-19.pontrakey");
  set_value("#kf-pw", password);
  click("#kf-open");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#kf-shown').hidden", 60s));
  EXPECT_EQ(text("main", "#kf-drive"), "Klucz odzyskiwania dysku D:");
  EXPECT_EQ(js("main", "[...document.querySelectorAll('#kf-shown code')].map(e => e.textContent).join('|')"),
            "111111-222222|333333-444444");
  EXPECT_EQ(text("main", "#kf-error"), "");
  EXPECT_FALSE(page_holds(password));
  js("main", "(document.querySelector('#sec-keyfile').scrollIntoView(), 0)");
  snapshot("main", "main-security-keyfile");
  click("#kf-hide");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#kf-shown').hidden"));
  EXPECT_FALSE(page_holds("111111-222222"));

  // In English, read off the screen.
  ASSERT_NO_FATAL_FAILURE(english_from_settings("#nav-security"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('#kf-open')"));
  choose(sealed);
  set_value("#kf-pw", password);
  click("#kf-open");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#kf-shown').hidden", 60s));
  EXPECT_EQ(text("main", "#kf-drive"), "Recovery key of drive D:");
  EXPECT_EQ(text("main", "#kf-hide"), "Hide the key");
  js("main", "(document.querySelector('#sec-keyfile').scrollIntoView(), 0)");
  screen_snapshot("main", "main-security-keyfile-en");
}

// The account's recovery key is offered where the account's data hold one, and goes to a private file through the
// save dialog; it never shows in the page. Cancelled, saved and failed saves are said in words.
TEST_F(SecurityPageTest, TheAccountsRecoveryKeyIsSavedToAFile) {
  const std::string key = "K7Q2-M9XD-4TZP-R8WN";
  answer("secret_get", "null");
  open_security();
  ASSERT_TRUE(wait_calls("secret_get"));
  EXPECT_EQ(json::write(calls("secret_get")[0].args), R"({"name":"account"})");
  EXPECT_EQ(js("main", "document.querySelector('#acct-recovery').hidden"), "true") << "no key, nothing offered";

  answer("secret_get", quoted(R"({"email":"ewa@example.com","recovery_key":")" + key + R"("})"));
  click("#nav-home");
  click("#nav-security");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#acct-recovery').hidden"));
  EXPECT_FALSE(page_holds(key));
  struct Case {
    bool ok;
    std::string answer, status, error;
  };
  for (const Case& c : {Case{true, "false", "Klucza ratunkowego nie zapisano.", ""},
                        Case{false, "Permission denied (os error 13)", "",
                             "Coś poszło nie tak. Szczegóły: Permission denied (os error 13)"},
                        Case{true, "true", "Klucz ratunkowy zapisano.", ""}}) {
    if (c.ok) {
      answer("recovery_key_save", c.answer);
    } else {
      refuse("recovery_key_save", c.answer);
    }
    const std::size_t before = call_count("recovery_key_save");
    click("#acct-recovery-save");
    ASSERT_TRUE(wait_calls("recovery_key_save", before + 1));
    ASSERT_TRUE(wait_js("main", "document.querySelector('#acct-recovery-status').textContent === " + quoted(c.status) +
                                    " && document.querySelector('#acct-recovery-error').textContent === " +
                                    quoted(c.error)))
        << c.answer;
  }
  const json::Value args = calls("recovery_key_save")[0].args;
  EXPECT_EQ(args.find("name")->as_string(), "Pontra-klucz-ratunkowy-ewa-example.com.txt");
  EXPECT_EQ(args.find("content")->as_string(),
            "Klucz ratunkowy konta Pontra\r\nKonto: ewa@example.com\r\n\r\n" + key +
                "\r\n\r\nTrzymaj ten plik tam, gdzie tylko Ty masz dostęp. Kto ma ten klucz, może przejąć konto.\r\n");
  EXPECT_FALSE(page_holds(key));
  js("main", "(document.querySelector('#acct-recovery').scrollIntoView(), 0)");
  snapshot("main", "main-security-recovery-key");

  ASSERT_NO_FATAL_FAILURE(english_from_settings("#nav-security"));
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#acct-recovery')?.hidden"));
  EXPECT_EQ(text("main", "#acct-recovery-save"), "Save the recovery key…");
  js("main", "(document.querySelector('#acct-recovery').scrollIntoView(), 0)");
  screen_snapshot("main", "main-security-recovery-key-en");
}

}  // namespace
}  // namespace pontra::test
