// The main window's Invitations tab over a scripted service: creating (the service first, then this computer's
// host service), the list with its limits, revoking after a confirmation, a link parked or pasted and followed
// only after the banner's Continue, and quick help (asking registers a ticket; the queue opens from the pop-up).

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/util/json.hpp"
#include "shell/pages/main_page_fixture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

// A string member of a recorded call's arguments ("" when it is not one).
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->if_string() != nullptr ? *m->if_string() : std::string();
}

constexpr const char* kOld =
    R"({"id":"krv_i_Stare01","code":"Stare0001","url":"https://pontra.example/i/Stare0001","note":"Pani Ala",)"
    R"("perm":{"input":true,"clipboard":true},"require_accept":true,"unattended":false,"session_limit_secs":1800,)"
    R"("expires_at":4102444800,"created_at":1700000000,"uses":2})";
constexpr const char* kNew =
    R"({"id":"krv_i_Nowe01","code":"Nowe0001","url":"https://pontra.example/i/Nowe0001","note":"Serwis",)"
    R"("perm":{"input":true,"files":true},"require_accept":true,"unattended":false,"expires_at":4102444800,)"
    R"("created_at":1800000000})";

class InvitesPageTest : public MainPageFixture {
 protected:
  void SetUp() override {
    MainPageFixture::SetUp();
    if (HasFatalFailure()) return;
    answer("active_sessions", R"({"host":0,"viewers":0})");
    for (const char* c : {"take_pending_help", "take_pending_login", "take_pending_invite"}) answer(c, "null");
    answer("register_invite", "null");
    answer("forget_invite", "null");
    answer("open_viewer", "null");
    // The service: the list, creating, revoking, resolving a code and the help requests.
    respond("invite_api", [this](const json::Value& a) -> Reply {
      const std::string method = member(a, "method");
      const std::string path = member(a, "path");
      std::lock_guard lock(mu_);
      if (!service_error_.empty()) return {false, service_error_};
      if (method == "GET" && path == "/invites") return {true, R"({"status":200,"body":{"invites":[)" + list_ + "]}}"};
      if (method == "POST" && path == "/invites") {
        const json::Value* alone = a.find("body")->find("unattended");
        const bool pin = alone != nullptr && alone->as_bool() == true;
        return {true, std::string(R"({"status":201,"body":{"id":"krv_i_Nowe01","code":"Nowe0001",)") +
                          (pin ? R"("pin":"4821",)" : "") + R"("url":"https://pontra.example/i/Nowe0001"}})"};
      }
      if (method == "DELETE") return {true, R"({"status":)" + std::to_string(delete_status_) + R"(,"body":null})"};
      if (method == "POST" && path == "/invites/Ab3_x-9Zq/target")
        return {true, R"({"status":200,"body":{"id":"krv_i_Gosc01","host_id":"482913570","host_name":"Dom"}})"};
      if (method == "POST" && path.ends_with("/target"))
        return {true, R"({"status":404,"body":{"error":"not_found"}})"};
      if (method == "GET" && path == "/help/requests")
        return {true, R"({"status":200,"body":{"requests":[)" + queue_ + "]}}"};
      if (method == "POST" && path == "/help/requests/req-1/confirm")
        return {true, R"({"status":)" + std::to_string(confirm_status_) + R"(,"body":{"id":"req-1"}})"};
      if (method == "POST" && path == "/help/requests") {
        return {true, help_status_ == 201 ? R"({"status":201,"body":{"id":"req-77"}})"
                                          : R"({"status":404,"body":{"error":"not_found"}})"};
      }
      return {true, R"({"status":400,"body":null})"};
    });
  }
  void set_list(std::string list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }
  void set_service_error(std::string e) {
    std::lock_guard lock(mu_);
    service_error_ = std::move(e);
  }
  std::vector<std::string> api_calls() const {
    std::vector<std::string> out;
    for (const Call& c : calls("invite_api")) out.push_back(member(c.args, "method") + " " + member(c.args, "path"));
    return out;
  }
  void open_invites() {
    open_main();
    click("#nav-invites");
    ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-list > li, #inv-none')"));
  }
  void click(const std::string& selector) { js("main", "document.querySelector(" + quoted(selector) + ").click()"); }
  static std::string quoted(const std::string& s) { return json::write(json::Value(s)); }

  mutable std::mutex mu_;
  std::string list_ = kOld;
  std::string queue_ =
      R"({"id":"req-1","from_name":"<b>Jan</b>","from_id":"482913570","category":"Drukarka","excerpt":"Nie drukuje <i>nic</i>","created_at":1700000000},)"
      R"({"id":"bad id!","from_name":"x"})";
  std::string service_error_;
  int delete_status_ = 204;
  int help_status_ = 201;
  int confirm_status_ = 200;
};

TEST_F(InvitesPageTest, CreatedInvitationShowsItsLinkAndLimitsAndRevokingAsksFirst) {
  open_invites();
  EXPECT_EQ(text("main", "#inv-list li .who"), "Pani Ala");
  EXPECT_EQ(text("main", "#inv-list li .inv-link-text"), "https://pontra.example/i/Stare0001");
  EXPECT_EQ(
      js("main",
         "[...document.querySelectorAll('#inv-list li .inv-limits li')].slice(0, 3).map(e => e.textContent).join('|')"),
      "Pozwala: sterować myszą i klawiaturą, używać schowka|Najpierw pyta ciebie|Sesje do 30 min");
  EXPECT_EQ(text("main", "#inv-list li .inv-limits li:last-child").rfind("Ważne do 1 sty 2100", 0), 0u)
      << text("main", "#inv-list li .inv-limits li:last-child");

  // The host service refuses an invitation that would not ask first: its text shows and the service's fresh
  // invitation is taken back.
  refuse("register_invite", "perm.local_only");
  js("main",
     "(document.querySelector('#inv-perm-files').checked = true, document.querySelector('#inv-note').value = 'Serwis', "
     "document.querySelector('#inv-ask').checked = false, 0)");
  click("#inv-create");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-create-error').textContent !== ''"))
      << testing::PrintToString(api_calls()) << " " << call_count("register_invite");
  EXPECT_EQ(text("main", "#inv-create-error"), "To można zmienić tylko myszą i klawiaturą tego komputera.");
  ASSERT_TRUE(wait_calls("invite_api", 4));
  EXPECT_EQ(api_calls(), (std::vector<std::string>{"GET /invites", "GET /help/requests", "POST /invites",
                                                   "DELETE /invites/krv_i_Nowe01"}));
  EXPECT_EQ(text("main", "#inv-created"), "");
  ASSERT_EQ(call_count("register_invite"), 1u);
  EXPECT_EQ(calls("register_invite")[0].args.find("invite")->find("require_accept")->as_bool(),
            std::optional<bool>(false));

  answer("register_invite", "null");
  js("main", "(document.querySelector('#inv-ask').checked = true, 0)");
  set_list(std::string(kNew) + "," + kOld);
  click("#inv-create");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-link')"));
  ASSERT_EQ(call_count("register_invite"), 2u);
  const json::Value rec = *calls("register_invite")[1].args.find("invite");
  EXPECT_EQ(member(rec, "invite_id"), "krv_i_Nowe01");
  EXPECT_EQ(rec.find("require_accept")->as_bool(), std::optional<bool>(true));
  EXPECT_EQ(rec.find("unattended")->as_bool(), std::optional<bool>(false));
  EXPECT_EQ(json::write(*rec.find("perm")),
            R"({"audio":false,"clipboard":false,"diag":false,"draw":true,"files":true,"files_browse":false,)"
            R"("files_from_host":false,"input":true,"modules":false,"recording":false,"restart":false})");
  const json::Value sent = *calls("invite_api")[4].args.find("body");
  EXPECT_EQ(member(sent, "note"), "Serwis");
  EXPECT_EQ(js("main", "document.querySelector('#inv-link').value"), "https://pontra.example/i/Nowe0001");
  EXPECT_EQ(text("main", "#inv-created-limits li:first-child"),
            "Pozwala: sterować myszą i klawiaturą, przesyłać pliki");
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#inv-list > li').length === 2"))
      << testing::PrintToString(api_calls()) << text("main", "#inv-list-error");
  EXPECT_EQ(text("main", "#inv-list li .who"), "Serwis") << "newest first";
  click("#inv-copy");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-copy-status').textContent !== ''"));
  // The service's web link opens in the desktop's browser through the shell, which refuses hosts of others.
  refuse("open_https", "bad_url");
  click("#inv-open-web");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-open-web-error').textContent !== ''"));
  EXPECT_EQ(text("main", "#inv-open-web-error"), "Ten adres jest niedozwolony.");
  ASSERT_EQ(call_count("open_https"), 1u);
  EXPECT_EQ(json::write(calls("open_https")[0].args), R"({"url":"https://pontra.example/i/Nowe0001"})");
  snapshot("main", "main-invites");

  // Revoking: Cancel sends nothing; confirmed, the service and the host service forget it once each.
  const std::string revoke = "#inv-list li[data-id=\"krv_i_Stare01\"] .revoke";
  click(revoke);
  ASSERT_TRUE(wait_js("main", "document.querySelector('#confirm-cancel')"));
  EXPECT_NE(js("main", "document.querySelector('.dialog').textContent").find("„Pani Ala”"), std::string::npos);
  click("#confirm-cancel");
  ASSERT_TRUE(wait_js("main", "!document.querySelector('#confirm-cancel')"));
  const std::size_t before = call_count("invite_api");
  set_list(kNew);
  click(revoke);
  ASSERT_TRUE(wait_js("main", "document.querySelector('#confirm-yes')"));
  click("#confirm-yes");
  ASSERT_TRUE(wait_calls("forget_invite"));
  ASSERT_TRUE(wait_js("main", "document.querySelectorAll('#inv-list > li').length === 1"));
  EXPECT_EQ(json::write(calls("forget_invite")[0].args), R"({"id":"krv_i_Stare01"})");
  EXPECT_EQ(api_calls()[before], "DELETE /invites/krv_i_Stare01");
  EXPECT_EQ(call_count("forget_invite"), 1u);
}

// The invitations this computer kept could not be read: the tab says so above the service's list, in words.
TEST_F(InvitesPageTest, UnreadableInvitationsOfThisComputerAreToldAboveTheList) {
  answer("unreadable_lists", R"([{"list":"invites","path":"/home/ewa/.local/share/pontra/invites.json",
    "moved_to":"/home/ewa/.local/share/pontra/invites.json.bad-1767222000"}])");
  open_invites();
  ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-unreadable .list-unreadable')"));
  EXPECT_EQ(text("main", "#inv-unreadable"),
            "Nie udało się odczytać zaproszeń zapisanych na tym komputerze. Zaproszenia utworzone wcześniej nie "
            "wpuszczą już gościa bez Twojej zgody, a zaproszenia bez nadzoru przestały działać.Dawny plik "
            "przeniesiono do: /home/ewa/.local/share/pontra/invites.json.bad-1767222000");
  EXPECT_EQ(js("main", "document.querySelectorAll('#lists-banner .list-unreadable').length"), "1");
  js("main", "(document.querySelector('#inv-sec-list').scrollIntoView(), 0)");
  screen_snapshot("main", "main-invites-unreadable");

