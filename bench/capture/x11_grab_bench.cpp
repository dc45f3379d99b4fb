// Full-screen grab and conversion of a 1920 × 1080 X11 screen, beside a plain shared-memory image loop on the
// same server as the limit to compare with. Times are per frame, in milliseconds. Run it on a server of at least
// that size, for example: xvfb-run -a -s "-screen 0 1920x1080x24" capture_x11_grab_bench

#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "engine/capture/i420.hpp"
#include "engine/capture/x11_grab.hpp"

namespace {

using pontra::capture::MonitorRect;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

struct Server {
  std::optional<pontra::capture::X11Connection> conn;
  std::optional<pontra::capture::ShmSegment> segment;
  bool big_enough = false;
};

Server& server() {
  static Server s = [] {
    Server out;
    auto conn = pontra::capture::x11_connect();
    if (!conn) return out;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn->get())).data;
    out.big_enough = screen->width_in_pixels >= kWidth && screen->height_in_pixels >= kHeight;
    if (pontra::capture::x11_shm_available(conn->get())) {
      out.segment = pontra::capture::shm_segment_create(conn->get(), std::size_t{kWidth} * kHeight * 4);
    }
    out.conn.emplace(std::move(*conn));
    return out;
  }();
  return s;
}

bool ready(benchmark::State& state) {
  Server& s = server();
  if (!s.conn || !s.big_enough || !s.segment) {
    state.SkipWithError("needs an X server of at least 1920x1080 with MIT-SHM on DISPLAY");
    return false;
  }
  return true;
}

void per_frame_ms(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

// The limit: shared-memory images of the screen and nothing else.
void BM_PlainShmGetImage(benchmark::State& state) {
  if (!ready(state)) return;
  Server& s = server();
  xcb_connection_t* c = s.conn->get();
  for (auto _ : state) {
    auto* reply = xcb_shm_get_image_reply(c,
                                          xcb_shm_get_image(c, s.conn->root(), 0, 0, kWidth, kHeight, 0xFFFFFFFF,
                                                            XCB_IMAGE_FORMAT_Z_PIXMAP, s.segment->id, 0),
                                          nullptr);
    // The request and its reply are calls into the protocol library; nothing here can be optimised away.
    std::free(reply);
  }
  per_frame_ms(state);
}
BENCHMARK(BM_PlainShmGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the grab thread does for every changed picture: the grab into its buffer, then the conversion.
void BM_GrabAndConvert(benchmark::State& state) {
  if (!ready(state)) return;
  Server& s = server();
  const MonitorRect rect{0, 0, kWidth, kHeight, true};
  const auto out_width = static_cast<std::uint32_t>(state.range(0));
  const auto [w, h] = pontra::capture::capture_output_size(kWidth, kHeight, out_width);
  std::vector<std::uint8_t> buffer;
  for (auto _ : state) {
    if (!pontra::capture::x11_grab(s.conn->get(), s.conn->root(), rect, &*s.segment, buffer)) {
      state.SkipWithError("grab failed");
      return;
    }
    auto frame = pontra::capture::video_to_i420({buffer, std::size_t{kWidth} * 4, kWidth, kHeight}, w, h);
    benchmark::DoNotOptimize(frame.data.data());
  }
  per_frame_ms(state);
}
BENCHMARK(BM_GrabAndConvert)->ArgName("width")->Arg(1920)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
