// A tour of every screen, panel and dialog of the main window, the consent window and the viewer, in Polish and
// in English, on a 1366×768 and a 1920×1080 monitor: each screen is read from the X display into
// <build>/test/screens/tour-*.png and checked for what a person must never see: a window that does not fit its
// monitor, a page that scrolls sideways, text cut or spilling out of its control, raw codes, JSON, booleans and bare
// numbers, and texts of the other language.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/util/json.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/pages/main_page_fixture.hpp"
#include "shell/pages/viewer_page_fixture.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

// A screen as big as the larger monitor of the tour; it takes each monitor's size in turn.
[[maybe_unused]] const bool g_screen = (ShellTest::display_width = 1920, ShellTest::display_height = 1080, true);

struct Monitor {
  const char* name;
  int width;
  int height;
};
constexpr Monitor kMonitors[] = {{"1366", 1366, 768}, {"1920", 1920, 1080}};

// Words of the program's answers that carry no underscore or dot, so the token rules below cannot see them: the
// error and end codes commands and the host answer with.
constexpr const char* kCodes[] = {
    "protected",  "cancelled", "unsupported", "timeout",    "closed",  "failed", "deadline",   "unreadable", "stopped",
    "incomplete", "exists",    "checksum",    "busy",       "unknown", "gone",   "forbidden",  "abandoned",  "denied",
    "rejected",   "revoked",   "refused",     "expired",    "offline", "online", "connecting", "ended",      "error",
    "local",      "remote",    "attended",    "unattended", "help",    "user",   "locked",     "network",    "other"};

// Words the checks take as they are: names people chose, and the raw words the tour still finds, each left to the
// change that gives it words.
// clang-format off
const std::vector<std::string> kAllowed = {
    // File and folder names the person or the host's person made, and a computer's alias its owner chose.
    "notes.txt", "report.pdf", "Zdjecia.zip", "Dokumenty", "Pulpit", "jan.pc",
    // The host's own names for its processor architecture and system.
    "x86_64",
};
// clang-format on

