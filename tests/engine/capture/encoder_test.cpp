// The OpenH264 encoder: against a scripted stand-in of the library (to see every call it makes) and against
// Debian's library (to see the stream it yields).

#include "engine/capture/encoder.hpp"

#include <gtest/gtest.h>
#include <wels/codec_app_def.h>
#include <wels/codec_def.h>

#include <cstring>
#include <random>

#include "engine/capture/h264_parse.hpp"
#include "h264lib_test_support.hpp"

namespace pontra::capture {
namespace {

namespace oh = openh264;

// ---- the scripted library -------------------------------------------------------------------------------------

struct Fake {
  int creates = 0;
  int destroys = 0;
  int create_rc = 0;
  bool missing_function = false;
  oh::Version version{2, 3, 1, 0};
  std::vector<std::string> calls;
  SEncParamExt params{};  // the last block given to InitializeExt or SetOption
  bool next_idr = true;
  std::uint8_t luma = 0, chroma = 0;
};
Fake g;

unsigned char g_sps[] = {0, 0, 0, 1, 0x67, 1, 2};
unsigned char g_slice[] = {0, 0, 0, 1, 0x65, 9, 9, 9};
int g_lengths_header[] = {7};
int g_lengths_slice[] = {4, 4};

int f_initialize(oh::EncoderObject*, const void*) { return 0; }
int f_initialize_ext(oh::EncoderObject*, const void* p) {
  g.params = *static_cast<const SEncParamExt*>(p);
  g.calls.push_back("InitializeExt");
  g.next_idr = true;
  return 0;
}
int f_defaults(oh::EncoderObject*, void* p) {
  std::memset(p, 0, sizeof(SEncParamExt));
  static_cast<SEncParamExt*>(p)->iMaxQp = 51;
  return 0;
}
int f_uninitialize(oh::EncoderObject*) {
  g.calls.push_back("Uninitialize");
  return 0;
}
int f_encode(oh::EncoderObject*, const void* pic, void* info) {
  const auto* src = static_cast<const SSourcePicture*>(pic);
  g.luma = src->pData[0][0];
  g.chroma = src->pData[2][0];
  auto* out = static_cast<SFrameBSInfo*>(info);
  out->eFrameType = g.next_idr ? videoFrameTypeIDR : videoFrameTypeP;
  out->iLayerNum = 2;
  out->sLayerInfo[0].iNalCount = 1;
  out->sLayerInfo[0].pNalLengthInByte = g_lengths_header;
  out->sLayerInfo[0].pBsBuf = g_sps;
  out->sLayerInfo[1].iNalCount = 2;
  out->sLayerInfo[1].pNalLengthInByte = g_lengths_slice;
  out->sLayerInfo[1].pBsBuf = g_slice;
  g.calls.push_back(g.next_idr ? "EncodeFrame IDR" : "EncodeFrame P");
  g.next_idr = false;
  return 0;
}
int f_parameter_sets(oh::EncoderObject*, void*) { return 0; }
int f_force_intra(oh::EncoderObject*, bool idr, int layer) {
  g.calls.push_back("ForceIntraFrame " + std::to_string(idr) + " " + std::to_string(layer));
  g.next_idr = true;
  return 0;
}
int f_set_option(oh::EncoderObject*, int option, void* value) {
  std::string text = "SetOption " + std::to_string(option);
  if (option == ENCODER_OPTION_BITRATE || option == ENCODER_OPTION_MAX_BITRATE) {
    const auto* b = static_cast<const SBitrateInfo*>(value);
    text += " layer " + std::to_string(b->iLayer) + " " + std::to_string(b->iBitrate);
  } else if (option == ENCODER_OPTION_FRAME_RATE) {
    text += " " + std::to_string(*static_cast<const float*>(value));
  } else if (option == ENCODER_OPTION_RC_FRAME_SKIP) {
    text += std::string(" ") + (*static_cast<const bool*>(value) ? "on" : "off");
  } else if (option == ENCODER_OPTION_SVC_ENCODE_PARAM_EXT) {
    g.params = *static_cast<const SEncParamExt*>(value);
  } else {
    text += " " + std::to_string(*static_cast<const int*>(value));
  }
  g.calls.push_back(text);
  return 0;
}
int f_get_option(oh::EncoderObject*, int, void*) { return 0; }

oh::EncoderVtbl g_vtbl{f_initialize,     f_initialize_ext, f_defaults,   f_uninitialize, f_encode,
                       f_parameter_sets, f_force_intra,    f_set_option, f_get_option};
oh::EncoderVtbl g_vtbl_missing{f_initialize,     f_initialize_ext, f_defaults,   f_uninitialize, f_encode,
                               f_parameter_sets, nullptr,          f_set_option, f_get_option};
oh::EncoderObject g_object{&g_vtbl};
oh::EncoderObject g_object_missing{&g_vtbl_missing};

int f_create(oh::EncoderObject** out) {
  ++g.creates;
  *out = g.missing_function ? &g_object_missing : &g_object;
  return g.create_rc;
}
void f_destroy(oh::EncoderObject*) { ++g.destroys; }
void f_version_ex(oh::Version* v) { *v = g.version; }

std::optional<OpenH264Library> fake_library() {
  OpenH264Library::Slots slots;
  for (auto& s : slots) s = std::string("not in the stand-in");
  slots[0] = reinterpret_cast<void*>(&f_create);
  slots[1] = reinterpret_cast<void*>(&f_destroy);
  slots[6] = reinterpret_cast<void*>(&f_version_ex);
  return OpenH264Library::from_entries(std::move(slots));
}

I420Frame frame(std::size_t w, std::size_t h, std::uint8_t fill = 128) {
  return I420Frame{std::vector<std::uint8_t>(w * h * 3 / 2, fill), w, h, {}};
}

class FakeEncoder : public ::testing::Test {
 protected:
  void SetUp() override { g = Fake{}; }
  OpenH264Encoder make(EncoderSettings s = {640, 480, 1'000'000, 30, CodecProfile::H264High}, std::uint8_t cap = 40) {
    auto e = openh264_encoder_new(s, cap, fake_library);
    EXPECT_TRUE(e.has_value()) << e.error().message;
    return std::move(*e);
  }
  std::vector<std::string> take_calls() { return std::exchange(g.calls, {}); }
};

TEST_F(FakeEncoder, FirstFrameConfiguresTheCodecForScreenContent) {
  auto enc = make();
  auto out = enc.encode(frame(640, 480), true);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // No explicit IDR request on the first picture, yet it is a key frame.
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{"InitializeExt", "SetOption 25 0", "SetOption 0 23", "EncodeFrame IDR"}));
  EXPECT_TRUE(out->key);
  std::vector<std::uint8_t> want(g_sps, g_sps + 7);
  want.insert(want.end(), g_slice, g_slice + 8);
  EXPECT_EQ(out->bytes, want);

