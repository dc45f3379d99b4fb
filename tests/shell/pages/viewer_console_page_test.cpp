// The viewer's remote console and power menu in a real web view with a scripted host: the console's question at
// the computer, output in order with control sequences stripped, Ctrl+C, the exit code, the history and Close;
// each power action behind a confirmation naming the computer, the host's answers and locking after the session;
// after a restart the page connecting again until the computer is back;
// typing with its state and Stop, Ctrl+Alt+Del and the focused-field offer; the masked areas with their close
// button and privacy mode's refusal; the display menu's all screens, fitting the resolution and its notice; the
// recovery-key request, its answer and the received key saved to a file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/pages/viewer_page_fixture.hpp"

namespace pontra::test {
namespace {

class ViewerConsolePageTest : public ViewerPageTest {
 protected:
  void live(const std::string& caps) {
    go_live();
    if (HasFatalFailure()) return;
    bridge_->dc_msg(0, caps);
  }
  std::string out() { return js(kLabel, "document.querySelector('[data-role=console-out]')?.textContent ?? ''"); }
  std::string input_value() { return js(kLabel, "document.querySelector('[data-role=console-input]').value"); }
  void focus_input() {
    focus_window(kLabel);
    ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=console-input]').disabled"));
    js(kLabel, "(document.querySelector('[data-role=console-input]').focus(), 0)");
  }
};

constexpr const char* kCaps =
    R"({"t":"caps","v":1,"features":["journal","power","lock_after","console"],"modules":[],"console_shells":["bash","sh"]})";

TEST_F(ViewerConsolePageTest, TheConsoleRunsCommandsWithItsOutputExitCodeCancelAndHistory) {
  live(kCaps);
  click("[data-role=console]");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=console-panel]')"));
  EXPECT_EQ(text(kLabel, "[data-role=console-open]"), "Otwórz konsolę (bash)");
  click("[data-role=console-open]");
  const auto open = nth("console_open", 1);
  EXPECT_EQ(str_of(open, "shell"), "bash");
  const std::string id = id_of(open);
  bridge_->dc_msg(0, R"({"t":"console","id":)" + id + R"(,"state":"awaiting_host"})");
  ASSERT_TRUE(
      wait_js(kLabel, "document.querySelector('[data-role=console-state]')?.dataset.phase === 'awaiting_host'"));
  EXPECT_EQ(text(kLabel, "[data-role=console-state]"), "Czekam, aż osoba przy komputerze pozwoli na konsolę…");
  bridge_->dc_msg(0, R"({"t":"console","id":)" + id + R"(,"state":"open","shell":"bash"})");

  // A command typed with real keys: its output lands in order, a colour sequence split between two pieces stripped.
  focus_input();
  if (HasFatalFailure()) return;
  type("ls");
  press(kEnter);
  const auto ls = nth("console_run", 1);
  EXPECT_EQ(json::write(ls), R"({"cmd":"ls","id":)" + id + R"(,"seq":1,"t":"console_run"})");
  EXPECT_EQ(input_value(), "");
  bridge_->dc_msg(0, R"({"t":"console_out","id":)" + id + R"(,"seq":1,"data":"\u001b[1;3"})");
  bridge_->dc_msg(0,
                  R"({"t":"console_out","id":)" + id + R"(,"seq":1,"data":"4mDokumenty\u001b[0m\r\nnotatki.txt\n"})");
  bridge_->dc_msg(0, R"({"t":"console_out","id":)" + id + R"(,"seq":1,"data":"<b>nie HTML</b>\n"})");
  ASSERT_TRUE(
      wait_js(kLabel, "(document.querySelector('[data-role=console-out]')?.textContent ?? '').includes('HTML')"));
  EXPECT_EQ(out(), "$ ls\nDokumenty\nnotatki.txt\n<b>nie HTML</b>\n");
  EXPECT_EQ(js(kLabel, "document.querySelector('[data-role=console-out] b') === null"), "true");

  // Ctrl+C stops the running command.
  chord(kCtrl, 46);
  EXPECT_EQ(json::write(nth("console_cancel", 1)), R"({"id":)" + id + R"(,"t":"console_cancel"})");
  bridge_->dc_msg(0, R"({"t":"console_exit","id":)" + id +
                         R"(,"seq":1,"code":null,"truncated":false,"timeout":false,"cancelled":true})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=console-exit]')?.dataset.state !== 'running'"));
  EXPECT_EQ(text(kLabel, "[data-role=console-exit]"), "Polecenie zatrzymano.");

  // The exit code of the next command, in the directory the last one ended in.
  focus_input();
  type("pwd");
  press(kEnter);
  EXPECT_EQ(str_of(nth("console_run", 2), "cmd"), "pwd");
  bridge_->dc_msg(0, R"({"t":"console_out","id":)" + id + R"(,"seq":2,"data":"/home/anna"})");
  bridge_->dc_msg(0,
                  R"({"t":"console_exit","id":)" + id +
                      R"(,"seq":2,"code":3,"cwd":"/home/anna","truncated":false,"timeout":false,"cancelled":false})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=console-exit]')?.dataset.code === '3'"));
  EXPECT_EQ(text(kLabel, "[data-role=console-exit]"), "Kod wyjścia: 3");

