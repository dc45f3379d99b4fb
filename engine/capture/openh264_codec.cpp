#include "engine/capture/openh264_codec.hpp"

#include <fmt/format.h>
#include <wels/codec_app_def.h>
#include <wels/codec_def.h>
#include <wels/codec_ver.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace pontra::capture {
namespace {

namespace oh = openh264;

// The two generations, from our own declarations.
struct Abi23 {
  using Param = oh::abi23::EncParamExt;
  using Picture = oh::abi23::SourcePicture;
  using FrameInfo = oh::abi23::FrameBSInfo;
};
struct Abi26 {
  using Param = oh::abi26::EncParamExt;
  using Picture = oh::abi26::SourcePicture;
  using FrameInfo = oh::abi26::FrameBSInfo;
};

// The installed headers describe the build the distribution ships; where that is of the first generation, its
// blocks must be ours.
#if OPENH264_MAJOR == 2 && OPENH264_MINOR >= 3 && OPENH264_MINOR <= 5
static_assert(sizeof(::SEncParamExt) == sizeof(Abi23::Param) && sizeof(::SSourcePicture) == sizeof(Abi23::Picture) &&
              sizeof(::SFrameBSInfo) == sizeof(Abi23::FrameInfo) &&
              offsetof(::SFrameBSInfo, iFrameSizeInBytes) == offsetof(Abi23::FrameInfo, iFrameSizeInBytes) &&
              offsetof(::SEncParamExt, iIdrBitrateRatio) == offsetof(Abi23::Param, iIdrBitrateRatio));
#endif
static_assert(ENCODER_OPTION_DATAFORMAT == oh::kOptions.data_format &&
              ENCODER_OPTION_SVC_ENCODE_PARAM_EXT == oh::kOptions.svc_encode_param_ext &&
              ENCODER_OPTION_FRAME_RATE == oh::kOptions.frame_rate && ENCODER_OPTION_BITRATE == oh::kOptions.bitrate &&
              ENCODER_OPTION_MAX_BITRATE == oh::kOptions.max_bitrate &&
              ENCODER_OPTION_RC_FRAME_SKIP == oh::kOptions.rc_frame_skip &&
              ENCODER_OPTION_TRACE_LEVEL == oh::kOptions.trace_level);

static_assert(videoFormatI420 == oh::kFormatI420 && SCREEN_CONTENT_REAL_TIME == oh::kUsageScreenRealTime &&
              RC_BITRATE_MODE == oh::kRcBitrateMode && PRO_BASELINE == oh::kProfileBaseline &&
              MEDIUM_COMPLEXITY == oh::kComplexityMedium && CONSTANT_ID == oh::kSpsPpsConstantId &&
              SM_SINGLE_SLICE == oh::kSliceSingle && SM_FIXEDSLCNUM_SLICE == oh::kSliceFixedCount &&
              SPATIAL_LAYER_ALL == oh::kLayerAll && videoFrameTypeIDR == oh::kFrameTypeIdr &&
              videoFrameTypeI == oh::kFrameTypeI && videoFrameTypeSkip == oh::kFrameTypeSkip);

template <class Field>
void put(Field& field, int value) {
  field = static_cast<std::remove_reference_t<Field>>(value);
}

std::string native_error(int code, const char* step) {
  return fmt::format("OpenH264 encountered an error. Native:{} ({})", code, step);
}

template <class Abi>
class Codec final : public OpenH264Codec {
 public:
  Codec(OpenH264Library library, oh::EncoderObject* encoder, oh::DestroyEncoderFn destroy,
        const OpenH264CodecConfig& config)
      : OpenH264Codec(config), library_(std::move(library)), encoder_(encoder), destroy_(destroy) {}

  ~Codec() override {
    if (initialised_) vt().Uninitialize(encoder_);
    destroy_(encoder_);
  }

