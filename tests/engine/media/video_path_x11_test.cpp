// The host's video path on real parts: X11 capture of an Xvfb screen through the Linux platform, the encoder thread
// over Debian's OpenH264, and the pump writing into a host peer connection that sends over 127.0.0.1 to a viewer
// peer connection. What arrives is reassembled, compared byte for byte with what the pump sent, and decoded by the
// codec library driven directly.

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include "engine/capture/h264_parse.hpp"
#include "engine/capture/openh264_lib.hpp"
#include "engine/capture/x11_state.hpp"
#include "engine/media/bwe_chain.hpp"
#include "engine/media/encoder_start.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/rtc/h264_rtp.hpp"
#include "h264_stream.hpp"
#include "pc_pair.hpp"
#include "support/xvfb_suite.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using rtc::test::Journal;
using rtc::test::Strand;

constexpr std::uint32_t kSsrc = 0x5eed0033;

std::vector<std::uint8_t> nal_types(const std::vector<std::uint8_t>& au) {
  std::vector<std::uint8_t> types;
  for (auto nal : capture::h264_split_nals(au)) types.push_back(nal[0] & 0x1f);
  return types;
}
bool is_key(const std::vector<std::uint8_t>& au) {
  const auto t = nal_types(au);
  return std::find(t.begin(), t.end(), 5) != t.end();
}

class VideoPathX11 : public pontra::test::XvfbSuite<VideoPathX11> {
 protected:
  // The capture thread opens its own connection to DISPLAY.
  static void SetUpTestSuite() {
    start(640, 480);
    if (server_ != nullptr) ::setenv("DISPLAY", server_->display().c_str(), 1);
  }
  void SetUp() override {
    state_ = capture::x11_state_open(server_->display().c_str());
    ASSERT_TRUE(state_);
    platform::LinuxPlatformOptions options;
    options.x11 = [s = state_.get()] { return s; };
    platform_ = std::make_shared<platform::LinuxPlatform>(std::move(options));
  }
  void TearDown() override {
    thread_.reset();
    shared_->stop.store(true);
  }

  // Host and viewer connected; the viewer's access units are collected by timestamp.
  void connect() {
    strand_.on([this] {
      rtc::PeerConnectionConfig vc = rtc::test::loopback_config();
      vc.video_codecs = rtc::viewer_video_codecs();
      viewer_ = rtc::PeerConnection::create(strand_.executor(), vc).value();
      rtc::PeerConnectionConfig hc = rtc::test::loopback_config();
      hc.video_codecs = {rtc::viewer_video_codecs()[3]};
      hc.rtp = setup_.rtp;
      host_ = rtc::PeerConnection::create(strand_.executor(), hc).value();
      ASSERT_TRUE(viewer_->add_transceiver(rtc::SectionKind::video, rtc::Direction::recvonly));
      track_ = host_->add_track({rtc::SectionKind::video, "krv", "screen", kSsrc}).value();
      for (auto* pc : {viewer_.get(), host_.get()})
        pc->on_state([this](rtc::PeerConnectionState s) {
          if (s == rtc::PeerConnectionState::connected) journal_.note([&] { ++connected_; });
        });
      viewer_->on_track([this](std::shared_ptr<rtc::RemoteMediaTrack> t) {
        t->on_rtp([this](rtc::ReceivedRtp p) {
          rtc::Bytes out;
          if (!depacketizer_.push(p.payload, out)) return;
          journal_.note([&] {
            partial_.insert(partial_.end(), out.begin(), out.end());
            if (p.marker) received_.push_back(std::exchange(partial_, {}));
          });
        });
      });
      rtc::test::negotiate(*viewer_, *host_);
    });
    ASSERT_TRUE(journal_.wait_for([&] { return connected_ == 2; }));
  }

  std::unique_ptr<capture::X11State> state_;
  std::shared_ptr<platform::LinuxPlatform> platform_;
  std::shared_ptr<VideoShared> shared_ = VideoShared::create(640);
  Strand strand_;
  Journal journal_;
  HostRtp setup_ = host_rtp_setup(false, 4'000'000);
  std::unique_ptr<rtc::PeerConnection> viewer_, host_;
  std::shared_ptr<rtc::LocalMediaTrack> track_;
  rtc::H264Depacketizer depacketizer_;
  std::vector<std::uint8_t> partial_;
  std::vector<std::vector<std::uint8_t>> received_;  // guarded by the journal
  int connected_ = 0;
  std::optional<EncoderThread> thread_;
};