  ASSERT_NO_FATAL_FAILURE(english_from_settings("#nav-invites"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-unreadable .list-unreadable')"));
  EXPECT_EQ(text("main", "#inv-unreadable"),
            "The invitations kept on this computer could not be read. Invitations made earlier no longer let a guest "
            "in without your consent, and unattended invitations no longer work.The old file was moved to: "
            "/home/ewa/.local/share/pontra/invites.json.bad-1767222000");
  js("main", "(document.querySelector('#inv-sec-list').scrollIntoView(), 0)");
  screen_snapshot("main", "main-invites-unreadable-en");
  js("main", "localStorage.clear()");
}

TEST_F(InvitesPageTest, RefusalsOfTheServiceShowTheirTexts) {
  struct Case {
    const char* error;  // the command's failure
    const char* list;   // else the service's answer to the list
    const char* expected;
  };
  const Case cases[] = {
      {"no_host", nullptr, "Usługa połączeń nie działa."},
      {"", R"({"status":500,"body":"x"})", "Usługa odmówiła (kod 500)."},
      {"", R"({"status":403,"body":{"error":"limit"}})",
       "Ten komputer ma już tyle zaproszeń, ile może. Najpierw unieważnij jedno."},
  };
  open_invites();
  for (const Case& c : cases) {
    if (c.list) {
      set_service_error("");
      answer("invite_api", c.list);
    } else {
      set_service_error(c.error);
    }
    click("#inv-refresh");
    ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-list-error').textContent === " + quoted(c.expected)))
        << c.expected << " / " << text("main", "#inv-list-error");
  }
}

// A service this computer cannot reach, or one without the part asked for, is said in words in both languages:
// never the host's own code, and never as an invitation that does not exist.
TEST_F(InvitesPageTest, AServiceOutOfReachIsSaidInWords) {
  struct Case {
    const char* error;  // the command's failure
    const char* list;   // else the service's answer to the list
    const char* pl;
    const char* en;
  };
  const Case cases[] = {
      {"network:bad_signal_url", nullptr,
       "Adres serwera w Ustawieniach (Sieć) nie wskazuje usługi zaproszeń i pomocy: musi kończyć się na „/ws”, na "
       "przykład wss://serwer.example/ws.",
       "The server address in Settings (Network) does not lead to the service for invitations and help: it has to "
       "end in “/ws”, for example wss://server.example/ws."},
      {"network:Connection refused", nullptr,
       "Nie udało się połączyć z usługą. Sprawdź połączenie i spróbuj ponownie.",
       "The service could not be reached. Check the connection and try again."},
      {"", R"({"status":404,"body":{"error":"not_found"}})", "Usługa nie oferuje tej możliwości.",
       "The service does not offer this."},
  };
  open_invites();
  for (const bool english : {false, true}) {
    if (english) {
      ASSERT_NO_FATAL_FAILURE(english_from_settings("#nav-invites"));
      ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-list-error')?.textContent !== '' && "
                                  "!document.querySelector('#inv-refresh').disabled"));
    }
    for (const Case& c : cases) {
      const std::string want = english ? c.en : c.pl;
      if (c.list) {
        answer("invite_api", c.list);
      } else {
        refuse("invite_api", c.error);
      }
      click("#inv-refresh");
      ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-list-error').textContent === " + quoted(want)))
          << want << " / " << text("main", "#inv-list-error");
      if (std::string_view(c.error) == "network:bad_signal_url") {
        js("main", "document.querySelector('#inv-list-error').scrollIntoView()");
        screen_snapshot("main", english ? "main-invites-bad-address-en" : "main-invites-bad-address-pl");
      }
    }
  }
  js("main", "localStorage.clear()");
}