  // Up and Down recall the commands; the line being typed comes back.
  focus_input();
  type("e");
  // Each key is read by the page in its own time: the line is waited for, not read at once.
  auto line_is = [&](const std::string& want) {
    return wait_js(kLabel,
                   "document.querySelector('[data-role=console-input]').value === " + json::write(json::Value(want)));
  };
  press(kUp);
  EXPECT_TRUE(line_is("pwd")) << input_value();
  press(kUp);
  EXPECT_TRUE(line_is("ls")) << input_value();
  press(kDown);
  EXPECT_TRUE(line_is("pwd")) << input_value();
  press(kDown);
  EXPECT_TRUE(line_is("e")) << input_value();
  snapshot(kLabel, "viewer-console");

  click("[data-role=console-close]");
  EXPECT_EQ(json::write(nth("console_close", 1)), R"({"id":)" + id + R"(,"t":"console_close"})");
  bridge_->dc_msg(0, R"({"t":"console","id":)" + id + R"(,"state":"closed","reason":"viewer"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=console-state]')?.dataset.phase === 'closed'"));
  EXPECT_EQ(text(kLabel, "[data-role=console-state]"), "Konsola zamknięta: zamknięto ją tutaj.");

  // The console setting off at the computer, and a refusal there, are shown as their reasons.
  const std::pair<const char*, const char*> refusals[] = {
      {R"("state":"failed","reason":"disabled")",
       "Konsola się nie otworzyła: konsola poleceń jest wyłączona na zdalnym komputerze."},
      {R"("state":"denied","reason":"timeout")", "Konsola się nie otworzyła: nie było odpowiedzi na czas."},
  };
  for (std::size_t i = 0; i < std::size(refusals); ++i) {
    click("[data-role=console-open]");
    const auto again = nth("console_open", i + 2);
    bridge_->dc_msg(0, R"({"t":"console","id":)" + id_of(again) + "," + refusals[i].first + "}");
    ASSERT_TRUE(
        wait_js(kLabel, "document.querySelector('[data-role=console-state]')?.getAttribute('role') === 'alert'"));
    EXPECT_EQ(text(kLabel, "[data-role=console-state]"), refusals[i].second);
  }
}

