#pragma once

// Our own declarations of the codec library's binary interface, for the parts the encoder and the decoder use.
//
// The library is loaded at run time and never linked, so nothing here comes from its import library. Two
// interface generations are served: the one of the soname-7 builds (2.3 and 2.4, Debian's 2.3.1 among them),
// taken from Debian's headers, and the one of the soname-8 builds (2.5 and 2.6, the vendor's 2.6.0 file), declared
// below in `abi8`. The encoder and the decoder pick the generation from the version the library reports.

#include <cstdint>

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

// The soname-8 generation (2.5, 2.6).
namespace abi8 {

// The decoder's blocks.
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

inline constexpr int kMaxSpatialLayers = 4;
inline constexpr int kMaxLayersOfFrame = 128;
inline constexpr int kMaxSlices = 35;  // (MAX_NAL_UNITS_IN_LAYER 128 - saved NAL units 21) / 3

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

struct EncParamExt {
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
};

struct SourcePicture {
  int iColorFormat;
  int iStride[4];
  unsigned char* pData[4];
  int iPicWidth;
  int iPicHeight;
  long long uiTimeStamp;
};

struct LayerBSInfo {
  unsigned char uiTemporalId;
  unsigned char uiSpatialId;
  unsigned char uiQualityId;
  int eFrameType;
  unsigned char uiLayerType;
  int iSubSeqId;
  int iNalCount;
  int* pNalLengthInByte;
  unsigned char* pBsBuf;
};

struct FrameBSInfo {
  int iLayerNum;
  LayerBSInfo sLayerInfo[kMaxLayersOfFrame];
  int eFrameType;
  int iFrameSizeInBytes;
  long long uiTimeStamp;
};

struct BitrateInfo {
  int iLayer;
  int iBitrate;
};

}  // namespace abi8
}  // namespace pontra::capture::openh264
