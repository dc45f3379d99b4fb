// A whole host session's video and sound on real parts: an Xvfb screen of two monitors with a coloured window, the
// Linux platform's X11 capture, the encoder thread over Debian's OpenH264, the headless sound server, the session's
// own peer connection over 127.0.0.1 to the test viewer, and the codecs decoding what the viewer received.

#include <gtest/gtest.h>
#include <unistd.h>
#include <wels/codec_api.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/identity.hpp"
#include "engine/capture/i420.hpp"
#include "engine/capture/openh264_lib.hpp"
#include "engine/capture/x11_state.hpp"
#include "engine/media/encoder_thread.hpp"
#include "engine/media/opus.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/session/startup.hpp"
#include "engine/session/task.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/json_writer.hpp"
#include "h264_stream.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"
#include "support/sound_server.hpp"
#include "support/test_viewer.hpp"
#include "support/xvfb_suite.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;  // tightly packed planes
};

// Decodes the units in order; the last picture, if any.
std::optional<Picture> decode_last(const std::vector<std::vector<std::uint8_t>>& units) {
  ISVCDecoder* decoder = nullptr;
  if (WelsCreateDecoder(&decoder) != 0) return std::nullopt;
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  decoder->Initialize(&param);
  std::optional<Picture> last;
  for (const auto& au : units) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    decoder->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    if (info.iBufferStatus != 1) continue;
    Picture p;
    p.width = info.UsrData.sSystemBuffer.iWidth;
    p.height = info.UsrData.sSystemBuffer.iHeight;
    const int ys = info.UsrData.sSystemBuffer.iStride[0], cs = info.UsrData.sSystemBuffer.iStride[1];
    for (int r = 0; r < p.height; ++r) p.y.insert(p.y.end(), planes[0] + r * ys, planes[0] + r * ys + p.width);
    for (int r = 0; r < p.height / 2; ++r) {
      p.u.insert(p.u.end(), planes[1] + r * cs, planes[1] + r * cs + p.width / 2);
      p.v.insert(p.v.end(), planes[2] + r * cs, planes[2] + r * cs + p.width / 2);
    }
    last = std::move(p);
  }
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
  return last;
}

bool has_idr(const std::vector<std::uint8_t>& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
  return false;
}

std::size_t idr_count(const std::vector<std::vector<std::uint8_t>>& units) {
  return static_cast<std::size_t>(std::count_if(units.begin(), units.end(), has_idr));
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}