  const SEncParamExt& p = g.params;
  EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
  EXPECT_EQ(p.iRCMode, RC_BITRATE_MODE);
  EXPECT_EQ(p.iPicWidth, 640);
  EXPECT_EQ(p.iTargetBitrate, 1'000'000);
  EXPECT_EQ(p.fMaxFrameRate, 30.0f);
  EXPECT_EQ(p.uiIntraPeriod, 0u);
  EXPECT_EQ(p.iMinQp, 10);
  EXPECT_EQ(p.iMaxQp, 40);
  EXPECT_TRUE(p.bEnableFrameSkip);
  EXPECT_EQ(p.iMultipleThreadIdc, 1);  // below 1280 × 720: one thread, one slice
  EXPECT_EQ(p.iComplexityMode, MEDIUM_COMPLEXITY);
  EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
  EXPECT_FALSE(p.bEnableLongTermReference);
  EXPECT_EQ(p.iLtrMarkPeriod, 30u);
  EXPECT_FALSE(p.bEnableDenoise);
  EXPECT_TRUE(p.bEnableBackgroundDetection && p.bEnableAdaptiveQuant && p.bEnableSceneChangeDetect);
  const SSpatialLayerConfig& l = p.sSpatialLayers[0];
  EXPECT_EQ(l.iVideoWidth, 640);
  EXPECT_EQ(l.iVideoHeight, 480);
  EXPECT_EQ(l.iSpatialBitrate, 1'000'000);
  EXPECT_EQ(l.iMaxSpatialBitrate, 1'000'000);
  EXPECT_EQ(l.uiProfileIdc, PRO_BASELINE);  // whichever H.264 profile was asked for
  EXPECT_EQ(l.sSliceArgument.uiSliceMode, SM_SINGLE_SLICE);
  EXPECT_EQ(l.sSliceArgument.uiSliceNum, 1u);
  EXPECT_TRUE(l.bVideoSignalTypePresent && l.bColorDescriptionPresent);
  EXPECT_FALSE(l.bFullRange);
  EXPECT_EQ(l.uiColorPrimaries + l.uiTransferCharacteristics + l.uiColorMatrix, 3);

