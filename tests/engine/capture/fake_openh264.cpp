// A stand-in for the codec library that speaks the 2.6 interface, loaded by the tests as the real one is. It is
// written against byte offsets, not against the program's declarations, so that a wrong declaration shows: every
// block it is handed is written or read over its whole 2.6 extent (the address checker of the test build catches a
// smaller block), and the encoded frame's layer count, NAL lengths and buffers sit where 2.6 puts them.
//
// FAKE_VERSION_MAJOR / FAKE_VERSION_MINOR set the version it reports.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// 2.6 extents and offsets (x86-64).
constexpr std::size_t kParamSize = 924;
constexpr std::size_t kParamWidth = 4;
constexpr std::size_t kParamHeight = 8;
constexpr std::size_t kParamIdrRatio = 916;
constexpr std::size_t kParamPsnrY = 920;
constexpr std::size_t kPictureSize = 80;
constexpr std::size_t kPictureWidth = 56;
constexpr std::size_t kPictureHeight = 60;
constexpr std::size_t kPicturePsnr = 72;
constexpr std::size_t kFrameSize = 7192;
constexpr std::size_t kFirstLayer = 8;
constexpr std::size_t kLayerSize = 56;
constexpr std::size_t kLayerFrameType = 4;
constexpr std::size_t kLayerNalCount = 16;
constexpr std::size_t kLayerNalLengths = 24;
constexpr std::size_t kLayerBuffer = 32;
constexpr std::size_t kLayerPsnr = 40;
constexpr std::size_t kFrameType = 7176;
constexpr std::size_t kFrameBytes = 7180;
constexpr std::size_t kFrameTime = 7184;

template <class T>
void put(void* block, std::size_t at, T value) {
  std::memcpy(static_cast<unsigned char*>(block) + at, &value, sizeof value);
}
template <class T>
T get(const void* block, std::size_t at) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(block) + at, sizeof value);
  return value;
}

}  // namespace

extern "C" {

// What the stand-in saw, for the test to read through the loader.
struct FakeOpenH264Record {
  int initialised;    // InitializeExt calls whose block held the defaults at their 2.6 places
  int params_wrong;   // parameter blocks that did not
  int width, height;  // of the last parameter block
  int pictures;       // EncodeFrame calls
  int picture_wrong;  // pictures whose size or quality flags were not where 2.6 has them
  unsigned char copy[kPictureSize];
};
FakeOpenH264Record g_fake_openh264_record;

__attribute__((visibility("default"))) FakeOpenH264Record* fake_openh264_record() { return &g_fake_openh264_record; }

}  // extern "C"

namespace {

FakeOpenH264Record& rec() { return g_fake_openh264_record; }

unsigned char g_sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f};
unsigned char g_slices[] = {0, 0, 0, 1, 0x65, 1, 2, 0, 0, 1, 0x65, 3, 4, 5};
int g_sps_lengths[] = {8};
int g_slice_lengths[] = {7, 7};

void check_params(const void* p) {
  const bool right = get<int>(p, kParamIdrRatio) == 125 && get<bool>(p, kParamPsnrY) && get<bool>(p, kParamPsnrY + 1) &&
                     get<bool>(p, kParamPsnrY + 2);
  if (right)
    ++rec().initialised;
  else
    ++rec().params_wrong;
  rec().width = get<int>(p, kParamWidth);
  rec().height = get<int>(p, kParamHeight);
}

struct Encoder;
struct EncoderVtbl {
  int (*Initialize)(Encoder*, const void*);
  int (*InitializeExt)(Encoder*, const void*);
  int (*GetDefaultParams)(Encoder*, void*);
  int (*Uninitialize)(Encoder*);
  int (*EncodeFrame)(Encoder*, const void*, void*);
  int (*EncodeParameterSets)(Encoder*, void*);
  int (*ForceIntraFrame)(Encoder*, bool, int);
  int (*SetOption)(Encoder*, int, void*);
  int (*GetOption)(Encoder*, int, void*);
};
struct Encoder {
  const EncoderVtbl* vtbl;
};