TEST_F(ViewerConsolePageTest, EachPowerActionAsksNamingTheComputerAndSendsOneMessage) {
  live(kCaps);
  click("[data-role=power]");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=power-menu]')"));
  EXPECT_EQ(js(kLabel,
               "[...document.querySelectorAll('[data-role=power-menu] [role=menuitem]')].map((b) => "
               "b.dataset.action).join(',')"),
            "restart,shutdown,sleep,lock")
      << "hibernate and safe mode only when the host offers them";
  const std::string computer = text(kLabel, ".toolbar .target");
  ASSERT_FALSE(computer.empty());

  click("[data-role=power-menu] [data-action=restart]");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=power-confirm]')"));
  EXPECT_EQ(text(kLabel, "[data-role=power-confirm] p"), "Uruchomić ponownie zdalny komputer " + computer + "?");
  click("[data-role=power-no]");
  // Escape takes the confirmation back too, and the menu stays.
  click("[data-role=power-menu] [data-action=shutdown]");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=power-confirm]')"));
  focus_window(kLabel);
  js(kLabel, "(document.querySelector('[data-role=power-no]').focus(), 0)");
  press(kEsc);
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=power-confirm]')"));
  EXPECT_EQ(js(kLabel, "!!document.querySelector('[data-role=power-menu]')"), "true");
  settle();
  EXPECT_TRUE(sent("power").empty()) << "nothing is sent without the confirmation";

  struct Case {
    const char* action;
    const char* answer;
    const char* shown;
  };
  const Case cases[] = {
      {"restart", R"("state":"executing")",
       "Uruchom ponownie: trwa wykonywanie. To okno połączy się znowu, gdy komputer wróci."},
      {"shutdown", R"("state":"denied","reason":"denied")", "Wyłącz – odmowa: osoba przy komputerze odmówiła."},
      {"sleep", R"("state":"failed","reason":"unsupported")",
       "Uśpij – niepowodzenie: zdalny komputer tego nie potrafi."},
      {"lock", R"("state":"awaiting_host")", "Zablokuj: czekam, aż osoba przy komputerze na to pozwoli…"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string a = cases[i].action;
    click("[data-role=power-menu] [data-action=" + a + "]");
    click("[data-role=power-yes]");
    EXPECT_EQ(json::write(nth("power", i + 1)), R"({"action":")" + a + R"(","t":"power"})");
    bridge_->dc_msg(0, R"({"t":"power","action":")" + a + R"(",)" + cases[i].answer + "}");
    const std::string item = "[data-role=power-answers] [data-action=" + a + "]";
    ASSERT_TRUE(wait_js(kLabel, "document.querySelector('" + item +
                                    "')?.dataset.state !== 'sent' && !!document.querySelector('" + item + "')"))
        << a;
    EXPECT_EQ(text(kLabel, item), cases[i].shown) << a;
  }
  settle();
  EXPECT_EQ(sent("power").size(), std::size(cases)) << "exactly one message per confirmed action";

  click("[data-role=lock-after]");
  EXPECT_EQ(json::write(nth("lock_after", 1)), R"({"on":true,"t":"lock_after"})");
  bridge_->dc_msg(0, R"({"t":"lock_after","on":true})");
  ASSERT_TRUE(wait_js(
      kLabel,
      "(document.querySelector('[data-role=lock-after-state]')?.textContent ?? '').includes('zostanie zablokowany')"));
  EXPECT_EQ(text(kLabel, "[data-role=lock-after-state]"), "Zdalny komputer zostanie zablokowany po zakończeniu sesji.");
  snapshot(kLabel, "viewer-power");
}

// The page's clock as the test moves it: `window.__ahead(ms)` puts it that far ahead.
constexpr const char* kMovableClock = R"JS((() => {
  const real = performance.now.bind(performance);
  let ahead = 0;
  window.__ahead = (ms) => (ahead += ms, 0);
  performance.now = () => real() + ahead;
  return 0;
})())JS";