bool thread_running(const std::string& name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

rt::Awaitable<void> session_body(const SessionEnv& env, SessionArgs args, std::shared_ptr<SessionShared> shared,
                                 rt::Receiver<SessionCmd> inbox) {
  (void)co_await run_host_session(env, std::move(args), std::move(shared), std::move(inbox));
}

// The window's colour as the capture converts it: B, G, R, X.
constexpr std::uint8_t kWindowBgrx[4] = {0x20, 0xc0, 0x40, 0};
constexpr int kWindowX = 100, kWindowY = 80, kWindowW = 240, kWindowH = 160;

class SessionVideoRoad : public test::XvfbSuite<SessionVideoRoad> {
 protected:
  // The left monitor 640 × 480 (primary), the right one 320 × 240 beside it.
  static void SetUpTestSuite() {
    start(960, 480, {{"left", 0, 0, 640, 480, true}, {"right", 640, 0, 320, 240, false}});
    if (server_ != nullptr) ::setenv("DISPLAY", server_->display().c_str(), 1);
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    conn_ = xcb_connect(server_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn_));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t pixel = (kWindowBgrx[2] << 16) | (kWindowBgrx[1] << 8) | kWindowBgrx[0];
    const std::uint32_t values[] = {pixel, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, kWindowX, kWindowY, kWindowW, kWindowH, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(conn_, window_);
    sync();
    state_ = capture::x11_state_open(server_->display().c_str());
    ASSERT_TRUE(state_);
    platform::LinuxPlatformOptions options;
    options.x11 = [s = state_.get()] { return s; };
    platform_ = std::make_shared<platform::LinuxPlatform>(std::move(options));
  }
  void TearDown() override {
    if (conn_) xcb_disconnect(conn_);
  }
  void sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  // The session over the real platform and codec library, offered to by `viewer` and wired to it.
  auto start_session(test::SessionHarness& h, test::TestViewer& viewer) {
    h.args.identity = std::make_shared<const crypto::IdentityKey>(*crypto::generate_identity_key());
    h.args.peer_pub = viewer.public_key();
    h.args.platform = platform_;
    h.build();
    env_.runtime = &h.runtime;
    env_.local_addresses = {"127.0.0.1"};
    env_.probes = std::make_shared<EncoderProbes>();
    env_.data_dir = h.dir / "data";
    env_.encoder_deps = [this] { return media::encoder_deps(media::test::debian_openh264(), [] { return true; }); };
    auto session = h.runtime.spawn(session_body(env_, std::move(h.args), h.shared, std::move(h.inbox)));
    auto offer = viewer.offer("sess-1");
    EXPECT_TRUE(offer) << offer.error().message;
    if (offer) {
      EXPECT_FALSE(h.inbox_tx.send(session_cmd::Signal{*offer}));
    }
    viewer.wire(h.signal, h.inbox_tx);
    return session;
  }

  SessionEnv env_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  std::unique_ptr<capture::X11State> state_;
  std::shared_ptr<platform::LinuxPlatform> platform_;
};

TEST_F(SessionVideoRoad, AdmittedViewerDecodesTheScreenGetsAKeyFrameOnRequestAndFollowsTheDisplay) {
  test::SessionHarness h;
  test::TestViewer viewer;
  auto session = start_session(h, viewer);
  ASSERT_TRUE(viewer.wait_channels_open()) << "the data channels did not open";
  EXPECT_EQ(viewer.video_packets(), 0u) << "no video before the admission";

  Perm perm;
  perm.input = true;
  ASSERT_FALSE(h.inbox_tx.send(session_cmd::Authorize{perm, std::nullopt}));
  ASSERT_TRUE(
      test::eventually([&] { return idr_count(viewer.video_units()) >= 1 && viewer.video_units().size() >= 3; }, 20s))
      << "no video after the admission";

  auto picture = decode_last(viewer.video_units());
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, 640);
  ASSERT_EQ(picture->height, 480);
  // The window's middle in the decoded picture, against the colour converted the capture's way.
  std::vector<std::uint8_t> solid;
  for (int i = 0; i < 16 * 16; ++i) solid.insert(solid.end(), kWindowBgrx, kWindowBgrx + 4);
  const auto want = capture::video_to_i420(capture::BgrxImage{solid, 16 * 4, 16, 16}, 16, 16);
  const int cx = kWindowX + kWindowW / 2, cy = kWindowY + kWindowH / 2;
  EXPECT_NEAR(picture->y[cy * picture->width + cx], want.data[0], 12);
  EXPECT_NEAR(picture->u[(cy / 2) * (picture->width / 2) + cx / 2], want.data[16 * 16], 12);
  EXPECT_NEAR(picture->v[(cy / 2) * (picture->width / 2) + cx / 2], want.data[16 * 16 + 8 * 8], 12);

  // The viewer's picture-loss indication brings a new IDR.
  const auto keys = idr_count(viewer.video_units());
  ASSERT_TRUE(viewer.send_pli());
  EXPECT_TRUE(test::eventually([&] { return idr_count(viewer.video_units()) > keys; }, 10s)) << "no IDR after the PLI";

  // The right monitor: the decoded size follows.
  const auto before = viewer.video_units().size();
  ASSERT_FALSE(h.inbox_tx.send(session_cmd::SelectDisplay{1}));
  EXPECT_TRUE(test::eventually(
      [&] {
        auto units = viewer.video_units();
        if (units.size() <= before) return false;
        auto p = decode_last(units);
        return p && p->width == 320 && p->height == 240;
      },
      20s))
      << "the decoded picture did not follow the selected display";

  ASSERT_FALSE(h.inbox_tx.send(session_cmd::Stop{}));
  EXPECT_TRUE(session.wait_for(20s)) << "the session did not end";
  EXPECT_TRUE(
      test::eventually([] { return !thread_running("krv-encoder") && !thread_running("krv-x11-capture"); }, 10s))
      << "the encoder or the capture thread outlived the session";
  // The record keeps the viewer's channels; they go while the runtime they live on is still there.
  h.shared.reset();
}

