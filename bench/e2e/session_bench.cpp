// Glass to glass: two instances of the program in a session on one computer. The host's test window changes its
// counter 30 times a second over a moving gradient and notes the wall time of each change; the viewer page notes
// when each counter value reaches it (read from the frame's bytes as the page reads the bridge's message) and when
// its frame observer (the one its statistics use) sees a drawn frame carry it; and a watcher reads the counter off
// the viewer's X display, where a person sees it, noting when each value first shows there. Over 600 changes:
//
//  - at 1920×1080: the median and 95th percentile from change to the value on the viewer's screen, beside one
//    frame interval plus the
//    three stages measured alone in the same run: OpenH264 encoding the same pictures as the program configures
//    it, the viewer's decoder (engine/capture's OpenH264Decoder and the bridge's frame building) decoding what it
//    encoded, and the page's own renderer of the kind it chose drawing a received frame until the pixels are
//    there. Target: median at most 1.3 times that sum. Also the CPU of the host program's own process (its web
//    processes apart) over 30 s as a share of one core beside OpenH264's share alone;
//  - at 1280×720: the share of changes that never showed on the viewer's screen. Target: at most 5 %.
//
// The stream runs at 30 frames a second (the viewer's quality menu on "balanced"). Each run also prints where the
// time goes and where changes are lost: the halves before and after the page has the frame, the host's captured
// and sent counts and its statistics message (rates, encode time, capture-to-send latency), the bridge's received,
// decoded and dropped pictures and lost packets, the page's drawn and overtaken frames over the measured changes,
// and how long a drawn frame took to show on the screen.
//
//   session_bench [--gtest_filter=...]      (needs Xvfb, dbus-daemon and Debian's libopenh264)

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "codec/openh264_direct.hpp"
#include "e2e/session_pair.hpp"
#include "engine/capture/i420.hpp"
#include "engine/capture/openh264_decoder.hpp"
#include "engine/capture/openh264_lib.hpp"
#include "engine/media/video_receive.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

constexpr double kFps = 30;
constexpr double kIntervalMs = 1000.0 / kFps;
constexpr std::size_t kChanges = 600;
constexpr std::size_t kWarmUp = 60;  // changes before the measured ones: the encoder and the rate settle
constexpr auto kCpuWindow = 30s;
constexpr double kLimitFactor = 1.3;
constexpr double kLostLimit = 0.05;

double epoch_ms(Wall::time_point t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// User and system time of a process in seconds, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // The fields after the name, from the third (the state) on; utime and stime are the 14th and 15th.
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; rest >> field;) f.push_back(field);
  if (f.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

capture::I420Frame to_i420(const std::vector<std::uint32_t>& pixels, std::size_t w, std::size_t h) {
  const capture::BgrxImage src{
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size() * 4), w * 4, w,
      h};
  return capture::video_to_i420(src, w, h);
}

// For the viewer page: every new counter value that a type-0 frame from the bridge carries goes to
// `window.__arrivalLog` as [value, epoch ms] when the page reads the message, and the newest drawn frame is kept in
// `window.__benchFrame` for drawing alone later. The counter is read by kCounterReader.
const std::string kArrivalObserver = std::string(R"JS(
  const counter = )JS") + kCounterReader +
                                     R"JS(;
  window.__arrivalLog = [];
  let last = -1;
  const seen = new WeakSet();
  const data = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data");
  Object.defineProperty(MessageEvent.prototype, "data", {
    configurable: true,
    get() {
      const d = data.get.call(this);
      if (d instanceof ArrayBuffer && d.byteLength > 9 && !seen.has(this)) {
        seen.add(this);
        const head = new DataView(d, 0, 9);
        if (head.getUint8(0) === 0) {
          const w = head.getUint32(1, true), h = head.getUint32(5, true);
          const v = counter(new Uint8Array(d, 9, w * h), w, h);
          if (v >= 0 && v !== last) {
            last = v;
            window.__arrivalLog.push([v, performance.timeOrigin + performance.now()]);
          }
        }
      }
      return d;
    },
  });
  window.__viewerFrames(({ frame }) => { window.__benchFrame = frame; });
  return true;
)JS";

