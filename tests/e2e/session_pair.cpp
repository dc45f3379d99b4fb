#include "e2e/session_pair.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "e2e/xtest.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPictureScript = R"JS(
  const c = document.querySelector(".stage canvas");
  if (!c || !c.width || !c.height) return null;
  const r = c.getBoundingClientRect();
  const s = Math.min(r.width / c.width, r.height / c.height);
  const w = c.width * s, h = c.height * s;
  return { x: r.left + (r.width - w) / 2, y: r.top + (r.height - h) / 2, w, h };
)JS";

// Where the picture lies in the viewer's page now, or none while its canvas has no picture.
std::optional<PictureBox> read_picture_box(Instance& viewer, const std::string& label) {
  const auto v = viewer.eval(label, kPictureScript);
  if (!v || !v->is_object()) return std::nullopt;
  const auto number = [&](std::string_view key) {
    const json::Value* n = v->find(key);
    return n ? n->as_f64().value_or(0) : 0.0;
  };
  return PictureBox{number("x"), number("y"), number("w"), number("h")};
}

}  // namespace

std::string quoted(const std::string& s) { return json::write(json::Value(s)); }

std::string click_when_settled(const std::string& selector) {
  return "const b = document.querySelector(" + quoted(selector) +
         "); if (!b || b.disabled || b.classList.contains('settling')) return false; b.click(); return true;";
}

std::optional<ScreenPicture> read_screen_picture(const std::string& display, const PictureBox& box) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // Only what lies on the screen can be read.
  const int x = std::max(0, static_cast<int>(std::lround(box.x))),
            y = std::max(0, static_cast<int>(std::lround(box.y)));
  const int w = std::min<int>(static_cast<int>(box.w), screen->width_in_pixels - x);
  const int h = std::min<int>(static_cast<int>(box.h), screen->height_in_pixels - y);
  std::optional<ScreenPicture> out;
  if (w > 0 && h > 0) {
    xcb_get_image_cookie_t asked =
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u);
    if (xcb_get_image_reply_t* image = xcb_get_image_reply(c, asked, nullptr)) {
      if (xcb_get_image_data_length(image) >= w * h * 4) {
        const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        std::vector<std::uint8_t> luma(static_cast<std::size_t>(w) * h);
        for (std::size_t i = 0; i < luma.size(); ++i)
          luma[i] = static_cast<std::uint8_t>(((px[i] >> 16 & 255) + (px[i] >> 8 & 255) + (px[i] & 255)) / 3);
        ScreenPicture seen;
        seen.counter = read_counter(luma.data(), w, w, h);
        seen.bars = true;
        for (int bar = 0; bar < 4; ++bar) {
          const std::uint32_t want = TestPicture::kBars[bar];
          const std::uint32_t got =
              px[static_cast<std::size_t>(h * 0.9) * w + static_cast<std::size_t>(w * (0.125 + 0.25 * bar))];
          for (int shift : {16, 8, 0}) seen.bars &= std::abs(int(got >> shift & 255) - int(want >> shift & 255)) <= 60;
        }
        out = seen;
      }
      std::free(image);
    }
  }
  xcb_disconnect(c);
  return out;
}

std::string page_text(Instance& app, const std::string& label) {
  const auto text = app.eval(label, "return document.body.dataset.phase + ': ' + document.body.innerText;");
  return "\n--- " + label + ": " + (text ? json::write(*text) : std::string("(no answer)"));
}

const char* const kCounterReader = R"JS((y, w, h) => {
    const block = Math.floor(w / 40);
    if (block < 4 || h < 3 * block) return -1;
    let value = 0;
    for (let bit = 0; bit < 16; bit++) {
      const x0 = (1 + bit) * block + (block >> 2), y0 = block + (block >> 2);
      let sum = 0, n = 0;
      for (let r = y0; r < y0 + (block >> 1); r += 2)
        for (let c = x0; c < x0 + (block >> 1); c += 2, n++) sum += y[r * w + c];
      const mean = sum / n;
      if (mean > 80 && mean < 176) return -1;
      value = value * 2 + (mean >= 176 ? 1 : 0);
    }
    return value;
  })JS";

