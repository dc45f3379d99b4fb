// The viewer page's picture path at 1920×1080: the real page, live over the local signalling server, fed by the
// fake bridge with a new frame at each acknowledgement, with the renderer it chooses itself, then with WebGL and
// with the 2D canvas. Beside it in the same run, its two stages alone: receiving (the page with its drawing calls
// emptied) and drawing (the page's own renderers drawing the planes in a loop, each frame shown), and the bare
// upload loop as the limit of WebGL drawing. Frames per second and milliseconds per frame come from the page's own
// counters, and the frames that reached the screen are counted off the X display, where each frame's counter is
// read back as a person's eyes would see it; the last test prints the page's rates against the slower of its stages,
// once as measured test by test and once from turns on the chosen page (receiving alone, then the page, twice),
// which the machine's load changes alike.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "shell/pages/viewer_page_fixture.hpp"
#include "support/x11_event_window.hpp"

namespace pontra::test {
namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr auto kRun = 6s;
constexpr int kLimitFrames = 240;

// The planes of the bridge's test pattern at 1920×1080 (left half white, right half red), as `w`, `h`, `y`, `u`
// and `v`, for the loops below.
constexpr const char* kPatternPlanes = R"JS(
  const w = 1920, h = 1080, cw = w / 2, ch = h / 2;
  const y = new Uint8Array(w * h), u = new Uint8Array(cw * ch), v = new Uint8Array(cw * ch);
  for (let r = 0; r < h; r++) y.fill(235, r * w, r * w + w / 2), y.fill(63, r * w + w / 2, r * w + w);
  for (let r = 0; r < ch; r++) {
    u.fill(128, r * cw, r * cw + cw / 2); u.fill(102, r * cw + cw / 2, r * cw + cw);
    v.fill(128, r * cw, r * cw + cw / 2); v.fill(240, r * cw + cw / 2, r * cw + cw);
  }
)JS";

// The limit, in a canvas of its own: planes of the bridge's test pattern, uploaded and drawn `n` times, then one
// pixel read back so that the drawing is done when the clock stops. Called with n and whether to draw each frame in
// an animation frame of its own, so that each one is shown (the loop shows only its last); the result,
// "<fps> <ms per frame>", goes to window.__limit.
const std::string kLimitLoop = std::string(R"JS(((n, shown) => {
)JS") + kPatternPlanes + R"JS(
  const canvas = document.createElement('canvas');
  canvas.width = w; canvas.height = h;
  document.body.append(canvas);
  const gl = canvas.getContext('webgl2', { antialias: false, depth: false, preserveDrawingBuffer: true });
  if (!gl) return (window.__limit = 'no-webgl');
  const sh = (type, src) => { const s = gl.createShader(type); gl.shaderSource(s, src); gl.compileShader(s); return s; };
  const p = gl.createProgram();
  gl.attachShader(p, sh(gl.VERTEX_SHADER, `#version 300 es
    in vec2 pos; out vec2 uv;
    void main() { uv = (pos + 1.0) * 0.5; gl_Position = vec4(pos, 0.0, 1.0); }`));
  gl.attachShader(p, sh(gl.FRAGMENT_SHADER, `#version 300 es
    precision mediump float; in vec2 uv; uniform sampler2D ty, tu, tv; out vec4 c;
    void main() { c = vec4(texture(ty, uv).r, texture(tu, uv).r, texture(tv, uv).r, 1.0); }`));
  gl.linkProgram(p);
  gl.useProgram(p);
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  const planes = [[y, w, h], [u, cw, ch], [v, cw, ch]];
  planes.forEach(([, pw, ph], i) => {
    gl.uniform1i(gl.getUniformLocation(p, ['ty', 'tu', 'tv'][i]), i);
    gl.activeTexture(gl.TEXTURE0 + i);
    gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texStorage2D(gl.TEXTURE_2D, 1, gl.R8, pw, ph);
  });
  const draw = () => {
    planes.forEach(([data, pw, ph], i) => {
      gl.activeTexture(gl.TEXTURE0 + i);
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, pw, ph, gl.RED, gl.UNSIGNED_BYTE, data);
    });
    gl.viewport(0, 0, w, h);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  };
  const t0 = performance.now();
  const finish = () => {
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
    const ms = (performance.now() - t0) / n;
    canvas.remove();
    window.__limit = (1000 / ms).toFixed(1) + ' ' + ms.toFixed(2);
  };
  if (!shown) {
    for (let k = 0; k < n; k++) draw();
    return finish();
  }
  let k = 0;
  const frame = () => {
    draw();
    if (++k < n) requestAnimationFrame(frame);
    else finish();
  };
  frame();
}))JS";

