// Screen-like content encoded by our OpenH264 encoder and by the library driven directly with the same parameters.
// Counters: frames per second (items_per_second) and bytes per frame. The wrapper's overhead should stay below 5 %.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <wels/codec_api.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/capture/encoder.hpp"
#include "engine/capture/openh264_lib.hpp"
#include "screen_frames.hpp"

namespace pontra::capture {
namespace {

constexpr std::uint32_t kFps = 30;
constexpr int kFrames = 60;

std::uint32_t bitrate_for(std::size_t w) { return w >= 1920 ? 4'000'000 : 2'500'000; }

void report(benchmark::State& state, std::size_t bytes, std::size_t frames) {
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["bytes_per_frame"] = frames ? static_cast<double>(bytes) / static_cast<double>(frames) : 0;
}

void BM_Wrapper(benchmark::State& state) {
  const std::size_t w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  const auto frames = screen_frames(w, h, kFrames);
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
  std::size_t bytes = 0, count = 0;
  int i = 0;
  for (auto _ : state) {
    auto out = enc->encode(frames[static_cast<std::size_t>(i++ % kFrames)], count == 0);
    bytes += out ? out->bytes.size() : 0;
    ++count;
  }
  report(state, bytes, count);
}

// The library alone, configured exactly as the wrapper configures it.
void BM_Direct(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto frames = screen_frames(static_cast<std::size_t>(w), static_cast<std::size_t>(h), kFrames);
  void* handle = dlopen(PONTRA_BENCH_OPENH264_SO, RTLD_LAZY);
  auto create = handle ? reinterpret_cast<int (*)(ISVCEncoder**)>(dlsym(handle, "WelsCreateSVCEncoder")) : nullptr;
  auto destroy = handle ? reinterpret_cast<void (*)(ISVCEncoder*)>(dlsym(handle, "WelsDestroySVCEncoder")) : nullptr;
  ISVCEncoder* enc = nullptr;
  if (create == nullptr || destroy == nullptr || create(&enc) != 0) {
    state.SkipWithError("cannot load the library");
    return;
  }
  const int threads = w * h >= 1280 * 720 ? openh264_thread_count() : 1;
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = static_cast<int>(bitrate_for(static_cast<std::size_t>(w)));
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = kFps;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = w;
  l.iVideoHeight = h;
  l.fFrameRate = kFps;
  l.iSpatialBitrate = l.iMaxSpatialBitrate = p.iTargetBitrate;
  l.uiProfileIdc = PRO_BASELINE;
  l.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = threads > 1 ? static_cast<unsigned>(threads) : 1;
  l.bVideoSignalTypePresent = true;
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = l.uiTransferCharacteristics = l.uiColorMatrix = 1;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = true;
  p.iMinQp = 10;
  p.iMaxQp = 40;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
  enc->InitializeExt(&p);
  int quiet = 0, format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

  std::size_t bytes = 0, count = 0;
  int i = 0;
  SFrameBSInfo info;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    const I420Frame& f = frames[static_cast<std::size_t>(i++ % kFrames)];
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = w / 2;
    auto* data = const_cast<unsigned char*>(f.data.data());
    pic.pData[0] = data;
    pic.pData[1] = data + w * h;
    pic.pData[2] = data + w * h * 5 / 4;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    std::memset(&info, 0, sizeof info);
    enc->EncodeFrame(&pic, &info);
    out.clear();
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      std::size_t size = 0;
      for (int n = 0; n < info.sLayerInfo[layer].iNalCount; ++n) size += info.sLayerInfo[layer].pNalLengthInByte[n];
      out.insert(out.end(), info.sLayerInfo[layer].pBsBuf, info.sLayerInfo[layer].pBsBuf + size);
    }
    bytes += out.size();
    ++count;
  }
  report(state, bytes, count);
  enc->Uninitialize();
  destroy(enc);
  dlclose(handle);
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
