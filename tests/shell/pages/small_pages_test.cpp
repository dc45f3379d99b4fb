// The small pages in real web views over scripted commands: the banking warning, the help pop-up, the drawing
// overlay, the session frame and the permission wizard.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "engine/util/child_process.hpp"
#include "engine/util/json.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/pages/page_fixture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

class SmallPageTest : public PageTest {
 protected:
  // The accent colour the pages draw with (#148c8c), within a small tolerance for antialiasing.
  static bool is_accent(const Pixel& p) {
    return p.a > 240 && std::abs(p.r - 0x14) < 12 && std::abs(p.g - 0x8c) < 12 && std::abs(p.b - 0x8c) < 12;
  }
  static std::string args_of(const Call& call) {
    return json::write(call.args, json::Style::compact, json::KeyOrder::sorted);
  }

  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    answer("debug_log", "null");
  }
  void click(const std::string& label, const std::string& selector) {
    js(label, "(document.querySelector('" + selector + "').click(), 0)");
  }
};

TEST_F(SmallPageTest, BankingWarningShowsTheSiteAndUncoversOnlyAfterTheConfirmation) {
  // The program's own window: both values go through its address, and "&", "=", "<", ">" and non-ASCII letters
  // arrive unchanged.
  const ui::WindowSetup w = commands::finance_window_setup("s&1", "bank.example/lógin?a=1&b=<b>x</b>");
  open_window(w, "document.querySelector('#finance-show')");
  EXPECT_EQ(text(w.label, "#finance-site"), "bank.example/lógin?a=1&b=<b>x</b>");
  EXPECT_EQ(js(w.label, "document.querySelectorAll('main b').length"), "0");
  // No close control of its own, and the choice starts locked.
  EXPECT_EQ(js(w.label, "[...document.querySelectorAll('button')].map(b => b.id).join(',')"), "finance-show");
  EXPECT_EQ(js(w.label, "document.querySelector('#finance-show').disabled"), "true");
  click(w.label, "#finance-show");
  snapshot(w.label, "banking-warning");

  // Ticked with the real keyboard; a refusal stays next to the button and the window stays.
  refuse("finance_show", "perm.remote_input");
  focus_window(w.label);
  js(w.label, "(document.querySelector('#finance-ack').focus(), 0)");
  press(kSpace);
  ASSERT_TRUE(wait_js(w.label, "!document.querySelector('#finance-show').disabled"));
  EXPECT_EQ(call_count("finance_show"), 0u);
  click(w.label, "#finance-show");
  ASSERT_TRUE(wait_calls("finance_show"));
  EXPECT_EQ(args_of(calls("finance_show")[0]), R"({"session":"s&1","site":"bank.example/lógin?a=1&b=<b>x</b>"})");
  ASSERT_TRUE(wait_js(w.label, "document.querySelector('#finance-error').textContent.includes('zdalnie')"));

  // Unticked, the button locks again; ticked, the second call goes through.
  press(kSpace);
  ASSERT_TRUE(wait_js(w.label, "document.querySelector('#finance-show').disabled"));
  press(kSpace);
  answer("finance_show", "null");
  click(w.label, "#finance-show");
  ASSERT_TRUE(wait_calls("finance_show", 2));
  ASSERT_TRUE(wait_js(w.label, "document.querySelector('#finance-error').textContent === ''"));
}

