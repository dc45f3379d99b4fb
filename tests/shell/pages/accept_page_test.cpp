// The consent window's page over scripted commands: the request card, the drawer and its collapsed bar, and
// the end of the session.

#include <gtest/gtest.h>

#include <ctime>

#include "engine/util/json.hpp"
#include "shell/commands/bitlocker.hpp"
#include "shell/pages/fake_bridge.hpp"
#include "shell/pages/key_file_crypto.hpp"
#include "shell/pages/page_fixture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

const char* kPerm = R"({"input":true,"clipboard":true,"files":true,"files_from_host":false,"audio":false,)"
                    R"("restart":false,"diag":true,"recording":false,"modules":false,"draw":true,"files_browse":false})";

// Today's date in UTC as YYYY-MM-DD.
std::string utc_day() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string request(const std::string& facts) {
  return R"({"session":"s-1","from_id":"123456789","from_name":"<img src=x onerror=alert(1)>",)" + facts + "}";
}

class AcceptPageTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    answer("get_config", R"({"scam_warning_seen":false})");
    answer("debug_log", "null");
  }
  void open_accept(const std::string& ready, int height = 680) {
    open_page("accept-s-1", "accept.html?session=s-1", ready, 440, height);
    // Keeps the call texts as the page sends them, to see the order of their keys.
    js(kLabel, R"((() => { window.sent = []; const post = window.postMessage.bind(window);
      window.postMessage = (m, o) => { if (m && m.__pontraCall) window.sent.push(m.text); return post(m, o); }; return 0; })())");
  }
  std::string sent(const std::string& command) {
    return js(kLabel, "window.sent.map(JSON.parse).filter(c => c.cmd === '" + command + "').map(c => JSON.stringify(c.args)).pop()");
  }
  // Compares the arguments a command received with a JSON text, whatever the order of the keys.
  static std::string same(const std::string& text) { return json::write(*json::parse(text)); }
  std::string warnings() {
    return js(kLabel, "[...document.querySelectorAll('[data-warn]')].map(e => e.dataset.warn).join(',')");
  }
  bool size_is(int width, int height) {
    return pump_until([&] {
      auto s = shell_->inner_size(kLabel);
      return s && s->width == width && s->height == height;
    }, 10s);
  }
  // A session of this window already running, with the permissions of kPerm.
  static std::string active_session() {
    return request(std::string(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
      "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,"active":true,"perm":)") +
                   kPerm + R"(,"access":"attended","account":null)");
  }
  static constexpr const char* kLabel = "accept-s-1";
};

TEST_F(AcceptPageTest, RequestCardShowsFactsAsTextAndAcceptsWithAllFlags) {
  // The settings come late: a press before they arrive still meets the scam warning.
  answer("get_config", R"({"scam_warning_seen":false})", 1500ms);
  answer("get_session", request(R"("from_alias":"biuro@pontra","alias_changed_recently":true,"alias_prev_until":null,
    "own_device":false,"message":"Dzień dobry, tu serwis.","via_invite":null,
    "tech":{"account":true,"name":"Jan","company":"Serwis sp.","country":"DE","verified":false,"paid":false,
      "account_days":3,"other_country":true},
    "net":{"country":"DE","host_country":"PL","unusual_country":true,"proxy":true,"hosting":false,"org":null},
    "active":false,"perm":null,"access":null,"account":null)"));
  open_accept("document.querySelector('#request-title')");
  // The caller's name is text: its characters show, no element comes of it.
  EXPECT_EQ(text(kLabel, "#caller-name"), "<img src=x onerror=alert(1)>");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('img').length"), "0");
  EXPECT_EQ(warnings(), "acc.warn_alias,acc.warn_country,acc.warn_proxy,acc.warn_unverified");
  EXPECT_NE(text(kLabel, "#warnings").find("Niemcy"), std::string::npos);
  EXPECT_EQ(text(kLabel, "#caller-message"), "Dzień dobry, tu serwis.");
  // The heading has the focus, and Refuse comes before Accept.
  EXPECT_EQ(js(kLabel, "document.activeElement.id"), "request-title");
  EXPECT_EQ(js(kLabel, "[...document.querySelectorAll('button')].map(b => b.id).filter(i => i === 'refuse' || i === 'accept').join(',')"),
            "refuse,accept");
  snapshot(kLabel, "consent-request-warnings");

  // The same card for an own device that came by invitation without input: no warnings, the invitation's facts.
  emit(kLabel, "host-event", R"({"type":"incoming_request",)" + request(R"("from_alias":null,
    "alias_changed_recently":false,"alias_prev_until":null,"own_device":true,"message":null,
    "via_invite":{"invite_id":"i1","created_at":1,"session_limit_secs":null,"input":false,"clipboard":true,
      "note":"Pomoc z drukarką","help":false},"tech":null,"net":null)").substr(1));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#invite-note')"));
  EXPECT_EQ(warnings(), "");
  EXPECT_EQ(js(kLabel, "document.querySelector('#perm-input').checked"), "false");
  EXPECT_EQ(js(kLabel, "document.querySelector('#perm-clipboard').checked"), "true");
  js(kLabel, "(document.querySelector('#perm-input').click(), 0)");

  // Accept: the scam warning first, then all eleven flags in order.
  refuse("accept", "perm.remote_input");
  ASSERT_TRUE(click_settled(kLabel, "#accept"));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#scam-ack')"));
  EXPECT_EQ(call_count("accept"), 0u);
  ASSERT_TRUE(click_settled(kLabel, "#scam-ack"));
  ASSERT_TRUE(wait_calls("accept"));
  EXPECT_EQ(sent("accept"), std::string(R"({"session":"s-1","perm":)") + kPerm + "}");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#accept-error').textContent.length > 0"));
  EXPECT_NE(text(kLabel, "#accept-error").find("zdalnie steruje"), std::string::npos);
  EXPECT_EQ(js(kLabel, "document.querySelector('#request-title') !== null"), "true");

  answer("accept", "null");
  ASSERT_TRUE(click_settled(kLabel, "#accept"));
  ASSERT_TRUE(wait_calls("accept", 2));
  EXPECT_EQ(js(kLabel, "document.querySelector('#scam-ack')"), "");
  emit(kLabel, "host-event", std::string(R"({"type":"session_started","session":"s-1","from_name":"Jan","trusted":false,"perm":)") +
                                 kPerm + R"(,"access":"attended","account":null,"masking_partial":false})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#drawer-title')?.textContent === 'Jan'"));
  EXPECT_EQ(js(kLabel, "document.querySelector('#masking')"), "");
}

// A caller through an invitation: the card names the invitation as text and its session limit; a right the
// invitation leaves out is off, cannot be ticked and says why, in either language; Accept sends none of them.
TEST_F(AcceptPageTest, AnInvitationsLimitsAreShownAndAcceptSendsNoMore) {
  answer("get_session", request(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,
    "via_invite":{"invite_id":"i1","created_at":1,"session_limit_secs":1800,"input":true,"clipboard":false,
      "note":"<b>Drukarka</b> u babci","help":false,
      "allows":{"input":true,"clipboard":false,"files":false,"files_from_host":false,"audio":true,"restart":false,
        "diag":false,"recording":true,"modules":false,"draw":true,"files_browse":false}},
    "tech":null,"net":null,"active":false,"perm":null,"access":null,"account":null)"));
  answer("accept", "null");
  open_accept("document.querySelector('#request-title')");
  EXPECT_EQ(text(kLabel, "#invite-note"), "<b>Drukarka</b> u babci");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#invite-via b').length"), "0");
  EXPECT_EQ(text(kLabel, "#invite-via"), "Łączy się przez zaproszenie „<b>Drukarka</b> u babci”.");
  EXPECT_NE(text(kLabel, "#invite-limit").find("30 min"), std::string::npos);

  // Each row as flag, ticked (+) or not (-), disabled (!), and the reason it is described by; the rights left
  // out come after the others, under their reason, which a person sees.
  const std::string rows =
      "[...document.querySelectorAll('.request .perms input')].map(i => i.id.slice(5) + (i.checked ? '+' : '-') + "
      "(i.disabled ? '!' : '') + (i.getAttribute('aria-describedby') ? ' (' + "
      "document.getElementById(i.getAttribute('aria-describedby')).textContent + ')' : '')).join(', ')";
  const auto left_out = [](const std::string& why) {
    std::string out;
    for (const char* k : {"clipboard", "files", "files_from_host", "restart", "diag", "modules", "files_browse"}) {
      out += std::string(", ") + k + "-! (" + why + ")";
    }
    return out;
  };
  EXPECT_EQ(js(kLabel, rows), "input+, audio-, recording-, draw+" + left_out("Zaproszenie tego nie obejmuje"));
  EXPECT_EQ(js(kLabel, "document.querySelector('#perm-outside').offsetHeight > 0"), "true");
  // A click on a left-out right changes nothing; one on an allowed right ticks it.
  js(kLabel, "(document.querySelector('label[for=perm-files]').click(), document.querySelector('#perm-diag').click(), "
             "document.querySelector('#perm-audio').click(), 0)");
  snapshot(kLabel, "consent-invitation-pl");

  // In English the same card, with the choice kept.
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(
      wait_js(kLabel, "document.querySelector('#perm-outside')?.textContent === 'Not included in the invitation'"));
  EXPECT_EQ(text(kLabel, "#invite-via"), "Connects through the invitation “<b>Drukarka</b> u babci”.");
  EXPECT_EQ(js(kLabel, rows), "input+, audio+, recording-, draw+" + left_out("Not included in the invitation"));
  snapshot(kLabel, "consent-invitation-en");

  ASSERT_TRUE(click_settled(kLabel, "#accept"));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#scam-ack')"));
  ASSERT_TRUE(click_settled(kLabel, "#scam-ack"));
  ASSERT_TRUE(wait_calls("accept"));
  EXPECT_EQ(same(sent("accept")),
            same(R"({"session":"s-1","perm":{"input":true,"clipboard":false,"files":false,"files_from_host":false,)"
                 R"("audio":true,"restart":false,"diag":false,"recording":false,"modules":false,"draw":true,)"
                 R"("files_browse":false}})"));

  // The drawer's switches: the host grants nothing the invitation leaves out later either.
  emit(kLabel, "host-event", R"({"type":"session_started","session":"s-1","from_name":"Jan","trusted":false,)"
       R"("perm":{"input":true,"clipboard":false,"files":false,"files_from_host":false,"audio":true,"restart":false,)"
       R"("diag":false,"recording":false,"modules":false,"draw":true,"files_browse":false},)"
       R"("access":"invite","account":null,"masking_partial":false})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#drawer-title')?.textContent === 'Jan'"));
  const std::string switches =
      "[...document.querySelectorAll('.drawer .perms input')].map(i => i.id.slice(6) + (i.checked ? '+' : '-') + "
      "(i.disabled ? '!' : '') + (i.getAttribute('aria-describedby') ? ' (' + "
      "document.getElementById(i.getAttribute('aria-describedby')).textContent + ')' : '')).join(', ')";
  const std::string why = " (Not included in the invitation)";
  EXPECT_EQ(js(kLabel, switches), "input+, clipboard-!" + why + ", files-!" + why + ", files_from_host-!" + why +
                                      ", audio+, restart-!" + why + ", recording-, modules-!" + why +
                                      ", draw+, files_browse-!" + why);
  snapshot(kLabel, "consent-invitation-drawer-en");
  refuse("set_permission", "perm.need_confirm");
  js(kLabel, "(document.querySelector('#dperm-files').click(), document.querySelector('#dperm-recording').click(), 0)");
  ASSERT_TRUE(wait_calls("set_permission"));
  EXPECT_EQ(calls("set_permission").back().args.find("name")->as_string().value_or(""), "recording");
  EXPECT_EQ(call_count("set_permission"), 1u);
}

