// The host's video path end to end at 1920 × 1080 and 30 pictures a second: a feeder publishes the codec
// benchmark's screen-like pictures into VideoShared, the encoder thread encodes them, the channel carries them and
// the pump writes them to an RTP session's track whose wire discards. Beside it, the limit: the codec library driven
// directly on the same pictures with the same parameters and threads.
//
// Counters: cpu_ms_per_frame (process CPU per published picture; the feeder's own copying is left out), fps
// (frames written per second), latency_ms (publish to the end of the write), dropped (at the channel).
// The unchanged case encodes one picture, then publishes it over and over (as a source that republishes a still
// screen does); its cpu_ms_outside_encodes leaves out the encodes with data (their wall time, so an estimate).
// The X11 cases paint the pictures on the X server and capture them through the platform; their limit adds the
// plain grab-and-convert loop. Run them on a server of at least 1920 × 1080:
//   xvfb-run -a -s "-screen 0 1920x1080x24" media_encoder_pump_bench

#include <benchmark/benchmark.h>
#include <time.h>
#include <xcb/xcb.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/capture/i420.hpp"
#include "engine/capture/openh264_lib.hpp"
#include "engine/capture/x11_grab.hpp"
#include "engine/capture/x11_state.hpp"
#include "engine/media/encoder_start.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/rtp_session.hpp"
#include "openh264_direct.hpp"
#include "screen_frames.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using capture::I420Frame;

constexpr std::size_t kW = 1920, kH = 1080;
constexpr std::uint32_t kFps = 30, kBitrate = 4'000'000;
constexpr int kPictures = 120;  // four seconds
constexpr std::uint32_t kSsrc = 0x0bec0001;

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double process_cpu() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }
double thread_cpu() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

const std::vector<I420Frame>& pictures() {
  static const auto frames = capture::screen_frames(kW, kH);
  return frames;
}

capture::LibrarySource system_library() {
  static const std::string digest = [] {
    std::ifstream in(PONTRA_BENCH_OPENH264_SO, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return capture::sha256_hex(bytes);
  }();
  static capture::H264Lib lib;
  return [] { return lib.open(PONTRA_BENCH_OPENH264_SO, digest); };
}

// The path with its pump writing into an RTP session that protects nothing and discards the wire.
struct Path {
  rt::Runtime runtime{rt::Runtime::Options{1, {}}};
  rt::Executor strand = rt::make_strand(runtime.executor());
  std::shared_ptr<VideoShared> shared = VideoShared::create(kW);
  std::unique_ptr<rtc::RtpSession> session;
  rtc::LocalTrack* track = nullptr;
  std::unique_ptr<EncoderThread> thread;

  explicit Path(std::shared_ptr<platform::Platform> platform) {
    rtc::RtpSessionConfig cfg;
    cfg.send_rtp = [](rtc::Packet p) {
      benchmark::DoNotOptimize(p.data());
      return true;
    };
    cfg.send_rtcp = [](rtc::Packet) { return true; };
    session = std::make_unique<rtc::RtpSession>(std::move(cfg));
    rtc::ExtmapTable ext;
    ext.add(3, rtc::kExtTransportCc);
    track = &session->add_local_track({rtc::MediaKind::video, kSsrc, 102, 90000, ext, true, true});
    EncoderSettings s = shared->settings();
    s.bitrate = kBitrate;
    s.fps = kFps;
    shared->set_settings(s);
    RtpWriter write = [t = track](rtc::Packet p) -> Result<void> {
      if (!t->write_rtp(p)) return fail("not sent");
      return {};
    };
    auto started = start_video_path(std::move(platform), shared, strand, std::move(write), kSsrc, 102,
                                    CodecProfile::H264High, encoder_deps(system_library(), [] { return false; }));
    if (started) thread = std::make_unique<EncoderThread>(std::move(*started));
  }
  ~Path() {
    shared->stop.store(true);
    if (thread) (void)thread->pump_task.wait_for(5s);
    thread.reset();
  }
  // Waits until the written frames stop growing.
  void settle() {
    std::uint64_t last = ~0ull;
    for (int i = 0; i < 50; ++i) {
      const auto n = shared->stats().send_count;
      if (n == last) return;
      last = n;
      std::this_thread::sleep_for(100ms);
    }
  }
};

// What the path did since `before`.
void report_path(benchmark::State& state, const Path& path, const EncoderStats& before, double cpu, double wall,
                 int published) {
  const EncoderStats after = path.shared->stats();
  const auto sent = static_cast<double>(after.send_count - before.send_count);
  const auto frames = static_cast<double>(after.frames - before.frames);
  const auto encode_ms = static_cast<double>(after.encode_us - before.encode_us) / 1e3;
  state.counters["cpu_ms_per_frame"] = cpu * 1e3 / published;
  state.counters["fps"] = sent / wall;
  state.counters["latency_ms"] =
      sent > 0 ? static_cast<double>(after.send_latency_us - before.send_latency_us) / 1e3 / sent : 0;
  state.counters["dropped"] = static_cast<double>(after.dropped - before.dropped);
  state.counters["encoded"] = frames;
  state.counters["encode_ms"] = frames > 0 ? encode_ms / frames : 0;
  state.counters["cpu_ms_outside_encodes"] = (cpu * 1e3 - encode_ms) / static_cast<double>(published);
}

// Publishes `count` pictures at 30 a second; returns the feeder's CPU spent copying them (not the path's).
double feed(VideoShared& shared, int count, bool unchanged) {
  double copying = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(1'000'000 / kFps);
    const double c0 = thread_cpu();
    I420Frame f = pictures()[unchanged ? 0 : static_cast<std::size_t>(i) % pictures().size()];
    copying += thread_cpu() - c0;
    f.captured = std::chrono::steady_clock::now();
    shared.publish_frame(std::move(f));
  }
  return copying;
}