// The checks, run in the page: one line per problem, "" when the screen is clean. ALLOWED and CODES are put in
// before it runs.
constexpr const char* kChecks = R"JS((async () => {
  const pl = (await import('/i18n/pl.js')).default;
  const en = (await import('/i18n/en.js')).default;
  const lang = document.documentElement.lang === 'en' ? 'en' : 'pl';
  const own = lang === 'en' ? en : pl, other = lang === 'en' ? pl : en;
  const out = [];
  const allowed = (word) => ALLOWED.includes(word);
  const where = (el) => {
    const p = [];
    for (let e = el; e && e !== document.body && p.length < 4; e = e.parentElement) {
      p.unshift(e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
        (e.classList.length ? '.' + [...e.classList].join('.') : '') + (e.dataset.role ? `[${e.dataset.role}]` : ''));
    }
    return p.join(' > ');
  };
  const shown = (el) => {
    if (!el || !el.getClientRects().length) return false;
    const cs = getComputedStyle(el);
    return cs.visibility !== 'hidden';
  };
  const W = document.documentElement.clientWidth;
  const sw = Math.max(document.documentElement.scrollWidth, document.body.scrollWidth);
  if (sw > W + 1) out.push(`the page scrolls sideways (${sw} > ${W})`);

  // Boxes past the window's right or left edge, unless a clipping box inside the window holds them.
  const past = new Set();
  for (const el of document.body.querySelectorAll('*')) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || (r.right <= W + 1 && r.left >= -1)) continue;
    let held = false;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      if (getComputedStyle(a).overflowX !== 'visible') {
        const ar = a.getBoundingClientRect();
        held = ar.right <= W + 1 && ar.left >= -1;
        break;
      }
    }
    if (held) continue;
    if (!past.has(el.parentElement)) out.push(`past the window's edge (${Math.round(r.left)}..${Math.round(r.right)} of ${W}): ${where(el)}`);
    past.add(el);
  }

  // Text wider than its box (cut off, or spilling out of it), and one-line texts that wrap.
  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  for (const el of document.body.querySelectorAll('*')) {
    if (!shown(el) || ['TEXTAREA', 'INPUT', 'SELECT', 'OPTION', 'CANVAS', 'svg', 'path', 'IMG'].includes(el.tagName)) continue;
    const cs = getComputedStyle(el);
    if (cs.display === 'inline' || cs.display === 'contents') continue;
    if (['auto', 'scroll'].includes(cs.overflowX) && el.scrollWidth > el.clientWidth + 1 && !el.closest('.scroll, .console-out')) {
      out.push(`scrolls sideways (${el.scrollWidth} > ${el.clientWidth}): ${where(el)}`);
      continue;
    }
    if (['auto', 'scroll'].includes(cs.overflowX)) continue;
    if (!ownText(el) && !['BUTTON', 'LABEL', 'TH', 'TD', 'A', 'LEGEND'].includes(el.tagName)) continue;
    // A box of one pixel is there for screen readers only.
    if (el.clientWidth > 1 && el.scrollWidth > el.clientWidth + 1) {
      out.push(`text cut or spilling (${el.scrollWidth} > ${el.clientWidth}): "${el.textContent.trim().slice(0, 40)}" ${where(el)}`);
    }
  }
  // Text that sticks out of the card, dialog or panel it stands in.
  for (const el of document.body.querySelectorAll('*')) {
    if (!shown(el) || !ownText(el)) continue;
    const box = el.parentElement.closest('.card, .dialog, aside, .notice, .bar');
    if (!box) continue;
    const r = el.getBoundingClientRect(), b = box.getBoundingClientRect();
    if (r.width > 0 && (r.right > b.right + 0.5 || r.left < b.left - 0.5)) {
      out.push(`text sticks out of its box: "${el.textContent.trim().slice(0, 40)}" ${where(el)}`);
    }
  }
  const rows = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = [...range.getClientRects()].filter((x) => x.width > 0).map((x) => x.top).sort((a, b) => a - b);
    const size = parseFloat(getComputedStyle(el).fontSize) || 14;
    let n = tops.length ? 1 : 0;
    for (let i = 1; i < tops.length; ++i) if (tops[i] - tops[i - 1] > size * 0.8) n += 1;
    return n;
  };
  for (const el of document.body.querySelectorAll('button, .size, .state, .what, [role=tab], .perms .switch')) {
    if (shown(el) && el.textContent.trim() && rows(el) > 1) out.push(`text wraps: "${el.textContent.trim().slice(0, 40)}" ${where(el)}`);
  }

  // The engine's own file chooser button speaks the engine's language, whatever the page's.
  for (const el of document.body.querySelectorAll('input[type=file]')) {
    const panel = el.closest('aside, main, section');
    if (shown(el) && !allowed(`file button in ${panel ? panel.className : ''}`)) out.push(`the engine's file button, in its own language: ${where(el)}`);
  }

  // What a person reads: text, and the placeholders, titles and labels of controls.
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = walker.nextNode());) {
    const v = n.textContent.replace(/\s+/g, ' ').trim();
    if (v && shown(n.parentElement)) texts.push([v, n.parentElement]);
  }
  for (const el of document.body.querySelectorAll('[placeholder], [title], [aria-label]')) {
    if (!shown(el)) continue;
    for (const a of ['placeholder', 'title', 'aria-label']) {
      const v = (el.getAttribute(a) || '').trim();
      if (v) texts.push([v, el]);
    }
  }
  for (const o of document.body.querySelectorAll('select option')) {
    if (shown(o.closest('select'))) texts.push([o.textContent.trim(), o.closest('select')]);
  }

  const values = (tbl) => Object.values(tbl).filter((v) => typeof v === 'string');
  const tokenRe = /[\p{L}\p{N}]+(?:[._][\p{L}\p{N}]+)+/gu;
  const ours = new Set([...values(pl), ...values(en)].flatMap((v) => v.match(tokenRe) || []));
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const matcher = (tbl) => {
    const exact = new Set();
    const patterns = [];
    for (const v of values(tbl)) {
      if (!v.includes('{')) {
        exact.add(v.replace(/\s+/g, ' ').trim());
      } else if ((v.replace(/\{\w+\}/g, '').match(/\p{L}/gu) || []).length >= 6) {
        patterns.push(new RegExp('^' + v.replace(/\s+/g, ' ').trim().split(/\{\w+\}/).map(esc).join('[\\s\\S]*?') + '$', 'u'));
      }
    }
    return (s) => exact.has(s) || patterns.some((p) => p.test(s));
  };
  const isOwn = matcher(own), isOther = matcher(other);
  const ownWords = new Set(values(own).flatMap((v) => v.toLowerCase().match(/\p{L}+/gu) || []));
  const seen = new Set();
  const report = (line) => {
    if (!seen.has(line)) out.push(line);
    seen.add(line);
  };
  for (const [v, el] of texts) {
    const at = where(el);
    for (const word of v.split(/\s+/)) {
      if (/@|:\/\//.test(word)) continue;
      for (const tok of word.match(tokenRe) || []) {
        if (/_|\p{L}\.\p{L}/u.test(tok) && !ours.has(tok) && !allowed(tok)) report(`raw token "${tok}" in "${v.slice(0, 60)}" ${at}`);
      }
    }
    if (/[{}]|"[^"]*"\s*:/.test(v)) report(`JSON in "${v.slice(0, 60)}" ${at}`);
    if (/\b(true|false|null|undefined|NaN)\b/.test(v)) report(`a raw value in "${v.slice(0, 60)}" ${at}`);
    const digits = v.match(/(?<![\d.,])\d{6,}(?![\d.,])(?!\s*(?:B|kB|KB|MB|GB|ms|s|%|px|kbit))/u);
    if (digits && !allowed(digits[0])) report(`a bare number ${digits[0]} in "${v.slice(0, 60)}" ${at}`);
    const lower = v.toLowerCase();
    for (const code of isOwn(v) ? [] : CODES) {
      const whole = lower === code || lower.endsWith(': ' + code) || lower.includes('(' + code + ')');
      const foreign = lang === 'pl' && new RegExp(`(^|[^\\p{L}])${code}([^\\p{L}]|$)`, 'u').test(lower) && !ownWords.has(code);
      if ((whole || foreign) && !allowed(code)) report(`a code "${code}" in "${v.slice(0, 60)}" ${at}`);
    }
    if (/\p{L}{3}/u.test(v) && !allowed(v) && isOther(v) && !isOwn(v)) {
      report(`${lang === 'pl' ? 'English' : 'Polish'} text "${v.slice(0, 60)}" ${at}`);
    }
    if (lang === 'en' && /[ąćęłńśźżĄĆĘŁŃŚŹŻ]/u.test(v) && !allowed(v)) report(`Polish text "${v.slice(0, 60)}" ${at}`);
  }
  return out.join('\n');
})())JS";