// The page's own renderer of kind `kind` in a canvas of its own, drawing the planes of the test pattern `n` times,
// each in an animation frame of its own so that each is shown; "<fps> <ms per frame>" goes to window.__drawOnly.
const std::string kDrawOnlyLoop = std::string(R"JS(((kind, n) => {
)JS") + kPatternPlanes + R"JS(
  import('/assets/viewer/render.js').then((m) => {
    const canvas = document.createElement('canvas');
    document.body.append(canvas);
    const view = m.renderer(canvas, kind);
    if (view.kind !== kind) return (window.__drawOnly = 'no-' + kind);
    const frame = { width: w, height: h, y, u, v };
    let k = 0, t0 = 0;
    // One draw an animation frame. A 2D canvas drawn by its worker finishes later: the next draw waits for both the
    // animation frame and the draw, which overlap as on the page.
    const frameWait = () => new Promise((r) => requestAnimationFrame(r));
    const step = async () => {
      await Promise.all([view.draw(frame), frameWait()]);
      if (k === 0) t0 = performance.now();
      if (++k <= n) return step();
      const ms = (performance.now() - t0) / n;
      canvas.remove();
      window.__drawOnly = (1000 / ms).toFixed(1) + ' ' + ms.toFixed(2);
    };
    step();
  }, (e) => (window.__drawOnly = 'error ' + e));
}))JS";

// The figures of one run, printed together by the last test.
struct Figures {
  std::string chosen, gl_name;
  double page_auto = 0, page_webgl = 0, page_2d = 0, receive_only = 0, draw_webgl = 0, draw_2d = 0, limit = 0;
  // The chosen page and its receiving alone, measured by turns on the same page: their medians.
  double page_turns = 0, receive_turns = 0;
  // Frames a second that reached the X display.
  double screen_auto = 0, screen_webgl = 0, screen_2d = 0, screen_turns = 0;
};

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : (xs[(xs.size() - 1) / 2] + xs[xs.size() / 2]) / 2;
}

// Turns the page's showing of pictures off (the bitmap handed to the canvas, WebGL's upload and draw) or back on:
// off, each frame is still received, acknowledged and counted, the 2D path's worker still converts it off the
// page's thread, but nothing is shown.
constexpr const char* kShowing = R"JS(((on) => {
  const b = ImageBitmapRenderingContext.prototype, g = WebGL2RenderingContext.prototype;
  window.__shown ??= { t: b.transferFromImageBitmap, s: g.texSubImage2D, d: g.drawArrays };
  const k = window.__shown;
  b.transferFromImageBitmap = on ? k.t : function (bitmap) { bitmap.close(); };
  g.texSubImage2D = on ? k.s : () => {};
  g.drawArrays = on ? k.d : () => {};
  return 0;
}))JS";
Figures& figures() {
  static Figures f;
  return f;
}

struct Rate {
  double fps = 0;
  double ms = 0;
  int frames = 0;
  int dropped = 0;        // taken but overtaken before they were drawn
  double screen_fps = 0;  // frames whose counter showed on the X display, a second
};