  out = enc.encode(frame(640, 480), false);
  EXPECT_FALSE(out->key);
  out = enc.encode(frame(640, 480), true);
  EXPECT_TRUE(out->key);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"EncodeFrame P", "ForceIntraFrame 1 -1", "EncodeFrame IDR"}));
}

TEST_F(FakeEncoder, SettingsAreNormalised) {
  auto enc = make({640, 480, 0, 0, CodecProfile::H264ConstrainedBaseline});
  EXPECT_EQ(enc.settings().bitrate, 100'000u);
  EXPECT_EQ(enc.settings().fps, 1u);
  ASSERT_TRUE(enc.encode(frame(640, 480), false).has_value());
  EXPECT_EQ(g.params.iTargetBitrate, 100'000);
  EXPECT_EQ(g.params.fMaxFrameRate, 1.0f);
  EXPECT_FALSE(g.params.bEnableFrameSkip);  // a frame rate of 1 switches skipping off
}

TEST_F(FakeEncoder, LargePicturesGetOneSlicePerThread) {
  auto enc = make({1280, 720, 4'000'000, 30, CodecProfile::H264Main});
  ASSERT_TRUE(enc.encode(frame(1280, 720), false).has_value());
  const unsigned threads = openh264_thread_count();
  EXPECT_EQ(g.params.iMultipleThreadIdc, threads);
  EXPECT_EQ(g.params.sSpatialLayers[0].sSliceArgument.uiSliceMode,
            threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE);
  EXPECT_EQ(g.params.sSpatialLayers[0].sSliceArgument.uiSliceNum, threads > 1 ? threads : 1u);
}

TEST_F(FakeEncoder, SizeChangeReparameterisesInPlaceWithAnIdr) {
  auto enc = make({1280, 720, 4'000'000, 30, CodecProfile::H264Main});
  ASSERT_TRUE(enc.encode(frame(1280, 720), false).has_value());
  ASSERT_TRUE(enc.encode(frame(1280, 720), false).has_value());
  take_calls();
  auto out = enc.encode(frame(1920, 1080), false);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->key);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"SetOption 3", "ForceIntraFrame 1 -1", "EncodeFrame IDR"}));
  EXPECT_EQ(g.params.iPicWidth, 1920);
  EXPECT_EQ(g.params.sSpatialLayers[0].iVideoHeight, 1080);
  EXPECT_EQ(g.creates, 1);
}

