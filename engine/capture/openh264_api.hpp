#pragma once

// Our own declarations of the codec library's binary interface, for the parts the encoder and the decoder use.
//
// The library is loaded at run time and never linked, so nothing here comes from its import library. Two
// interface generations are served: `abi23` for the 2.3, 2.4 and 2.5 builds (soname 7; Debian 12 ships 2.3.1) and
// `abi26` for the 2.6 builds (soname 8, the vendor's 2.6.0 file), which adds quality-measure fields to four blocks.
// The decoder's blocks are the same in both. `layout_for` picks the generation from the version the library
// reports; any other version is refused, never guessed.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pontra::capture::openh264 {

// The version record WelsGetCodecVersionEx fills.
struct Version {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned revision = 0;
  unsigned reserved = 0;
};

// The encoder object as the library hands it out: its first word points at the table of its nine operations.
// The layout is the library's C view of its encoder class. The parameter blocks are passed as untyped pointers
// because their layout depends on the generation; ForceIntraFrame takes the layer as a third argument, which
// the C view leaves out (the class has it, with -1 for every layer).
struct EncoderVtbl;
struct EncoderObject {
  const EncoderVtbl* vtbl;
};
struct EncoderVtbl {
  int (*Initialize)(EncoderObject*, const void* base_params);
  int (*InitializeExt)(EncoderObject*, const void* ext_params);
  int (*GetDefaultParams)(EncoderObject*, void* ext_params);
  int (*Uninitialize)(EncoderObject*);
  int (*EncodeFrame)(EncoderObject*, const void* source_picture, void* frame_info);
  int (*EncodeParameterSets)(EncoderObject*, void* frame_info);
  int (*ForceIntraFrame)(EncoderObject*, bool idr, int layer);
  int (*SetOption)(EncoderObject*, int option, void* value);
  int (*GetOption)(EncoderObject*, int option, void* value);
};

using CreateEncoderFn = int (*)(EncoderObject**);
using DestroyEncoderFn = void (*)(EncoderObject*);
using GetVersionExFn = void (*)(Version*);

// Values both generations share.
inline constexpr int kFormatI420 = 23;
inline constexpr int kUsageScreenRealTime = 1;
inline constexpr int kRcBitrateMode = 1;
inline constexpr int kProfileBaseline = 66;
inline constexpr int kComplexityMedium = 1;
inline constexpr int kSpsPpsConstantId = 0;
inline constexpr int kSliceSingle = 0;
inline constexpr int kSliceFixedCount = 1;
inline constexpr int kLayerAll = 4;
inline constexpr int kFrameTypeIdr = 1;
inline constexpr int kFrameTypeI = 2;
inline constexpr int kFrameTypeSkip = 4;

// The option numbers the encoder sets.
struct OptionIds {
  int data_format;
  int svc_encode_param_ext;
  int frame_rate;
  int bitrate;
  int max_bitrate;
  int rc_frame_skip;
  int trace_level;
};

// The decoder object, likewise: the C view of its class, with its ten operations. The source and output blocks
// are untyped for the same reason as the encoder's.
struct DecoderVtbl;
struct DecoderObject {
  const DecoderVtbl* vtbl;
};
struct DecoderVtbl {
  long (*Initialize)(DecoderObject*, const void* params);
  long (*Uninitialize)(DecoderObject*);
  int (*DecodeFrame)(DecoderObject*, const unsigned char* src, int len, unsigned char** dst, int* stride, int* width,
                     int* height);
  int (*DecodeFrameNoDelay)(DecoderObject*, const unsigned char* src, int len, unsigned char** dst, void* buffer_info);
  int (*DecodeFrame2)(DecoderObject*, const unsigned char* src, int len, unsigned char** dst, void* buffer_info);
  int (*FlushFrame)(DecoderObject*, unsigned char** dst, void* buffer_info);
  int (*DecodeParser)(DecoderObject*, const unsigned char* src, int len, void* parser_info);
  int (*DecodeFrameEx)(DecoderObject*, const unsigned char* src, int len, unsigned char* dst, int dst_stride,
                       int* dst_len, int* width, int* height, int* color_format);
  long (*SetOption)(DecoderObject*, int option, void* value);
  long (*GetOption)(DecoderObject*, int option, void* value);
};

using CreateDecoderFn = long (*)(DecoderObject**);
using DestroyDecoderFn = void (*)(DecoderObject*);