const std::string kCounterObserver = std::string(R"JS(
  window.__counterLog = [];
  let last = -1;
  const counter = )JS") + kCounterReader +
                                     R"JS(;
  window.__viewerFrames(({ frame }) => {
    const value = counter(frame.y, frame.width, frame.height);
    if (value >= 0 && value !== last) {
      last = value;
      window.__counterLog.push([value, performance.timeOrigin + performance.now()]);
    }
  });
  return true;
)JS";

void SessionPair::start(PairOptions pair) {
  grant_ = pair.grant;
  SignalServerOptions options;
  options.tls = false;
  options.on_register = [this](std::string_view role, std::string_view id, std::string_view name) {
    std::lock_guard lock(mu_);
    if (role == "host") ids_[std::string(name)] = std::string(id);
  };
  if (pair.turn) options.turn = *pair.turn;
  server_ = std::make_unique<SignalServer>(std::move(options));
  // The "/ws" path gives the service's API calls (the banking list) this server's own address, not the built-in one.
  const std::string url = server_->ws_url() + "ws";
  config::Config host_settings = e2e_settings(kHostName, 'a', url);
  host_settings.clip_sync = pair.clip_sync;
  host_settings.scam_warning_seen = pair.scam_warning_seen;
  if (pair.host_force_relay) {
    host_settings.force_relay = true;
    host_settings.force_relay_since = static_cast<std::uint64_t>(std::time(nullptr));
  }
  host_ = std::make_unique<Instance>(pair.host_w, pair.host_h, host_settings, std::vector<std::string>{"--background"},
                                     pair.host_env);
  window_ = std::make_unique<X11EventWindow>(host_->world().display());
  ASSERT_TRUE(window_->ok());
  // A key held longer than the repeat delay while the machine is busy must not turn into more presses.
  const std::uint32_t repeat_off = XCB_AUTO_REPEAT_MODE_OFF;
  xcb_change_keyboard_control(window_->conn(), XCB_KB_AUTO_REPEAT_MODE, &repeat_off);
  window_->paint(0x1234);
  config::Config viewer_settings = e2e_settings(kViewerName, 'b', url);
  viewer_settings.clip_sync = pair.clip_sync;
  viewer_ = std::make_unique<Instance>(pair.viewer_w, pair.viewer_h, viewer_settings, std::vector<std::string>{},
                                       pair.viewer_env);
  ASSERT_TRUE(eventually([&] { return !host_id().empty(); }, 90s)) << host_->diagnostics();
  ASSERT_TRUE(viewer_->wait_true("main", "return !!document.getElementById('target');", 90s)) << viewer_->diagnostics();
}

std::string SessionPair::host_id() {
  std::lock_guard lock(mu_);
  auto it = ids_.find(kHostName);
  return it == ids_.end() ? std::string() : it->second;
}