TEST_F(SmallPageTest, HelpPopupShowsItsQueryAsTextSizesItselfAndAnswersItsButtons) {
  answer("help_popup_open", "null");
  answer("help_popup_close", "null");
  ui::WindowSetup w = commands::help_popup_setup("r-7", "Drukarka", "<b>x</b> nie drukuje", std::nullopt);
  open_window(w, "document.querySelector('#help-open')");
  EXPECT_EQ(text(w.label, "#help-category"), "Drukarka");
  EXPECT_EQ(text(w.label, "#help-excerpt"), "<b>x</b> nie drukuje");
  EXPECT_EQ(js(w.label, "document.querySelectorAll('b').length"), "0");

  // The window takes the size of its content, within 380 x 320.
  const std::string content =
      "(() => { const r = document.querySelector('main').getBoundingClientRect();"
      " return Math.min(380, Math.ceil(r.width)) + 'x' + Math.min(320, Math.ceil(r.height)); })()";
  ASSERT_TRUE(pump_until(
      [&] {
        auto s = shell_->inner_size(w.label);
        return s && std::to_string(s->width) + "x" + std::to_string(s->height) == js(w.label, content);
      },
      10s))
      << js(w.label, content) << " window " << shell_->inner_size(w.label)->width << "x"
      << shell_->inner_size(w.label)->height;
  const auto size = shell_->inner_size(w.label);
  ASSERT_TRUE(size);
  EXPECT_LE(size->width, 380);
  EXPECT_LE(size->height, 320);
  EXPECT_LT(size->height, 190) << "a short request makes a smaller window";
  // Two frames drawn at the new size before the picture is taken.
  js(w.label, "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(0))))");
  snapshot(w.label, "help-popup");
  EXPECT_EQ(shell_->inner_size(w.label)->height, size->height) << "the size holds";

  click(w.label, "#help-open");
  ASSERT_TRUE(wait_calls("help_popup_open"));
  click(w.label, "#help-close");
  ASSERT_TRUE(wait_calls("help_popup_close"));
  // Escape closes too, once the first call has settled.
  ASSERT_TRUE(wait_js(w.label, "!document.querySelector('#help-close').disabled"));
  focus_window(w.label);
  press(kEsc);
  ASSERT_TRUE(wait_calls("help_popup_close", 2));
  EXPECT_EQ(call_count("help_popup_open"), 1u);

  // A long excerpt stops at the largest size.
  w = commands::help_popup_setup("r-8", "Sieć", std::string(3000, 'a') + " " + std::string(900, 'b'), std::nullopt);
  ASSERT_TRUE(shell_->destroy(w.label));
  ASSERT_TRUE(pump_until([&] { return !shell_->has_window(w.label); }, 5s));
  open_window(w, "document.querySelector('#help-open')");
  ASSERT_TRUE(pump_until(
      [&] {
        auto s = shell_->inner_size(w.label);
        return s && s->width == 380 && s->height == 320;
      },
      10s));
}

class InkPageTest : public SmallPageTest {
 protected:
  static constexpr const char* kLabel = "ink-0";
  // The overlay of the right-hand monitor of two side by side: its part of the drawing space.
  static constexpr const char* kVp = "[0.5,0,0.5,1]";

  void open_overlay() {
    // The program's overlay window, shown at once: the program shows it only once it has placed it on a monitor.
    ui::WindowSetup w = commands::ink_window_setup(0);
    ASSERT_EQ(w.label, kLabel);
    w.size = {800, 450};
    w.visible = true;
    open_window(w, "document.body.dataset.ready === '1'");
  }
  static std::string stroke(int id, const std::string& pts, const std::string& name = "Technik") {
    std::string n;
    json::append_string(n, name);
    return R"({"session":"s1","name":)" + n + R"(,"id":)" + std::to_string(id) + R"(,"pts":)" + pts + R"(,"vp":)" +
           kVp + "}";
  }
};