class ViewerRenderBench : public ViewerPageTest {
 protected:
  // The page live with the renderer it chooses (kind empty) or with the stored choice "webgl" or "2d", as a
  // person's choice would be, stored before a reload.
  void go_live(const std::string& kind) {
    if (!kind.empty()) {
      ASSERT_FALSE(open_with_renderer(kind).empty());
    } else {
      open_viewer();
      auto [session, offer] = host_gets_offer();
      ASSERT_FALSE(session.empty());
      answer_and_open(session);
    }
    bridge_->dc_msg(0, R"({"t":"auth_ok","perm":{"input":true,"clipboard":true,"files":true,"audio":false},
      "screens":[{"id":0,"w":1920,"h":1080,"name":"A","primary":true}],"active":0})");
    ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
    if (!kind.empty()) {
      ASSERT_EQ(js(kLabel, "document.body.dataset.renderer"), kind);
    }
  }

  // The page's own renderer of `kind` drawing alone, each frame shown: frames per second.
  double draw_only(const std::string& kind) {
    js(kLabel, "(window.__drawOnly = undefined, 0)");
    js(kLabel, kDrawOnlyLoop + "('" + kind + "', " + std::to_string(kLimitFrames) + ")");
    EXPECT_TRUE(wait_js(kLabel, "window.__drawOnly !== undefined", 60s));
    const std::string out = js(kLabel, "window.__drawOnly");
    double fps = 0, ms = 0;
    EXPECT_EQ(std::sscanf(out.c_str(), "%lf %lf", &fps, &ms), 2) << out;
    std::printf("viewer_render %s drawing alone, each frame shown: %.1f frames/s, %.2f ms per frame\n", kind.c_str(),
                fps, ms);
    return fps;
  }

  // The page's counters as "<frames> <drawing ms> <page clock ms>".
  struct Counters {
    double frames = 0, draw_ms = 0, at_ms = 0, dropped = 0;
  };
  Counters counters() {
    const std::string t = js(kLabel,
                             "(() => { const c = window.__viewerCounters(); "
                             "return c.frames + ' ' + c.drawMs + ' ' + performance.now() + ' ' + c.dropped; })()");
    Counters c;
    std::sscanf(t.c_str(), "%lf %lf %lf %lf", &c.frames, &c.draw_ms, &c.at_ms, &c.dropped);
    return c;
  }

  // Where the picture lies on the X display: the page's box of it and the web view's place in the root window.
  struct OnScreen {
    double x = 0, y = 0, w = 0;
  };
  std::optional<OnScreen> picture_on_screen() {
    const std::string box = js(kLabel, R"JS((() => {
      const c = document.querySelector(".stage canvas");
      if (!c || !c.width || !c.height) return "";
      const r = c.getBoundingClientRect();
      const s = Math.min(r.width / c.width, r.height / c.height);
      return (r.left + (r.width - c.width * s) / 2) + " " + (r.top + (r.height - c.height * s) / 2) + " " + c.width * s;
    })())JS");
    OnScreen at;
    if (std::sscanf(box.c_str(), "%lf %lf %lf", &at.x, &at.y, &at.w) != 3) return std::nullopt;
    GtkWidget* view = GTK_WIDGET(shell_->web_view(kLabel));
    GtkWidget* top = view ? gtk_widget_get_toplevel(view) : nullptr;
    if (!top || !gtk_widget_get_window(top)) return std::nullopt;
    int wx = 0, wy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(view, top, 0, 0, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    at.x += ox + wx;
    at.y += oy + wy;
    return at;
  }

  // A new frame at every acknowledgement for `run`, after a warm-up of a few frames; each frame carries the next
  // counter, read off the X display meanwhile.
  Rate feed(std::chrono::milliseconds run) {
    std::string frame = pattern_frame(kWidth, kHeight);
    std::uint16_t counter = 0;
    std::atomic<bool> feeding{true};
    bridge_->on_ack([&] {
      if (!feeding) return;
      set_frame_counter(frame, ++counter);
      bridge_->send_binary(frame);
    });
    set_frame_counter(frame, ++counter);
    bridge_->send_binary(frame);
    EXPECT_TRUE(acked(10));
    // Without a stored choice the page first draws with both renderers to pick one: measured after that.
    EXPECT_TRUE(wait_js(kLabel, "!window.__viewerCounters().choosing", 60s));
    const auto place = picture_on_screen();
    EXPECT_TRUE(place) << "the picture's place on the screen is not known";
    std::optional<ScreenCounterWatch> screen;
    const char* display = std::getenv("DISPLAY");
    if (place) screen.emplace(display ? display : "", place->x, place->y, place->w);
    const auto watched = std::chrono::steady_clock::now();
    const Counters a = counters();
    pump_until([] { return false; }, run);
    const Counters b = counters();
    const double watch_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - watched).count();
    const std::size_t shown = screen ? screen->seen().size() : 0;
    screen.reset();
    feeding = false;
    pump_until([] { return false; }, 300ms);
    bridge_->on_ack({});
    Rate r;
    r.screen_fps = watch_secs > 0 ? static_cast<double>(shown) / watch_secs : 0;
    r.frames = static_cast<int>(b.frames - a.frames);
    r.dropped = static_cast<int>(b.dropped - a.dropped);
    const double secs = (b.at_ms - a.at_ms) / 1000;
    if (r.frames > 0 && secs > 0) {
      r.fps = r.frames / secs;
      r.ms = (b.draw_ms - a.draw_ms) / r.frames;
    }
    js(kLabel, "(localStorage.removeItem('krv.renderer'), 0)");
    return r;
  }
};