// A desktop where some programs' password windows cannot be covered says so in the drawer, whether the session
// started before the window opened or after.
// A Wayland desktop whose portal has no remote control: the request card and the drawer keep control off, disabled
// and under the reason, Accept sends it off, and the drawer says why the screen cannot be shared and what to do.
TEST_F(AcceptPageTest, ControlThisDesktopCannotTakeIsOffAndAFailedScreenShareIsExplained) {
  answer("linux_status", R"({"session":"wayland","pipewire":true,"consent":false,"audio":true,"input":false,)"
                         R"("input_reason":"no_remote_desktop"})");
  answer("get_session", request(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,
    "active":false,"perm":null,"access":null,"account":null)"));
  answer("get_config", R"({"scam_warning_seen":true})");
  open_accept("document.querySelector('#request-title') && document.querySelector('#perm-input')?.disabled");
  EXPECT_EQ(js(kLabel, "document.querySelector('#perm-input').checked"), "false");
  EXPECT_EQ(text(kLabel, "label[for=perm-input]"),
            "Sterowanie myszą i klawiaturąNiedostępne na tym komputerze: ten pulpit nie pozwala innym programom używać "
            "swojej myszy i klawiatury (jego portal pulpitu nie ma zdalnego sterowania).");
  js(kLabel, "(document.querySelector('label[for=perm-input]').click(), 0)");
  EXPECT_EQ(js(kLabel, "document.querySelector('#perm-input').checked"), "false");
  snapshot(kLabel, "consent-no-input-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#perm-input-na')?.textContent.startsWith('Not available here')"));
  EXPECT_EQ(text(kLabel, "#perm-input-na"),
            "Not available here: this desktop does not let other programs use its mouse and keyboard (its desktop "
            "portal has no remote control).");
  snapshot(kLabel, "consent-no-input-en");
  answer("accept", "null");
  ASSERT_TRUE(click_settled(kLabel, "#accept"));
  ASSERT_TRUE(wait_calls("accept"));
  EXPECT_EQ(json::write(*json::parse(sent("accept"))->find("perm")->find("input")), "false");

  emit(kLabel, "host-event", std::string(R"({"type":"session_started","session":"s-1","from_name":"Jan","trusted":false,"perm":)") +
                                 kPerm + R"(,"access":"attended","account":null,"masking_partial":false})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#drawer-title')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('#dperm-input').checked"), "false");
  EXPECT_EQ(js(kLabel, "document.querySelector('#dperm-input').disabled"), "true");
  EXPECT_EQ(text(kLabel, "#dperm-input-why").rfind("Not available here: this desktop", 0), 0u);
  emit(kLabel, "host-event", R"({"type":"capture_state","session":"s-1","state":"Portal request didn't succeed with no information"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#capture-failed')"));
  EXPECT_EQ(text(kLabel, "#capture-failed"),
            "Your screen cannot be shared: the desktop's screen-sharing service could not start sharing the screen."
            "Check that the desktop portal's part for your desktop (xdg-desktop-portal-gnome, -kde or -wlr) and PipeWire "
            "with WirePlumber are installed and running, then choose Allow in the screen-sharing guide. Pontra tries "
            "again by itself.Details: Portal request didn't succeed with no information");
  snapshot(kLabel, "drawer-capture-failed-en");
  emit(kLabel, "lang-changed", R"({"lang":"pl"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#capture-failed')?.textContent.startsWith('Nie można')"));
  EXPECT_EQ(text(kLabel, "#capture-failed p"),
            "Nie można udostępnić Twojego ekranu: usługa udostępniania ekranu pulpitu nie zdołała zacząć udostępniać "
            "ekranu.");
  snapshot(kLabel, "drawer-capture-failed-pl");
  emit(kLabel, "host-event", R"({"type":"capture_state","session":"s-1","state":""})");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#capture-failed')"));
}

TEST_F(AcceptPageTest, TheDrawerSaysWhenSomePasswordWindowsCannotBeCovered) {
  answer("get_session", request(std::string(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,"active":true,"perm":)") + kPerm +
                                R"(,"access":"attended","account":null,"masking_partial":true)"));
  open_accept("document.querySelector('#drawer-title')");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#masking')"));
  EXPECT_EQ(text(kLabel, "#masking"), "Na tym pulpicie nie da się zasłonić okien haseł niektórych programów.");
  emit(kLabel, "host-event", std::string(R"({"type":"session_started","session":"s-1","from_name":"Jan","trusted":false,"perm":)") +
                                 kPerm + R"(,"access":"attended","account":null,"masking_partial":true})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#masking').length === 1"));
}