// Revoking when the service has forgotten the invitation already (404) still makes this computer forget it; any
// other refusal leaves both as they are and says so.
TEST_F(InvitesPageTest, RevokingFollowsWhatTheServiceKnows) {
  struct Case {
    int status;
    std::size_t forgets;
    const char* error;
  };
  const Case cases[] = {{500, 0, "Usługa odmówiła (kod 500)."}, {404, 1, ""}};
  open_invites();
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu_);
      delete_status_ = c.status;
    }
    const std::size_t before = call_count("invite_api");
    click("#inv-list li[data-id=\"krv_i_Stare01\"] .revoke");
    ASSERT_TRUE(wait_js("main", "document.querySelector('#confirm-yes')"));
    click("#confirm-yes");
    ASSERT_TRUE(wait_calls("invite_api", before + 1));
    if (c.forgets) {
      ASSERT_TRUE(wait_calls("forget_invite"));
    } else {
      ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-list .field-error').textContent !== ''"));
      EXPECT_EQ(text("main", "#inv-list .field-error"), c.error);
    }
    EXPECT_EQ(call_count("forget_invite"), c.forgets) << c.status;
  }

  // An unattended invitation: no question here, its PIN shown once beside the link.
  click("#inv-unattended");
  EXPECT_EQ(js("main", "document.querySelector('#inv-ask').disabled && !document.querySelector('#inv-ask').checked"),
            "true");
  click("#inv-create");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-pin')"));
  EXPECT_EQ(text("main", "#inv-pin"), "PIN dla gościa: 4821. Wyślij go osobno, nie razem z linkiem.");
  const json::Value rec = *calls("register_invite").back().args.find("invite");
  EXPECT_EQ(rec.find("unattended")->as_bool(), std::optional<bool>(true));
  EXPECT_EQ(rec.find("require_accept")->as_bool(), std::optional<bool>(false));
  EXPECT_EQ(rec.find("require_pin")->as_bool(), std::optional<bool>(true));
}