// The page with the renderer it picks for this machine, and both renderers drawing alone.
TEST_F(ViewerRenderBench, ChosenRendererBesideDrawingAlone) {
  go_live("");
  if (HasFatalFailure()) return;
  Figures& f = figures();
  f.gl_name = js(kLabel,
                 "(() => { const gl = document.createElement('canvas').getContext('webgl2'); if (!gl) return 'none'; "
                 "const i = gl.getExtension('WEBGL_debug_renderer_info'); "
                 "return String(gl.getParameter(i ? i.UNMASKED_RENDERER_WEBGL : gl.RENDERER)); })()");
  const Rate page = feed(kRun);
  f.page_auto = page.fps;
  f.screen_auto = page.screen_fps;
  f.chosen = js(kLabel, "document.body.dataset.renderer");
  std::printf("viewer_render trial (median ms from a draw to the next animation frame): %s\n",
              js(kLabel, "JSON.stringify(window.__viewerCounters().trial)").c_str());
  std::printf(
      "viewer_render chosen renderer %s (GL renderer: %s): %.1f frames/s, %.2f ms drawing per frame (%d "
      "frames, %d dropped undrawn); %.1f frames/s on the X display\n",
      f.chosen.c_str(), f.gl_name.c_str(), page.fps, page.ms, page.frames, page.dropped, page.screen_fps);
  EXPECT_GT(page.frames, 0);
  // By turns on this page: receiving alone, the page, twice each, so both see the machine alike.
  std::vector<double> pages{page.fps}, receiving, screens{page.screen_fps};
  for (int turn = 0; turn < 2; ++turn) {
    js(kLabel, std::string(kShowing) + "(false)");
    receiving.push_back(feed(kRun).fps);
    js(kLabel, std::string(kShowing) + "(true)");
    const Rate again = feed(kRun);
    pages.push_back(again.fps);
    screens.push_back(again.screen_fps);
    std::printf("viewer_render turn %d: receiving alone %.1f frames/s, the page %.1f frames/s, %.1f on the X display\n",
                turn + 1, receiving.back(), pages.back(), screens.back());
  }
  f.page_turns = median(pages);
  f.screen_turns = median(screens);
  f.receive_turns = median(receiving);
  f.draw_webgl = draw_only("webgl");
  f.draw_2d = draw_only("2d");
}

