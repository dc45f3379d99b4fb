// Screen-like content encoded by our OpenH264 encoder and by the library driven directly with the same parameters.
// Counters: frames per second (items_per_second) and bytes per frame. The wrapper's overhead should stay below 5 %.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <wels/codec_api.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "engine/capture/encoder.hpp"
#include "engine/capture/openh264_lib.hpp"
#include "openh264_direct.hpp"
#include "screen_frames.hpp"

namespace pontra::capture {
namespace {

constexpr std::uint32_t kFps = 30;
constexpr int kFrames = kScreenFrames;

std::uint32_t bitrate_for(std::size_t w) { return w >= 1920 ? 4'000'000 : 2'500'000; }

void report(benchmark::State& state, std::size_t bytes, std::size_t frames) {
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["bytes_per_frame"] = frames ? static_cast<double>(bytes) / static_cast<double>(frames) : 0;
}

void BM_Wrapper(benchmark::State& state) {
  const std::size_t w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  const auto frames = screen_frames(w, h);
  const std::filesystem::path so = PONTRA_BENCH_OPENH264_SO;
  std::ifstream in(so, std::ios::binary);
  const std::vector<std::uint8_t> content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  H264Lib lib;
  const std::string digest = sha256_hex(content);
  auto enc = openh264_encoder_new({w, h, bitrate_for(w), kFps, CodecProfile::H264High}, 40,
                                  [&] { return lib.open(so, digest); });
  if (!enc) {
    state.SkipWithError(enc.error().message.c_str());
    return;
  }
  // The first picture (the codec's initialisation and its IDR) is encoded before the timed loop, as in BM_Direct.
  (void)enc->encode(frames[0], true);
  std::size_t bytes = 0, count = 0;
  int i = 1;
  for (auto _ : state) {
    auto out = enc->encode(frames[static_cast<std::size_t>(i++ % kFrames)], false);
    bytes += out ? out->bytes.size() : 0;
    ++count;
  }
  report(state, bytes, count);
}

// The library alone, configured exactly as the wrapper configures it.
void BM_Direct(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto frames = screen_frames(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
  DirectOpenH264 enc;
  if (!enc.open(PONTRA_BENCH_OPENH264_SO, w, h, bitrate_for(static_cast<std::size_t>(w)), kFps)) {
    state.SkipWithError("cannot load the library");
    return;
  }
  // Its first picture is encoded before the timed loop, like the wrapper's.
  (void)enc.encode(frames[0]);
  std::size_t bytes = 0, count = 0;
  int i = 1;
  for (auto _ : state) {
    bytes += enc.encode(frames[static_cast<std::size_t>(i++ % kFrames)]);
    ++count;
  }
  report(state, bytes, count);
}

BENCHMARK(BM_Wrapper)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Iterations(240)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Direct)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Iterations(240)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace pontra::capture

BENCHMARK_MAIN();