int e_initialize(Encoder*, const void*) { return 0; }
int e_initialize_ext(Encoder*, const void* p) {
  check_params(p);
  return 0;
}
int e_defaults(Encoder*, void* p) {
  std::memset(p, 0, kParamSize);
  put<int>(p, kParamIdrRatio, 125);
  put<bool>(p, kParamPsnrY, true);
  put<bool>(p, kParamPsnrY + 1, true);
  put<bool>(p, kParamPsnrY + 2, true);
  return 0;
}
int e_uninitialize(Encoder*) { return 0; }
int e_encode(Encoder*, const void* pic, void* info) {
  ++rec().pictures;
  std::memcpy(rec().copy, pic, kPictureSize);
  if (get<int>(pic, kPictureWidth) != rec().width || get<int>(pic, kPictureHeight) != rec().height ||
      get<bool>(pic, kPicturePsnr) || get<bool>(pic, kPicturePsnr + 1) || get<bool>(pic, kPicturePsnr + 2))
    ++rec().picture_wrong;
  // Everything the caller must not read is filled with a pattern: a layer count, NAL count or pointer read at
  // the 2.3 offsets meets it.
  std::memset(info, 0xa5, kFrameSize);
  put<int>(info, 0, 2);
  const struct {
    int nals;
    int* lengths;
    unsigned char* bytes;
  } layers[2] = {{1, g_sps_lengths, g_sps}, {2, g_slice_lengths, g_slices}};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t at = kFirstLayer + i * kLayerSize;
    put<int>(info, at + kLayerFrameType, 1);
    put<int>(info, at + kLayerNalCount, layers[i].nals);
    put<int*>(info, at + kLayerNalLengths, layers[i].lengths);
    put<unsigned char*>(info, at + kLayerBuffer, layers[i].bytes);
    for (std::size_t c = 0; c < 3; ++c) put<float>(info, at + kLayerPsnr + 4 * c, 41.5f);
  }
  put<int>(info, kFrameType, 1);
  put<int>(info, kFrameBytes, static_cast<int>(sizeof g_sps + sizeof g_slices));
  put<long long>(info, kFrameTime, 0);
  return 0;
}
int e_parameter_sets(Encoder*, void*) { return 0; }
int e_force_intra(Encoder*, bool, int) { return 0; }
int e_set_option(Encoder*, int option, void* value) {
  if (option == 3) check_params(value);
  return 0;
}
int e_get_option(Encoder*, int, void*) { return 0; }

const EncoderVtbl g_encoder_vtbl{e_initialize,     e_initialize_ext, e_defaults,   e_uninitialize, e_encode,
                                 e_parameter_sets, e_force_intra,    e_set_option, e_get_option};
Encoder g_encoder{&g_encoder_vtbl};

struct Decoder;
struct DecoderVtbl {
  long (*Initialize)(Decoder*, const void*);
  long (*Uninitialize)(Decoder*);
  int (*DecodeFrame)(Decoder*, const unsigned char*, int, unsigned char**, int*, int*, int*);
  int (*DecodeFrameNoDelay)(Decoder*, const unsigned char*, int, unsigned char**, void*);
  int (*DecodeFrame2)(Decoder*, const unsigned char*, int, unsigned char**, void*);
  int (*FlushFrame)(Decoder*, unsigned char**, void*);
  int (*DecodeParser)(Decoder*, const unsigned char*, int, void*);
  int (*DecodeFrameEx)(Decoder*, const unsigned char*, int, unsigned char*, int, int*, int*, int*, int*);
  long (*SetOption)(Decoder*, int, void*);
  long (*GetOption)(Decoder*, int, void*);
};
struct Decoder {
  const DecoderVtbl* vtbl;
};

long d_initialize(Decoder*, const void*) { return 0; }
long d_uninitialize(Decoder*) { return 0; }
int d_no_delay(Decoder*, const unsigned char*, int, unsigned char**, void* info) {
  std::memset(info, 0, 72);  // SBufferInfo: no picture yet
  return 0;
}
long d_set_option(Decoder*, int, void*) { return 0; }
const DecoderVtbl g_decoder_vtbl{d_initialize, d_uninitialize, nullptr, d_no_delay,   nullptr,
                                 nullptr,      nullptr,        nullptr, d_set_option, nullptr};
Decoder g_decoder{&g_decoder_vtbl};

}  // namespace

extern "C" {

struct FakeVersion {
  unsigned major, minor, revision, reserved;
};

__attribute__((visibility("default"))) int WelsCreateSVCEncoder(Encoder** out) {
  *out = &g_encoder;
  return 0;
}
__attribute__((visibility("default"))) void WelsDestroySVCEncoder(Encoder*) {}
__attribute__((visibility("default"))) int WelsGetDecoderCapability(void*) { return 0; }
__attribute__((visibility("default"))) long WelsCreateDecoder(Decoder** out) {
  *out = &g_decoder;
  return 0;
}
__attribute__((visibility("default"))) void WelsDestroyDecoder(Decoder*) {}
__attribute__((visibility("default"))) FakeVersion WelsGetCodecVersion() {
  return {FAKE_VERSION_MAJOR, FAKE_VERSION_MINOR, 0, 0};
}
__attribute__((visibility("default"))) void WelsGetCodecVersionEx(FakeVersion* v) {
  *v = {FAKE_VERSION_MAJOR, FAKE_VERSION_MINOR, 0, 0};
}

}  // extern "C"