TEST_F(ViewerConsolePageTest, AfterARestartThePageConnectsAgainUntilTheComputerIsBack) {
  open_viewer();
  auto [first, first_offer] = host_gets_offer();
  ASSERT_FALSE(first.empty());
  answer_and_open(first);
  bridge_->dc_msg(
      0, R"({"t":"auth_ok","perm":{"input":true},"screens":[{"id":0,"w":1280,"h":720,"name":"A"}],"active":0})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
  // The technician restarts the computer (the nth power message), the host says it is executing, and the computer
  // goes down: its session ends and it leaves the server. The answer comes over the data channel and the end over
  // the server: nothing orders them but the wait.
  const auto restart_and_go_down = [&](const std::string& session, std::size_t n) {
    bridge_->dc_msg(0, kCaps);
    click("[data-role=power]");
    click("[data-role=power-menu] [data-action=restart]");
    click("[data-role=power-yes]");
    ASSERT_FALSE(nth("power", n).is_null());
    bridge_->dc_msg(0, R"({"t":"power","action":"restart","state":"executing"})");
    ASSERT_TRUE(wait_js(kLabel,
                        "document.querySelector('[data-role=power-answers] [data-action=restart]')?.dataset"
                        ".state === 'executing'"));
    const auto gone = server_->host_connection(host_id_);
    ASSERT_TRUE(gone);
    ASSERT_TRUE(host_->send(R"({"t":"bye","session":")" + session + R"(","reason":"closed"})"));
    server_->drop(*gone);
    ASSERT_TRUE(server_->wait_closed(*gone, 10s));
    host_.reset();
  };
  ASSERT_NO_FATAL_FAILURE(restart_and_go_down(first, 1));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=comeback]')?.dataset.phase === 'waiting'"))
      << text(kLabel, "body");
  EXPECT_EQ(text(kLabel, "[data-role=comeback]"),
            "Komputer uruchamia się ponownie. To okno połączy się znowu, gdy tylko komputer wróci (dotychczasowe "
            "próby: 0).");
  EXPECT_TRUE(bridge_closed());
  bridge_ = std::make_unique<FakeBridge>();
  std::string url;
  json::append_string(url, bridge_->url());
  answer("rtc_bridge_url", url);
  js(kLabel, kMovableClock);

  // Not back yet: the attempt finds the computer offline, and the page waits for the next one.
  js(kLabel, "window.__ahead(5000)");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=comeback]')?.textContent.includes('próby: 1')"))
      << text(kLabel, "body");
  EXPECT_EQ(js(kLabel, "document.body.dataset.phase"), "error");
  EXPECT_NE(text(kLabel, ".card .reason").find("niedostępny"), std::string::npos) << text(kLabel, ".card");
  snapshot(kLabel, "viewer-restart-comeback");

  // Back: the computer registers again, and the next attempt reaches it and goes live.
  auto back = WsTestClient::connect(server_->ws_url());
  ASSERT_TRUE(back) << back.error().message;
  host_ = std::move(*back);
  ASSERT_TRUE(host_->send(R"({"t":"register","v":1,"id":")" + host_id_ + R"(","key":")" + std::string(64, 'a') +
                          R"(","name":"Biuro","os":"linux","app":"0.1.0"})"));
  ASSERT_TRUE(host_->receive_kind("registered", 10s));
  js(kLabel, "window.__ahead(5000)");
  ASSERT_TRUE(wait_calls("sign_offer", 2)) << text(kLabel, "body");
  auto [again, offer] = host_gets_offer();
  ASSERT_FALSE(again.empty());
  answer_and_open(again);
  bridge_->dc_msg(
      0, R"({"t":"auth_ok","perm":{"input":true},"screens":[{"id":0,"w":1280,"h":720,"name":"A"}],"active":0})");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
  EXPECT_EQ(calls("sign_offer").size(), 2u) << "one attempt found the computer offline, the next one reached it";

  // Stop waiting keeps the ended card with its Reconnect and attempts nothing more.
  ASSERT_NO_FATAL_FAILURE(restart_and_go_down(again, 1));
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=comeback-stop]')"));
  click("[data-role=comeback-stop]");
  ASSERT_TRUE(wait_js(kLabel, "!document.querySelector('[data-role=comeback]')"));
  js(kLabel, "window.__ahead(60000)");
  settle();
  settle();
  EXPECT_EQ(js(kLabel, "document.body.dataset.phase"), "ended");
  EXPECT_EQ(calls("sign_offer").size(), 2u);
}