TEST_F(AcceptPageTest, DrawerBarAndEnd) {
  answer("get_session", active_session());
  respond("set_permission", [](const json::Value& args) -> Reply {
    if (args.find("confirmed")->as_bool() != true) return {false, "perm.need_confirm"};
    std::string perm = kPerm;
    perm.replace(perm.find("\"files_from_host\":false"), 23, "\"files_from_host\":true");
    return {true, perm};
  });
  for (const char* c : {"send_chat", "cancel_transfer", "answer_module_request", "stay_connected", "end"}) answer(c, "null");
  open_accept("document.querySelector('#drawer-title')");

  // A grant asks first; Escape closes the question and gives the focus back to the switch.
  focus_window(kLabel);
  js(kLabel, "(document.querySelector('#dperm-files_from_host').focus(), 0)");
  press(kSpace);
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#confirm-yes')"));
  EXPECT_EQ(json::write(calls("set_permission")[0].args), same(R"({"session":"s-1","name":"files_from_host","value":true,"confirmed":false})"));
  press(kEsc);
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#confirm-yes')"));
  EXPECT_EQ(js(kLabel, "document.activeElement.id"), "dperm-files_from_host");
  EXPECT_EQ(js(kLabel, "document.activeElement.checked"), "false");
  EXPECT_EQ(call_count("set_permission"), 1u);
  press(kSpace);
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#confirm-yes')"));
  js(kLabel, "(document.querySelector('#confirm-yes').click(), 0)");
  ASSERT_TRUE(wait_calls("set_permission", 3));
  EXPECT_TRUE(calls("set_permission")[2].args.find("confirmed")->as_bool().value_or(false));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#dperm-files_from_host').checked"));

  // Chat both ways.
  js(kLabel, "(document.querySelector('#chat-input').focus(), 0)");
  type("hej");
  press(kEnter);
  ASSERT_TRUE(wait_calls("send_chat"));
  EXPECT_EQ(json::write(calls("send_chat")[0].args), same(R"({"session":"s-1","text":"hej"})"));
  // The own line shows once the send is answered; the host's line comes after it.
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#chat-log li').length === 1"));
  emit(kLabel, "host-event", R"({"type":"chat","session":"s-1","text":"<b>witam</b>"})");
  emit(kLabel, "host-event", R"({"type":"chat","session":"other","text":"not ours"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#chat-log li').length === 2"));
  EXPECT_EQ(js(kLabel, "[...document.querySelectorAll('#chat-log .text')].map(e => e.textContent).join('|')"),
            "hej|<b>witam</b>");
  // A long line typed key by key goes out whole: nothing caps what the person writes.
  std::string typed;
  for (int i = 0; i < 30; ++i) typed += "0123456789";
  js(kLabel, "(document.querySelector('#chat-input').focus(), 0)");
  type(typed);
  press(kEnter);
  ASSERT_TRUE(wait_calls("send_chat", 2));
  EXPECT_EQ(*calls("send_chat")[1].args.find("text")->as_string(), typed);
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#chat-log li').length === 3"));
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#chat-log .text')[2].textContent.length"), "300");

  // A transfer row cancels, a module question answers, an idle warning keeps the session.
  emit(kLabel, "host-event", R"({"type":"transfer","session":"s-1","id":7,"direction":"to_host","kind":"files",
    "files":["raport.pdf"],"done":10,"total":100,"state":"running"})");
  emit(kLabel, "host-event", R"({"type":"module_request","session":"s-1","id":3,"module":"processes","args":{}})");
  emit(kLabel, "host-event", R"({"type":"idle_warning","session":"s-1","left_secs":30})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#idle-btn') && document.querySelector('[data-transfer=\"7\"]')"));
  snapshot(kLabel, "consent-drawer-chat");
  // A viewer's line over 4,000 characters is cut, and the window says by how much.
  emit(kLabel, "host-event", R"({"type":"chat","session":"s-1","text":")" + std::string(4010, 'w') + R"("})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#chat-log li').length === 4"));
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#chat-log .text')[3].textContent.length"), "4000");
  EXPECT_EQ(text(kLabel, "#chat-log li:last-child .cut"), " (wiadomość skrócona o 10 znaków)");
  js(kLabel, "(document.querySelector('[data-transfer=\"7\"]').click(), 0)");
  ASSERT_TRUE(click_settled(kLabel, "#questions .allow"));
  js(kLabel, "(document.querySelector('#idle-btn').click(), 0)");
  ASSERT_TRUE(wait_calls("cancel_transfer") && wait_calls("answer_module_request") && wait_calls("stay_connected"));
  EXPECT_EQ(json::write(calls("cancel_transfer")[0].args), same(R"({"session":"s-1","id":7})"));
  EXPECT_EQ(json::write(calls("answer_module_request")[0].args), same(R"({"session":"s-1","id":3,"allow":true})"));
  EXPECT_EQ(json::write(calls("stay_connected")[0].args), same(R"({"session":"s-1"})"));

  // Collapsed to the bar, times the scale factor, and open again.
  auto scale = shell_->scale_factor(kLabel);
  ASSERT_TRUE(scale);
  emit(kLabel, "drawer-collapse", "null");
  EXPECT_TRUE(size_is(static_cast<int>(360 * *scale), static_cast<int>(56 * *scale)));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#bar-end')"));
  emit(kLabel, "host-event", R"({"type":"chat","session":"s-1","text":"jesteś?"})");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#chat-dot').hidden"));
  snapshot(kLabel, "consent-collapsed-bar");
  auto pos = shell_->outer_position(kLabel);
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->y, 0);
  emit(kLabel, "drawer-open", "null");
  EXPECT_TRUE(size_is(static_cast<int>(440 * *scale), static_cast<int>(680 * *scale)));
  // The open drawer keeps every line, the one that came while collapsed too.
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#chat-log li').length === 5"));

  // The end: the reason shows, and Close closes the window.
  emit(kLabel, "host-event", R"({"type":"session_ended","session":"s-1","reason":"viewer_gone"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#end-reason')"));
  EXPECT_EQ(text(kLabel, "#end-reason"), "Powód: Program technika rozłączył się z serwerem.");
  // Clicked after the script has answered: the window may be gone before a result could come back.
  js(kLabel, "(setTimeout(() => document.querySelector('#close').click(), 0), 0)");
  EXPECT_TRUE(pump_until([&] { return !destroyed_.empty() && destroyed_.back() == kLabel; }, 10s));
}

// One question of the host: its kind, its arguments, and the sentence the person reads (empty: the window cannot
// describe it).
struct Asked {
  const char* kind;
  const char* args;
  const char* words;
};