TEST_F(InkPageTest, StrokesLandWhereTheViewportMapsThemAndTheOverlayGoesIdleAfterTheFade) {
  answer("ink_idle", "null");
  // One stroke parked before the page was ready: across the overlay's middle, from the left half of the drawing
  // space (another monitor) into this one.
  answer("ink_ready", "[" + stroke(1, "[[0.25,0.5],[0.5,0.5],[0.75,0.5],[0.875,0.5]]", "<b>x</b>") + "]");
  open_overlay();
  ASSERT_EQ(call_count("ink_ready"), 1u);
  // A live stroke down the overlay's left quarter, in two pieces.
  emit(kLabel, "ink", stroke(2, "[[0.625,0.2]]"));
  emit(kLabel, "ink", stroke(2, "[[0.625,0.4],[0.625,0.8]]"));
  ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('.ink-name').length === 2"));

  const Shot s = shot(kLabel);
  ASSERT_EQ(s.width, 800);
  ASSERT_EQ(s.height, 450);
  // (0.75, 0.5) and (0.875, 0.5) land at (400, 225) and (600, 225); (0.625, y) at x = 200.
  for (auto [x, y] : {std::pair{10, 225}, {400, 225}, {500, 225}, {600, 225}, {200, 100}, {200, 300}}) {
    EXPECT_TRUE(is_accent(s.at(x, y))) << x << "," << y << ": " << s.at(x, y).r << "," << s.at(x, y).g << ","
                                       << s.at(x, y).b << "," << s.at(x, y).a;
  }
  // Beside the strokes the overlay is transparent, and past the stroke's end nothing is drawn.
  for (auto [x, y] : {std::pair{300, 100}, {700, 225}, {100, 400}}) EXPECT_EQ(s.at(x, y).a, 0) << x << "," << y;
  // The outline is light.
  const Pixel edge = s.at(500, 228);
  EXPECT_GT(edge.a, 100);
  EXPECT_GT(edge.r + edge.g + edge.b, 600);

  // The names show as text at the strokes' starts.
  EXPECT_EQ(js(kLabel, "[...document.querySelectorAll('.ink-name')].map(e => e.textContent).sort().join('|')"),
            "<b>x</b>|Technik");
  EXPECT_EQ(js(kLabel, "document.querySelectorAll('.ink-labels b').length"), "0");
  snapshot_over_desktop(kLabel, "ink-over-screen");
  EXPECT_EQ(call_count("ink_idle"), 0u) << "nothing idles while strokes are shown";

  // The page's clock moves past the hold and the fade: the strokes go, then the overlay reports idle.
  js(kLabel,
     "(() => { const real = performance.now.bind(performance); performance.now = () => real() + 4000; return 0; })()");
  ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.strokes === '0' && !document.querySelector('.ink-name')"));
  ASSERT_TRUE(wait_calls("ink_idle"));
  const Shot after = shot(kLabel);
  EXPECT_EQ(after.at(400, 225).a, 0);
}

class FramePageTest : public SmallPageTest {
 protected:
  void SetUp() override {
    SmallPageTest::SetUp();
    if (HasFatalFailure()) return;
    ensure_compositor(compositor_);
  }
  static void TearDownTestSuite() { compositor_.reset(); }
  static inline std::unique_ptr<util::ChildProcess> compositor_;
};

TEST_F(FramePageTest, TheFrameIsAccentAtTheEdgesAndTransparentInside) {
  ui::WindowSetup w;
  w.label = "frame-0";
  w.page = "frame.html";
  w.size = {400, 300};
  w.transparent = true;
  w.decorated = false;
  w.click_through = true;
  open_window(w, "document.readyState === 'complete'");
  // No script and no words: nothing to translate.
  EXPECT_EQ(js(w.label, "document.scripts.length"), "0");
  EXPECT_EQ(js(w.label, "document.body.textContent.trim()"), "");
  // The page's first paint may come after its load: the frame is read once its edge has been painted.
  Shot s;
  pump_until(
      [&] {
        s = shot(w.label);
        return s.width == 400 && s.at(0, 150).a > 0;
      },
      std::chrono::seconds(10));
  ASSERT_EQ(s.width, 400);
  // The outermost pixel is the thin dark line, then four pixels of accent, then nothing.
  for (auto [x, y] : {std::pair{0, 150}, {399, 150}, {200, 0}, {200, 299}}) {
    const Pixel p = s.at(x, y);
    EXPECT_GT(p.a, 150) << x << "," << y;
    EXPECT_LT(p.r + p.g + p.b, 120) << x << "," << y;
  }
  for (auto [x, y] :
       {std::pair{1, 150}, {4, 150}, {398, 150}, {395, 150}, {200, 1}, {200, 4}, {200, 298}, {200, 295}}) {
    EXPECT_TRUE(is_accent(s.at(x, y))) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{5, 150}, {200, 150}, {394, 5}, {200, 294}}) EXPECT_EQ(s.at(x, y).a, 0) << x << "," << y;
}