class TourTest : public ViewerPageTest {
 protected:
  void SetUp() override {
    ViewerPageTest::SetUp();
    if (HasFatalFailure()) return;
    // The main window.
    answer("get_status", R"({"state":"online","id":"731604258","alias":null,"invite_only_unconfirmed":false})");
    answer("get_config", main_config(true, false, R"(["111222333","ewa@firma.pl"])"));
    for (const char* c : {"set_tray_texts", "set_update_notice", "access_pending", "set_title", "open_viewer"})
      answer(c, "null");
    answer("active_sessions", R"({"host":0,"viewers":0})");
    answer("linux_status", R"({"wayland":false,"portal":true,"consent":true,"sound":true})");
    answer("trusted_list", R"([{"id":"111222333","from_id":"111222333","name":"Laptop Jana","alias":"jan.pc",
      "perm":{},"since":1764844200,"invite_id":null,"expires_at":null,"full_control":true}])");
    answer("blocked_list", R"([{"from_id":"987654321","name":"Pomoc Techniczna 24","alias":null,"acct":"acct-9",
      "since":1765017000}])");
    answer("account_status", R"({"bound":false,"pinned":false,"logged_out":false,"service_keys":true})");
    answer("host_identity_pub", R"("6UzEGy2JtQhXYa6LLORRRm1Q71cFp4N1V763Ljw3-A0")");
    answer("journal_list", R"([
      {"file":"v-1765000000000-s1.jsonl","role":"viewer","session":"s1","target":"482913570","target_name":"Dom",
       "started":1765000000000,"duration_s":754,"complete":true,"reason":"user"},
      {"file":"h-1764000010000-x.jsonl","role":"host","session":"h1","peer_id":"731604251","peer_name":"Serwis Jan",
       "started":1764000010000,"duration_s":60,"complete":true}])");
    answer("journal_read",
           R"([{"k":"journal","role":"viewer","session":"s1","target":"482913570","t":1765000000000,"v":1},
      {"k":"start","t":1765000000000},{"k":"clipboard","t":1765000060000,"dir":"to_host","chars":12},
      {"k":"end","t":1765000754000,"reason":"user"}])");
    answer("problem_collect", R"({"parts":[]})");
    answer("thumbs_all", "{}");
    answer("net_status", R"({"route":"direct","relays":[],"upnp":null,"vpn":null})");
    answer("update_status", "null");
    answer("about_info", R"({"version":"0.1.0","build":"2026-12-01"})");
    answer("unreadable_lists", "[]");
    for (const char* c : {"take_pending_help", "take_pending_login", "take_pending_invite"}) answer(c, "null");
    respond("invite_api", [](const json::Value& a) -> Reply {
      const json::Value* path = a.find("path");
      const std::string p = path && path->as_string() ? std::string(*path->as_string()) : "";
      if (p == "/invites") {
        return {true, R"({"status":200,"body":{"invites":[{"id":"krv_i_Stare01","code":"Stare0001",
          "url":"https://pontra.example/i/Stare0001","note":"Pani Ala","perm":{"input":true,"clipboard":true},
          "require_accept":true,"unattended":false,"session_limit_secs":1800,"expires_at":4102444800,
          "created_at":1700000000,"uses":2}]}})"};
      }
      if (p == "/help/requests") {
        return {true, R"({"status":200,"body":{"requests":[{"id":"req-1","from_name":"Jan","from_id":"482913570",
          "category":"Drukarka","excerpt":"Nie drukuje","created_at":1700000000}]}})"};
      }
      return {true, R"({"status":400,"body":null})"};
    });
    // The consent window.
    answer("get_session", "null");
    for (const char* c : {"send_chat", "cancel_transfer", "set_permission", "end", "end_and_revoke", "report_scam",
                          "stay_connected", "list_windows"})
      answer(c, "null");
  }

  // The monitor of the layout `m`, and the window placed on it as the program places it.
  void use_monitor(const Monitor& m) { set_screen_size(m.width, m.height); }

  // The screen as the X display shows it, written out, and its problems.
  void visit(const std::string& label, const Monitor& m, const std::string& lang, const std::string& name) {
    ASSERT_TRUE(wait_js(label, "document.documentElement.lang === '" + lang + "'")) << name;
    const std::string shot = "tour-" + std::string(m.name) + "-" + lang + "-" + name;
    screen_snapshot(label, shot);
    const auto pos = shell_->outer_position(label);
    const auto size = shell_->inner_size(label);
    ASSERT_TRUE(pos && size);
    EXPECT_TRUE(pos->x >= 0 && pos->y >= 0 && pos->x + size->width <= m.width && pos->y + size->height <= m.height)
        << shot << ": the window lies at " << pos->x << "," << pos->y << " with " << size->width << "×" << size->height
        << " on a " << m.width << "×" << m.height << " monitor";
    std::string script = kChecks;
    const auto put = [&](const std::string& name, const std::vector<std::string>& words) {
      json::Value list = json::Value::array();
      for (const auto& w : words) list.push(w);
      const std::string text = json::write(list);
      for (std::size_t at; (at = script.find(name)) != std::string::npos;) script.replace(at, name.size(), text);
    };
    put("ALLOWED", kAllowed);
    put("CODES", std::vector<std::string>(std::begin(kCodes), std::end(kCodes)));
    EXPECT_EQ(js(label, script), "") << shot;
  }

  void click_in(const std::string& label, const std::string& selector) {
    ASSERT_TRUE(wait_js(label, "!!document.querySelector(`" + selector + "`)")) << selector;
    js(label, "(document.querySelector(`" + selector + "`).click(), 0)");
  }

  // The main window in `lang`, placed by the program on the monitor.
  void main_window_tour(const Monitor& m, const std::string& lang) {
    ui::WindowSetup setup;
    setup.label = "main";
    setup.page = "index.html";
    setup.size = {920, 640};
    setup.min_size = appconfig::LogicalSize{720, 520};
    if (shell_->has_window("main")) {
      ASSERT_TRUE(shell_->destroy("main"));
    }
    js_storage_lang(lang);
    open_window(setup, "document.querySelector('#status-text')?.textContent.length > 0");
    const std::pair<const char*, const char*> tabs[] = {
        {"home", "#target"},           {"settings", "#set-language"}, {"security", "#security-title"},
        {"invites", "#invites-title"}, {"history", "#history-title"}, {"problem", "#problem-title"}};
    for (const auto& [tab, ready] : tabs) {
      click_in("main", std::string("#nav-") + tab);
      ASSERT_TRUE(wait_js("main", std::string("!!document.querySelector('") + ready + "')")) << tab;
      settle_page("main");
      visit("main", m, lang, std::string("main-") + tab);
    }
    // A question before a change: revoking a remembered computer.
    click_in("main", "#nav-security");
    click_in("main", "#sec-trusted-list button.revoke");
    ASSERT_TRUE(wait_js("main", "!!document.querySelector('#confirm-yes')"));
    settle_page("main");
    visit("main", m, lang, "main-security-revoke-question");
    click_in("main", "#confirm-cancel");
    ASSERT_TRUE(wait_js("main", "!document.querySelector('#confirm-yes')"));
    // One past session opened.
    click_in("main", "#nav-history");
    click_in("main", "#hist-list li button.open");
    ASSERT_TRUE(wait_js("main", "!!document.querySelector('#hist-detail-title')"));
    settle_page("main");
    visit("main", m, lang, "main-history-session");
    ASSERT_TRUE(shell_->destroy("main"));
  }

  // The stored language every page starts in.
  void js_storage_lang(const std::string& lang) {
    if (!shell_->has_window("lang")) {
      open_page("lang", "frame.html", "location.pathname === '/frame.html' && document.readyState === 'complete'", 200,
                200);
    }
    js("lang", "(localStorage.setItem('krv.lang', '" + lang + "'), 0)");
  }

  // Waits until the page's fonts are loaded and two frames have been laid out since: the screen is then checked as
  // it stands.
  void settle_page(const std::string& label) {
    js(label,
       "document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => "
       "r(0)))))");
  }

  void consent_window_tour(const Monitor& m, const std::string& lang) {
    answer("get_session", R"({"session":"s-1","from_id":"482913570","from_name":"Serwis Jan","from_alias":null,
      "alias_changed_recently":false,"alias_prev_until":null,"own_device":false,
      "message":"Dzien dobry, tu serwis. Prosze o polaczenie.","via_invite":null,
      "tech":{"account":true,"name":"Jan","company":"Serwis sp.","country":"DE","verified":false,"paid":false,
        "account_days":3,"other_country":true},
      "net":{"country":"DE","host_country":"PL","unusual_country":true,"proxy":true,"hosting":false,"org":null},
      "active":false,"perm":null,"access":null,"account":null})");
    const std::string label = commands::accept_window_label("s-1");
    if (shell_->has_window(label)) {
      ASSERT_TRUE(shell_->destroy(label));
    }
    js_storage_lang(lang);
    ASSERT_TRUE(shell_->create_window(commands::accept_window_setup("s-1", true)));
    ASSERT_TRUE(wait_js(label, "!!document.querySelector('#request-title')", 60s));
    settle_page(label);
    visit(label, m, lang, "consent-request");
    // Before the first admission the person is warned about callers who pose as help.
    ASSERT_TRUE(click_settled(label, "#accept"));
    ASSERT_TRUE(wait_js(label, "!!document.querySelector('#scam-ack')"));
    settle_page(label);
    visit(label, m, lang, "consent-scam-warning");
    ASSERT_TRUE(shell_->destroy(label));

    answer("get_session", R"({"session":"s-1","from_id":"482913570","from_name":"Serwis Jan","from_alias":null,
      "alias_changed_recently":false,"alias_prev_until":null,"own_device":false,"message":null,"via_invite":null,
      "tech":null,"net":null,"active":true,"perm":{"input":true,"clipboard":true,"files":true,"files_from_host":false,
      "audio":false,"restart":false,"diag":true,"recording":false,"modules":false,"draw":true,"files_browse":false},
      "access":"attended","account":null})");
    ASSERT_TRUE(shell_->create_window(commands::accept_window_setup("s-1", true)));
    ASSERT_TRUE(wait_js(label, "!!document.querySelector('#drawer-title')", 60s));
    for (int i = 0; i < 6; ++i) {
      emit(label, "host-event",
           R"({"type":"chat","session":"s-1","text":"Prosze otworzyc ustawienia, krok )" + std::to_string(i + 1) +
               R"(."})");
    }
    emit(label, "host-event", R"({"type":"transfer","session":"s-1","id":7,"direction":"to_host","kind":"files",
      "files":["Zdjecia.zip"],"done":10485760,"total":52428800,"state":"running"})");
    settle_page(label);
    visit(label, m, lang, "consent-drawer");
    emit(label, "drawer-collapse", "null");
    ASSERT_TRUE(wait_js(label, "!!document.querySelector('#bar-end')"));
    ASSERT_TRUE(pump_until(
        [&] {
          const auto size = shell_->inner_size(label);
          return size && size->height < 200;
        },
        10s))
        << "the window did not shrink to its bar";
    settle_page(label);
    visit(label, m, lang, "consent-bar");
    emit(label, "host-event", R"({"type":"session_ended","session":"s-1","reason":"viewer_left"})");
    ASSERT_TRUE(wait_js(label, "!!document.querySelector('#ended-title')"));
    settle_page(label);
    visit(label, m, lang, "consent-ended");
    ASSERT_TRUE(shell_->destroy(label));
  }
};