TEST_F(AcceptPageTest, EveryQuestionSaysWhatWouldHappenAndAnUnknownOneCanOnlyBeRefused) {
  answer("get_session", request(std::string(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,"active":true,"perm":)") +
                                kPerm + R"(,"access":"attended","account":null)"));
  for (const char* c : {"answer_module_request", "answer_file_request"}) answer(c, "null");
  open_accept("document.querySelector('#drawer-title')", 1000);

  // Two screens of questions, each shown at once and written out as a picture; the unknown one comes first, so
  // that the picture shows it.
  const std::vector<std::vector<Asked>> screens = {
      {
          {"format_disk", R"({"disk":"/dev/sda"})", ""},
          {"files_browse", "{}", "Łączący chce przeglądać pliki i foldery na tym komputerze."},
          {"files_write", R"({"path":"/home/ola/Dokumenty"})",
           "Łączący chce zapisać pliki w folderze /home/ola/Dokumenty. Jeśli zezwolisz, do końca sesji będzie mógł "
           "zapisywać pliki i tworzyć foldery na tym komputerze."},
          {"files_rename", R"({"path":["/home/ola/plan.txt","/home/ola/<b>plan</b>.txt"]})",
           "Łączący chce zmienić nazwę /home/ola/plan.txt na /home/ola/<b>plan</b>.txt."},
          {"files_delete", R"({"path":["/home/ola/a.doc","/home/ola/b.doc"]})",
           "Łączący chce usunąć z tego komputera 2 pozycje:"},
          {"console", R"({"shell":"bash"})",
           "Łączący chce otworzyć konsolę poleceń (bash) jako zwykły użytkownik, bez uprawnień administratora."},
          {"console_admin", R"({"shell":"bash"})",
           "Łączący chce otworzyć konsolę poleceń (bash) jako administrator. Polecenia w niej mogą zmienić cały "
           "system."},
          {"power_shutdown", "{}", "Łączący chce wyłączyć ten komputer."},
          {"voice_mic", "{}",
           "Łączący chce słyszeć mikrofon tego komputera: usłyszy wszystko, co mówi się przy nim, dopóki nie "
           "wyciszysz mikrofonu."},
          {"camera", "{}", "Łączący chce widzieć obraz z kamery tego komputera."},
      },
      {
          {"processes", R"({"action":"suspend","pid":1,"name":"init"})", ""},
          {"processes", R"({"action":"kill","pid":4242,"name":"<img src=x onerror=alert(1)>"})",
           "Łączący chce zakończyć proces <img src=x onerror=alert(1)> (PID 4242). Niezapisana praca w nim "
           "przepadnie."},
          {"services", R"({"action":"restart","name":"cups.service","display":"CUPS Scheduler"})",
           "Łączący chce ponownie uruchomić usługę CUPS Scheduler (cups.service)."},
          {"services", R"({"action":"startup","name":"cups.service","startup":"manual"})",
           "Łączący chce, aby usługa cups.service uruchamiała się tylko w razie potrzeby."},
          {"programs", R"({"action":"uninstall","name":"GIMP"})", "Łączący chce odinstalować program GIMP."},
          {"events", R"({"log":"security"})",
           "Łączący chce przeczytać dziennik zabezpieczeń tego komputera (logowania i zmiany kont)."},
          {"startup", "{}", "Łączący chce zobaczyć programy uruchamiane razem z systemem."},
          {"devices", R"({"action":"dev_disable","id":"pci-00:1f.3","name":"Karta dźwiękowa"})",
           "Łączący chce wyłączyć urządzenie Karta dźwiękowa."},
          {"travok", R"({"path":"/home/ola/Zdjęcia","show_names":true})",
           "Łączący chce sprawdzić, czy pliki w folderze /home/ola/Zdjęcia nie są uszkodzone, i zobaczyć ich nazwy."},
          {"travok", R"({"path":"/home/ola/Zdjęcia","action":"restore","files":[{"path":"2023/las.jpg"}],)"
           R"("destinations":["/home/ola/Zdjęcia/2023/las.jpg"]})",
           "Łączący chce przywrócić 1 plik z kwarantanny folderu /home/ola/Zdjęcia. Wróci na miejsce:"},
      },
  };
  std::uint32_t id = 10;
  for (std::size_t screen = 0; screen < screens.size(); ++screen) {
    const std::uint32_t first = id;
    for (const Asked& a : screens[screen]) {
      emit(kLabel, "host-event",
           R"({"type":"module_request","session":"s-1","id":)" + std::to_string(id++) + R"(,"module":")" + a.kind +
               R"(","args":)" + a.args + "}");
    }
    const std::string count = std::to_string(screens[screen].size());
    ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#questions > li').length === " + count));
    for (std::size_t i = 0; i < screens[screen].size(); ++i) {
      const Asked& a = screens[screen][i];
      const std::string item = "document.querySelectorAll('#questions > li')[" + std::to_string(i) + "]";
      const bool known = *a.words != '\0';
      EXPECT_EQ(js(kLabel, item + ".querySelector('.what').textContent"),
                known ? a.words : "Łączący prosi o coś, czego to okno nie potrafi opisać. Możesz tylko odmówić.")
          << a.kind << " " << a.args;
      // A question the window cannot describe has no Allow; every one can be refused.
      EXPECT_EQ(js(kLabel, item + ".querySelectorAll('button.allow').length"), known ? "1" : "0") << a.kind;
      EXPECT_EQ(js(kLabel, item + ".querySelectorAll('button.deny').length"), "1") << a.kind;
    }
    // The viewer's texts stay text: no element came of any argument.
    EXPECT_EQ(js(kLabel, "document.querySelectorAll('#questions img, #questions b').length"), "0");
    snapshot(kLabel, "consent-questions-" + std::to_string(screen + 1));

    if (screen == 0) {
      // The files to delete are listed one by one.
      EXPECT_EQ(js(kLabel,
                   "[...document.querySelectorAll('#questions > li')[4].querySelectorAll('.items li')]"
                   ".map(e => e.textContent).join('|')"),
                "/home/ola/a.doc|/home/ola/b.doc");
      // The unknown one is refused; a settled one (the host reports its state) leaves the list.
      js(kLabel, "(document.querySelectorAll('#questions > li')[0].querySelector('.deny').click(), 0)");
      ASSERT_TRUE(wait_calls("answer_module_request"));
      EXPECT_EQ(json::write(calls("answer_module_request")[0].args),
                same(R"({"session":"s-1","id":)" + std::to_string(first) + R"(,"allow":false})"));
      emit(kLabel, "host-event",
           R"({"type":"module_state","session":"s-1","id":)" + std::to_string(first + 1) +
               R"(,"module":"files_browse","state":"denied","detail":"timeout","result":null})");
      ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#questions > li').length === 8"));
      EXPECT_EQ(
          js(kLabel, "document.querySelector('#questions > li .what').textContent.startsWith('Łączący chce zapisać')"),
          "true");
      // The rest are allowed one after another, the last one first.
      for (int left = 8; left > 0; --left) {
        ASSERT_TRUE(click_settled(kLabel, "#questions > li:last-child .allow"));
        ASSERT_TRUE(
            wait_js(kLabel, "document.querySelectorAll('#questions > li').length === " + std::to_string(left - 1)));
      }
      EXPECT_EQ(call_count("answer_module_request"), 9u);
      EXPECT_EQ(json::write(calls("answer_module_request")[1].args),
                same(R"({"session":"s-1","id":)" + std::to_string(first + 9) + R"(,"allow":true})"));
    } else {
      // Where a restored file goes is named in full.
      EXPECT_EQ(js(kLabel, "document.querySelectorAll('#questions > li')[9].querySelector('.items li').textContent"),
                "/home/ola/Zdjęcia/2023/las.jpg");
    }
  }

  // A copy from this computer is a question with its files, answered as a file request; once answered, its
  // transfer shows.
  emit(kLabel, "host-event",
       R"({"type":"module_state","session":"s-1","id":)" + std::to_string(id - 1) +
           R"(,"module":"travok","state":"cancelled","detail":null,"result":null})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#questions > li').length === 9"));
  emit(kLabel, "host-event", R"({"type":"transfer","session":"s-1","id":21,"direction":"from_host","kind":"files",
    "files":[["/home/ola/raport.pdf",1200],["/home/ola/faktura.pdf",800]],"done":0,"total":2000,"state":"request"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#questions > li[data-kind=\"file\"]')"));
  js(kLabel, "(document.querySelector('#questions > li[data-kind=\"file\"]').scrollIntoView(), 0)");
  snapshot(kLabel, "consent-file-question");
  EXPECT_EQ(js(kLabel, "document.querySelector('#questions > li[data-kind=\"file\"] .what').textContent"),
            "Łączący chce skopiować z tego komputera 2 pliki:");
  EXPECT_EQ(js(kLabel,
               "[...document.querySelectorAll('#questions > li[data-kind=\"file\"] .items li')].map(e => "
               "e.textContent).join('|')"),
            "/home/ola/raport.pdf|/home/ola/faktura.pdf");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#transfers li').length"), "0");
  ASSERT_TRUE(click_settled(kLabel, "#questions > li[data-kind=\"file\"] .allow"));
  ASSERT_TRUE(wait_calls("answer_file_request"));
  EXPECT_EQ(json::write(calls("answer_file_request")[0].args), same(R"({"session":"s-1","id":21,"allow":true})"));
  emit(kLabel, "host-event", R"({"type":"transfer","session":"s-1","id":21,"direction":"from_host","kind":"files",
    "files":[["/home/ola/raport.pdf",1200],["/home/ola/faktura.pdf",800]],"done":100,"total":2000,"state":"running"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#transfers li').length === 1"));
  EXPECT_EQ(js(kLabel, "document.querySelector('#transfers li .what').textContent"),
            "Do technika: /home/ola/raport.pdf, /home/ola/faktura.pdf");
  EXPECT_EQ(js(kLabel, "document.querySelector('#transfers li .sizes').textContent"), "100 B z 2 KB");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#questions > li[data-kind=\"file\"]').length"), "0");
}

// A recording on this computer that cannot be written says so once in the drawer, with the reason, and a plain start
// or stop of a recording says nothing.
TEST_F(AcceptPageTest, ARecordingWithGapsSaysWhy) {
  answer("get_session", request(std::string(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,"active":true,"perm":)") +
                                kPerm + R"(,"access":"attended","account":null)"));
  open_accept("document.querySelector('#host-record')");
  emit(kLabel, "host-event", R"({"type":"local_recording","session":"s-1","on":true,"files":[]})");
  emit(kLabel, "host-event", R"({"type":"local_recording","session":"s-2","on":true,"files":[],"gaps":"no_space"})");
  emit(kLabel, "host-event", R"({"type":"lock_after","session":"s-1","on":true})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#lock')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('#rec-gaps')"), "") << "a plain start, or another session's recording";
  emit(kLabel, "host-event", R"({"type":"local_recording","session":"s-1","on":true,"files":[],"gaps":"no_space"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#rec-gaps')"));
  EXPECT_EQ(text(kLabel, "#rec-gaps"), "Dysk jest pełny: w nagraniu są przerwy.");
  snapshot(kLabel, "accept-recording-gaps");
  // Room again: the full-disk alarm goes, and the window says the recording misses the time without room.
  emit(kLabel, "host-event", R"({"type":"local_recording","session":"s-1","on":true,"files":[],"gaps":"resumed"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#rec-gaps')?.dataset.state === 'resumed'"));
  EXPECT_EQ(text(kLabel, "#rec-gaps"),
            "Na dysku znów jest miejsce i nagrywanie trwa dalej. W nagraniu brakuje fragmentu z czasu, gdy dysk był pełny.");
  EXPECT_EQ(js(kLabel, "document.querySelector('#rec-gaps').getAttribute('role')"), "status");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#rec-gaps')?.textContent.startsWith('There is room')"));
  screen_snapshot(kLabel, "accept-recording-gap-resumed-en");
}

TEST_F(AcceptPageTest, RecordHereSwitchAsksTheHostServiceToStartAndStop) {
  answer("get_session", request(std::string(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,"active":true,"perm":)") +
                                kPerm + R"(,"access":"attended","account":null)"));
  answer("host_record", "null");
  open_accept("document.querySelector('#host-record')");
  EXPECT_EQ(text(kLabel, "#rec-title"), "Nagrywanie");
  EXPECT_EQ(js(kLabel, "document.querySelector('#host-record').checked"), "false");

  focus_window(kLabel);
  js(kLabel, "(document.querySelector('#host-record').focus(), 0)");
  press(kSpace);
  ASSERT_TRUE(wait_calls("host_record"));
  const json::Value start = calls("host_record")[0].args;
  EXPECT_EQ(*start.find("session")->as_string(), "s-1");
  EXPECT_EQ(start.find("on")->as_bool(), true);
  EXPECT_EQ(start.find("name")->as_string()->rfind("<img src=x onerror=alert(1)> ", 0), 0u)
      << "the base name starts with the viewer's name; the native side cleans it";
  ASSERT_TRUE(wait_js(
      kLabel, "document.querySelector('#host-record').checked && !document.querySelector('#host-record').disabled"));

  // Disabled while its call ran, the switch lost the focus.
  refuse("host_record", "err.unknown");
  js(kLabel, "(document.querySelector('#host-record').focus(), 0)");
  press(kSpace);
  ASSERT_TRUE(wait_calls("host_record", 2));
  EXPECT_EQ(calls("host_record")[1].args.find("on")->as_bool(), false);
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#rec-error').textContent.length > 0"));
  EXPECT_EQ(js(kLabel, "document.querySelector('#host-record').checked"), "true") << "a refused stop leaves it on";

  answer("host_record", "null");
  js(kLabel, "(document.querySelector('#host-record').focus(), 0)");
  press(kSpace);
  ASSERT_TRUE(wait_calls("host_record", 3));
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#host-record').checked"));
  EXPECT_EQ(text(kLabel, "#rec-error"), "");
}

