#pragma once

// The codec library driven directly, configured exactly as our OpenH264 encoder configures it for screen content:
// the yardstick of the codec and media benchmarks.

#include <dlfcn.h>
#include <wels/codec_api.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/capture/encoder.hpp"

namespace pontra::capture {

class DirectOpenH264 {
 public:
  DirectOpenH264() = default;
  DirectOpenH264(const DirectOpenH264&) = delete;
  DirectOpenH264& operator=(const DirectOpenH264&) = delete;
  ~DirectOpenH264() {
    if (enc != nullptr) {
      enc->Uninitialize();
      destroy(enc);
    }
    if (handle != nullptr) dlclose(handle);
  }

  bool open(const char* so, int w, int h, std::uint32_t bitrate, std::uint32_t fps) {
    width = w;
    height = h;
    handle = dlopen(so, RTLD_LAZY);
    auto create = handle ? reinterpret_cast<int (*)(ISVCEncoder**)>(dlsym(handle, "WelsCreateSVCEncoder")) : nullptr;
    destroy = handle ? reinterpret_cast<void (*)(ISVCEncoder*)>(dlsym(handle, "WelsDestroySVCEncoder")) : nullptr;
    if (create == nullptr || destroy == nullptr || create(&enc) != 0) return false;
    const int threads = w * h >= 1280 * 720 ? openh264_thread_count() : 1;
    SEncParamExt p;
    enc->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.iTargetBitrate = static_cast<int>(bitrate);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iVideoWidth = w;
    l.iVideoHeight = h;
    l.fFrameRate = static_cast<float>(fps);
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

    return true;
  }

  // Encodes one picture; the size of the access unit.
  std::size_t encode(const I420Frame& f) {
    const int w = width, h = height;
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
    return out.size();
  }
  // The access unit of the last encode.
  const std::vector<std::uint8_t>& bytes() const { return out; }

 private:
  void* handle = nullptr;
  void (*destroy)(ISVCEncoder*) = nullptr;
  ISVCEncoder* enc = nullptr;
  int width = 0, height = 0;
  SFrameBSInfo info{};
  std::vector<std::uint8_t> out;
};

}  // namespace pontra::capture