TEST_F(ViewerConsolePageTest, TypingShowsItsStateAndStopAndTheFocusedFieldOffersIt) {
  live(kCaps);
  EXPECT_EQ(json::write(dc(0, "text_focus_watch")), R"({"on":true,"t":"text_focus_watch"})");
  bridge_->dc_msg(0, R"({"t":"text_focus","on":true})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=text-focus]')"));
  EXPECT_EQ(text(kLabel, "[data-role=text-focus] span"), "Na zdalnym komputerze aktywne jest pole tekstowe.");
  click("[data-role=text-focus-type]");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=type-panel]')"));
  EXPECT_EQ(js(kLabel, "document.querySelector('[data-role=cad]') === null"), "true") << "only when the host offers it";

  js(kLabel,
     "(() => { const a = document.querySelector('[data-role=type-text]'); a.value = 'Zażółć gęślą jaźń'; "
     "a.dispatchEvent(new Event('input')); return 0; })()");
  click("[data-role=type-keys]");
  EXPECT_EQ(json::write(nth("type_keys", 1)), R"({"t":"type_keys","text":"Zażółć gęślą jaźń"})");
  bridge_->dc_msg(0, R"({"t":"type_keys","state":"typing","n":17})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=type-state]')?.dataset.phase === 'typing'"));
  EXPECT_EQ(text(kLabel, "[data-role=type-state] .note"), "Wpisuję znaki (17)…");
  EXPECT_EQ(js(kLabel, "!!document.querySelector('[data-role=type-state] progress')"), "true");
  click("[data-role=type-stop]");
  EXPECT_FALSE(nth("type_keys_stop", 1).is_null());
  bridge_->dc_msg(0, R"({"t":"type_keys","state":"stopped","n":5,"reason":"cancelled"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=type-state]')?.dataset.phase === 'stopped'"));
  EXPECT_EQ(text(kLabel, "[data-role=type-state]"), "Wpisywanie zatrzymane po 5 z 17 znaków.");

  // The host's refusals, each in words.
  const std::pair<const char*, const char*> refusals[] = {
      {"busy", "Zdalny komputer wciąż wpisuje wcześniejszy tekst."},
      {"empty", "W tym tekście nie ma nic do wpisania."},
  };
  for (std::size_t i = 0; i < std::size(refusals); ++i) {
    click("[data-role=type-keys]");
    nth("type_keys", i + 2);
    bridge_->dc_msg(0, std::string(R"({"t":"type_keys","state":")") + refusals[i].first + R"(","n":0})");
    ASSERT_TRUE(wait_js(kLabel, std::string("document.querySelector('[data-role=type-state]')?.dataset.phase === '") +
                                    refusals[i].first + "'"));
    EXPECT_EQ(text(kLabel, "[data-role=type-state]"), refusals[i].second);
  }
  click("[data-role=type-insert]");
  EXPECT_EQ(json::write(nth("txt", 1)), R"({"t":"txt","text":"Zażółć gęślą jaźń"})");

  bridge_->dc_msg(0, R"({"t":"host_state","state":"normal","cad":true})");
  click("[data-role=cad]");
  EXPECT_FALSE(nth("cad", 1).is_null());
}

TEST_F(ViewerConsolePageTest, MaskedAreasCoverThePictureAndANamedTabCanBeClosed) {
  live(kCaps);
  bridge_->dc_msg(0, R"({"t":"privacy","rects":[[0.1,0.1,0.3,0.2],[0.5,0.5,0.25,0.25],[1.5,0,0.1,0.1]],
    "manual":[false,true,false],"tabs":[4711,0,9],"groups":[1,2,3]})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('[data-role=privacy-box]').length === 2"))
      << "a rectangle outside the picture is dropped";
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('[data-role=privacy-close]').length"), "1") << "only a named tab";
  EXPECT_EQ(text(kLabel, "[data-role=privacy-box][data-tab='0'] .label"), "Ukryte przez osobę przy komputerze");
  // The box covers its share of the picture.
  EXPECT_EQ(
      js(kLabel,
         "(() => { const b = document.querySelector('[data-role=privacy-box]').getBoundingClientRect(); "
         "const l = document.querySelector('[data-role=privacy-layer]').getBoundingClientRect(); "
         "return Math.round(100 * b.width / l.width) + ',' + Math.round(100 * (b.left - l.left) / l.width); })()"),
      "30,10");
  snapshot(kLabel, "viewer-privacy");
  click("[data-role=privacy-close]");
  EXPECT_EQ(json::write(nth("privacy_close", 1)), R"({"id":4711,"t":"privacy_close"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=privacy-close]').disabled"));
  click("[data-role=privacy-close]");
  settle();
  EXPECT_EQ(sent("privacy_close").size(), 1u) << "one close per tab while it is shown";

  // The switch works once the host offers privacy mode.
  bridge_->dc_msg(0, R"({"t":"caps","v":1,"features":["journal","power","lock_after","console","privacy_mode"],)"
                     R"("modules":[],"console_shells":["bash","sh"]})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=privacy]')?.disabled === false"));
  click("[data-role=privacy]");
  EXPECT_EQ(json::write(nth("privacy_mode", 1)), R"({"on":true,"t":"privacy_mode"})");
  bridge_->dc_msg(0, R"({"t":"privacy_mode","state":"failed","reason":"unsupported"})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelector('[data-role=privacy-state]')?.dataset.state === 'failed'"));
  EXPECT_EQ(text(kLabel, "[data-role=privacy-state]"),
            "Tryb prywatności nie jest włączony: zdalny komputer nie potrafi wygasić ekranu.");
  bridge_->dc_msg(0, R"({"t":"privacy","rects":[],"manual":[],"tabs":[],"groups":[]})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('[data-role=privacy-box]').length === 0"));
}