// Windows hidden from the caller are chosen from this computer's list; a console allowed here can be closed here;
// a BitLocker key asked for is asked in words, then shown under the screen guard until it is closed.
TEST_F(AcceptPageTest, WindowsConsoleAndBitlockerKeyAreDecidedHere) {
  answer("get_session", request(std::string(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,"active":true,"perm":)") +
                                kPerm + R"(,"access":"attended","account":null)"));
  answer("list_windows", R"([{"id":101,"app":"Firefox","title":"<b>Bank</b> — Mozilla Firefox","masked":false},
    {"id":102,"app":"KeePassXC","title":"Hasła","masked":true},{"id":-1,"app":"x","title":"bad","masked":false}])");
  for (const char* c : {"mask_window", "close_console", "key_screen_guard", "set_window_protected",
                        "answer_bitlocker_key", "answer_module_request"})
    answer(c, "null");
  answer("bitlocker_key_take", R"([{"id":"4C1A-77","key":"111111-222222-333333-444444-555555-666666-777777-888888"}])");
  // The save command's own check of what the page hands it.
  respond("bitlocker_key_save", [](const json::Value& args) -> Reply {
    auto content = args.find("content") ? args.find("content")->as_string() : std::nullopt;
    return content && commands::key_file_content_ok(*content) ? Reply{true, "true"} : Reply{false, "bad_file"};
  });
  open_accept("document.querySelector('#drawer-title')", 1000);

  // The picker: this computer's windows as text, the masked one ticked; ticking one masks it.
  js(kLabel, "(document.getElementById('windows-pick').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#windows li input').length === 2"));
  EXPECT_EQ(js(kLabel, "[...document.querySelectorAll('#windows li')].map(e => e.textContent + ':' + "
                       "e.querySelector('input').checked).join('|')"),
            "Firefox — <b>Bank</b> — Mozilla Firefox:false|KeePassXC — Hasła:true");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#windows b').length"), "0");
  js(kLabel, "(document.getElementById('win-101').scrollIntoView(), 0)");
  snapshot(kLabel, "consent-window-picker");
  js(kLabel, "(document.getElementById('win-101').click(), 0)");
  ASSERT_TRUE(wait_calls("mask_window"));
  EXPECT_EQ(json::write(calls("mask_window")[0].args), same(R"({"id":101,"on":true})"));
  ASSERT_TRUE(wait_js(kLabel, "document.getElementById('win-101').checked && !document.getElementById('win-101').disabled"));

  // A console allowed here gets its Close.
  EXPECT_EQ(js(kLabel, "document.getElementById('console-card').hidden"), "true");
  emit(kLabel, "host-event", R"({"type":"module_request","session":"s-1","id":40,"module":"console_admin","args":{"shell":"bash"}})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#questions > li .allow')"));
  ASSERT_TRUE(click_settled(kLabel, "#questions > li .allow"));
  ASSERT_TRUE(wait_js(kLabel, "!!document.getElementById('close-console')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('#console-card p').textContent"),
            "Łączący ma otwartą konsolę poleceń na tym komputerze jako administrator.");
  js(kLabel, "(document.getElementById('close-console').click(), 0)");
  ASSERT_TRUE(wait_calls("close_console"));
  EXPECT_EQ(json::write(calls("close_console")[0].args), same(R"({"session":"s-1"})"));
  ASSERT_TRUE(wait_js(kLabel, "document.getElementById('console-card').hidden"));

  // The BitLocker question in words; allowed, its key shows only after the guard is on, and goes with it.
  emit(kLabel, "host-event", R"({"type":"bitlocker_key_request","session":"s-1","id":5,"drive":"C:"})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#questions > li[data-kind=bitlocker]')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('#questions > li[data-kind=bitlocker] .what').textContent"),
            "Łączący prosi o klucz odzyskiwania BitLocker dysku C:. Najpierw zobaczysz go tutaj.");
  ASSERT_TRUE(click_settled(kLabel, "#questions > li[data-kind=bitlocker] .allow"));
  ASSERT_TRUE(wait_calls("answer_bitlocker_key"));
  EXPECT_EQ(json::write(calls("answer_bitlocker_key")[0].args), same(R"({"session":"s-1","id":5,"action":"allow"})"));
  emit(kLabel, "host-event", R"({"type":"bitlocker_key_show","session":"s-1","id":5,"drive":"C:","can_send":false})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#bitlocker-card code')"));
  EXPECT_EQ(json::write(calls("key_screen_guard")[0].args), same(R"({"on":true,"holder":"bitlocker-5"})"));
  EXPECT_EQ(json::write(calls("set_window_protected")[0].args), same(R"({"on":true})"));
  EXPECT_EQ(json::write(calls("bitlocker_key_take")[0].args), same(R"({"session":"s-1","id":5})"));
  EXPECT_EQ(js(kLabel, "document.querySelector('#bitlocker-card code').textContent"),
            "111111-222222-333333-444444-555555-666666-777777-888888");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#bitlocker-send').length"), "0") << "the host said it cannot be sent";
  // Saving asks for a password of ten characters, typed twice; until then nothing is written.
  js(kLabel, "(document.getElementById('bitlocker-save').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!document.getElementById('bitlocker-save-form').hidden"));
  const std::string password = "zażółć gęślą jaźń";
  struct Case {
    std::string pw, again, error;
  };
  for (const Case& c : {Case{"krótkie9", "krótkie9", "Hasło musi mieć co najmniej 10 znaków."},
                        Case{password, password + "!", "Hasła się różnią."}}) {
    js(kLabel, "(document.getElementById('bitlocker-pw').value = " + json_quoted(c.pw) +
                   ", document.getElementById('bitlocker-pw2').value = " + json_quoted(c.again) +
                   ", document.getElementById('bitlocker-write').click(), 0)");
    ASSERT_TRUE(wait_js(kLabel, "document.getElementById('bitlocker-pw-error').textContent === " + json_quoted(c.error)));
  }
  EXPECT_EQ(call_count("bitlocker_key_save"), 0u);
  screen_snapshot(kLabel, "consent-bitlocker-password");
  const std::string day_before = utc_day();
  js(kLabel, "(document.getElementById('bitlocker-pw').value = " + json_quoted(password) +
                 ", document.getElementById('bitlocker-pw2').value = " + json_quoted(password) +
                 ", document.getElementById('bitlocker-write').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.getElementById('bitlocker-save').textContent === 'Zapisano do pliku'", 120s));
  ASSERT_EQ(call_count("bitlocker_key_save"), 1u);
  const json::Value saved = calls("bitlocker_key_save")[0].args;
  const std::string name(saved.find("name")->as_string().value_or(""));
  EXPECT_TRUE(name == "BitLocker-C-" + day_before + ".pontrakey" || name == "BitLocker-C-" + utc_day() + ".pontrakey")
      << name;
  // The file opens natively with the password and holds the drive, the time and the keys; with another password,
  // or with the key texts searched for in clear, it gives nothing away.
  const std::string content(saved.find("content")->as_string().value_or(""));
  EXPECT_EQ(content.find("111111"), std::string::npos);
  EXPECT_FALSE(open_key_file(content, password + " "));
  auto plain = open_key_file(content, password);
  ASSERT_TRUE(plain);
  auto doc = json::parse(*plain);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("drive")->as_string(), std::optional<std::string_view>("C:"));
  EXPECT_NEAR(static_cast<double>(doc->find("created_at")->as_u64().value_or(0)), static_cast<double>(std::time(nullptr)), 300);
  EXPECT_EQ(json::write(*doc->find("keys")),
            same(R"([{"id":"4C1A-77","key":"111111-222222-333333-444444-555555-666666-777777-888888"}])"));
  EXPECT_EQ(js(kLabel, "document.getElementById('bitlocker-pw').value + document.getElementById('bitlocker-pw2').value"), "");
  snapshot(kLabel, "consent-bitlocker-saved");
  // The same card in English: the key stays, its save asks for the password in words of that language.
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.getElementById('bitlocker-save')?.textContent === 'Saved to a file'"));
  js(kLabel, "(document.getElementById('bitlocker-save').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!document.getElementById('bitlocker-save-form').hidden"));
  EXPECT_EQ(text(kLabel, "label[for=bitlocker-pw2]"), "The password again");
  screen_snapshot(kLabel, "consent-bitlocker-password-en");
  emit(kLabel, "lang-changed", R"({"lang":"pl"})");
  ASSERT_TRUE(wait_js(kLabel, "document.getElementById('bitlocker-save')?.textContent === 'Zapisano do pliku'"));
  js(kLabel, "(document.getElementById('bitlocker-done').click(), 0)");
  ASSERT_TRUE(wait_calls("answer_bitlocker_key", 2));
  EXPECT_EQ(json::write(calls("answer_bitlocker_key")[1].args),
            same(R"({"session":"s-1","id":5,"action":"done_backed_up"})"));
  ASSERT_TRUE(wait_calls("key_screen_guard", 2));
  EXPECT_EQ(json::write(calls("key_screen_guard")[1].args), same(R"({"on":false,"holder":"bitlocker-5"})"));
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#bitlocker-card code').length"), "0");
}