  Result<void> prepare(int width, int height) override {
    if (initialised_ && width == width_ && height == height_) return {};
    if (!within_level_52(static_cast<std::size_t>(width), static_cast<std::size_t>(height)))
      return fail(std::string(kLevel52Refusal));
    typename Abi::Param params;
    std::memset(&params, 0, sizeof params);
    if (const int rc = vt().GetDefaultParams(encoder_, &params); rc != 0)
      return fail(native_error(rc, "GetDefaultParams"));
    fill(params, width, height);
    if (!initialised_) {
      if (const int rc = vt().InitializeExt(encoder_, &params); rc != 0) return fail(native_error(rc, "InitializeExt"));
      initialised_ = true;
      int quiet = 0;
      if (const int rc = vt().SetOption(encoder_, oh::kOptions.trace_level, &quiet); rc != 0)
        return fail(native_error(rc, "SetOption trace level"));
      int format = oh::kFormatI420;
      if (const int rc = vt().SetOption(encoder_, oh::kOptions.data_format, &format); rc != 0)
        return fail(native_error(rc, "SetOption data format"));
    } else {
      if (const int rc = vt().SetOption(encoder_, oh::kOptions.svc_encode_param_ext, &params); rc != 0)
        return fail(native_error(rc, "SetOption parameters"));
      if (const int rc = vt().ForceIntraFrame(encoder_, true, -1); rc != 0)
        return fail(native_error(rc, "ForceIntraFrame"));
    }
    width_ = width;
    height_ = height;
    return {};
  }

  Result<EncodedFrame> encode(const I420Frame& frame) override {
    const std::size_t w = frame.width, h = frame.height;
    typename Abi::Picture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = oh::kFormatI420;
    pic.iStride[0] = static_cast<int>(w);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
    auto* data = const_cast<unsigned char*>(frame.data.data());
    pic.pData[0] = data;
    pic.pData[1] = data + w * h;
    pic.pData[2] = data + w * h * 5 / 4;
    pic.iPicWidth = static_cast<int>(w);
    pic.iPicHeight = static_cast<int>(h);
    pic.uiTimeStamp = 0;
    std::memset(&info_, 0, sizeof info_);
    if (const int rc = vt().EncodeFrame(encoder_, &pic, &info_); rc != 0) return fail(native_error(rc, "EncodeFrame"));
    // One allocation of the access unit's size, then each layer's bytes in order.
    constexpr int kLayers = static_cast<int>(std::extent_v<decltype(Abi::FrameInfo::sLayerInfo)>);
    std::size_t sizes[kLayers] = {};
    std::size_t total = 0;
    const int layers = std::clamp(info_.iLayerNum, 0, kLayers);
    for (int i = 0; i < layers; ++i) {
      const auto& layer = info_.sLayerInfo[i];
      for (int n = 0; n < layer.iNalCount; ++n) sizes[i] += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      total += sizes[i];
    }
    EncodedFrame out;
    out.bytes.reserve(total);
    for (int i = 0; i < layers; ++i)
      out.bytes.insert(out.bytes.end(), info_.sLayerInfo[i].pBsBuf, info_.sLayerInfo[i].pBsBuf + sizes[i]);
    const int type = static_cast<int>(info_.eFrameType);
    out.key = !out.bytes.empty() && (type == oh::kFrameTypeIdr || type == oh::kFrameTypeI);
    return out;
  }

  void force_idr() override { vt().ForceIntraFrame(encoder_, true, -1); }

  void set_rates(bool lowering, int bitrate, float fps, bool frame_skip) override {
    auto set_both_layers = [&](int option) {
      oh::BitrateInfo all{};
      put(all.iLayer, oh::kLayerAll);
      all.iBitrate = bitrate;
      vt().SetOption(encoder_, option, &all);
      oh::BitrateInfo first{};
      put(first.iLayer, 0);
      first.iBitrate = bitrate;
      vt().SetOption(encoder_, option, &first);
    };
    // The target may never exceed the maximum, so the order depends on the direction of the change.
    if (lowering) {
      set_both_layers(oh::kOptions.bitrate);
      set_both_layers(oh::kOptions.max_bitrate);
    } else {
      set_both_layers(oh::kOptions.max_bitrate);
      set_both_layers(oh::kOptions.bitrate);
    }
    float rate = fps;
    vt().SetOption(encoder_, oh::kOptions.frame_rate, &rate);
    bool skip = frame_skip;
    vt().SetOption(encoder_, oh::kOptions.rc_frame_skip, &skip);
    config_.bitrate = bitrate;
    config_.fps = fps;
    config_.frame_skip = frame_skip;
  }