TEST_F(ViewerConsolePageTest, DisplaysResolutionAndRecoveryKeyFollowTheHostsOffersAndAnswers) {
  live(R"({"t":"caps","v":1,"features":["displays","resize"],"modules":["zerlot"]})");
  EXPECT_FALSE(dc(0, "displays").is_null()) << "the page asks for the screen list";
  bridge_->dc_msg(0, R"({"t":"displays","screens":[{"id":0,"w":1920,"h":1080,"name":"DP-1","primary":true},
    {"id":1,"w":1280,"h":1024,"name":"HDMI-1"}],"active":0,"all":false,"all_supported":true})");
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('[data-role=display] option').length === 3"));
  EXPECT_EQ(
      js(kLabel, "[...document.querySelectorAll('[data-role=display] option')].map((o) => o.textContent).join('|')"),
      "DP-1|HDMI-1|Wszystkie ekrany");
  js(kLabel,
     "(() => { const s = document.querySelector('[data-role=display]'); s.value = 'all'; "
     "s.dispatchEvent(new Event('change')); return 0; })()");
  EXPECT_EQ(json::write(nth("select_display", 1)), R"({"all":true,"t":"select_display"})");

  // Fitting switched on and straight off again: only the restoring request goes out.
  click("[data-role=fit]");
  click("[data-role=fit]");
  EXPECT_EQ(json::write(nth("resize_request", 1)), R"({"restore":true,"t":"resize_request"})");
  bridge_->dc_msg(0, R"({"t":"resize","w":1600,"h":900,"original_w":1920,"original_h":1080,"changed":true})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=resize-state]')"));
  EXPECT_EQ(text(kLabel, "[data-role=resize-state]"), "Zdalny ekran ma teraz 1600×900 (miał 1920×1080).");

  click("[data-role=bitlocker-open]");
  click("[data-role=bitlocker-ask]");
  const auto key = nth("bitlocker_key", 1);
  EXPECT_EQ(str_of(key, "drive"), "C:");
  bridge_->dc_msg(0, R"({"t":"bitlocker_key_state","id":)" + id_of(key) + R"(,"drive":"C:","state":"unsupported"})");
  ASSERT_TRUE(
      wait_js(kLabel, "document.querySelector('[data-role=bitlocker-state]')?.dataset.state === 'unsupported'"));
  EXPECT_EQ(text(kLabel, "[data-role=bitlocker-state]"), "Zdalny komputer nie potrafi odczytać kluczy odzyskiwania.");

  // A key that came is saved to a text file once per press; the shell's failure stands beside it.
  click("[data-role=bitlocker-ask]");
  const auto second = nth("bitlocker_key", 2);
  bridge_->dc_msg(0, R"({"t":"bitlocker_key_value","id":)" + id_of(second) +
                         R"(,"drive":"C:","keys":[{"id":"4C1A-77","key":"111111-222222-333333"}]})");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=bitlocker-save]')"));
  answer("recovery_key_save", "true");
  click("[data-role=bitlocker-save]");
  ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=bitlocker-saved]')"));
  EXPECT_EQ(text(kLabel, "[data-role=bitlocker-saved]"), "Klucz zapisano.");
  ASSERT_EQ(call_count("recovery_key_save"), 1u);
  EXPECT_EQ(json::write(calls("recovery_key_save")[0].args),
            R"({"content":"C:\r\n4C1A-77\r\n111111-222222-333333\r\n","name":"recovery-key-C-4C1A-77.txt"})");
  refuse("recovery_key_save", "Brak miejsca na dysku");
  click("[data-role=bitlocker-save]");
  ASSERT_TRUE(
      wait_js(kLabel, "document.querySelector('[data-role=bitlocker-saved]')?.getAttribute('role') === 'alert'"));
  EXPECT_EQ(text(kLabel, "[data-role=bitlocker-saved]"), "Coś poszło nie tak. Szczegóły: Brak miejsca na dysku");
  EXPECT_EQ(call_count("recovery_key_save"), 2u);
  snapshot(kLabel, "viewer-recovery-key-saved");
}

}  // namespace
}  // namespace pontra::test