// The drawer says what moved and which way with sizes as people write them; the file manager's changes and the
// clipboard's items are named as what they are, without progress or a stop; a new session starts with an empty list.
TEST_F(AcceptPageTest, TheDrawerSaysEachTransferInWordsAndEachSessionStartsItsOwnList) {
  answer("get_session", active_session());
  open_accept("document.querySelector('#drawer-title')", 900);
  const auto event = [&](int id, const std::string& dir, const std::string& kind, const std::string& files, int done,
                         int total, const std::string& state) {
    emit(kLabel, "host-event", R"({"type":"transfer","session":"s-1","id":)" + std::to_string(id) + R"(,"direction":")" +
                                   dir + R"(","kind":")" + kind + R"(","files":)" + files + R"(,"done":)" +
                                   std::to_string(done) + R"(,"total":)" + std::to_string(total) + R"(,"state":")" + state + "\"}");
  };
  event(1, "from_host", "files", R"([["/home/ola/raport.pdf",300000]])", 0, 300000, "start");
  event(1, "from_host", "files", "[]", 300000, 300000, "done");
  event(2, "to_host", "files", "[]", 0, 0, "start");
  event(1, "to_host", "fm", R"([["/home/ola/a.txt",0],["/home/ola/b.txt",0]])", 0, 0, "rename");
  event(2, "to_host", "fm", R"([["/home/ola/Nowy",0]])", 0, 0, "mkdir");
  event(3, "to_host", "fm", R"([["/home/ola/stare",0]])", 0, 0, "delete");
  event(4, "from_host", "fm", R"([["",0]])", 0, 0, "browse");
  event(3, "to_host", "text", "[]", 40, 40, "done");
  const std::string rows =
      "[...document.querySelectorAll('#transfers li')].map(li => [...li.children].map(c => c.tagName === 'BUTTON' ? '[' + "
      "c.textContent + ']' : c.tagName === 'PROGRESS' ? '<progress>' : c.textContent).join(' / ')).join('\\n')";
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#transfers li').length === 7"));
  EXPECT_EQ(js(kLabel, rows),
            "Do technika: /home/ola/raport.pdf / 293 KB z 293 KB / Gotowe\n"
            "Od technika: pliki / Przygotowywanie… / [Przerwij]\n"
            "Technik zmienił nazwę: /home/ola/a.txt → /home/ola/b.txt\n"
            "Technik utworzył folder /home/ola/Nowy\n"
            "Technik usunął: /home/ola/stare\n"
            "Technik przegląda pliki tego komputera\n"
            "Technik wkleił do schowka tego komputera tekst: 40 znaków");
  screen_snapshot(kLabel, "consent-transfers-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#transfers li .what')?.textContent === 'To the technician: /home/ola/raport.pdf'"));
  EXPECT_EQ(js(kLabel, "document.querySelector('#transfers li .sizes').textContent"), "293 KB of 293 KB");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#transfers li')[6].textContent"),
            "The technician pasted text into this computer's clipboard: 40 characters");
  screen_snapshot(kLabel, "consent-transfers-en");

  // The session ends and the next one starts in the same window: nothing of the last one is listed.
  emit(kLabel, "host-event", R"({"type":"session_ended","session":"s-1","reason":"viewer_gone"})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#end-reason')"));
  emit(kLabel, "host-event", R"({"type":"session_started","session":"s-1","from_name":"Serwis","perm":)" +
                                 std::string(kPerm) + "}");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#transfers')"));
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#transfers li').length"), "0");
  js(kLabel, "(localStorage.clear(), 0)");
}

// Ended with End here, the window says this person ended it; the host's words for other ends are sentences.
TEST_F(AcceptPageTest, TheEndSaysWhoEndedTheSession) {
  answer("get_session", active_session());
  answer("end", "null");
  open_accept("document.querySelector('#drawer-title')");
  js(kLabel, "(document.querySelector('#end').click(), 0)");
  ASSERT_TRUE(wait_calls("end"));
  emit(kLabel, "host-event", R"({"type":"session_ended","session":"s-1","reason":"closed"})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#end-reason')"));
  EXPECT_EQ(text(kLabel, "#end-reason"), "Powód: Sesję zakończyła osoba przy komputerze.");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#end-reason')?.textContent === "
                              "'Reason: The person at the computer ended the session.'"))
      << text(kLabel, "#end-reason");
  screen_snapshot(kLabel, "consent-ended-here-en");
  js(kLabel, "(localStorage.clear(), 0)");
}

}  // namespace
}  // namespace pontra::test

namespace pontra::test {
namespace {

std::string str_of_session(const json::Value& args) {
  const json::Value* v = args.find("session");
  return v && v->if_string() ? *v->if_string() : "";
}

// The technician's voice and the camera in the drawer: the volume and the mute reach the host; a camera that
// cannot be opened here is reported to the host and said in the drawer. While the technician hears this computer's
// microphone the collapsed bar grows by a row that says so, with its own Mute, and shrinks once it is off.
TEST_F(AcceptPageTest, VoiceAndCameraInTheDrawer) {
  answer("get_session", active_session());
  for (const char* c : {"set_voice_volume", "voice_mic_off", "camera_stop", "camera_frame"}) answer(c, "null");
  open_accept("document.querySelector('#drawer-title')", 900);
  EXPECT_EQ(js(kLabel, "String(document.querySelector('#media-card').hidden)"), "true");

  emit(kLabel, "host-event", R"({"type":"voice","session":"s-1","speaker":true,"mic":true})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#voice-speaks') && !!document.querySelector('#voice-hears')"));
  EXPECT_EQ(text(kLabel, "#voice-speaks"), "Technik mówi do Ciebie przez głośniki tego komputera.");
  EXPECT_EQ(js(kLabel, "document.querySelector('#voice-volume').step"), "5");
  js(kLabel, "(() => { const v = document.querySelector('#voice-volume'); v.value = '30';"
             " v.dispatchEvent(new Event('input')); })()");
  ASSERT_TRUE(wait_calls("set_voice_volume"));
  EXPECT_EQ(calls("set_voice_volume")[0].args.find("volume")->as_i64(), 30);
  EXPECT_EQ(str_of_session(calls("set_voice_volume")[0].args), "s-1");
  EXPECT_EQ(text(kLabel, "#voice-hears"), "Technik słyszy mikrofon tego komputera.");
  js(kLabel, "(document.querySelector('#voice-mute').click(), 0)");
  ASSERT_TRUE(wait_calls("voice_mic_off"));
  EXPECT_EQ(str_of_session(calls("voice_mic_off")[0].args), "s-1");

  auto scale = shell_->scale_factor(kLabel);
  ASSERT_TRUE(scale);
  const auto px = [&](int logical) { return static_cast<int>(logical * *scale); };
  emit(kLabel, "drawer-collapse", "null");
  EXPECT_TRUE(size_is(px(360), px(100)));
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#bar-mic-mute')"));
  EXPECT_EQ(text(kLabel, "#bar-mic .mic-on"), "Mikrofon włączony");
  // The whole row lies inside the bar's window, below its first row.
  EXPECT_EQ(js(kLabel, "(() => { const r = document.querySelector('#bar-mic').getBoundingClientRect();"
                       " const b = document.querySelector('#bar-mic-mute').getBoundingClientRect();"
                       " return r.top >= 54 && r.bottom <= innerHeight && b.right <= innerWidth && b.left > 0; })()"),
            "true");
  snapshot(kLabel, "consent-bar-microphone");
  js(kLabel, "(document.querySelector('#bar-mic-mute').click(), 0)");
  ASSERT_TRUE(wait_calls("voice_mic_off", 2));
  EXPECT_EQ(str_of_session(calls("voice_mic_off")[1].args), "s-1");
  emit(kLabel, "host-event", R"({"type":"voice","session":"s-1","speaker":true,"mic":false})");
  EXPECT_TRUE(size_is(px(360), px(56)));
  EXPECT_EQ(js(kLabel, "String(document.querySelector('#bar-mic').hidden)"), "true");
  emit(kLabel, "drawer-open", "null");
  EXPECT_TRUE(size_is(px(440), px(680)));
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#voice-hears')"));

  emit(kLabel, "host-event", R"({"type":"camera","session":"s-1","on":true,"from_name":"Jan"})");
  ASSERT_TRUE(wait_calls("camera_stop"));
  const json::Value stop = calls("camera_stop")[0].args;
  EXPECT_EQ(str_of_session(stop), "s-1");
  ASSERT_NE(stop.find("reason"), nullptr);
  EXPECT_EQ(*stop.find("reason")->if_string(), "no_device");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#camera-none')"));
  EXPECT_EQ(call_count("camera_frame"), 0u);
  snapshot(kLabel, "consent-voice-camera");

  // The host ends the voice: the card says nothing more of it.
  emit(kLabel, "host-event", R"({"type":"voice","session":"s-1","speaker":false,"mic":false})");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#voice-speaks')"));
}

// An Allow acts only once it has stayed in place for a moment: a click right after it appeared, or right after the
// question above it went away and it slid up under the pointer, does nothing. Nothing the other side can add sits
// above the questions.
TEST_F(AcceptPageTest, AnAllowThatJustAppearedOrMovedIgnoresTheClick) {
  answer("get_session", active_session());
  answer("answer_module_request", "null");
  open_accept("document.querySelector('#drawer-title')", 900);
  emit(kLabel, "host-event", R"({"type":"lock_after","session":"s-1","on":true})");
  emit(kLabel, "host-event", R"({"type":"voice","session":"s-1","speaker":true,"mic":true})");
  for (const char* q : {R"({"type":"module_request","session":"s-1","id":1,"module":"startup","args":{}})",
                        R"({"type":"module_request","session":"s-1","id":2,"module":"power_shutdown","args":{}})"}) {
    emit(kLabel, "host-event", q);
  }
  const std::string second = "#questions > li:nth-child(2) .allow";
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('" + second + "') && !!document.querySelector('#lock-btn')"));
  // The questions' card is the first under the heading, above the banners and the voice card.
  EXPECT_EQ(js(kLabel, "document.querySelector('#q-title').closest('section') === "
                       "document.querySelector('.drawer-head').nextElementSibling"),
            "true");
  EXPECT_EQ(js(kLabel, "!!(document.querySelector('#questions').compareDocumentPosition("
                       "document.querySelector('#lock-btn')) & Node.DOCUMENT_POSITION_FOLLOWING)"),
            "true");
  // Clicked at once: the click is recorded by the page's bridge the moment it would be sent, so none means none.
  js(kLabel, "(document.querySelector('" + second + "').click(), 0)");
  EXPECT_EQ(sent("answer_module_request"), "");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('" + second + "').classList.contains('settling')"));
  // The first question goes; the second slides up and is clicked at once in its new place.
  emit(kLabel, "host-event", R"({"type":"module_state","session":"s-1","id":1,"module":"startup","state":"cancelled"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#questions > li').length === 1"));
  js(kLabel, "(document.querySelector('#questions > li .allow').click(), 0)");
  EXPECT_EQ(sent("answer_module_request"), "");
  ASSERT_TRUE(click_settled(kLabel, "#questions > li .allow"));
  ASSERT_TRUE(wait_calls("answer_module_request"));
  EXPECT_EQ(json::write(calls("answer_module_request")[0].args), same(R"({"session":"s-1","id":2,"allow":true})"));
  EXPECT_EQ(call_count("answer_module_request"), 1u);
}

