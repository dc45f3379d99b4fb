// The consent window's page over scripted commands: the request card, the drawer and its collapsed bar, and
// the end of the session.

#include <gtest/gtest.h>

#include "engine/util/json.hpp"
#include "shell/pages/page_fixture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

const char* kPerm = R"({"input":true,"clipboard":true,"files":true,"files_from_host":false,"audio":false,)"
                    R"("restart":false,"diag":true,"recording":false,"modules":false,"draw":true,"files_browse":false})";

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
  void open_accept(const std::string& ready) {
    open_page("accept-s-1", "accept.html?session=s-1", ready, 440, 680);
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
  js(kLabel, "(document.querySelector('#accept').click(), 0)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#scam-ack')"));
  EXPECT_EQ(call_count("accept"), 0u);
  js(kLabel, "(document.querySelector('#scam-ack').click(), 0)");
  ASSERT_TRUE(wait_calls("accept"));
  EXPECT_EQ(sent("accept"), std::string(R"({"session":"s-1","perm":)") + kPerm + "}");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#accept-error').textContent.length > 0"));
  EXPECT_NE(text(kLabel, "#accept-error").find("zdalnie steruje"), std::string::npos);
  EXPECT_EQ(js(kLabel, "document.querySelector('#request-title') !== null"), "true");

  answer("accept", "null");
  js(kLabel, "(document.querySelector('#accept').click(), 0)");
  ASSERT_TRUE(wait_calls("accept", 2));
  EXPECT_EQ(js(kLabel, "document.querySelector('#scam-ack')"), "");
  emit(kLabel, "host-event", std::string(R"({"type":"session_started","session":"s-1","from_name":"Jan","trusted":false,"perm":)") +
                                 kPerm + R"(,"access":"attended","account":null})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#drawer-title')?.textContent === 'Jan'"));
}

TEST_F(AcceptPageTest, DrawerBarAndEnd) {
  answer("get_session", request(std::string(R"("from_alias":null,"alias_changed_recently":false,"alias_prev_until":null,
    "own_device":false,"message":null,"via_invite":null,"tech":null,"net":null,"active":true,"perm":)") + kPerm +
                                R"(,"access":"attended","account":null)"));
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

  // Chat both ways, the own line cut at 64 characters.
  js(kLabel, "(document.querySelector('#chat-input').focus(), 0)");
  type("hej");
  EXPECT_TRUE(wait_js(kLabel, "document.querySelector('#chat-count').textContent === '3/64'"));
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
  js(kLabel, "(() => { document.querySelector('#chat-input').value = 'x'.repeat(70); document.querySelector('#chat-send').click(); return 0; })()");
  ASSERT_TRUE(wait_calls("send_chat", 2));
  EXPECT_EQ(calls("send_chat")[1].args.find("text")->as_string()->size(), 64u);

  // A transfer row cancels, a module question answers, an idle warning keeps the session.
  emit(kLabel, "host-event", R"({"type":"transfer","session":"s-1","id":7,"direction":"to_host","kind":"files",
    "files":["raport.pdf"],"done":10,"total":100,"state":"running"})");
  emit(kLabel, "host-event", R"({"type":"module_request","session":"s-1","id":3,"module":"ping","args":{}})");
  emit(kLabel, "host-event", R"({"type":"idle_warning","session":"s-1","left_secs":30})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#idle-btn') && document.querySelector('[data-transfer=\"7\"]')"));
  snapshot(kLabel, "consent-drawer-chat");
  js(kLabel, "(document.querySelector('[data-transfer=\"7\"]').click(), 0)");
  js(kLabel, "(document.querySelector('#questions .allow').click(), 0)");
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
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('#chat-log li').length === 4"));

  // The end: the reason shows, and Close closes the window.
  emit(kLabel, "host-event", R"({"type":"session_ended","session":"s-1","reason":"viewer_left"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('#end-reason')"));
  EXPECT_EQ(text(kLabel, "#end-reason"), "Powód: viewer_left");
  // Clicked after the script has answered: the window may be gone before a result could come back.
  js(kLabel, "(setTimeout(() => document.querySelector('#close').click(), 0), 0)");
  EXPECT_TRUE(pump_until([&] { return !destroyed_.empty() && destroyed_.back() == kLabel; }, 10s));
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

}  // namespace
}  // namespace pontra::test