// Once a second the viewer gets "stats" over its control channel, measured on the real encoder path; every tick
// also hands the summary a sample (one every five seconds of the session's clock).
TEST_F(SessionVideoRoad, AdmittedViewerGetsStatsEverySecondAndTheSummaryKeepsTheirSamples) {
  test::SessionHarness h;
  test::TestViewer viewer;
  auto session = start_session(h, viewer);
  ASSERT_TRUE(viewer.wait_channels_open()) << "the data channels did not open";
  ASSERT_FALSE(h.inbox_tx.send(session_cmd::Authorize{Perm{}, std::nullopt}));

  const auto stats_messages = [&] {
    std::vector<json::Value> out;
    for (const auto& t : viewer.control_texts()) {
      auto m = json::parse(t);
      if (m && m->find("t") && m->find("t")->as_string() == std::optional<std::string_view>("stats"))
        out.push_back(std::move(*m));
    }
    return out;
  };
  // The frames are real, so the first seconds may count none sent yet, and the round trip needs the viewer's
  // first reports. The session's clock moves five seconds a message, so each message brings the summary a sample.
  std::size_t seen = 0;
  bool counted = false, round_trip = false;
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto all = stats_messages();
        for (; seen < all.size(); ++seen) {
          const auto& m = all[seen];
          EXPECT_EQ(m.find("capture")->as_string(), std::optional<std::string_view>("x11"));
          counted = counted || m.find("fps")->as_f64().value_or(0) > 0;
          round_trip = round_trip || !m.find("rtt_ms")->is_null();
          h.clock.advance(5s);
        }
        return seen >= 4 && counted && round_trip;
      },
      30s))
      << seen << " messages, frames counted " << counted << ", round trip " << round_trip;

  ASSERT_FALSE(h.inbox_tx.send(session_cmd::Stop{}));
  EXPECT_TRUE(session.wait_for(20s)) << "the session did not end";
  std::optional<json::Value> summary;
  for (auto& m : h.host_messages())
    if (auto* s = std::get_if<to_host::Summary>(&m)) summary = s->summary;
  ASSERT_TRUE(summary) << "no summary";
  const auto* times = summary->find("samples") ? summary->find("samples")->find("t") : nullptr;
  ASSERT_TRUE(times && times->if_array()) << json::write(*summary);
  EXPECT_GE(times->if_array()->size(), 2u) << "the samples did not grow: " << json::write(*summary);
  h.shared.reset();
}

