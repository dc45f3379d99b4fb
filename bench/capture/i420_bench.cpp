// 1920 × 1080 B, G, R, X pictures to I420, at the same size and scaled to 1280 × 720, beside libyuv doing the
// same work on the same input. Times are per frame, in milliseconds.

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/capture/i420.hpp"

namespace {

using pontra::capture::BgrxImage;
using pontra::capture::I420Isa;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kScaledWidth = 1280, kScaledHeight = 720;

// A screen-like picture: flat areas with some noise, the same for every benchmark.
const std::vector<std::uint8_t>& source() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(std::size_t{kWidth} * kHeight * 4);
    std::mt19937 rng(1);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = (i / 4096) % 3 == 0 ? static_cast<std::uint8_t>(rng()) : 0xE0;
    return p;
  }();
  return pixels;
}

BgrxImage image() { return {source(), 4 * std::size_t{kWidth}, kWidth, kHeight}; }

void per_frame_ms(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

void BM_Pontra_SameSize(benchmark::State& state) {
  const auto isa = static_cast<I420Isa>(state.range(0));
  if (!pontra::capture::i420_isa_supported(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  for (auto _ : state) {
    auto frame = pontra::capture::video_to_i420_using(isa, image(), kWidth, kHeight);
    benchmark::DoNotOptimize(frame.data.data());
  }
  per_frame_ms(state);
}
BENCHMARK(BM_Pontra_SameSize)
    ->ArgName("isa")
    ->Arg(static_cast<int>(I420Isa::portable))
    ->Arg(static_cast<int>(I420Isa::sse2))
    ->Arg(static_cast<int>(I420Isa::avx2))
    ->Unit(benchmark::kMillisecond);

void BM_Libyuv_ARGBToI420(benchmark::State& state) {
  // Allocated per frame like the conversion's own output, so both pay for the buffer.
  for (auto _ : state) {
    std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 3 / 2);
    std::uint8_t* y = out.data();
    std::uint8_t* u = y + kWidth * kHeight;
    std::uint8_t* v = u + (kWidth / 2) * (kHeight / 2);
    libyuv::ARGBToI420(source().data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth, kHeight);
    benchmark::DoNotOptimize(out.data());
  }
  per_frame_ms(state);
}
BENCHMARK(BM_Libyuv_ARGBToI420)->Unit(benchmark::kMillisecond);

void BM_Pontra_Scaled(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = pontra::capture::video_to_i420(image(), kScaledWidth, kScaledHeight);
    benchmark::DoNotOptimize(frame.data.data());
  }
  per_frame_ms(state);
}
BENCHMARK(BM_Pontra_Scaled)->Unit(benchmark::kMillisecond);

// libyuv scales in the pixel format and converts afterwards; the box filter averages like the conversion does.
void BM_Libyuv_ARGBScale_Box_Then_ARGBToI420(benchmark::State& state) {
  std::vector<std::uint8_t> scaled(std::size_t{kScaledWidth} * kScaledHeight * 4);
  for (auto _ : state) {
    std::vector<std::uint8_t> out(std::size_t{kScaledWidth} * kScaledHeight * 3 / 2);
    libyuv::ARGBScale(source().data(), kWidth * 4, kWidth, kHeight, scaled.data(), kScaledWidth * 4, kScaledWidth,
                      kScaledHeight, libyuv::kFilterBox);
    std::uint8_t* y = out.data();
    std::uint8_t* u = y + kScaledWidth * kScaledHeight;
    std::uint8_t* v = u + (kScaledWidth / 2) * (kScaledHeight / 2);
    libyuv::ARGBToI420(scaled.data(), kScaledWidth * 4, y, kScaledWidth, u, kScaledWidth / 2, v, kScaledWidth / 2,
                       kScaledWidth, kScaledHeight);
    benchmark::DoNotOptimize(out.data());
  }
  per_frame_ms(state);
}
BENCHMARK(BM_Libyuv_ARGBScale_Box_Then_ARGBToI420)->Unit(benchmark::kMillisecond);

void BM_Libyuv_ARGBScale_Box(benchmark::State& state) {
  std::vector<std::uint8_t> scaled(std::size_t{kScaledWidth} * kScaledHeight * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(source().data(), kWidth * 4, kWidth, kHeight, scaled.data(), kScaledWidth * 4, kScaledWidth,
                      kScaledHeight, libyuv::kFilterBox);
    benchmark::DoNotOptimize(scaled.data());
  }
  per_frame_ms(state);
}
BENCHMARK(BM_Libyuv_ARGBScale_Box)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
