// Access units made by the system's OpenH264 encoder, read back with the parser.

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/capture/h264_parse.hpp"
#include "engine/capture/i420.hpp"

namespace pontra::capture {
namespace {

struct EncoderSetup {
  int width, height;
  int qp;  // fixed: the rate control may pick only this one
  bool cabac;
  unsigned slices;
};

class Encoder {
 public:
  explicit Encoder(const EncoderSetup& s) : setup_(s) {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || encoder_ == nullptr) return;
    int quiet = WELS_LOG_ERROR;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    encoder_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = s.width;
    p.iPicHeight = s.height;
    p.iTargetBitrate = 2'000'000;
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = 30;
    p.iMinQp = s.qp;
    p.iMaxQp = s.qp;
    p.bEnableAdaptiveQuant = false;
    p.bEnableFrameSkip = false;
    p.iEntropyCodingModeFlag = s.cabac ? 1 : 0;
    p.iMultipleThreadIdc = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = s.width;
    layer.iVideoHeight = s.height;
    layer.fFrameRate = 30;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.uiProfileIdc = s.cabac ? PRO_MAIN : PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = s.slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = s.slices;
    ready_ = encoder_->InitializeExt(&p) == 0;
  }
  ~Encoder() {
    if (encoder_ != nullptr) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
  }
  bool ready() const { return ready_; }

  // One access unit in Annex-B form: a moving gradient, so P pictures carry slices too.
  std::vector<std::uint8_t> encode(int n) {
    std::vector<std::uint8_t> bgrx(std::size_t(setup_.width) * setup_.height * 4);
    for (int y = 0; y < setup_.height; ++y)
      for (int x = 0; x < setup_.width; ++x) {
        std::uint8_t* p = &bgrx[(std::size_t(y) * setup_.width + x) * 4];
        p[0] = static_cast<std::uint8_t>(x * 3 + n * 7);
        p[1] = static_cast<std::uint8_t>(y * 2 + n * 5);
        p[2] = static_cast<std::uint8_t>((x ^ y) + n);
      }
    const std::size_t w = setup_.width, h = setup_.height;
    I420Frame frame = video_to_i420({bgrx, 4 * w, w, h}, w, h);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = setup_.width;
    pic.iPicHeight = setup_.height;
    pic.iStride[0] = setup_.width;
    pic.iStride[1] = pic.iStride[2] = setup_.width / 2;
    pic.pData[0] = frame.data.data();
    pic.pData[1] = pic.pData[0] + w * h;
    pic.pData[2] = pic.pData[1] + (w / 2) * (h / 2);
    pic.uiTimeStamp = n * 33;
    SFrameBSInfo info{};
    std::vector<std::uint8_t> out;
    if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess) return out;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      std::size_t size = 0;
      for (int i = 0; i < layer.iNalCount; ++i) size += static_cast<std::size_t>(layer.pNalLengthInByte[i]);
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
  }

 private:
  EncoderSetup setup_;
  ISVCEncoder* encoder_ = nullptr;
  bool ready_ = false;
};

TEST(H264FromOpenH264, SizeAndQuantiserOfEveryAccessUnit) {
  const EncoderSetup setups[] = {
      {1920, 1080, 30, false, 1},
      {640, 360, 22, true, 1},
      {320, 240, 41, false, 3},
      {1366, 766, 18, true, 2},
  };
  for (const EncoderSetup& s : setups) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + (s.cabac ? " CABAC" : " CAVLC") +
                 ", slices " + std::to_string(s.slices));
    Encoder encoder(s);
    ASSERT_TRUE(encoder.ready());
    H264QpState state;
    for (int n = 0; n < 4; ++n) {
      const auto au = encoder.encode(n);
      ASSERT_FALSE(au.empty());
      std::size_t slices = 0;
      for (auto nal : h264_split_nals(au)) {
        const int type = nal[0] & 0x1F;
        if (type == 7) {
          const auto sps = h264_parse_sps(nal);
          ASSERT_TRUE(sps);
          EXPECT_EQ(sps->width, std::uint32_t(s.width));
          EXPECT_EQ(sps->height, std::uint32_t(s.height));
          EXPECT_TRUE(sps->frame_mbs_only);
        }
        slices += type == 1 || type == 5;
      }
      EXPECT_EQ(slices, s.slices) << "access unit " << n;
      EXPECT_EQ(h264_frame_qp(state, au), s.qp) << "access unit " << n;
      if (n == 0) {
        ASSERT_TRUE(state.pps);
        EXPECT_EQ(state.pps->entropy_coding_mode, s.cabac);
      }
    }
  }
}

}  // namespace
}  // namespace pontra::capture