// The viewer's screens in a suite of their own, so the two run side by side.
class ViewerTourTest : public TourTest {};

TEST_F(TourTest, MainAndConsentWindowsFitAndSpeakOneLanguage) {
  for (const Monitor& m : kMonitors) {
    use_monitor(m);
    for (const std::string lang : {"pl", "en"}) {
      main_window_tour(m, lang);
      consent_window_tour(m, lang);
    }
  }
}

constexpr const char* kCaps = R"({"t":"caps","v":1,
  "features":["journal","quality","stats","displays","diag","clip","chat","recording","clip_image","files","wallpaper",
    "privacy","text","cursor","host_settings","modules","trust_request","diag_upload","type_keys","type_keys_stop","fm",
    "ptr","audio","voice","console","power","lock_after","resize","draw"],
  "modules":["processes","services"],"console_shells":["bash","sh"]})";

constexpr const char* kLocalHome =
    R"({"path":"/home/t","parent":"/home","entries":[
      {"name":"notes.txt","path":"/home/t/notes.txt","dir":false,"size":5120,"mtime":1767225600,"hidden":false,"prot":false},
      {"name":"Dokumenty","path":"/home/t/Dokumenty","dir":true,"size":0,"mtime":1767225600,"hidden":false,"prot":false}],
      "more":false})";