 private:
  const oh::EncoderVtbl& vt() const { return *encoder_->vtbl; }

  void fill(typename Abi::Param& p, int width, int height) const {
    const OpenH264CodecConfig& c = config_;
    put(p.iUsageType, oh::kUsageScreenRealTime);
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.iTargetBitrate = c.bitrate;
    put(p.iRCMode, oh::kRcBitrateMode);
    p.fMaxFrameRate = c.fps;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    auto& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = c.fps;
    layer.iSpatialBitrate = c.bitrate;
    layer.iMaxSpatialBitrate = c.bitrate;
    put(layer.uiProfileIdc, oh::kProfileBaseline);
    if (c.threads > 1) {
      put(layer.sSliceArgument.uiSliceMode, oh::kSliceFixedCount);
      layer.sSliceArgument.uiSliceNum = c.threads;
    } else {
      put(layer.sSliceArgument.uiSliceMode, oh::kSliceSingle);
      layer.sSliceArgument.uiSliceNum = 1;
    }
    // BT.709 primaries, transfer and matrix, limited range.
    layer.bVideoSignalTypePresent = true;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = 1;
    layer.uiTransferCharacteristics = 1;
    layer.uiColorMatrix = 1;
    put(p.iComplexityMode, oh::kComplexityMedium);
    p.uiIntraPeriod = 0;
    put(p.eSpsPpsIdStrategy, oh::kSpsPpsConstantId);
    p.bEnableFrameSkip = c.frame_skip;
    p.iMinQp = c.qp_min;
    p.iMaxQp = c.qp_max;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = c.threads;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = true;
  }

  OpenH264Library library_;  // first member: closed after the encoder object is gone
  oh::EncoderObject* encoder_;
  oh::DestroyEncoderFn destroy_;
  bool initialised_ = false;
  int width_ = 0;
  int height_ = 0;
  typename Abi::FrameInfo info_{};
};

template <class Abi>
Result<std::unique_ptr<OpenH264Codec>> make_codec(OpenH264Library library, const OpenH264CodecConfig& config) {
  auto create = library.entry(OpenH264Entry::create_encoder);
  if (!create) return fail(create.error());
  auto destroy = library.entry(OpenH264Entry::destroy_encoder);
  if (!destroy) return fail(destroy.error());
  const auto destroy_fn = reinterpret_cast<oh::DestroyEncoderFn>(*destroy);
  oh::EncoderObject* encoder = nullptr;
  const int rc = reinterpret_cast<oh::CreateEncoderFn>(*create)(&encoder);
  if (rc != 0 || encoder == nullptr) {
    if (encoder != nullptr) destroy_fn(encoder);
    return fail(native_error(rc, "WelsCreateSVCEncoder"));
  }
  const oh::EncoderVtbl* v = encoder->vtbl;
  if (v == nullptr || !v->Initialize || !v->InitializeExt || !v->GetDefaultParams || !v->Uninitialize ||
      !v->EncodeFrame || !v->EncodeParameterSets || !v->ForceIntraFrame || !v->SetOption || !v->GetOption) {
    destroy_fn(encoder);
    return fail("VTable missing function.");
  }
  return std::unique_ptr<OpenH264Codec>(new Codec<Abi>(std::move(library), encoder, destroy_fn, config));
}

}  // namespace

bool within_level_52(std::size_t width, std::size_t height) {
  if (width > 4096 || height > 4096) return false;
  return ((width + 15) / 16) * ((height + 15) / 16) <= 36864;
}

Result<std::unique_ptr<OpenH264Codec>> OpenH264Codec::create(OpenH264Library library,
                                                             const OpenH264CodecConfig& config) {
  const auto version = library.version();
  if (!version) return fail(library.entry(OpenH264Entry::codec_version_ex).error());
  const auto layout = oh::layout_for(*version);
  if (!layout) return fail(openh264_unsupported_text(*version));
  if (*layout == oh::Layout::v26) return make_codec<Abi26>(std::move(library), config);
  return make_codec<Abi23>(std::move(library), config);
}

}  // namespace pontra::capture