// The computer's sound through the real pipeline: a tone played into the headless sound server's sink is captured
// by parec, encoded and sent on the session's audio track once the viewer asks with the permission, and stops when
// the viewer switches it off.
TEST_F(SessionVideoRoad, AudioOnWithThePermissionSendsOpusToTheViewerAndAudioOffStopsIt) {
  util::ignore_sigpipe();
  auto sound = test::SoundServer::start();
  if (!sound) GTEST_SKIP() << "no sound server: " << sound.error().message;
  (*sound)->use();
  // A continuous tone, so that the encoder's silence gate keeps sending.
  util::ChildSpec spec;
  spec.argv = {"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2"};
  spec.in = util::ChildStdio::pipe;
  auto player = util::ChildProcess::start(spec);
  ASSERT_TRUE(player) << player.error().message;
  std::atomic<bool> stop_tone{false};
  std::thread feed([fd = player->stdin_pipe().get(), &stop_tone] {
    std::vector<float> pcm(2 * 960);
    for (std::size_t n = 0; !stop_tone.load();) {
      for (std::size_t i = 0; i < 960; ++i, ++n) pcm[2 * i] = pcm[2 * i + 1] = (n / 24) % 2 ? 0.3f : -0.3f;
      const auto* bytes = reinterpret_cast<const char*>(pcm.data());
      std::size_t left = pcm.size() * sizeof(float);
      while (left > 0) {
        const ssize_t w = ::write(fd, bytes, left);
        if (w <= 0) return;
        bytes += w;
        left -= static_cast<std::size_t>(w);
      }
    }
  });
  struct ToneStop {
    std::atomic<bool>& flag;
    std::thread& feed;
    util::ChildProcess& player;
    ~ToneStop() {
      flag.store(true);
      player.kill();
      feed.join();
    }
  } tone_stop{stop_tone, feed, *player};

  test::SessionHarness h;
  test::TestViewer viewer;
  auto session = start_session(h, viewer);
  ASSERT_TRUE(viewer.wait_channels_open()) << "the data channels did not open";
  // "audio_state" goes out once per change: the host's loop must hold "control" before the admission.
  ASSERT_TRUE(test::eventually([&] { return h.shared->clip->control.copy() != nullptr; }, 10s));
  ASSERT_FALSE(h.inbox_tx.send(session_cmd::Authorize{Perm{.audio = true}, std::nullopt}));
  const auto audio_states = [&] {
    std::vector<std::string> out;
    for (const auto& t : viewer.control_texts())
      if (t.find(R"("t":"audio_state")") != std::string::npos) out.push_back(t);
    return out;
  };
  ASSERT_TRUE(test::eventually([&] { return !audio_states().empty(); }, 20s)) << "no audio_state after admission";
  EXPECT_EQ(audio_states().front(), R"({"t":"audio_state","on":false})");
  EXPECT_TRUE(viewer.audio_payloads().empty()) << "no sound before the viewer asks";

  ASSERT_TRUE(viewer.send_text("control", R"({"t":"audio","on":true})"));
  ASSERT_TRUE(test::eventually([&] { return viewer.audio_payloads().size() >= 25; }, 20s)) << "no Opus from the host\n"
                                                                                           << (*sound)->log();
  EXPECT_EQ(audio_states().back(), R"({"t":"audio_state","on":true})");
  EXPECT_EQ(viewer.audio_payload_type(), std::optional<std::uint8_t>(111));
  auto decoder = media::OpusDecoder::create(48000, 2);
  ASSERT_TRUE(decoder);
  std::vector<float> pcm(11520);
  const auto payloads = viewer.audio_payloads();
  EXPECT_EQ(decoder->decode_float(payloads.back(), pcm, 5760, false), 960) << "20 ms of Opus";

  ASSERT_TRUE(viewer.send_text("control", R"({"t":"audio","on":false})"));
  ASSERT_TRUE(test::eventually([&] { return audio_states().size() >= 3; }, 10s));
  EXPECT_EQ(audio_states().back(), R"({"t":"audio_state","on":false})");
  // Packets already on their way may still land; after that nothing more comes.
  std::size_t settled = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto now = viewer.audio_payloads().size();
        const bool same = now == settled;
        settled = now;
        return same;
      },
      10s, 300ms));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(viewer.audio_payloads().size(), settled) << "sound went on after \"audio\" off";

  ASSERT_FALSE(h.inbox_tx.send(session_cmd::Stop{}));
  EXPECT_TRUE(session.wait_for(20s)) << "the session did not end";
  h.shared.reset();
}

}  // namespace
}  // namespace pontra::session
