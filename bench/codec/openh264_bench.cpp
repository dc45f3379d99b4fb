// Screen-like content encoded by our OpenH264 encoder and by the library driven directly with the same parameters.
// Counters: frames per second (items_per_second) and bytes per frame. The wrapper's overhead should stay below 5 %.
// The encoder runs a slice thread per core (up to four): CPU is the whole process's, those threads included, and
// each case runs nine times in an interleaved order so both sides see the same load; compare the medians. Bytes per
// frame are identical on one core; with several slice threads the rate control's timing varies them slightly.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>
#include <wels/codec_api.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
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

// Our encoder over the library file, checked against its digest as the program checks it; `lib` outlives it.
Result<OpenH264Encoder> wrapper_new(H264Lib& lib, std::size_t w, std::size_t h) {
  const std::filesystem::path so = PONTRA_BENCH_OPENH264_SO;
  std::ifstream in(so, std::ios::binary);
  const std::vector<std::uint8_t> content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return openh264_encoder_new({w, h, bitrate_for(w), kFps, CodecProfile::H264High}, 40,
                              [&lib, so, digest = sha256_hex(content)] { return lib.open(so, digest); });
}

void BM_Wrapper(benchmark::State& state) {
  const std::size_t w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  const auto frames = screen_frames(w, h);
  H264Lib lib;
  auto enc = wrapper_new(lib, w, h);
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

// Both side by side on the same pictures: each frame goes through the wrapper, then through the library driven
// directly, each call timed by itself, so the two see the same moment's load. Counters: the real and process-CPU
// milliseconds per frame of each, their ratios, and the frames whose sizes differ.
void BM_Paired(benchmark::State& state) {
  const std::size_t w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  const auto frames = screen_frames(w, h);
  H264Lib lib;
  auto wrapper = wrapper_new(lib, w, h);
  DirectOpenH264 direct;
  if (!wrapper ||
      !direct.open(PONTRA_BENCH_OPENH264_SO, static_cast<int>(w), static_cast<int>(h), bitrate_for(w), kFps)) {
    state.SkipWithError("cannot load the library");
    return;
  }
  (void)wrapper->encode(frames[0], true);
  (void)direct.encode(frames[0]);
  using Clock = std::chrono::steady_clock;
  const auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
  };
  double wrapper_ms = 0, direct_ms = 0, wrapper_cpu = 0, direct_cpu = 0;
  std::size_t differing = 0, count = 0, bytes = 0;
  int i = 1;
  for (auto _ : state) {
    const I420Frame& f = frames[static_cast<std::size_t>(i++ % kFrames)];
    const auto t0 = Clock::now();
    const double c0 = cpu_now();
    auto out = wrapper->encode(f, false);
    const double c1 = cpu_now();
    const auto t1 = Clock::now();
    const std::size_t size = direct.encode(f);
    const double c2 = cpu_now();
    const auto t2 = Clock::now();
    wrapper_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    direct_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    wrapper_cpu += c1 - c0;
    direct_cpu += c2 - c1;
    const std::size_t mine = out ? out->bytes.size() : 0;
    differing += mine != size;
    bytes += mine;
    ++count;
  }
  report(state, bytes, count);
  const double n = count ? static_cast<double>(count) : 1;
  state.counters["wrapper_ms"] = wrapper_ms / n;
  state.counters["direct_ms"] = direct_ms / n;
  state.counters["real_ratio"] = direct_ms > 0 ? wrapper_ms / direct_ms : 0;
  state.counters["wrapper_cpu_ms"] = wrapper_cpu / n;
  state.counters["direct_cpu_ms"] = direct_cpu / n;
  state.counters["cpu_ratio"] = direct_cpu > 0 ? wrapper_cpu / direct_cpu : 0;
  state.counters["frames_differing"] = static_cast<double>(differing);
}

BENCHMARK(BM_Wrapper)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Iterations(240)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Paired)->Args({1920, 1080})->Args({1280, 720})->Iterations(960)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Iterations(240)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace pontra::capture

int main(int argc, char** argv) {
  // The repetitions of all cases in a random order, unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