class WizardPageTest : public SmallPageTest {
 protected:
  void SetUp() override {
    SmallPageTest::SetUp();
    if (HasFatalFailure()) return;
    answer("perm_wizard_place", "null");
    answer("app_restart", "null");
  }
  void open_wizard() {
    ui::WindowSetup w;
    w.label = "permwiz";
    w.page = "perm-wizard.html";
    w.size = {340, 430};
    w.resizable = false;
    open_window(w, "document.querySelector('#wiz-summary')");
  }
  std::string steps() {
    return js(
        "permwiz",
        "[...document.querySelectorAll('[data-step]')].map(e => e.dataset.step + ':' + e.dataset.state).join(' ')");
  }
};

TEST_F(WizardPageTest, WaylandWithoutConsentAsksForItAndOffersARestartAfterwards) {
  answer("linux_status", R"({"session":"wayland","pipewire":true,"consent":false,"audio":true})");
  open_wizard();
  ASSERT_TRUE(wait_calls("perm_wizard_place"));
  EXPECT_EQ(steps(), "session:ok pipewire:ok consent:todo audio:ok");
  // No close button: the only button is the consent.
  EXPECT_EQ(js("permwiz", "[...document.querySelectorAll('button')].map(b => b.id).join(',')"), "wiz-allow");
  EXPECT_EQ(js("permwiz", "document.activeElement.id"), "wiz-allow");
  snapshot("permwiz", "permission-wizard");

  // The portal's answer takes a while: a spinner, and a second press sends nothing.
  refuse("linux_request_consent", "portal: brak decyzji w oknie systemowym", 800ms);
  click("permwiz", "#wiz-allow");
  ASSERT_TRUE(wait_js("permwiz", "document.querySelector('#wiz-allow').classList.contains('spinning')"));
  EXPECT_EQ(js("permwiz", "document.querySelector('#wiz-waiting').hidden"), "false");
  click("permwiz", "#wiz-allow");
  ASSERT_TRUE(wait_js("permwiz", "document.querySelector('#wiz-error').textContent.length > 0"));
  EXPECT_EQ(call_count("linux_request_consent"), 1u);
  EXPECT_EQ(text("permwiz", "#wiz-error"),
            "Zgoda nie została udzielona. Nikt nie odpowiedział na pytanie pulpitu o udostępnienie ekranu. Wybierz "
            "Zezwól w kreatorze udostępniania ekranu i odpowiedz w oknie pulpitu.");
  EXPECT_EQ(js("permwiz", "document.querySelector('#wiz-restart')"), "");

  // Given: the facts are read again and a restart is offered.
  answer("linux_request_consent", "null");
  answer("linux_status", R"({"session":"wayland","pipewire":true,"consent":true,"audio":true})");
  click("permwiz", "#wiz-allow");
  ASSERT_TRUE(wait_js("permwiz", "document.querySelector('#wiz-restart')"));
  EXPECT_EQ(steps(), "session:ok pipewire:ok consent:ok audio:ok");
  EXPECT_EQ(js("permwiz", "document.querySelector('#wiz-summary').classList.contains('ready')"), "true");
  snapshot("permwiz", "permission-wizard-restart");
  click("permwiz", "#wiz-restart");
  ASSERT_TRUE(wait_calls("app_restart"));
}

