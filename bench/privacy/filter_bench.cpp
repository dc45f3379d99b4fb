// One masking pass over a 1920 × 1080 frame with 40 listed windows, 3 of them masked, beside a plain copy of the
// same frame as the limit to compare with; also the pass of a stream whose filter copies every frame for its
// repaints. Times are per frame, in milliseconds.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/privacy/filter.hpp"
#include "engine/privacy/settings.hpp"

namespace {

using pontra::capture::I420Frame;
using pontra::capture::WindowInfo;
using pontra::privacy::MaskFilter;

constexpr std::uint64_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kBytes = kWidth * kHeight * 3 / 2;

// 40 windows in a cascade, topmost first; three of them are password managers.
std::vector<WindowInfo> desktop() {
  std::vector<WindowInfo> windows;
  for (int i = 0; i < 40; ++i) {
    WindowInfo w;
    w.id = 1000 + static_cast<std::uint64_t>(i);
    w.x = 20.0 * i;
    w.y = 12.0 * i;
    w.w = 800;
    w.h = 600;
    w.pid = 100 + static_cast<std::uint32_t>(i);
    w.app = i % 13 == 5 ? "keepassxc" : "gedit";
    w.title = "window " + std::to_string(i);
    windows.push_back(std::move(w));
  }
  return windows;
}

void per_frame_ms(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

// `capture_keeps_picture`: the X11 capture, which can give its last picture again, so the filter keeps no copy;
// otherwise (a screen-cast stream) the filter copies every frame for its repaints.
void filter_pass(benchmark::State& state, bool capture_keeps_picture) {
  pontra::privacy::privacy_settings_set(pontra::privacy::PrivacySettings{});
  const std::vector<WindowInfo> windows = desktop();
  MaskFilter filter;
  filter.display = {0, 0, kWidth, kHeight};
  filter.display_source = [] {
    return std::optional<pontra::privacy::Rect>(pontra::privacy::Rect{0, 0, kWidth, kHeight});
  };
  filter.window_list = [&] { return std::optional<std::vector<WindowInfo>>(windows); };
  if (capture_keeps_picture) {
    // Never asked here: a pass with a frame needs no earlier picture.
    filter.last_picture = [] { return std::optional<I420Frame>(); };
  }
  // The sink hands the buffer back, so the pass is measured without allocating a frame.
  std::vector<std::uint8_t> recycled(kBytes, 0x80);
  filter.sink = pontra::capture::make_frame_sink([&](I420Frame f) { recycled = std::move(f.data); });
  std::size_t masked = 0;
  for (auto _ : state) {
    I420Frame frame;
    frame.data = std::move(recycled);
    frame.width = kWidth;
    frame.height = kHeight;
    pontra::privacy::privacy_frame_filter(filter, std::move(frame));
    masked = filter.last ? filter.last->masks.size() : 0;
    benchmark::DoNotOptimize(recycled.data());
  }
  if (masked == 0) state.SkipWithError("nothing was masked");
  per_frame_ms(state);
}

void BM_FilterPass(benchmark::State& state) { filter_pass(state, true); }
BENCHMARK(BM_FilterPass)->Unit(benchmark::kMillisecond);

void BM_FilterPassKeepingCopy(benchmark::State& state) { filter_pass(state, false); }
BENCHMARK(BM_FilterPassKeepingCopy)->Unit(benchmark::kMillisecond);

void BM_FrameCopy(benchmark::State& state) {
  const std::vector<std::uint8_t> source(kBytes, 0x80);
  std::vector<std::uint8_t> target(kBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  per_frame_ms(state);
}
BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
