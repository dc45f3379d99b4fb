// The capture stream's work for one 1920 × 1080 buffer, driven through its process callback over a recording
// PipeWire table: the pacing decision and the conversion of B, G, R, X memory, beside video_to_i420 called
// directly on the same memory as the limit (the stream may add under 5 %). For R, G, B, X pictures, the copy and
// swap in front of the conversion, beside the same straight conversion.

#include <benchmark/benchmark.h>
#include <spa/param/param.h>

#include <cstring>
#include <vector>

#include "engine/capture/i420.hpp"
#include "engine/capture/pw_capture.hpp"
#include "support/fake_pipewire.hpp"

namespace {

using namespace std::chrono_literals;
namespace capture = pontra::capture;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

std::vector<std::uint8_t> picture() {
  std::vector<std::uint8_t> bytes(std::size_t{kWidth} * kHeight * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return bytes;
}

std::vector<std::uint8_t> format_object(std::uint32_t format) {
  const std::uint32_t w[] = {56, 15, 0x40003, 4, 0x20001, 0, 4, 3, format, 0, 0x20003, 0, 8, 10, kWidth, kHeight};
  std::vector<std::uint8_t> out(sizeof w);
  std::memcpy(out.data(), w, sizeof w);
  return out;
}

void per_frame(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

// The limit: the conversion alone.
void BM_DirectConversion(benchmark::State& state) {
  const auto bytes = picture();
  for (auto _ : state) {
    auto frame = capture::video_to_i420(capture::BgrxImage{bytes, kWidth * 4, kWidth, kHeight}, kWidth, kHeight);
    benchmark::DoNotOptimize(frame.data.data());
  }
  per_frame(state);
}
BENCHMARK(BM_DirectConversion)->Unit(benchmark::kMillisecond);

void process(benchmark::State& state, std::uint32_t format) {
  pontra::test::FakePipeWire pw;
  pontra::util::ManualClock clock;
  std::size_t frames = 0;
  capture::PwCaptureOptions options;
  options.library = [&pw] { return pw.library(); };
  options.clock = &clock;
  auto handle = capture::pw_capture_start(-1, 1, 30, kWidth, capture::make_frame_sink([&frames](capture::I420Frame f) {
    benchmark::DoNotOptimize(f.data.data());
    ++frames;
  }),
                                          nullptr, options);
  if (!handle) {
    state.SkipWithError(handle.error().message.c_str());
    return;
  }
  const auto object = format_object(format);
  pw.param_changed(SPA_PARAM_Format, reinterpret_cast<const spa_pod*>(object.data()));
  pontra::test::FakePwBuffer buffer(picture(), 0);
  for (auto _ : state) {
    clock.advance(1s);
    pw.ready.push_back(&buffer.pw);
    pw.process();
  }
  pw.given_back.clear();
  if (frames != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a buffer was not converted");
  per_frame(state);
}

void BM_ProcessBGRx(benchmark::State& state) { process(state, capture::kPwFormatBGRx); }
BENCHMARK(BM_ProcessBGRx)->Unit(benchmark::kMillisecond);

void BM_ProcessRGBx(benchmark::State& state) { process(state, capture::kPwFormatRGBx); }
BENCHMARK(BM_ProcessRGBx)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