TEST_F(InvitesPageTest, ALinkIsFollowedOnlyAfterContinue) {
  // Parked at start: shown, nothing resolved until Continue; then resolved once and connected with its ticket.
  answer("take_pending_invite", R"("Ab3_x-9Zq")");
  open_main();
  ASSERT_TRUE(wait_js("main", "document.querySelector('#link-banner')"));
  EXPECT_EQ(text("main", "#link-text"), "Zostanie otwarte zaproszenie Ab3_x-9Zq.");
  EXPECT_EQ(call_count("invite_api"), 0u);
  EXPECT_EQ(call_count("open_viewer"), 0u);
  click("#link-continue");
  ASSERT_TRUE(wait_calls("open_viewer"));
  EXPECT_EQ(json::write(calls("open_viewer")[0].args),
            R"({"password":null,"target":"482913570","ticket":"krv_i_Gosc01"})");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-follow-status').textContent !== ''"));
  EXPECT_EQ(text("main", "#inv-follow-status"), "Łączenie z Dom na zaproszenie.");
  const std::vector<std::string> resolved = api_calls();
  EXPECT_EQ(std::count(resolved.begin(), resolved.end(), "POST /invites/Ab3_x-9Zq/target"), 1);

  // Pasted: a text that is no invitation link is named; a link goes to the shell, whose event brings the banner.
  answer("take_pending_invite", "null");
  answer("open_invite_link", "false");
  js("main", "(document.querySelector('#inv-open-url').value = 'https://example.com/x', 0)");
  click("#inv-open");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-open-error').textContent !== ''"));
  EXPECT_EQ(text("main", "#inv-open-error"), "To nie jest link zaproszenia.");
  answer("open_invite_link", "true");
  answer("take_pending_invite", R"("Zzzzzzzz1")");
  js("main", "(document.querySelector('#inv-open-url').value = ' https://pontra.example/i/Zzzzzzzz1 ', 0)");
  click("#inv-open");
  ASSERT_TRUE(wait_calls("open_invite_link", 2));
  EXPECT_EQ(member(calls("open_invite_link")[1].args, "url"), "https://pontra.example/i/Zzzzzzzz1");
  emit("main", "invite-open", R"("Zzzzzzzz1")");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#link-banner')"));
  // An unknown code: the service's refusal is named and nothing connects.
  click("#link-continue");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#inv-follow-error').textContent !== ''"));
  EXPECT_EQ(text("main", "#inv-follow-error"), "Zaproszenie nie istnieje albo wygasło.");
  EXPECT_EQ(call_count("open_viewer"), 1u);
}