// A window that may show private data, come up right after the technician's action, is said in the drawer (its name
// as text) until it goes; the collapsed bar opens for it. One the person opened alone says nothing.
TEST_F(AcceptPageTest, APrivateWindowOpenedByTheTechnicianIsSaidUntilItGoes) {
  answer("get_session", active_session());
  open_accept("document.querySelector('#drawer-title')", 900);
  emit(kLabel, "host-event", R"({"type":"privacy_alert","session":"s-1","app":"KeePassXC","remote":false})");
  emit(kLabel, "drawer-collapse", "null");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#bar-end')"));
  emit(kLabel, "host-event", R"({"type":"privacy_alert","session":"s-1","app":"<b>Bank</b>","remote":true})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#privacy-alert')"));
  EXPECT_EQ(text(kLabel, "#privacy-alert"),
            "Zaraz po działaniu technika otworzyło się okno „<b>Bank</b>”, które może pokazywać poufne dane. Jeśli nie "
            "chcesz go pokazywać, zakończ sesję.");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#privacy-alert b').length"), "0");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#notices .banner').length"), "1");
  snapshot(kLabel, "consent-private-window");
  emit(kLabel, "host-event", R"({"type":"privacy_alert_ended","session":"s-1","app":"KeePassXC"})");
  emit(kLabel, "host-event", R"({"type":"chat","session":"s-1","text":"ok"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#chat-log li').length === 1"));
  EXPECT_EQ(js(kLabel, "!!document.querySelector('#privacy-alert')"), "true");
  emit(kLabel, "host-event", R"({"type":"privacy_alert_ended","session":"s-1","app":"<b>Bank</b>"})");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#privacy-alert')"));
}

// A restart allowed here lets the caller back in afterwards without a question for a quarter of an hour: the card,
// the restart question and the drawer's switch say so before the answer; a session by invitation gets no such
// return, and nothing says it.
TEST_F(AcceptPageTest, WhatARestartLetsInAfterwardsIsSaidBeforeTheAnswer) {
  const std::string grace =
      "Po ponownym uruchomieniu komputera łączący może przez 15 minut połączyć się znowu bez pytania, z tymi samymi "
      "uprawnieniami.";
  answer("get_session", request(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,
    "active":false,"perm":null,"access":null,"account":null)"));
  open_accept("document.querySelector('#request-title')");
  EXPECT_EQ(js(kLabel, "document.querySelector('#restart-note').hidden"), "true");
  js(kLabel, "(document.querySelector('#perm-restart').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#restart-note').hidden"));
  EXPECT_EQ(text(kLabel, "#restart-note"), grace);
  screen_snapshot(kLabel, "consent-request-restart-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#restart-note')?.textContent.startsWith('After a restart')"));
  screen_snapshot(kLabel, "consent-request-restart-en");
  emit(kLabel, "lang-changed", R"({"lang":"pl"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#restart-note')?.textContent.startsWith('Po ponownym')"));
  js(kLabel, "(document.querySelector('#perm-restart').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#restart-note').hidden"));
  emit(kLabel, "host-event", R"({"type":"incoming_request",)" + request(R"("from_alias":null,
    "alias_changed_recently":false,"alias_prev_until":null,"own_device":false,"message":null,
    "via_invite":{"invite_id":"i1","created_at":1,"session_limit_secs":null,"input":true,"clipboard":true,
      "note":"Drukarka","help":false},"tech":null,"net":null)").substr(1));
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#invite-note')"));
  EXPECT_EQ(js(kLabel, "!!document.querySelector('#restart-note')"), "false");
}

TEST_F(AcceptPageTest, ARestartQuestionAndTheRestartSwitchSayTheReturnWithoutAQuestion) {
  const std::string grace =
      "After a restart of this computer the caller may connect again without asking for 15 minutes, with the same "
      "permissions.";
  answer("get_session", active_session());
  respond("set_permission", [](const json::Value&) -> Reply { return {false, "perm.need_confirm"}; });
  open_accept("document.querySelector('#drawer-title')", 900);
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#report-scam')?.textContent === 'Report a scammer'"));
  emit(kLabel, "host-event", R"({"type":"module_request","session":"s-1","id":4,"module":"power_restart","args":{}})");
  emit(kLabel, "host-event", R"({"type":"module_request","session":"s-1","id":5,"module":"power_shutdown","args":{}})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#questions > li').length === 2"));
  EXPECT_EQ(text(kLabel, "#questions > li:first-child .what"), "The caller wants to restart this computer.");
  EXPECT_EQ(text(kLabel, "#questions > li:first-child .note"), grace);
  EXPECT_EQ(js(kLabel, "!!document.querySelector('#questions > li:last-child .note')"), "false");
  screen_snapshot(kLabel, "consent-restart-question-en");
  js(kLabel, "(document.querySelector('#dperm-restart').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#confirm-restart-note')"));
  EXPECT_EQ(text(kLabel, "#confirm-restart-note"), grace);
}

// A scam report is said before it is made (the end, the block, the report), and afterwards what was done: a report
// the service did not get can be sent again, and a device this window's person may not block is said so.
TEST_F(AcceptPageTest, AScamReportSaysWhatItWillDoThenWhatItDid) {
  answer("get_session", active_session());
  answer("report_scam", "null");
  open_accept("document.querySelector('#drawer-title')", 900);
  js(kLabel, "(document.querySelector('#report-scam').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#report-yes')"));
  EXPECT_EQ(text(kLabel, ".dialog p"),
            "Połączenie z <img src=x onerror=alert(1)> zostanie od razu zakończone, a urządzenie łączącego zablokowane: "
            "kolejne połączenia z niego będą odrzucane bez pytania (możesz to cofnąć w zakładce Bezpieczeństwo). "
            "Zgłoszenie zostanie wysłane do usługi Pontra.");
  screen_snapshot(kLabel, "consent-scam-confirm-pl");
  js(kLabel, "(document.querySelector('#report-cancel').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#report-yes')"));
  EXPECT_EQ(call_count("report_scam"), 0u);
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#report-scam')?.textContent === 'Report a scammer'"));
  js(kLabel, "(document.querySelector('#report-scam').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#report-yes')"));
  screen_snapshot(kLabel, "consent-scam-confirm-en");
  js(kLabel, "(document.querySelector('#report-cancel').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#report-yes')"));
  emit(kLabel, "lang-changed", R"({"lang":"pl"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#report-scam')?.textContent === 'Zgłoś oszusta'"));

  js(kLabel, "(document.querySelector('#report-scam').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#report-yes')"));
  js(kLabel, "(document.querySelector('#report-yes').click(), 0)");
  ASSERT_TRUE(wait_calls("report_scam"));
  EXPECT_EQ(json::write(calls("report_scam")[0].args), same(R"({"session":"s-1"})"));
  // The host ends the session, then answers once the service was tried.
  emit(kLabel, "host-event", R"({"type":"session_ended","session":"s-1","reason":"closed"})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#scam-outcome')"));
  EXPECT_EQ(text(kLabel, "#scam-outcome"), "Połączenie zakończone. Wysyłanie zgłoszenia…");
  emit(kLabel, "host-event", R"({"type":"scam_reported","session":"other","from_id":"1","sent":true,"blocked":true})");
  emit(kLabel, "host-event",
       R"({"type":"scam_reported","session":"s-1","from_id":"123456789","sent":false,"blocked":true})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#scam-again')"));
  EXPECT_EQ(text(kLabel, "#scam-blocked"),
            "Urządzenie <img src=x onerror=alert(1)> jest zablokowane: kolejne połączenia z niego będą odrzucane bez "
            "pytania. Możesz to cofnąć w zakładce Bezpieczeństwo.");
  EXPECT_EQ(text(kLabel, "#scam-sent"),
            "Nie udało się wysłać zgłoszenia do usługi Pontra (brak połączenia z usługą). Możesz spróbować ponownie.");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#scam-outcome img').length"), "0");
  EXPECT_EQ(js(kLabel, "!!document.querySelector('#end-reason')"), "false");
  screen_snapshot(kLabel, "consent-scam-not-sent-pl");

  js(kLabel, "(document.querySelector('#scam-again').click(), 0)");
  ASSERT_TRUE(wait_calls("report_scam", 2));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#scam-outcome')?.textContent.includes('Wysyłanie')"));
  emit(kLabel, "host-event",
       R"({"type":"scam_reported","session":"s-1","from_id":"123456789","sent":true,"blocked":false})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#scam-sent') && !document.querySelector('#scam-again')"));
  EXPECT_EQ(text(kLabel, "#scam-sent"), "Zgłoszenie wysłano do usługi Pontra.");
  EXPECT_EQ(text(kLabel, "#scam-blocked"),
            "Urządzenia <img src=x onerror=alert(1)> nie zablokowano: dostęp temu łączącemu nadał właściciel komputera, a "
            "zablokować go może tylko administrator tego komputera.");
  screen_snapshot(kLabel, "consent-scam-sent-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#scam-sent')?.textContent === 'The report was sent to the Pontra service.'"));
  screen_snapshot(kLabel, "consent-scam-sent-en");
}