// A desktop like a compositor whose portal backend can neither cast the screen nor steer input: the failed consent
// says what failed and what to install, the input step says it is not available, and a session's failed capture
// is told here too.
TEST_F(WizardPageTest, APortalThatCannotCastOrSteerIsExplainedInWords) {
  answer("linux_status", R"({"session":"wayland","pipewire":true,"consent":false,"audio":true,"input":false,)"
                         R"("input_reason":"no_remote_desktop"})");
  open_wizard();
  EXPECT_EQ(steps(), "session:ok pipewire:ok consent:todo input:missing audio:ok");
  EXPECT_EQ(text("permwiz", "[data-step=input] p"),
            "Niedostępne na tym komputerze: ten pulpit nie pozwala innym programom używać swojej myszy i klawiatury "
            "(jego portal pulpitu nie ma zdalnego sterowania). Technik może tylko oglądać.");
  refuse("linux_request_consent", "Portal request didn't succeed with no information");
  click("permwiz", "#wiz-allow");
  ASSERT_TRUE(wait_js("permwiz", "document.querySelector('#wiz-error').textContent.length > 0"));
  EXPECT_EQ(text("permwiz", "#wiz-error"),
            "Zgoda nie została udzielona. Usługa udostępniania ekranu pulpitu nie zdołała zacząć udostępniać ekranu. "
            "Sprawdź, czy część portalu pulpitu dla Twojego pulpitu (xdg-desktop-portal-gnome, -kde lub -wlr) oraz "
            "PipeWire z WirePlumberem są zainstalowane i działają, a potem wybierz Zezwól w kreatorze udostępniania "
            "ekranu. Pontra sama spróbuje ponownie. Szczegóły: Portal request didn't succeed with no information");
  EXPECT_EQ(text("permwiz", "#wiz-error").find("Coś poszło nie tak"), std::string::npos);
  emit("permwiz", "host-event", R"({"type":"capture_state","session":"s-1","state":"pipewire_missing"})");
  ASSERT_TRUE(wait_js("permwiz", "document.querySelector('#wiz-session')"));
  EXPECT_EQ(text("permwiz", "#wiz-session p"),
            "Udostępnianie ekranu w trwającej sesji nie działa: nie zainstalowano usługi przechwytywania ekranu PipeWire.");
  snapshot("permwiz", "permission-wizard-no-portal-pl");
  emit("permwiz", "lang-changed", R"({"lang":"en"})");
  ASSERT_TRUE(wait_js("permwiz", "document.querySelector('#wiz-title')?.textContent === 'Screen sharing'"));
  EXPECT_EQ(text("permwiz", "[data-step=input] p"),
            "Not available here: this desktop does not let other programs use its mouse and keyboard (its desktop "
            "portal has no remote control). The technician can only watch.");
  EXPECT_EQ(text("permwiz", "#wiz-error").rfind("The permission was not given. The desktop's screen-sharing service", 0),
            0u)
      << "the failure is worded anew in the new language";
  snapshot("permwiz", "permission-wizard-no-portal-en");

  // Allowed with a grant of the picture only: ready, but view only, never "everything is ready".
  answer("linux_status", R"({"session":"wayland","pipewire":true,"consent":true,"audio":true,"input":false,)"
                         R"("input_reason":"input_refused"})");
  answer("linux_request_consent", "null");
  emit("permwiz", "host-event", R"({"type":"capture_state","session":"s-1","state":""})");
  click("permwiz", "#wiz-allow");
  ASSERT_TRUE(wait_js("permwiz", "document.querySelector('#wiz-restart')"));
  EXPECT_EQ(text("permwiz", "#wiz-summary"),
            "The screen can be shared, but the technician can only watch: this desktop does not let Pontra use its "
            "mouse and keyboard.");
}

TEST_F(WizardPageTest, X11IsReadyWithNothingToGrant) {
  answer("linux_status", R"({"session":"x11","pipewire":false,"consent":false,"audio":false})");
  open_wizard();
  EXPECT_EQ(steps(), "session:ok audio:missing");
  EXPECT_EQ(js("permwiz", "document.querySelector('#wiz-summary').classList.contains('ready')"), "true");
  EXPECT_EQ(js("permwiz", "document.querySelectorAll('button').length"), "0");
  EXPECT_EQ(call_count("linux_request_consent"), 0u);
}

}  // namespace
}  // namespace pontra::test