TEST_F(FakeEncoder, PicturesBeyondLevel52AreRefused) {
  struct Case {
    std::size_t w, h;
    bool accepted;
  };
  const Case cases[] = {{4097, 2, false}, {2, 4098, false}, {4096, 2304, true}, {4096, 2320, false}, {4096, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    g = Fake{};
    auto enc = make();
    ASSERT_TRUE(enc.encode(frame(640, 480), false).has_value());
    auto out = enc.encode(frame(c.w, c.h), false);
    EXPECT_EQ(out.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(out.error().message, kLevel52Refusal);
      // The instance keeps its size: the next picture of the old size needs no new parameters.
      take_calls();
      ASSERT_TRUE(enc.encode(frame(640, 480), false).has_value());
      EXPECT_EQ(take_calls(), (std::vector<std::string>{"EncodeFrame P"}));
    }
  }
}

TEST_F(FakeEncoder, EmptyFrameIsEncodedAsBlackAndShortOrOddFramesAreRefused) {
  auto enc = make();
  ASSERT_TRUE(enc.encode(I420Frame{{}, 640, 480, {}}, false).has_value());
  EXPECT_EQ(g.luma, 16);
  EXPECT_EQ(g.chroma, 16);
  EXPECT_FALSE(enc.encode(I420Frame{std::vector<std::uint8_t>(100, 1), 640, 480, {}}, false).has_value());
  EXPECT_FALSE(enc.encode(frame(641, 480), false).has_value());
}

TEST_F(FakeEncoder, QpCapIsClampedAndRebuildsOnlyWhenItChanges) {
  auto enc = make();
  ASSERT_TRUE(enc.encode(frame(640, 480), false).has_value());
  struct Case {
    std::optional<std::uint8_t> cap;
    std::uint8_t stored;
    int creates;  // after the call
  };
  const Case cases[] = {{5, 12, 2}, {12, 12, 2}, {60, 51, 3}, {std::nullopt, 51, 3}, {30, 30, 4}, {30, 30, 4}};
  for (const auto& c : cases) {
    enc.set_qp_max(c.cap);
    EXPECT_EQ(enc.qp_max(), c.stored);
    EXPECT_EQ(g.creates, c.creates);
  }
  EXPECT_EQ(g.destroys, 3);  // every replaced instance was released
  EXPECT_FALSE(enc.produced());
  take_calls();
  auto out = enc.encode(frame(640, 480), false);
  EXPECT_TRUE(out->key);  // the new instance starts with an IDR
  EXPECT_EQ(g.params.iMaxQp, 30);
}

TEST_F(FakeEncoder, ReconfigureRebuildsBeforeOutputAndSetsOptionsAfter) {
  auto enc = make({640, 480, 1'000'000, 30, CodecProfile::H264High});
  enc.reconfigure(50'000, 30);  // 100000 after normalisation, still differs from 1000000
  EXPECT_EQ(g.creates, 2);
  enc.reconfigure(100'000, 30);
  EXPECT_EQ(g.creates, 2);  // unchanged after normalisation
  enc.reconfigure(1'000'000, 30);
  ASSERT_TRUE(enc.encode(frame(640, 480), false).has_value());
  ASSERT_EQ(g.creates, 3);
  take_calls();

  struct Case {
    std::uint32_t bitrate, fps;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {2'000'000,
       30,
       {"SetOption 6 layer 4 2000000", "SetOption 6 layer 0 2000000", "SetOption 5 layer 4 2000000",
        "SetOption 5 layer 0 2000000", "SetOption 4 30.000000", "SetOption 9 on"}},
      {1'000'000,
       1,
       {"SetOption 5 layer 4 1000000", "SetOption 5 layer 0 1000000", "SetOption 6 layer 4 1000000",
        "SetOption 6 layer 0 1000000", "SetOption 4 1.000000", "SetOption 9 off"}},
      {300'000'000,
       1,
       {"SetOption 6 layer 4 200000000", "SetOption 6 layer 0 200000000", "SetOption 5 layer 4 200000000",
        "SetOption 5 layer 0 200000000", "SetOption 4 1.000000", "SetOption 9 off"}},
      {300'000'000, 0, {}},
  };
  for (const auto& c : cases) {
    enc.reconfigure(c.bitrate, c.fps);
    EXPECT_EQ(take_calls(), c.calls) << c.bitrate;
  }
  EXPECT_EQ(enc.settings().bitrate, 300'000'000u);
  EXPECT_EQ(g.creates, 3);  // a running instance is never rebuilt for rates
  // A later size change re-parameterises with the rates in force, not the ones the instance was built with.
  ASSERT_TRUE(enc.encode(frame(1280, 720), false).has_value());
  EXPECT_EQ(g.params.iTargetBitrate, 200'000'000);
  EXPECT_EQ(g.params.fMaxFrameRate, 1.0f);
}

TEST_F(FakeEncoder, BuildFailures) {
  EXPECT_EQ(openh264_encoder_new({640, 480, 1, 1, CodecProfile::H264Main}, 40,
                                 [] { return std::optional<OpenH264Library>(); })
                .error()
                .message,
            kOpenH264Unavailable);
  g.missing_function = true;
  EXPECT_EQ(openh264_encoder_new({640, 480, 1, 1, CodecProfile::H264Main}, 40, fake_library).error().message,
            "VTable missing function.");
  EXPECT_EQ(g.destroys, 1);
  g = Fake{};
  g.create_rc = 3;
  EXPECT_EQ(openh264_encoder_new({640, 480, 1, 1, CodecProfile::H264Main}, 40, fake_library)
                .error()
                .message.rfind("OpenH264 encountered an error. Native:3", 0),
            0u);
  g = Fake{};
  g.version = {3, 0, 0, 0};
  EXPECT_FALSE(openh264_encoder_new({640, 480, 1, 1, CodecProfile::H264Main}, 40, fake_library).has_value());
  EXPECT_EQ(g.creates, 0);
}

// ---- Debian's library -----------------------------------------------------------------------------------------

class SystemEncoder : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.install_library();
    lib_ = std::make_unique<H264Lib>(fixture_.config());
    lib_->enable(true);
    fixture_.spawner.run_all();
    ASSERT_TRUE(lib_->state());
  }
  LibrarySource source() {
    return [lib = lib_.get()] { return lib->load(); };
  }
  OpenH264Encoder make(EncoderSettings s, std::uint8_t cap = 40) {
    auto e = openh264_encoder_new(s, cap, source());
    EXPECT_TRUE(e.has_value()) << e.error().message;
    return std::move(*e);
  }

  test::LibFixture fixture_;
  std::unique_ptr<H264Lib> lib_;
};

// Text-like detail that changes every frame, so the rate control is under pressure.
I420Frame busy_frame(std::size_t w, std::size_t h, unsigned seed) {
  I420Frame f = frame(w, h);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < w * h; ++i) f.data[i] = static_cast<std::uint8_t>(rng() & 0xff);
  return f;
}