TEST_F(ViewerRenderBench, WebGlBesideTheBareUploadLoop) {
  go_live("webgl");
  if (HasFatalFailure()) return;
  const Rate page = feed(kRun);
  figures().page_webgl = page.fps;
  figures().screen_webgl = page.screen_fps;
  // The limit's figures, and for comparison the same drawing with each frame shown.
  auto run_limit = [&](bool shown) {
    js(kLabel, "(window.__limit = undefined, 0)");
    js(kLabel, kLimitLoop + "(" + std::to_string(kLimitFrames) + (shown ? ", true" : ", false") + ")");
    EXPECT_TRUE(wait_js(kLabel, "window.__limit !== undefined", 60s));
    return js(kLabel, "window.__limit");
  };
  const std::string limit = run_limit(false);
  const std::string shown = run_limit(true);
  double limit_fps = 0, limit_ms = 0;
  ASSERT_EQ(std::sscanf(limit.c_str(), "%lf %lf", &limit_fps, &limit_ms), 2) << limit;
  double shown_fps = 0, shown_ms = 0;
  ASSERT_EQ(std::sscanf(shown.c_str(), "%lf %lf", &shown_fps, &shown_ms), 2) << shown;
  figures().limit = limit_fps;
  std::printf(
      "viewer_render webgl: %.1f frames/s, %.2f ms drawing per frame (%d frames); %.1f frames/s on the X "
      "display\n",
      page.fps, page.ms, page.frames, page.screen_fps);
  std::printf("viewer_render limit (bare upload and draw): %.1f frames/s, %.2f ms per frame (%d frames)\n", limit_fps,
              limit_ms, kLimitFrames);
  std::printf("viewer_render the same drawing, each frame shown: %.1f frames/s, %.2f ms per frame\n", shown_fps,
              shown_ms);
  std::printf("viewer_render webgl / limit: %.2f\n", limit_fps > 0 ? page.fps / limit_fps : 0.0);
  // What a frame costs the page besides drawing: the bridge's send, the web engine's socket and the acknowledgement.
  if (page.fps > 0) std::printf("viewer_render webgl: %.1f ms per frame outside drawing\n", 1000 / page.fps - page.ms);
  EXPECT_GT(page.frames, 0);

  // The transport by itself: the same page with WebGL's upload and draw calls emptied, so each frame is received,
  // read and acknowledged but costs the renderer nothing.
  js(kLabel,
     "(() => { const p = WebGL2RenderingContext.prototype; p.texSubImage2D = () => {}; "
     "p.drawArrays = () => {}; return 0; })()");
  const Rate bare = feed(kRun);
  figures().receive_only = bare.fps;
  std::printf("viewer_render the page with its drawing calls emptied: %.1f frames/s (%d frames)\n", bare.fps,
              bare.frames);
}

TEST_F(ViewerRenderBench, Canvas2d) {
  go_live("2d");
  if (HasFatalFailure()) return;
  const Rate page = feed(kRun);
  figures().page_2d = page.fps;
  figures().screen_2d = page.screen_fps;
  std::printf(
      "viewer_render 2d (worker %s): %.1f frames/s, %.2f ms drawing per frame (%d frames); %.1f frames/s on "
      "the X display\n",
      js(kLabel, "String(window.__viewerCounters().worker)").c_str(), page.fps, page.ms, page.frames, page.screen_fps);
  EXPECT_GT(page.frames, 0);
}

// The page's rate with its chosen renderer against the slower of its two stages alone, in this run.
TEST_F(ViewerRenderBench, Summary) {
  const Figures& f = figures();
  const double draw = f.chosen == "2d" ? f.draw_2d : f.draw_webgl;
  const double slower = std::min(f.receive_only, draw);
  std::printf(
      "viewer_render stages alone: receiving %.1f frames/s, drawing (%s) %.1f frames/s; both renderers "
      "drawing alone: webgl %.1f, 2d %.1f\n",
      f.receive_only, f.chosen.c_str(), draw, f.draw_webgl, f.draw_2d);
  std::printf("viewer_render the page: chosen %s %.1f, webgl %.1f, 2d %.1f frames/s\n", f.chosen.c_str(), f.page_auto,
              f.page_webgl, f.page_2d);
  std::printf("viewer_render chosen / slower stage: %.2f (target >= 0.90)\n", slower > 0 ? f.page_auto / slower : 0.0);
  const double slower_turns = std::min(f.receive_turns, draw);
  std::printf(
      "viewer_render by turns on the chosen page (medians): the page %.1f, receiving alone %.1f frames/s; "
      "chosen / slower stage: %.2f (target >= 0.90)\n",
      f.page_turns, f.receive_turns, slower_turns > 0 ? f.page_turns / slower_turns : 0.0);
  std::printf(
      "viewer_render on the X display: chosen %s %.1f, webgl %.1f, 2d %.1f frames/s; chosen / receiving alone: %.2f, "
      "by "
      "turns %.2f (target >= 0.90)\n",
      f.chosen.c_str(), f.screen_auto, f.screen_webgl, f.screen_2d,
      f.receive_only > 0 ? f.screen_auto / f.receive_only : 0.0,
      f.receive_turns > 0 ? f.screen_turns / f.receive_turns : 0.0);
  std::printf("viewer_render chosen renderer is the faster drawing alone: %s\n",
              (f.chosen == "2d") == (f.draw_2d > f.draw_webgl) ? "yes" : "no");
}

}  // namespace
}  // namespace pontra::test