// Decoder values both generations share.
inline constexpr int kDecodingErrorFree = 0;
inline constexpr int kErrorConcealmentOff = 0;
inline constexpr int kBitstreamDefault = 1;  // AVC and SVC
inline constexpr int kDecoderOptionTraceLevel = 9;
inline constexpr int kTraceQuiet = 0;

// The interface generation of a library build.
enum class Layout { v23, v26 };
// 2.3, 2.4 and 2.5 share one layout, 2.6 has the other; none for every other version.
constexpr std::optional<Layout> layout_for(const Version& v) {
  if (v.major != 2) return std::nullopt;
  if (v.minor >= 3 && v.minor <= 5) return Layout::v23;
  if (v.minor == 6) return Layout::v26;
  return std::nullopt;
}

// The decoder's blocks, the same in both generations.
struct VideoProperty {
  unsigned int size;
  int eVideoBsType;
};

struct DecodingParam {
  char* pFileNameRestructed;
  unsigned int uiCpuLoad;
  unsigned char uiTargetDqLayer;
  int eEcActiveIdc;
  bool bParseOnly;
  VideoProperty sVideoProperty;
};

struct SysMemBuffer {
  int iWidth;
  int iHeight;
  int iFormat;
  int iStride[2];
};

struct BufferInfo {
  int iBufferStatus;
  unsigned long long uiInBsTimeStamp;
  unsigned long long uiOutYuvTimeStamp;
  union {
    SysMemBuffer sSystemBuffer;
  } UsrData;
  unsigned char* pDst[3];
};

static_assert(sizeof(Version) == 16 && sizeof(DecodingParam) == 32 && sizeof(SysMemBuffer) == 20 &&
              sizeof(BufferInfo) == 72);

inline constexpr int kMaxSpatialLayers = 4;
inline constexpr int kMaxLayersOfFrame = 128;
inline constexpr int kMaxSlices = 35;  // (MAX_NAL_UNITS_IN_LAYER 128 - saved NAL units 21) / 3

// The option numbers are the same in both generations.
inline constexpr OptionIds kOptions{0, 3, 4, 5, 6, 9, 25};

struct SliceArgument {
  int uiSliceMode;
  unsigned int uiSliceNum;
  unsigned int uiSliceMbNum[kMaxSlices];
  unsigned int uiSliceSizeConstraint;
};

struct SpatialLayerConfig {
  int iVideoWidth;
  int iVideoHeight;
  float fFrameRate;
  int iSpatialBitrate;
  int iMaxSpatialBitrate;
  int uiProfileIdc;
  int uiLevelIdc;
  int iDLayerQp;
  SliceArgument sSliceArgument;
  bool bVideoSignalTypePresent;
  unsigned char uiVideoFormat;
  bool bFullRange;
  bool bColorDescriptionPresent;
  unsigned char uiColorPrimaries;
  unsigned char uiTransferCharacteristics;
  unsigned char uiColorMatrix;
  bool bAspectRatioPresent;
  int eAspectRatio;
  unsigned short sAspectRatioExtWidth;
  unsigned short sAspectRatioExtHeight;
};

// What 2.6 appends to the encoder's parameters and to the source picture: which planes to measure the quality of.
struct PsnrFlags {
  bool bPsnrY;
  bool bPsnrU;
  bool bPsnrV;
};
// What 2.6 appends to each layer of an encoded frame: the measured quality of its three planes.
struct PsnrValues {
  float rPsnr[3];
};
// The 2.3 blocks end where 2.6 appends its fields.
struct NoTail {};