TEST_F(VideoPathX11, CapturedScreenArrivesByteExactDecodesAndAKeyRequestIsServedAfterOneAndAHalfSeconds) {
  connect();
  ASSERT_FALSE(HasFatalFailure());
  shared_->attach_bwe(*setup_.bwe);
  auto [tap, recording] = rt::BoundedChannel<EncodedFrame>(256);
  shared_->attach_tap(tap);
  const std::uint8_t pt = strand_.on([&] { return track_->codecs().at(0).payload_type; });
  auto started = start_encoder_thread(platform_, shared_, strand_.executor(), track_, kSsrc, pt, CodecProfile::H264High,
                                      encoder_deps(test::debian_openh264(), [] { return true; }));
  ASSERT_TRUE(started) << started.error().message;
  thread_.emplace(std::move(*started));

  // A platform without an X connection cannot capture: the text is kept and no key frame is asked for.
  platform::LinuxPlatformOptions no_x;
  no_x.x11 = [] { return static_cast<const capture::X11State*>(nullptr); };
  thread_->platform = std::make_shared<platform::LinuxPlatform>(std::move(no_x));
  auto refused = thread_->start_capture();
  ASSERT_FALSE(refused);
  EXPECT_EQ(thread_->capture_error, refused.error().message);
  EXPECT_FALSE(thread_->capture);
  EXPECT_FALSE(shared_->key_request.load());
  thread_->platform = platform_;
  auto capture = thread_->start_capture();
  ASSERT_TRUE(capture) << capture.error().message;
  EXPECT_FALSE(thread_->capture_error);
  EXPECT_TRUE(thread_->capture);

  // The first frame, then a key request at once: the next key frame comes 1.5 s after the first.
  std::vector<EncodedFrame> sent;
  auto next_sent = [&] {
    auto f = recording.recv_for(10s);
    EXPECT_TRUE(f);
    if (f) sent.push_back(std::move(*f));
    return f.has_value();
  };
  ASSERT_TRUE(next_sent());
  ASSERT_TRUE(is_key(sent[0].data));
  shared_->key_request.store(true);
  while (next_sent() && !is_key(sent.back().data) && sent.size() < 200) {
  }
  ASSERT_TRUE(is_key(sent.back().data));
  const auto gap = sent.back().at - sent[0].at;
  EXPECT_GE(gap, 1400ms);
  EXPECT_LE(gap, 1900ms);
  EXPECT_GT(shared_->stats().captured, 0u);

  ASSERT_TRUE(journal_.wait_for([&] { return received_.size() >= sent.size(); }));
  std::vector<std::vector<std::uint8_t>> received;
  {
    std::lock_guard lock(journal_.mu);
    received = received_;
  }
  ASSERT_GE(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The depacketizer writes four-byte start codes, as the encoder does.
    EXPECT_EQ(received[i], sent[i].data) << "access unit " << i;
  }
  const auto first = nal_types(received[0]);
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0], 7);  // SPS
  EXPECT_EQ(first[1], 8);  // PPS
  EXPECT_TRUE(is_key(received[0]));

  ISVCDecoder* decoder = nullptr;
  ASSERT_EQ(WelsCreateDecoder(&decoder), 0);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  ASSERT_EQ(decoder->Initialize(&param), 0);
  int pictures = 0;
  for (const auto& au : received) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const auto rc = decoder->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    EXPECT_EQ(rc, dsErrorFree);
    if (info.iBufferStatus == 1) {
      ++pictures;
      EXPECT_EQ(info.UsrData.sSystemBuffer.iWidth, 640);
      EXPECT_EQ(info.UsrData.sSystemBuffer.iHeight, 480);
    }
  }
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
  EXPECT_EQ(pictures, static_cast<int>(received.size()));

  // The session ends the path: capture stops with the handle, thread and pump with the flag.
  rt::Task pump = thread_->pump_task;
  thread_.reset();
  shared_->stop.store(true);
  EXPECT_TRUE(pump.wait_for(10s));
  strand_.on([&] {
    viewer_.reset();
    host_.reset();
  });
}

}  // namespace
}  // namespace pontra::media