void SessionPair::connect_and_accept(bool reconnect) {
  if (!reconnect) {
    ASSERT_TRUE(viewer_->eval("main", "const t = document.getElementById('target'); t.value = " + quoted(host_id()) +
                                          "; t.closest('form').requestSubmit(); return true;"));
    const auto label = viewer_->wait_window("viewer-");
    ASSERT_TRUE(label) << viewer_->diagnostics();
    viewer_label_ = *label;
  } else {
    ASSERT_TRUE(
        viewer_->eval(viewer_label_, "document.querySelector('.card .actions button.primary').click(); return true;"));
  }
  const auto accept = host_->wait_window("accept-", seen_accept_);
  ASSERT_TRUE(accept) << host_->diagnostics();
  accept_label_ = *accept;
  seen_accept_.push_back(*accept);
  // The consent screen, or (for a viewer back within its grace window) the drawer of an admitted session.
  ASSERT_TRUE(host_->wait_true(accept_label_, R"JS(
    return !!(document.getElementById("caller-name") || document.getElementById("drawer-title"));)JS"))
      << page_text(*host_, accept_label_);
  const auto asked = host_->eval(accept_label_, "return document.getElementById('caller-name')?.textContent ?? null;");
  ASSERT_TRUE(asked);
  if (!reconnect || !asked->is_null()) {
    EXPECT_EQ(json::write(*asked), quoted(kViewerName)) << "the consent window does not name the viewer";
    for (const std::string& perm : grant_) {
      ASSERT_TRUE(host_->wait_true(accept_label_, "const b = document.getElementById(" + quoted("perm-" + perm) +
                                                      "); if (b && !b.checked) b.click(); return !!b && b.checked;"))
          << perm << page_text(*host_, accept_label_);
    }
    // Accept (and the scam notice's acknowledgement, should it come) until the request screen is gone.
    ASSERT_TRUE(host_->wait_true(accept_label_, R"JS(
      document.getElementById("scam-ack")?.click();
      const b = document.getElementById("accept");
      if (b && !b.disabled && !b.getAttribute("aria-busy")) b.click();
      return !document.getElementById("accept") && !document.getElementById("scam-ack");)JS"))
        << page_text(*host_, accept_label_);
  }
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return document.body.dataset.phase === 'live';", 90s))
      << page_text(*viewer_, viewer_label_) << page_text(*host_, accept_label_) << viewer_->diagnostics()
      << host_->diagnostics();
  window_->focus();
}

std::optional<PictureBox> SessionPair::wait_picture(const std::string& screen) {
  std::optional<PictureBox> box;
  const bool shown = eventually(
      [&] {
        box = read_picture_box(*viewer_, viewer_label_);
        if (!box) return false;
        const auto png = viewer_->snapshot(viewer_label_, screen);
        if (!png) return false;
        for (int bar = 0; bar < 4; ++bar) {
          const std::uint32_t want = TestPicture::kBars[bar];
          const auto px = png_pixel(*png, static_cast<int>(box->x + box->w * (0.125 + 0.25 * bar)),
                                    static_cast<int>(box->y + box->h * 0.9));
          if (!px || std::abs(px->r - int(want >> 16)) > 60 || std::abs(px->g - int((want >> 8) & 255)) > 60 ||
              std::abs(px->b - int(want & 255)) > 60)
            return false;
        }
        return true;
      },
      60s);
  if (!shown) return std::nullopt;
  return box;
}

std::optional<PictureBox> SessionPair::settled_picture() {
  std::optional<PictureBox> last;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const auto now = read_picture_box(*viewer_, viewer_label_);
    if (now) {
      if (now == last) return now;
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

std::optional<AppWindowInfo> SessionPair::viewer_window() {
  for (const AppWindowInfo& w : viewer_->windows())
    if (w.label == viewer_label_) return w;
  return std::nullopt;
}

bool SessionPair::viewer_true(const std::string& script, std::chrono::milliseconds limit) {
  return viewer_->wait_true(viewer_label_, script, limit);
}

void SessionPair::viewer_click(const std::string& selector) {
  ASSERT_TRUE(viewer_true("const b = document.querySelector(" + quoted(selector) +
                          "); if (!b || b.disabled) return false; b.click(); return true;"))
      << selector << page_text(*viewer_, viewer_label_);
}

std::optional<PictureBox> SessionPair::picture_on_screen() {
  const auto win = viewer_window();
  if (!win) return std::nullopt;
  XTest xtest(viewer_->world().display());
  if (!xtest.ok()) return std::nullopt;
  // Where the page lies on the screen: from a pointer move over it, as the page itself sees it.
  if (!viewer_->eval(viewer_label_, R"JS(
    window.__e2eOffset = null;
    addEventListener("mousemove", (e) => { window.__e2eOffset = { x: e.screenX - e.clientX, y: e.screenY - e.clientY }; });
    return true;)JS"))
    return std::nullopt;
  std::optional<json::Value> offset;
  if (!eventually(
          [&] {
            xtest.move(win->x + win->width / 2 + (std::rand() % 5), win->y + win->height / 2);
            offset = viewer_->eval(viewer_label_, "return window.__e2eOffset;");
            return offset && offset->is_object();
          },
          30s))
    return std::nullopt;
  auto at = settled_picture();
  if (!at) return std::nullopt;
  at->x += offset->find("x")->as_f64().value_or(0);
  at->y += offset->find("y")->as_f64().value_or(0);
  return at;
}

bool SessionPair::screen_shows(std::uint16_t counter, const PictureBox& on_screen, std::chrono::milliseconds limit) {
  window_->paint(counter);
  return eventually(
      [&] {
        const auto seen = read_screen_picture(viewer_->world().display(), on_screen);
        return seen && seen->bars && seen->counter == counter;
      },
      limit);
}

bool SessionPair::click_picture(double fx, double fy) {
  const auto at = picture_on_screen();
  if (!at) return false;
  XTest xtest(viewer_->world().display());
  if (!xtest.ok()) return false;
  window_->take(window_->conn());
  xtest.click(static_cast<int>(std::lround(at->x + at->w * fx)), static_cast<int>(std::lround(at->y + at->h * fy)));
  bool clicked = false;
  return eventually(
      [&] {
        for (const XInputEvent& e : window_->take(window_->conn()))
          clicked |= e.type == XCB_BUTTON_RELEASE && e.detail == 1;
        return clicked;
      },
      30s);
}

void SessionPair::allow_at_host(const std::string& kind, const std::string& words) {
  const std::string find = "[...document.querySelectorAll('#questions > li[data-kind=" + kind +
                           "]')].find((li) => li.textContent.includes(" + quoted(words) + "))";
  ASSERT_TRUE(host_->wait_true(accept_label_, "const b = " + find +
                                                  "?.querySelector('.allow');"
                                                  " if (!b || b.disabled || b.classList.contains('settling')) return false; "
                                                  "b.click(); return true;"))
      << "no question of " << kind << " naming " << words << page_text(*host_, accept_label_)
      << page_text(*viewer_, viewer_label_);
  EXPECT_TRUE(host_->wait_true(accept_label_, "return !" + find + ";", 20s))
      << page_text(*host_, accept_label_) << host_->diagnostics();
}

void SessionPair::host_security() {
  ASSERT_TRUE(host_->eval("main", R"JS(
    if (document.getElementById("nav-security").getAttribute("aria-current") === "page") {
      document.getElementById("nav-home").click();
    }
    document.getElementById("nav-security").click();
    return true;)JS"));
  ASSERT_TRUE(host_->wait_true("main", "return !!document.getElementById('sec-pw-form');", 30s))
      << page_text(*host_, "main");
}

void SessionPair::set_password(const std::string& pw) {
  ASSERT_NO_FATAL_FAILURE(host_security());
  ASSERT_TRUE(host_->eval("main", "const pw = " + quoted(pw) + R"JS(;
    for (const id of ["sec-pw-new", "sec-pw-confirm"]) {
      const e = document.getElementById(id);
      e.value = pw;
      e.dispatchEvent(new Event("input"));
    }
    document.getElementById("sec-pw-form").requestSubmit();
    return true;)JS"));
  ASSERT_TRUE(host_->wait_true("main", R"JS(
    return document.getElementById("sec-pw-status")?.textContent === "Password saved." &&
      document.getElementById("sec-pw-state")?.textContent === "A password is set: unattended access is on.";)JS",
                               30s))
      << page_text(*host_, "main") << host_->diagnostics();
  const auto kept = host_->eval("main", "const pw = " + quoted(pw) + R"JS(;
    return document.documentElement.outerHTML.includes(pw) ||
      [...document.querySelectorAll("input")].some((i) => i.value !== "");)JS");
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::write(*kept), "false") << "the password stayed in the page";
}

}  // namespace pontra::test