template <class Tail>
struct EncParamExtOf {
  int iUsageType;
  int iPicWidth;
  int iPicHeight;
  int iTargetBitrate;
  int iRCMode;
  float fMaxFrameRate;
  int iTemporalLayerNum;
  int iSpatialLayerNum;
  SpatialLayerConfig sSpatialLayers[kMaxSpatialLayers];
  int iComplexityMode;
  unsigned int uiIntraPeriod;
  int iNumRefFrame;
  int eSpsPpsIdStrategy;
  bool bPrefixNalAddingCtrl;
  bool bEnableSSEI;
  bool bSimulcastAVC;
  int iPaddingFlag;
  int iEntropyCodingModeFlag;
  bool bEnableFrameSkip;
  int iMaxBitrate;
  int iMaxQp;
  int iMinQp;
  unsigned int uiMaxNalSize;
  bool bEnableLongTermReference;
  int iLTRRefNum;
  unsigned int iLtrMarkPeriod;
  unsigned short iMultipleThreadIdc;
  bool bUseLoadBalancing;
  int iLoopFilterDisableIdc;
  int iLoopFilterAlphaC0Offset;
  int iLoopFilterBetaOffset;
  bool bEnableDenoise;
  bool bEnableBackgroundDetection;
  bool bEnableAdaptiveQuant;
  bool bEnableFrameCroppingFlag;
  bool bEnableSceneChangeDetect;
  bool bIsLosslessLink;
  bool bFixRCOverShoot;
  int iIdrBitrateRatio;
  [[no_unique_address]] Tail tail;
};

template <class Tail>
struct SourcePictureOf {
  int iColorFormat;
  int iStride[4];
  unsigned char* pData[4];
  int iPicWidth;
  int iPicHeight;
  long long uiTimeStamp;
  [[no_unique_address]] Tail tail;
};

template <class Tail>
struct LayerBSInfoOf {
  unsigned char uiTemporalId;
  unsigned char uiSpatialId;
  unsigned char uiQualityId;
  int eFrameType;
  unsigned char uiLayerType;
  int iSubSeqId;
  int iNalCount;
  int* pNalLengthInByte;
  unsigned char* pBsBuf;
  [[no_unique_address]] Tail tail;
};

template <class Layer>
struct FrameBSInfoOf {
  int iLayerNum;
  Layer sLayerInfo[kMaxLayersOfFrame];
  int eFrameType;
  int iFrameSizeInBytes;
  long long uiTimeStamp;
};

struct BitrateInfo {
  int iLayer;
  int iBitrate;
};

// The 2.3 to 2.5 builds.
namespace abi23 {
using EncParamExt = EncParamExtOf<NoTail>;
using SourcePicture = SourcePictureOf<NoTail>;
using LayerBSInfo = LayerBSInfoOf<NoTail>;
using FrameBSInfo = FrameBSInfoOf<LayerBSInfo>;
}  // namespace abi23

// The 2.6 builds.
namespace abi26 {
using EncParamExt = EncParamExtOf<PsnrFlags>;
using SourcePicture = SourcePictureOf<PsnrFlags>;
using LayerBSInfo = LayerBSInfoOf<PsnrValues>;
using FrameBSInfo = FrameBSInfoOf<LayerBSInfo>;
}  // namespace abi26

// The sizes and offsets each generation's library expects (x86-64).
static_assert(sizeof(abi23::EncParamExt) == 920 && offsetof(abi23::EncParamExt, iIdrBitrateRatio) == 916);
static_assert(sizeof(abi26::EncParamExt) == 924 && offsetof(abi26::EncParamExt, iIdrBitrateRatio) == 916 &&
              offsetof(abi26::EncParamExt, tail) == 920);
static_assert(sizeof(abi23::LayerBSInfo) == 40 && offsetof(abi23::LayerBSInfo, pBsBuf) == 32);
static_assert(sizeof(abi26::LayerBSInfo) == 56 && offsetof(abi26::LayerBSInfo, pBsBuf) == 32 &&
              offsetof(abi26::LayerBSInfo, tail) == 40);
static_assert(sizeof(abi23::FrameBSInfo) == 5144 && offsetof(abi23::FrameBSInfo, eFrameType) == 5128 &&
              offsetof(abi23::FrameBSInfo, iFrameSizeInBytes) == 5132 &&
              offsetof(abi23::FrameBSInfo, uiTimeStamp) == 5136);
static_assert(sizeof(abi26::FrameBSInfo) == 7192 && offsetof(abi26::FrameBSInfo, eFrameType) == 7176 &&
              offsetof(abi26::FrameBSInfo, iFrameSizeInBytes) == 7180 &&
              offsetof(abi26::FrameBSInfo, uiTimeStamp) == 7184);
static_assert(sizeof(abi23::SourcePicture) == 72 && offsetof(abi23::SourcePicture, uiTimeStamp) == 64);
static_assert(sizeof(abi26::SourcePicture) == 80 && offsetof(abi26::SourcePicture, uiTimeStamp) == 64 &&
              offsetof(abi26::SourcePicture, tail) == 72);

}  // namespace pontra::capture::openh264