std::vector<std::uint8_t> nal_types(const std::vector<std::uint8_t>& au) {
  std::vector<std::uint8_t> types;
  for (auto nal : h264_split_nals(au)) types.push_back(nal[0] & 0x1f);
  return types;
}

TEST_F(SystemEncoder, KeyFramesAtStartOnRequestAndAfterASizeChange) {
  auto enc = make({640, 480, 2'000'000, 30, CodecProfile::H264High});
  auto first = enc.encode(busy_frame(640, 480, 1), true);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->key);
  const auto types = nal_types(first->bytes);
  EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());  // SPS
  EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());  // IDR slice
  auto sps = h264_parse_sps(h264_split_nals(first->bytes)[0]);
  ASSERT_TRUE(sps.has_value());
  EXPECT_EQ(sps->profile_idc, 66u);

  auto second = enc.encode(busy_frame(640, 480, 2), false);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->key);

  auto bigger = enc.encode(busy_frame(1280, 720, 3), false);
  ASSERT_TRUE(bigger.has_value()) << bigger.error().message;
  EXPECT_TRUE(bigger->key);
  sps = h264_parse_sps(h264_split_nals(bigger->bytes)[0]);
  ASSERT_TRUE(sps.has_value());
  EXPECT_EQ(sps->width, 1280u);
  EXPECT_EQ(sps->height, 720u);

  auto asked = enc.encode(busy_frame(1280, 720, 4), true);
  ASSERT_TRUE(asked.has_value());
  EXPECT_TRUE(asked->key);
}

TEST_F(SystemEncoder, QpCapRebuildKeepsEveryPictureWithinTheCap) {
  auto enc = make({640, 480, 100'000, 30, CodecProfile::H264ConstrainedBaseline});
  H264QpState qp_state;
  int highest_before = 0;
  for (unsigned i = 0; i < 6; ++i) {
    auto out = enc.encode(busy_frame(640, 480, i), i == 0);
    ASSERT_TRUE(out.has_value());
    if (auto qp = h264_frame_qp(qp_state, out->bytes)) highest_before = std::max(highest_before, *qp);
  }
  ASSERT_GT(highest_before, 20);  // the content needs more than the cap below allows

  enc.set_qp_max(20);
  H264QpState capped;
  int pictures = 0;
  for (unsigned i = 0; i < 6; ++i) {
    auto out = enc.encode(busy_frame(640, 480, 100 + i), false);
    ASSERT_TRUE(out.has_value());
    if (i == 0) {
      EXPECT_TRUE(out->key);
    }
    if (auto qp = h264_frame_qp(capped, out->bytes)) {
      ++pictures;
      EXPECT_LE(*qp, 20);
      EXPECT_GE(*qp, 10);
    }
  }
  EXPECT_GT(pictures, 0);
}

TEST_F(SystemEncoder, LargestLevel52PictureEncodes) {
  auto enc = make({4096, 2304, 8'000'000, 30, CodecProfile::H264High});
  auto out = enc.encode(frame(4096, 2304), true);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_TRUE(out->key);
  EXPECT_EQ(enc.encode(frame(4096, 2320), false).error().message, kLevel52Refusal);
}

TEST_F(SystemEncoder, RatesChangeOnARunningInstance) {
  auto enc = make({640, 480, 500'000, 30, CodecProfile::H264High});
  ASSERT_TRUE(enc.encode(busy_frame(640, 480, 1), true).has_value());
  enc.reconfigure(2'000'000, 15);
  enc.reconfigure(300'000'000, 60);
  auto out = enc.encode(busy_frame(640, 480, 2), false);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_FALSE(out->key);
}

}  // namespace
}  // namespace pontra::capture