void run_published(benchmark::State& state, bool unchanged) {
  for (auto _ : state) {
    Path path(std::make_shared<platform::LinuxPlatform>());
    if (!path.thread) {
      state.SkipWithError("no encoder thread");
      return;
    }
    if (unchanged) {
      // The screen's first picture is encoded before the measurement; what follows publishes it again.
      (void)feed(*path.shared, 1, true);
      std::this_thread::sleep_for(500ms);
    }
    const EncoderStats before = path.shared->stats();
    const double c0 = process_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    double copying = 0;
    std::thread feeder([&] { copying = feed(*path.shared, kPictures, unchanged); });
    feeder.join();
    path.settle();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report_path(state, path, before, process_cpu() - c0 - copying, wall, kPictures);
  }
}

void BM_PathPublished(benchmark::State& state) { run_published(state, false); }
void BM_PathUnchanged(benchmark::State& state) { run_published(state, true); }

// The limit: the library alone on the same pictures, with the same parameters and threads.
void BM_Limit(benchmark::State& state) {
  for (auto _ : state) {
    capture::DirectOpenH264 enc;
    if (!enc.open(PONTRA_BENCH_OPENH264_SO, static_cast<int>(kW), static_cast<int>(kH), kBitrate, kFps)) {
      state.SkipWithError("cannot load the library");
      return;
    }
    const double c0 = process_cpu();
    int encoded = 0;
    for (int i = 0; i < kPictures; ++i)
      encoded += enc.encode(pictures()[static_cast<std::size_t>(i) % pictures().size()]) > 0;
    state.counters["cpu_ms_per_frame"] = (process_cpu() - c0) * 1e3 / kPictures;
    state.counters["encoded"] = encoded;
  }
}

// ---- X11 -------------------------------------------------------------------------------------------------------

// The pictures as grey BGRX, painted onto the root window in strips small enough for one request each.
struct Painter {
  std::optional<capture::X11Connection> conn = capture::x11_connect();
  std::vector<std::uint8_t> bgrx = std::vector<std::uint8_t>(kW * kH * 4);
  bool ok = false;
  Painter() {
    if (!conn) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn->get())).data;
    ok = screen->width_in_pixels >= kW && screen->height_in_pixels >= kH && screen->root_depth == 24;
  }
  // Converted here, on the painter's thread, whose CPU the benchmark leaves out.
  void paint(std::size_t n) {
    const I420Frame& f = pictures()[n % pictures().size()];
    for (std::size_t i = 0; i < kW * kH; ++i) {
      // Limited-range luma back to full range, so the capture's conversion gives the same picture.
      const auto v = static_cast<std::uint8_t>(std::clamp((f.data[i] - 16) * 255 / 219, 0, 255));
      bgrx[i * 4] = bgrx[i * 4 + 1] = bgrx[i * 4 + 2] = v;
    }
    xcb_connection_t* c = conn->get();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    constexpr std::size_t kRows = 16;
    for (std::size_t y = 0; y < kH; y += kRows)
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kW, kRows, 0, static_cast<std::int16_t>(y), 0, 24,
                    kW * kRows * 4, &bgrx[y * kW * 4]);
    xcb_free_gc(c, gc);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has drawn it
  }
};