TEST_F(ViewerTourTest, ViewerScreensFitAndSpeakOneLanguage) {
  answer("fmx_list", kLocalHome);
  for (const char* c : {"fmx_reveal", "secret_set", "journal_append", "clip_write", "rec_file_info", "clipx_image_get"})
    answer(c, "null");
  bool first = true;
  for (const Monitor& m : kMonitors) {
    use_monitor(m);
    // The first session starts in Polish, the second in English; each goes through both.
    const std::vector<std::string> langs =
        first ? std::vector<std::string>{"pl", "en"} : std::vector<std::string>{"en", "pl"};
    js_storage_lang(langs[0]);
    if (!first) {
      // A second host for the second session.
      ASSERT_TRUE(shell_->destroy(kLabel));
      pump_until([&] { return !shell_->has_window(kLabel); }, 10s);
      bridge_ = std::make_unique<FakeBridge>();
      std::string url;
      json::append_string(url, bridge_->url());
      answer("rtc_bridge_url", url);
    }
    first = false;
    open_viewer();
    ASSERT_TRUE(wait_js(kLabel, "['server','calling','negotiating'].includes(document.body.dataset.phase)"));
    visit(kLabel, m, langs[0], "viewer-connecting");
    auto [session, offer] = host_gets_offer();
    ASSERT_FALSE(session.empty());
    answer_and_open(session);
    bridge_->dc_msg(0, R"({"t":"auth_ok","perm":{"input":true,"clipboard":true,"files":true,"draw":true},
      "screens":[{"id":0,"w":1280,"h":720,"name":"A","primary":true},{"id":1,"w":1920,"h":1080,"name":"B","primary":false}],
      "active":0})");
    bridge_->dc_msg(0, kCaps);
    ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
    ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=console]')"));
    // What the host answers of its own at the start: the overview, its settings and its journal.
    ASSERT_FALSE(dc(0, "diag").is_null());
    bridge_->dc_msg(0, R"J({"t":"diag_report","data":{"v":1,"ts":1733300000,"uptime_s":93784,"battery":null,
      "errors":[],"smart":[],
      "os":{"arch":"x86_64","family":"linux","host":"biuro-anna","kernel":"6.1.0-28-amd64","name":"Debian GNU/Linux","version":"12"},
      "cpu":{"brand":"AMD Ryzen 5 5600G","cores":6,"freq_mhz":3900,"threads":12,"usage_pct":7.3},
      "memory":{"total":16467927040,"used":5368709120,"swap_total":2147483648,"swap_used":0},
      "disks":[{"name":"/dev/nvme0n1p2","mount":"/","fs":"ext4","total":502000000000,"free":201000000000,"kind":"ssd",
        "removable":false,"system":true}],
      "temps":[{"label":"k10temp Tctl","c":48.5}],
      "hw":{"make":"ACME","model":"Desk 300","board":{"make":"ACME","model":"B550"},
        "bios":{"make":"AMI","version":"1.2","date":"03/14/2023"},"os":{"name":"Debian GNU/Linux 12 (bookworm)"},
        "drives":[{"model":"Samsung SSD 980","size":500107862016,"media":"SSD","bus":"nvme"}]},
      "openh264":{"state":"ready"}}})J");
    bridge_->dc_msg(0, R"({"t":"host_settings","values":{"name":"Biuro Anny","keep_awake":false,"record_auto":true,
      "mask_passwords":true,"allow_own_device_files":false},"changed":[]})");
    bridge_->dc_msg(0, R"({"t":"journal","session":"s","entries":[{"t":1733300000000,"k":"module","id":100000,
      "module":"processes"}]})");
    for (const std::string& lang : langs) {
      emit(kLabel, "lang-changed", R"({"lang":")" + lang + R"("})");
      const auto panel = [&](const std::string& role, const std::string& ready, const std::string& name) {
        click_in(kLabel, "[data-role=" + role + "]");
        ASSERT_TRUE(wait_js(kLabel, ready)) << name;
        settle_page(kLabel);
        visit(kLabel, m, lang, name);
        click_in(kLabel, "[data-role=" + role + "]");
      };
      settle_page(kLabel);
      visit(kLabel, m, lang, "viewer-live");
      // The chat, with lines both ways.
      click_in(kLabel, "[data-role=chat]");
      ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.chat form')"));
      for (int i = 0; i < 3; ++i) bridge_->dc_msg(0, R"({"t":"chat","text":"Prosze spojrzec na ekran."})");
      js(kLabel,
         "(() => { const i = document.querySelector('.chat input'); i.value = 'Juz patrze';"
         " i.form.requestSubmit(); return 0; })()");
      ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('.chat .lines li').length >= 4"));
      settle_page(kLabel);
      visit(kLabel, m, lang, "viewer-chat");
      // The files with the chat beside them, then alone.
      const std::size_t lists = sent("fm_list").size();
      click_in(kLabel, "[data-role=files]");
      ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.pane[data-side=local] li[data-path]')"));
      const json::Value listed = nth("fm_list", lists + 1);
      bridge_->dc_msg(0, R"({"t":"fm_list","id":)" + id_of(listed) + R"(,"path":"/home/u","parent":"/home","entries":[
        {"name":"report.pdf","path":"/home/u/report.pdf","dir":false,"size":68,"mtime":1767225600},
        {"name":"Zdjecia.zip","path":"/home/u/Zdjecia.zip","dir":false,"size":52428800,"mtime":1767225600},
        {"name":"Pulpit","path":"/home/u/Pulpit","dir":true,"size":0,"mtime":1767225600}],"more":false})");
      ASSERT_TRUE(wait_js(kLabel, "document.querySelectorAll('.pane[data-side=remote] li[data-path]').length === 3"));
      if (lang == langs[0]) {
        js(kLabel,
           "(document.querySelector(`.pane[data-side=remote] li[data-path='/home/u/Zdjecia.zip'] .copy`).click(), 0)");
        ASSERT_FALSE(dc(0, "fm_get").is_null());
      }
      ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('.files .transfers li')"));
      settle_page(kLabel);
      visit(kLabel, m, lang, "viewer-files-chat");
      click_in(kLabel, "[data-role=chat]");
      settle_page(kLabel);
      visit(kLabel, m, lang, "viewer-files");
      click_in(kLabel, "[data-role=files]");
      panel("clip", "!!document.querySelector('.side .clip')", "viewer-clipboard");
      // The clipboard with the chat.
      click_in(kLabel, "[data-role=clip]");
      click_in(kLabel, "[data-role=chat]");
      settle_page(kLabel);
      visit(kLabel, m, lang, "viewer-clipboard-chat");
      click_in(kLabel, "[data-role=chat]");
      click_in(kLabel, "[data-role=clip]");
      // The tools, one tab after the other.
      click_in(kLabel, "[data-role=tools]");
      ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=tools-panel]')"));
      for (const char* tab : {"diag", "overview", "host"}) {
        click_in(kLabel, std::string("[data-role=tools-panel] [data-tab=") + tab + "]");
        settle_page(kLabel);
        visit(kLabel, m, lang, std::string("viewer-tools-") + tab);
      }
      // A module's result as a table.
      click_in(kLabel, "[data-role=tools-panel] [data-tab=diag]");
      click_in(kLabel, ".tools .modules button[data-module=processes]");
      const std::size_t runs = sent("module_run").size();
      click_in(kLabel, "[data-role=tools-run]");
      const json::Value run = nth("module_run", runs + 1);
      bridge_->dc_msg(0, R"({"t":"module_result","id":)" + id_of(run) + R"(,"report":{"module":"processes",
        "verdict":"ok","can":["kill"],"count":2,"truncated":false,"items":[
        {"pid":101,"ppid":1,"name":"bash","cpu":0.4,"mem":4000000,"path":"/usr/bin/bash","started":1,"protected":false},
        {"pid":202,"ppid":1,"name":"firefox","cpu":37.5,"mem":900000000,"path":"/usr/lib/firefox/firefox","started":1,
         "protected":false}]}})");
      ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=tools-table] tbody tr')"));
      settle_page(kLabel);
      visit(kLabel, m, lang, "viewer-tools-result");
      click_in(kLabel, "[data-role=tools]");
      panel("console", "!!document.querySelector('.side .console')", "viewer-console");
      panel("type", "!!document.querySelector('.side .typing')", "viewer-typing");
      panel("report", "!!document.querySelector('.side .report')", "viewer-report");
      click_in(kLabel, "[data-role=power]");
      ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=power-menu]')"));
      settle_page(kLabel);
      visit(kLabel, m, lang, "viewer-power");
      click_in(kLabel, "[data-role=power-menu] [role=menuitem]");
      ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector('[data-role=power-confirm]')"));
      settle_page(kLabel);
      visit(kLabel, m, lang, "viewer-power-question");
      click_in(kLabel, "[data-role=power-no]");
      click_in(kLabel, "[data-role=power]");
      // The picture without its statistics.
      click_in(kLabel, "[data-role=stats]");
      settle_page(kLabel);
      visit(kLabel, m, lang, "viewer-no-stats");
      click_in(kLabel, "[data-role=stats]");
    }
    // The end, in both languages.
    bridge_->dc_msg(0, R"({"t":"bye","reason":"host_ended"})");
    bridge_->send_text(R"({"ch":0,"ev":"dc_close"})");
    ASSERT_TRUE(wait_js(kLabel, "['ended','error'].includes(document.body.dataset.phase)"));
    for (const std::string& lang : {langs[1], langs[0]}) {
      emit(kLabel, "lang-changed", R"({"lang":")" + lang + R"("})");
      settle_page(kLabel);
      visit(kLabel, m, lang, "viewer-ended");
    }
  }
}

}  // namespace
}  // namespace pontra::test