// A recording of the session, by the technician or on this computer, is said in the drawer and in the collapsed
// bar for as long as it lasts, the bar growing by a row for it and one for the microphone.
TEST_F(AcceptPageTest, TheSessionStaysMarkedAsRecordedWhileEitherSideRecords) {
  answer("get_session", active_session());
  open_accept("document.querySelector('#drawer-title')", 900);
  EXPECT_EQ(js(kLabel, "document.querySelector('#rec-marks').textContent"), "");
  emit(kLabel, "host-event", R"({"type":"recording","session":"s-1","from_id":"123456789","on":true})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#rec-viewer')"));
  EXPECT_EQ(text(kLabel, "#rec-viewer"), "Technik nagrywa obraz tego komputera.");
  // As the person sees it, with the microphone question, in both languages.
  emit(kLabel, "host-event", R"({"type":"module_request","session":"s-1","id":8,"module":"voice_mic","args":{}})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#questions > li').length === 1"));
  screen_snapshot(kLabel, "consent-recorded-mic-question-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#rec-viewer')?.textContent.startsWith('The technician')"));
  screen_snapshot(kLabel, "consent-recorded-mic-question-en");
  emit(kLabel, "lang-changed", R"({"lang":"pl"})");
  emit(kLabel, "host-event", R"({"type":"module_state","session":"s-1","id":8,"state":"cancelled"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#questions > li').length === 0 && "
                              "document.querySelector('#rec-viewer')?.textContent.startsWith('Technik')"));

  auto scale = shell_->scale_factor(kLabel);
  ASSERT_TRUE(scale);
  const auto px = [&](int logical) { return static_cast<int>(logical * *scale); };
  emit(kLabel, "drawer-collapse", "null");
  EXPECT_TRUE(size_is(px(360), px(100)));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#bar-rec') && !document.querySelector('#bar-rec').hidden"));
  EXPECT_EQ(text(kLabel, "#bar-rec"), "Sesja jest nagrywana");
  emit(kLabel, "host-event", R"({"type":"voice","session":"s-1","speaker":false,"mic":true})");
  EXPECT_TRUE(size_is(px(360), px(144)));
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#bar-mic').hidden"));
  // The page lays itself out for the new size a moment after the window has it.
  EXPECT_TRUE(wait_js(kLabel, "document.querySelector('#bar-rec').getBoundingClientRect().bottom <= innerHeight"));
  screen_snapshot(kLabel, "consent-bar-recorded-microphone-pl");
  emit(kLabel, "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#bar-rec')?.textContent === 'Session being recorded'"));
  EXPECT_TRUE(size_is(px(360), px(144)));
  screen_snapshot(kLabel, "consent-bar-recorded-microphone-en");
  emit(kLabel, "lang-changed", R"({"lang":"pl"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#bar-rec')?.textContent === 'Sesja jest nagrywana'"));
  // The technician stops; this computer records: still marked.
  emit(kLabel, "host-event", R"({"type":"recording","session":"s-1","from_id":"123456789","on":false})");
  emit(kLabel, "host-event", R"({"type":"local_recording","session":"s-1","on":true,"files":[]})");
  emit(kLabel, "host-event", R"({"type":"voice","session":"s-1","speaker":false,"mic":false})");
  EXPECT_TRUE(size_is(px(360), px(100)));
  EXPECT_EQ(js(kLabel, "String(document.querySelector('#bar-rec').hidden)"), "false");
  emit(kLabel, "host-event", R"({"type":"local_recording","session":"s-1","on":false,"files":["/home/ola/a.mp4"]})");
  EXPECT_TRUE(size_is(px(360), px(56)));
  EXPECT_EQ(js(kLabel, "String(document.querySelector('#bar-rec').hidden)"), "true");
  emit(kLabel, "host-event", R"({"type":"local_recording","session":"s-1","on":true,"files":[]})");
  emit(kLabel, "drawer-open", "null");
  EXPECT_TRUE(size_is(px(440), px(680)));
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#rec-host')"));
  EXPECT_EQ(text(kLabel, "#rec-host"), "Ta sesja jest nagrywana na tym komputerze.");
  EXPECT_EQ(js(kLabel, "String(document.querySelector('#host-record').checked)"), "true");
}

// While a viewer steers this computer, the drawer holds back what consents (a question's Allow, letting guarded
// input through) and says why; a refusal stays possible, and once the steering stops the same Allow goes out.
TEST_F(AcceptPageTest, ConsentWaitsWhileAViewerSteersTheMouse) {
  answer("get_session", request(std::string(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,"active":true,"perm":)") +
                                kPerm + R"(,"access":"attended","account":null)"));
  bool steered = true;
  respond("remote_input_active", [&](const json::Value&) -> Reply { return {true, steered ? "true" : "false"}; });
  answer("session_epoch", "1");
  answer("answer_file_request", "null");
  open_accept("document.querySelector('#drawer-title')", 900);
  emit(kLabel, "host-event", R"({"type":"input_guard_suspicious","session":"s-1"})");
  emit(kLabel, "host-event", R"({"type":"transfer","session":"s-1","id":7,"direction":"from_host","kind":"files",
    "files":[["/home/ola/raport.pdf",1200]],"done":0,"total":1200,"state":"request"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#steered') && document.querySelector('#questions .allow')"));
  EXPECT_EQ(text(kLabel, "#steered"),
            "Ktoś zdalnie steruje teraz myszą lub klawiaturą. Zgody możesz udzielić, gdy przestanie.");
  EXPECT_EQ(js(kLabel, "document.querySelector('#questions .allow').disabled"), "true");
  EXPECT_EQ(js(kLabel, "document.querySelector('#questions .deny').disabled"), "false");
  EXPECT_EQ(js(kLabel, "document.querySelector('#guard-btn').disabled"), "true");
  snapshot(kLabel, "consent-steered");
  ASSERT_TRUE(click_settled(kLabel, "#questions .allow"));
  EXPECT_EQ(call_count("answer_file_request"), 0u);

  steered = false;
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('#steered')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('#questions .allow').disabled"), "false");
  EXPECT_EQ(js(kLabel, "document.querySelector('#guard-btn').disabled"), "false");
  ASSERT_TRUE(click_settled(kLabel, "#questions .allow"));
  ASSERT_TRUE(wait_calls("answer_file_request"));
  EXPECT_EQ(json::write(calls("answer_file_request")[0].args), same(R"({"session":"s-1","id":7,"allow":true})"));
}

// A window that found no session at its start reads it again when the table of sessions changes, even without
// the request's event.
TEST_F(AcceptPageTest, AWaitingWindowReadsItsSessionAgainWhenTheSessionsChange) {
  answer("get_session", "null");
  answer("remote_input_active", "false");
  answer("session_epoch", "4");
  open_accept("document.querySelector('#waiting-title')");
  ASSERT_TRUE(wait_calls("session_epoch", 2));
  EXPECT_EQ(call_count("get_session"), 1u);
  EXPECT_EQ(js(kLabel, "document.querySelector('#waiting-title') !== null"), "true");
  answer("get_session", request(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,"active":false,"perm":null,
    "access":null,"account":null)"));
  answer("session_epoch", "5");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#request-title')"));
  EXPECT_EQ(call_count("get_session"), 2u);
  EXPECT_EQ(text(kLabel, "#caller-name"), "<img src=x onerror=alert(1)>");
}

// The host names a copy's files once: its progress and end events come without them, and the row keeps the names.
// A copy refused at the computer, or not answered in time, has ended: there is nothing left to stop.
TEST_F(AcceptPageTest, ATransferKeepsItsNamesAndARefusedCopyCannotBeStopped) {
  answer("get_session", request(std::string(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,"active":true,"perm":)") +
                                kPerm + R"(,"access":"attended","account":null)"));
  open_accept("document.querySelector('#drawer-title')", 900);
  const auto event = [&](int id, const std::string& files, int done, const std::string& state) {
    emit(kLabel, "host-event", R"({"type":"transfer","session":"s-1","id":)" + std::to_string(id) +
                                   R"(,"direction":"from_host","kind":"files","files":)" + files +
                                   R"(,"done":)" + std::to_string(done) + R"(,"total":1200,"state":")" + state + "\"}");
  };
  const std::string named = R"([["/home/ola/raport.pdf",1200]])";
  const auto row = [&](int id) { return "document.querySelector('#transfers li[data-id=\"" + std::to_string(id) + "\"]')"; };
  event(3, named, 0, "start");
  event(3, "[]", 600, "progress");
  ASSERT_TRUE(wait_js(kLabel, row(3) + "?.textContent.includes('600')"));
  EXPECT_EQ(js(kLabel, row(3) + ".querySelector('.what').textContent"), "Do technika: /home/ola/raport.pdf");
  EXPECT_EQ(js(kLabel, row(3) + ".querySelector('.sizes').textContent"), "600 B z 1,2 KB");
  EXPECT_EQ(js(kLabel, "!!" + row(3) + ".querySelector('button')"), "true");

  event(4, named, 0, "request");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('#questions > li[data-kind=\"file\"]')"));
  event(4, "[]", 0, "denied");
  ASSERT_TRUE(wait_js(kLabel, "!!" + row(4)));
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('#questions > li').length"), "0");
  EXPECT_EQ(js(kLabel, row(4) + ".querySelector('.what').textContent"), "Do technika: /home/ola/raport.pdf");
  EXPECT_EQ(js(kLabel, row(4) + ".querySelector('.state').textContent"), "Odmówiono");
  EXPECT_EQ(js(kLabel, "!!" + row(4) + ".querySelector('button')"), "false");
}

}  // namespace
}  // namespace pontra::test