TEST_F(InvitesPageTest, QuickHelpAsksWithATicketAndTheQueueOpensFromThePopup) {
  open_main();
  emit("main", "help-queue-open", "null");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#help-queue li')"));
  EXPECT_EQ(js("main", "document.activeElement.id"), "help-queue-title");
  EXPECT_EQ(js("main", "document.querySelectorAll('#help-queue li').length"), "1") << "the entry without a usable id";
  EXPECT_EQ(text("main", "#help-queue li .who"), "<b>Jan</b>");
  EXPECT_EQ(text("main", "#help-queue li .excerpt"), "Nie drukuje <i>nic</i>");
  EXPECT_EQ(js("main", "document.querySelector('#help-queue b, #help-queue i')"), "");
  // Connecting takes the request first; one taken by someone else meanwhile is said so and nothing connects.
  {
    std::lock_guard lock(mu_);
    confirm_status_ = 404;
  }
  js("main", "document.querySelector('#help-queue li .primary').click()");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#help-queue li .field-error').textContent !== ''"));
  EXPECT_EQ(text("main", "#help-queue li .field-error"), "Tę prośbę przyjął już ktoś inny albo została wycofana.");
  EXPECT_EQ(call_count("open_viewer"), 0u);
  {
    std::lock_guard lock(mu_);
    confirm_status_ = 200;
  }
  js("main", "document.querySelector('#help-queue li .primary').click()");
  ASSERT_TRUE(wait_calls("open_viewer"));
  EXPECT_EQ(json::write(calls("open_viewer")[0].args), R"({"password":null,"target":"482913570"})");
  const std::vector<std::string> taken = api_calls();
  EXPECT_EQ(std::count(taken.begin(), taken.end(), "POST /help/requests/req-1/confirm"), 2);

  // What asking lets in is said before the button: who comes in, for how long, with what.
  EXPECT_EQ(text("main", "#help-ask-text"),
            "Serwisant, który przyjmie prośbę w ciągu najbliższej godziny, połączy się bez pytania i będzie mógł sterować "
            "myszą i klawiaturą. Sesję możesz zakończyć w każdej chwili.");
  EXPECT_EQ(js("main", "!!(document.querySelector('#help-ask-text').compareDocumentPosition("
                       "document.querySelector('#help-ask')) & Node.DOCUMENT_POSITION_FOLLOWING)"),
            "true");
  js("main", "(document.querySelector('#help-ask-text').scrollIntoView(), 0)");
  screen_snapshot("main", "main-invites-quick-help-pl");
  // A service without quick help says so, not that an invitation is missing; no ticket is held for nothing.
  {
    std::lock_guard lock(mu_);
    help_status_ = 404;
  }
  click("#help-ask");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#help-ask-error').textContent !== ''"));
  EXPECT_EQ(text("main", "#help-ask-error"), "Usługa nie oferuje tej możliwości.");
  EXPECT_EQ(call_count("help_ticket"), 0u);
  {
    std::lock_guard lock(mu_);
    help_status_ = 201;
  }
  // Asking: the service's request, then its ticket; the host service's refusal shows its text.
  refuse("help_ticket", "busy");
  js("main", "(document.querySelector('#help-category-input').value = 'Poczta', 0)");
  click("#help-ask");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#help-ask-error').textContent !== ''"));
  EXPECT_EQ(text("main", "#help-ask-error"), "Zajęte, spróbuj za chwilę.");
  answer("help_ticket", "null");
  click("#help-ask");
  ASSERT_TRUE(wait_js("main", "document.querySelector('#help-ask-status').textContent !== ''"));
  ASSERT_EQ(call_count("help_ticket"), 2u);
  EXPECT_EQ(json::write(calls("help_ticket")[1].args), R"({"requestId":"req-77","ttlSecs":3600})");
  const std::vector<std::string> asked = api_calls();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "POST /help/requests"), 3);
  EXPECT_EQ(member(*calls("invite_api").back().args.find("body"), "category"), "Poczta");
  ASSERT_NO_FATAL_FAILURE(english_from_settings("#nav-invites"));
  ASSERT_TRUE(wait_js("main", "document.querySelector('#help-ask-text')?.textContent.startsWith('The technician')"));
  js("main", "(document.querySelector('#help-ask-text').scrollIntoView(), 0)");
  screen_snapshot("main", "main-invites-quick-help-en");
}

}  // namespace
}  // namespace pontra::test