// For the viewer page: its own renderer of the kind it chose, on a canvas of its own, draws the kept frame 40 times,
// each followed by reading one pixel back (so the drawing is done when the clock stops) and an animation frame;
// the mean milliseconds of the last 36 (the page's clock counts whole milliseconds here).
constexpr const char* kDrawAlone = R"JS(
  const f = window.__benchFrame;
  if (!f) return null;
  const kind = document.body.dataset.renderer;
  const m = await import("/assets/viewer/render.js");
  const canvas = document.createElement("canvas");
  canvas.style.cssText = "position:fixed;left:0;top:0;width:320px;height:180px";
  document.body.append(canvas);
  const view = m.renderer(canvas, kind);
  if (view.kind !== kind) return null;
  const pixel = new Uint8Array(4);
  // The 2D path's bitmap canvas is read through a one-pixel canvas of its own, made before the clock runs.
  const probe = Object.assign(document.createElement("canvas"), { width: 1, height: 1 }).getContext("2d");
  const gl = kind === "webgl" ? view.canvas.getContext("webgl2") : null;
  const done = gl
    ? () => gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel)
    : () => {
        probe.drawImage(view.canvas, 0, 0, 1, 1, 0, 0, 1, 1);
        probe.getImageData(0, 0, 1, 1);
      };
  const times = [];
  for (let k = 0; k < 40; k++) {
    const t0 = performance.now();
    await view.draw(f);
    done();
    if (k >= 4) times.push(performance.now() - t0);
    await new Promise((r) => requestAnimationFrame(r));
  }
  view.canvas.remove();
  return { kind, ms: times.reduce((a, b) => a + b, 0) / times.length };
)JS";

// The page's counters and the newest statistics of both sides.
constexpr const char* kCounters = R"JS(
  const c = window.__viewerCounters();
  return { frames: c.frames, drawMs: c.drawMs, dropped: c.dropped, renderer: c.renderer,
           decoded: c.video ? c.video.decoded : 0, decDropped: c.video ? c.video.dropped : 0,
           decodeTime: c.video ? c.video.decodeTime : 0, received: c.video ? c.video.received || 0 : 0,
           lost: c.video ? c.video.lost || 0 : 0, pli: c.video ? c.video.pli || 0 : 0, host: c.host || null,
           trial: c.trial ? JSON.stringify(c.trial) : "" };
)JS";

// [value, epoch ms] pairs of a page log, the first of each value.
std::map<std::uint64_t, double> read_log(Instance& viewer, const std::string& label, const std::string& name) {
  std::map<std::uint64_t, double> out;
  const auto log = viewer.eval(label, "return window." + name + ";");
  if (!log || !log->if_array()) return out;
  for (const json::Value& e : *log->if_array()) {
    const auto* pair = e.if_array();
    if (!pair || pair->size() != 2) continue;
    const auto v = (*pair)[0].as_u64();
    const auto t = (*pair)[1].as_f64();
    if (v && t && !out.count(*v)) out[*v] = *t;
  }
  return out;
}

double num(const json::Value* v, std::string_view key) {
  if (!v) return 0;
  const json::Value* n = v->find(key);
  return n ? n->as_f64().value_or(0) : 0;
}

// What one session of painted changes gave.
struct Painted {
  std::vector<double> latencies;  // change to the value on the viewer's screen, ms
  std::vector<double> before;     // change to the page having the frame
  std::vector<double> after;      // the page having the frame to its drawing
  std::vector<double> shown;      // the page's drawing to the screen
  std::size_t measured = 0, not_arrived = 0, arrived_undrawn = 0, drawn_unshown = 0;
  std::size_t screen_reads = 0;
  double host_cpu = 0;
  json::Value start, end;  // kCounters before and after the painting
  double lost_share() const {
    return measured ? static_cast<double>(not_arrived + arrived_undrawn + drawn_unshown) / static_cast<double>(measured)
                    : 0;
  }
};