Painter& painter() {
  static Painter p;
  return p;
}

void run_x11(benchmark::State& state, bool unchanged) {
  Painter& paint = painter();
  if (!paint.ok) {
    state.SkipWithError("needs an X server of at least 1920x1080x24 on DISPLAY");
    return;
  }
  for (auto _ : state) {
    paint.paint(0);
    Path path(std::make_shared<platform::LinuxPlatform>());
    path.shared->capture_fps.store(kFps);
    if (!path.thread || !path.thread->start_capture()) {
      state.SkipWithError("capture did not start");
      return;
    }
    std::this_thread::sleep_for(500ms);  // capture and encoder settled on the first picture
    const EncoderStats before = path.shared->stats();
    const double c0 = process_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    double painting = 0;
    std::thread painter_thread([&] {
      auto next = std::chrono::steady_clock::now();
      const double p0 = thread_cpu();
      for (int i = 0; i < kPictures; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(1'000'000 / kFps);
        if (!unchanged) paint.paint(static_cast<std::size_t>(i));
      }
      painting = thread_cpu() - p0;
    });
    painter_thread.join();
    path.settle();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const EncoderStats after = path.shared->stats();
    const double cpu = process_cpu() - c0 - painting;
    const auto captured = static_cast<double>(after.captured - before.captured);
    const auto sent = static_cast<double>(after.send_count - before.send_count);
    // Per frame period of the screen: an unchanged screen is captured only now and then.
    state.counters["cpu_ms_per_frame"] = cpu * 1e3 / kPictures;
    state.counters["captured"] = captured;
    state.counters["fps"] = sent / wall;
    state.counters["dropped"] = static_cast<double>(after.dropped - before.dropped);
    state.counters["cpu_ms_outside_encodes"] =
        (cpu * 1e3 - static_cast<double>(after.encode_us - before.encode_us) / 1e3) / kPictures;
  }
}

void BM_X11Path(benchmark::State& state) { run_x11(state, false); }
void BM_X11PathUnchanged(benchmark::State& state) { run_x11(state, true); }

// The X11 limit: the library alone plus the plain grab-and-convert loop, per picture.
void BM_X11Limit(benchmark::State& state) {
  Painter& paint = painter();
  if (!paint.ok || !capture::x11_shm_available(paint.conn->get())) {
    state.SkipWithError("needs an X server of at least 1920x1080x24 with MIT-SHM on DISPLAY");
    return;
  }
  for (auto _ : state) {
    paint.paint(1);
    xcb_connection_t* c = paint.conn->get();
    auto segment = capture::shm_segment_create(c, kW * kH * 4);
    capture::DirectOpenH264 enc;
    if (!segment || !enc.open(PONTRA_BENCH_OPENH264_SO, static_cast<int>(kW), static_cast<int>(kH), kBitrate, kFps)) {
      state.SkipWithError("setup failed");
      return;
    }
    const capture::MonitorRect rect{0, 0, kW, kH, true};
    std::vector<std::uint8_t> buffer;
    const double c0 = process_cpu();
    for (int i = 0; i < kPictures; ++i) {
      if (!capture::x11_grab(c, paint.conn->root(), rect, &*segment, buffer)) {
        state.SkipWithError("grab failed");
        return;
      }
      auto frame = capture::video_to_i420({buffer, kW * 4, kW, kH}, kW, kH);
      benchmark::DoNotOptimize(frame.data.data());
      benchmark::DoNotOptimize(enc.encode(pictures()[static_cast<std::size_t>(i) % pictures().size()]));
    }
    state.counters["cpu_ms_per_frame"] = (process_cpu() - c0) * 1e3 / kPictures;
    capture::shm_segment_release(c, *segment);
  }
}

BENCHMARK(BM_Limit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PathPublished)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PathUnchanged)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_X11Limit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_X11Path)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_X11PathUnchanged)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pontra::media

BENCHMARK_MAIN();