class SessionBench : public ::testing::Test, protected SessionPair {
 protected:
  // A session at this host screen size, live with the observers in the viewer page.
  void open(unsigned w, unsigned h) {
    PairOptions options;
    options.host_w = w;
    options.host_h = h;
    ASSERT_NO_FATAL_FAILURE(start(options));
    ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
    // The host's session window lies over the test picture on a small screen, and could cover the counter: the
    // test window goes above it.
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(window_->conn(), window_->id(), XCB_CONFIG_WINDOW_STACK_MODE, &above);
    x11_sync(window_->conn());
    ASSERT_TRUE(wait_picture("bench-viewer-live")) << "the host's picture did not show in the viewer";
    // The stream at 30 frames a second, as a person sets it with the quality menu's "balanced" (the full size up
    // to 2560 pixels across): the frame rate the automatic mode picks moves with the load of the machine.
    ASSERT_TRUE(viewer_->eval(viewer_label_, R"JS(
      const s = document.querySelector("[data-role=quality]");
      s.value = "balanced";
      s.dispatchEvent(new Event("change"));
      return true;)JS"));
    ASSERT_TRUE(viewer_true("const h = window.__viewerCounters().host; return !!h && h.max_fps === 30;", 30s))
        << "the host's frame rate did not go to 30";
    ASSERT_TRUE(viewer_->eval(viewer_label_, kCounterObserver));
    ASSERT_TRUE(viewer_->eval(viewer_label_, kArrivalObserver));
    // The statistics lie over the picture's corner, where the counter is read off the screen.
    ASSERT_TRUE(viewer_true(R"JS(
      const b = document.querySelector("[data-role=stats]");
      if (b && b.getAttribute("aria-pressed") === "true") b.click();
      return !!b && b.getAttribute("aria-pressed") === "false";)JS"));
    const auto box = picture_on_screen();
    ASSERT_TRUE(box) << "the picture's place on the viewer's screen is not known";
    on_screen_ = *box;
  }

  PictureBox on_screen_;

  // Glass to glass at a host screen of w×h, beside its stages alone and the limit.
  void glass_to_glass(unsigned w, unsigned h);

  // The painter: a change every interval on the wall-clock grid, the time noted once the server has it; the host's
  // CPU over the whole painting, the page's logs over the measured changes.
  Painted paint_changes() {
    Painted run;
    const std::size_t total = static_cast<std::size_t>(std::chrono::duration<double>(kCpuWindow).count() * kFps);
    std::vector<double> painted(total + 1, 0);
    ScreenCounterWatch screen(viewer_->world().display(), on_screen_.x, on_screen_.y, on_screen_.w);
    const double cpu_before = process_cpu_seconds(host_->child().pid());
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 1; i <= total; ++i) {
      std::this_thread::sleep_until(started + std::chrono::microseconds(static_cast<long>(i * 1e6 / kFps)));
      window_->paint(static_cast<std::uint16_t>(i), static_cast<unsigned>(i));
      painted[i] = epoch_ms(Wall::now());
      if (i == kWarmUp) run.start = viewer_->eval(viewer_label_, kCounters).value_or(json::Value());
      if (i == kWarmUp + kChanges) run.end = viewer_->eval(viewer_label_, kCounters).value_or(json::Value());
    }
    run.host_cpu = (process_cpu_seconds(host_->child().pid()) - cpu_before) /
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(1s);  // the last changes arrive

    const auto on_screen = screen.seen();
    run.screen_reads = screen.reads();
    const auto drawn = read_log(*viewer_, viewer_label_, "__counterLog");
    const auto arrived = read_log(*viewer_, viewer_label_, "__arrivalLog");
    for (std::size_t i = kWarmUp + 1; i <= std::min(total, kWarmUp + kChanges); ++i) {
      ++run.measured;
      const auto a = arrived.find(i);
      const auto d = drawn.find(i);
      const auto s = on_screen.find(i);
      if (s != on_screen.end()) run.latencies.push_back(s->second - painted[i]);
      if (a != arrived.end()) run.before.push_back(a->second - painted[i]);
      if (a != arrived.end() && d != drawn.end()) run.after.push_back(d->second - a->second);
      if (d != drawn.end() && s != on_screen.end()) run.shown.push_back(s->second - d->second);
      if (s == on_screen.end())
        ++(a == arrived.end() ? run.not_arrived : d == drawn.end() ? run.arrived_undrawn : run.drawn_unshown);
    }
    return run;
  }

  // Where the time went and the changes were lost.
  static void profile(const Painted& r) {
    const json::Value* a = &r.start;
    const json::Value* b = &r.end;
    const double frames = num(b, "frames") - num(a, "frames");
    const double decoded = num(b, "decoded") - num(a, "decoded");
    std::printf("  profile over the %zu measured changes:\n", r.measured);
    std::printf("    change -> page has the frame   median %6.1f ms  p95 %6.1f ms  (%zu changes)\n",
                percentile(r.before, 0.5), percentile(r.before, 0.95), r.before.size());
    std::printf("    page has it -> drawn           median %6.1f ms  p95 %6.1f ms\n", percentile(r.after, 0.5),
                percentile(r.after, 0.95));
    std::printf("    drawn -> on the screen         median %6.1f ms  p95 %6.1f ms  (%zu reads of the screen)\n",
                percentile(r.shown, 0.5), percentile(r.shown, 0.95), r.screen_reads);
    std::printf(
        "    not on the screen: %zu never reached the page, %zu reached it but were overtaken, %zu were drawn but"
        " never showed\n",
        r.not_arrived, r.arrived_undrawn, r.drawn_unshown);
    const json::Value* ha = a->find("host");
    const json::Value* hb = b->find("host");
    std::printf("    host: %.0f new pictures captured, %.0f frames sent\n",
                num(hb, "captured_total") - num(ha, "captured_total"), num(hb, "sent_total") - num(ha, "sent_total"));
    std::printf("    bridge: %.0f frames received (%.0f packets lost, %.0f picture-loss requests)\n",
                num(b, "received") - num(a, "received"), num(b, "lost") - num(a, "lost"),
                num(b, "pli") - num(a, "pli"));
    std::printf("    bridge: %.0f pictures decoded (%.1f ms each), %.0f dropped before the page\n", decoded,
                decoded > 0 ? (num(b, "decodeTime") - num(a, "decodeTime")) * 1000 / decoded : 0.0,
                num(b, "decDropped") - num(a, "decDropped"));
    std::printf(
        "    page (%s): %.0f frames drawn (%.2f ms each in the draw call), %.0f overtaken undrawn\n",
        b->find("renderer") && b->find("renderer")->if_string() ? b->find("renderer")->if_string()->c_str() : "?",
        frames, frames > 0 ? (num(b, "drawMs") - num(a, "drawMs")) / frames : 0.0,
        num(b, "dropped") - num(a, "dropped"));
    if (const json::Value* trial = b->find("trial"); trial && trial->if_string() && !trial->if_string()->empty())
      std::printf("    page's choice of renderer (median ms from a draw to the next animation frame): %s\n",
                  trial->if_string()->c_str());
    const json::Value* host = hb;
    if (host && host->is_object())
      std::printf(
          "    host statistics (last period): %.1f fps encoded, %.1f captured, max %.0f; encode %.1f ms; capture to "
          "sent %.1f ms; dropped %.1f/s; capture busy %.2f; %.0fx%.0f\n",
          num(host, "fps"), num(host, "cap_fps"), num(host, "max_fps"), num(host, "enc_ms"), num(host, "lat_ms"),
          num(host, "dropped_s"), num(host, "cap_busy"), num(host, "w"), num(host, "h"));
  }
};

// The access units OpenH264 makes of the test pictures, configured as the program configures it, and its time and
// share of a core at the frame rate.
struct Encoded {
  std::vector<std::vector<std::uint8_t>> units;
  double ms = 0, share = 0;
};

Encoded encode_alone(X11EventWindow& window, unsigned w, unsigned h) {
  Encoded e;
  std::vector<capture::I420Frame> frames;
  for (unsigned i = 0; i < 60; ++i) {
    window.paint(static_cast<std::uint16_t>(i), i);
    frames.push_back(to_i420(window.pixels(), w, h));
  }
  capture::DirectOpenH264 direct;
  if (!direct.open(PONTRA_BENCH_OPENH264_SO, static_cast<int>(w), static_cast<int>(h), 4'000'000,
                   static_cast<std::uint32_t>(kFps)))
    return e;
  (void)direct.encode(frames[0]);
  e.units.push_back(direct.bytes());
  const double cpu_before = own_cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  constexpr int kEncodes = 180;
  for (int i = 1; i <= kEncodes; ++i) {
    (void)direct.encode(frames[static_cast<std::size_t>(i) % frames.size()]);
    if (!direct.bytes().empty()) e.units.push_back(direct.bytes());
  }
  e.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() / kEncodes;
  e.share = (own_cpu_seconds() - cpu_before) / (kEncodes / kFps);
  return e;
}

// The viewer's decoder on those units, as its decoder thread runs it: decoding and building the bridge's frame.
// Milliseconds per picture, or 0 when the library cannot be opened.
double decode_alone(const std::vector<std::vector<std::uint8_t>>& units) {
  std::ifstream in(PONTRA_BENCH_OPENH264_SO, std::ios::binary);
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  capture::H264Lib lib;
  auto library = lib.open(PONTRA_BENCH_OPENH264_SO, capture::sha256_hex(file));
  if (!library) return 0;
  auto decoder = capture::OpenH264Decoder::create(std::move(*library));
  if (!decoder) return 0;
  media::FrameSlot slot{rt::BoundedSender<media::FrameWake>()};
  std::size_t pictures = 0;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& unit : units) {
    auto pic = (*decoder)->decode(unit);
    if (!pic || !*pic) continue;
    slot.recycle(media::picture_frame(slot, **pic));
    ++pictures;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return pictures ? ms / static_cast<double>(pictures) : 0;
}

TEST_F(SessionBench, GlassToGlass1080p) { glass_to_glass(kHostW, kHostH); }

// Reported beside the target's size, against the same kind of limit.
TEST_F(SessionBench, GlassToGlass1440p) { glass_to_glass(2560, 1440); }

void SessionBench::glass_to_glass(unsigned w, unsigned h) {
  ASSERT_NO_FATAL_FAILURE(open(w, h));
  const Painted run = paint_changes();
  const auto drawn = viewer_->eval(viewer_label_, kDrawAlone);
  ASSERT_TRUE(drawn && drawn->is_object()) << "the page's renderer did not draw alone";
  const double draw_ms = num(&*drawn, "ms");
  const Encoded enc = encode_alone(*window_, w, h);
  ASSERT_FALSE(enc.units.empty()) << "OpenH264 did not encode";
  const double decode_ms = decode_alone(enc.units);
  ASSERT_GT(decode_ms, 0) << "the viewer's decoder did not decode";

  const double median = percentile(run.latencies, 0.5), p95 = percentile(run.latencies, 0.95);
  const double stages = kIntervalMs + enc.ms + decode_ms + draw_ms;
  const double limit = kLimitFactor * stages;
  const std::string kind = drawn->find("kind") ? *drawn->find("kind")->if_string() : "?";
  std::printf("\nsession at %ux%u, %zu changes measured (%zu never on the viewer's screen)\n", w, h,
              run.latencies.size(), run.measured - run.latencies.size());
  std::printf("  glass to glass     median %7.1f ms   p95 %7.1f ms  (read off the viewer's X display)\n", median, p95);
  std::printf("  frame interval             %7.1f ms\n", kIntervalMs);
  std::printf("  OpenH264 alone     %7.2f ms a frame, %5.2f of a core at %.0f fps\n", enc.ms, enc.share, kFps);
  std::printf("  decoder alone      %7.2f ms a picture (decode and the bridge's frame)\n", decode_ms);
  std::printf("  page draws alone   %7.2f ms a frame (%s, until the pixels are there)\n", draw_ms, kind.c_str());
  std::printf("  host process CPU   %5.2f of a core over %.0f s\n", run.host_cpu,
              std::chrono::duration<double>(kCpuWindow).count());
  std::printf("  target: median %.1f ms <= %.1f x (%.1f + %.1f + %.1f + %.1f) = %.1f ms: %s (%.2f of the sum)\n",
              median, kLimitFactor, kIntervalMs, enc.ms, decode_ms, draw_ms, limit, median <= limit ? "met" : "MISSED",
              median / stages);
  std::printf("  also: p95 %.1f ms (%.2f of the sum), host CPU %.2f (%.2f of OpenH264's share)\n", p95, p95 / stages,
              run.host_cpu, enc.share > 0 ? run.host_cpu / enc.share : 0.0);
  profile(run);
  std::printf("\n");
  EXPECT_FALSE(run.latencies.empty()) << "no change arrived";
}

TEST_F(SessionBench, ChangesLost720p) {
  constexpr unsigned kW = 1280, kH = 720;
  ASSERT_NO_FATAL_FAILURE(open(kW, kH));
  const Painted run = paint_changes();
  const double lost = run.lost_share();
  std::printf("\nsession at %ux%u, %zu changes measured, %zu never on the viewer's screen\n", kW, kH, run.measured,
              run.not_arrived + run.arrived_undrawn + run.drawn_unshown);
  std::printf("  glass to glass     median %7.1f ms   p95 %7.1f ms\n", percentile(run.latencies, 0.5),
              percentile(run.latencies, 0.95));
  std::printf("  target: changes lost %.1f %% <= %.0f %%: %s\n", 100 * lost, 100 * kLostLimit,
              lost <= kLostLimit ? "met" : "MISSED");
  profile(run);
  std::printf("\n");
  EXPECT_FALSE(run.latencies.empty()) << "no change arrived";
}

}  // namespace
}  // namespace pontra::test
