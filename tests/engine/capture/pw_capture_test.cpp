// The PipeWire capture stream without a daemon: the per-buffer rule with explicit times, the format objects
// byte for byte, the Format reader on complete, partial and damaged objects, and the stream driven through a
// fake PipeWire table (start and its failures, the callbacks, the teardown).

#include "engine/capture/pw_capture.hpp"

#include <gtest/gtest.h>
#include <spa/param/format.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/capture/i420.hpp"
#include "support/fake_pipewire.hpp"
#include "support/log_capture.hpp"

namespace pontra::capture {
namespace {

using namespace std::chrono_literals;
using TimePoint = util::Clock::time_point;

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> w) {
  std::vector<std::uint8_t> out(w.size() * 4);
  std::memcpy(out.data(), std::data(w), out.size());
  return out;
}

const spa_pod* as_pod(const std::vector<std::uint8_t>& bytes) { return reinterpret_cast<const spa_pod*>(bytes.data()); }

// ---- per-buffer rule ----

PwBufferFacts plane(std::uint32_t size, std::int32_t stride, std::uint32_t max_size, std::uint32_t offset = 0) {
  return PwBufferFacts{1, true, true, offset, size, stride, max_size};
}

TEST(PwMinInterval, IsNinetyPercentOfTheFramePeriodRounded) {
  EXPECT_EQ(pw_min_interval(30), 30ms);
  EXPECT_EQ(pw_min_interval(0), 900ms);
  EXPECT_EQ(pw_min_interval(1), 900ms);
  EXPECT_EQ(pw_min_interval(7), 128'571'429ns);  // 128 571 428.57…
}

TEST(PwBufferDecision, PacingAgainstTheLastConvertedFrame) {
  const TimePoint t0{10s};
  const PwFormat bgrx{kPwFormatBGRx, 4, 2};
  const PwBufferFacts facts = plane(32, 16, 32);
  struct Case {
    const char* what;
    std::optional<TimePoint> last;
    TimePoint now;
    std::uint32_t fps;
    PwVerdict verdict;
  };
  const Case cases[] = {
      {"first buffer", std::nullopt, t0, 30, PwVerdict::convert},
      {"29 ms at 30 fps", t0, t0 + 29ms, 30, PwVerdict::paced},
      {"30 ms at 30 fps", t0, t0 + 30ms, 30, PwVerdict::convert},
      {"0.899 s at 0 fps", t0, t0 + 899ms, 0, PwVerdict::paced},
      {"0.9 s at 0 fps", t0, t0 + 900ms, 0, PwVerdict::convert},
      {"clock went backwards", t0, t0 - 1s, 30, PwVerdict::paced},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pw_buffer_decision(facts, bgrx, c.last, c.now, pw_min_interval(c.fps), 4096).verdict, c.verdict)
        << c.what;
}

TEST(PwBufferDecision, GeometryAndTargetSize) {
  struct Case {
    const char* what;
    PwFormat format;
    PwBufferFacts facts;
    std::uint32_t max_width;
    std::optional<PwPicture> picture;  // none: the buffer is unusable
  };
  const PwFormat qhd{kPwFormatBGRx, 2560, 1440}, wxga{kPwFormatBGRA, 1366, 768}, odd{kPwFormatRGBx, 1921, 1081};
  const Case cases[] = {
      {"2560x1440 under 1920", qhd, plane(2560 * 4 * 1440, 0, 2560 * 4 * 1440), 1920,
       PwPicture{0, 2560 * 4 * 1440, 2560 * 4, 2560, 1440, 1920, 1080, false}},
      {"1366x768 under 4096", wxga, plane(1366 * 4 * 768, 1366 * 4, 1366 * 4 * 768), 4096,
       PwPicture{0, 1366 * 4 * 768, 1366 * 4, 1366, 768, 1366, 768, false}},
      {"1921x1081 rounds down to even", odd, plane(1921 * 4 * 1081, 0, 1921 * 4 * 1081), 4096,
       PwPicture{0, 1921 * 4 * 1081, 1921 * 4, 1921, 1081, 1920, 1080, true}},
      {"padded rows, at an offset that just fits", PwFormat{kPwFormatRGBA, 4, 2}, plane(48, 24, 64, 16), 4096,
       PwPicture{16, 48, 24, 4, 2, 4, 2, true}},
      {"one byte past the plane", PwFormat{kPwFormatBGRx, 4, 2}, plane(48, 24, 64, 17), 4096, std::nullopt},
      {"stride below four bytes a pixel", PwFormat{kPwFormatBGRx, 4, 2}, plane(30, 15, 64), 4096, std::nullopt},
      {"empty chunk", PwFormat{kPwFormatBGRx, 4, 2}, plane(0, 16, 64), 4096, std::nullopt},
      // 2^30 × 4 wraps to 0 in 32 bits and would pass as fitting.
      {"length past 32 bits", PwFormat{kPwFormatBGRx, 1, 4}, plane(16, 1 << 30, 0xffffffffu), 4096, std::nullopt},
      {"no pixels", PwFormat{kPwFormatBGRx, 0, 0}, plane(16, 0, 64), 4096, std::nullopt},
      {"no planes", PwFormat{kPwFormatBGRx, 4, 2}, PwBufferFacts{0, true, true, 0, 32, 16, 32}, 4096, std::nullopt},
      {"not mapped", PwFormat{kPwFormatBGRx, 4, 2}, PwBufferFacts{1, false, true, 0, 32, 16, 32}, 4096, std::nullopt},
      {"no chunk", PwFormat{kPwFormatBGRx, 4, 2}, PwBufferFacts{1, true, false, 0, 32, 16, 32}, 4096, std::nullopt},
  };
  for (const auto& c : cases) {
    const PwDecision d = pw_buffer_decision(c.facts, c.format, std::nullopt, TimePoint{1s}, 30ms, c.max_width);
    if (c.picture) {
      EXPECT_EQ(d.verdict, PwVerdict::convert) << c.what;
      EXPECT_EQ(d.picture, *c.picture) << c.what;
    } else {
      EXPECT_EQ(d.verdict, PwVerdict::unusable) << c.what;
    }
  }
  EXPECT_EQ(pw_buffer_decision(plane(32, 16, 32), std::nullopt, std::nullopt, TimePoint{1s}, 30ms, 4096).verdict,
            PwVerdict::unusable)
      << "no format yet";
}

// ---- format objects ----

TEST(SpaFormatPod, OfferIsTheFixedObjectWithTheRequestedRate) {
  auto golden = [](std::uint32_t fps) {
    return words({224,     15, 0x40003, 3,                                                 // Object Format, EnumFormat
                  1,       0,  4,       3,  2, 0,                                          // mediaType Id video
                  2,       0,  4,       3,  1, 0,                                          // mediaSubtype Id raw
                  0x20001, 0,  36,      19, 3, 0, 4, 3,  8,    8,    12, 7, 11,    0,      // format: Enum of Id
                  0x20003, 0,  40,      19, 1, 0, 8, 10, 1920, 1080, 1,  1, 16384, 16384,  // size: Range of Rectangle
                  0x20004, 0,  40,      19, 1, 0, 8, 11, fps,  1,    0,  1, 240,   1});    // rate: Range of Fraction
  };
  EXPECT_EQ(spa_format_pod(30), golden(30));
  EXPECT_EQ(spa_format_pod(0), golden(0));
}

TEST(SpaFormatPod, BuffersAnswerAsksForPlainAndDescriptorMemoryOnly) {
  EXPECT_EQ(spa_buffers_pod(), words({32, 15, 0x40004, 5, 6, 0, 4, 4, 6, 0}));
}

// A Format object with the given properties, each `{key, pod words}`.
std::vector<std::uint8_t> format_object(
    std::initializer_list<std::pair<std::uint32_t, std::vector<std::uint32_t>>> props) {
  std::vector<std::uint32_t> body = {0x40003, 4};
  for (const auto& [key, value] : props) {
    body.push_back(key);
    body.push_back(0);
    body.insert(body.end(), value.begin(), value.end());
  }
  std::vector<std::uint32_t> all = {static_cast<std::uint32_t>(body.size() * 4), 15};
  all.insert(all.end(), body.begin(), body.end());
  std::vector<std::uint8_t> out(all.size() * 4);
  std::memcpy(out.data(), all.data(), out.size());
  return out;
}

TEST(PwParseFormat, NeedsTheFormatAndTheSizeWhole) {
  const std::vector<std::uint32_t> id8 = {4, 3, 8, 0}, rect = {8, 10, 1280, 720}, rate = {8, 11, 30, 1};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> object;
    std::optional<PwFormat> format;
  };
  std::vector<std::uint8_t> cut = format_object({{0x20001, id8}, {0x20003, rect}});
  cut[0] -= 4;  // the object ends inside the size's value
  std::vector<std::uint8_t> cut_format = format_object({{0x20003, rect}, {0x20001, {4, 3, 8, 0}}});
  cut_format[0] -= 8;  // the object ends right after the format's header
  const Case cases[] = {
      {"fixed values", format_object({{1, {4, 3, 2, 0}}, {0x20001, id8}, {0x20003, rect}, {0x20004, rate}}),
       PwFormat{8, 1280, 720}},
      {"the offer's defaults", spa_format_pod(30), PwFormat{8, 1920, 1080}},
      {"no size", format_object({{0x20001, id8}, {0x20004, rate}}), std::nullopt},
      {"no format", format_object({{0x20003, rect}}), std::nullopt},
      {"size cut off by the object's end", cut, std::nullopt},
      {"format value outside the object", cut_format, std::nullopt},
      {"size of another type", format_object({{0x20001, id8}, {0x20003, {4, 4, 1280, 0}}}), std::nullopt},
      // A choice header that names a rectangle child but holds no value.
      {"empty choice", format_object({{0x20001, id8}, {0x20003, {16, 19, 1, 0, 8, 10}}}), std::nullopt},
      {"not an object", words({4, 3, 8, 0}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pw_parse_format(as_pod(c.object)), c.format) << c.what;
}

// ---- the stream over a fake table ----

// A sink that keeps every frame, and a keep-alive whose release the test can see.
struct Receiver {
  std::vector<I420Frame> frames;
  FrameSink sink = make_frame_sink([this](I420Frame f) { frames.push_back(std::move(f)); });
  std::shared_ptr<void> keepalive = std::make_shared<int>(7);
};

// One end of a socket pair goes to the capture as its remote; the other tells whether it was closed.
struct Remote {
  int ours = -1, theirs = -1;
  Remote() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      theirs = fds[1];
    }
  }
  ~Remote() { ::close(ours); }
  bool closed() const {
    char c;
    return ::recv(ours, &c, 1, MSG_DONTWAIT) == 0;
  }
};

class PwStream : public ::testing::Test {
 protected:
  Result<CaptureHandle> start(std::uint32_t fps = 30, std::uint32_t max_width = 4096) {
    PwCaptureOptions options;
    options.library = [this] { return pw_.library(); };
    options.clock = &clock_;
    return pw_capture_start(remote_.theirs, 42, fps, max_width, std::move(receiver_.sink),
                            std::move(receiver_.keepalive), options);
  }
  void give_format(PwFormat f) {
    const auto object = format_object({{0x20001, {4, 3, f.format, 0}}, {0x20003, {8, 10, f.width, f.height}}});
    pw_.param_changed(SPA_PARAM_Format, as_pod(object));
  }
  // Feeds one buffer through the process callback; whether it came back.
  bool feed(test::FakePwBuffer& b) {
    pw_.ready.push_back(&b.pw);
    const std::size_t before = pw_.given_back.size();
    pw_.process();
    return pw_.given_back.size() == before + 1 && pw_.given_back.back() == &b.pw;
  }

  test::FakePipeWire pw_;
  util::ManualClock clock_;
  Remote remote_;
  Receiver receiver_;
};

TEST_F(PwStream, StartsConnectedAndTearsDownInOrderReleasingTheKeepAliveLast) {
  std::weak_ptr<void> keepalive = receiver_.keepalive;
  std::weak_ptr<const FrameSinkFn> sink = receiver_.sink;
  auto handle = start(25);
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_EQ(pw_.calls,
            (std::vector<std::string>{"thread_loop_new", "thread_loop_get_loop", "context_new", "thread_loop_start",
                                      "thread_loop_lock", "context_connect_fd", "properties_new", "stream_new",
                                      "stream_add_listener", "stream_connect", "thread_loop_unlock"}));
  EXPECT_EQ(pw_.loop_name, "pontra");
  EXPECT_EQ(pw_.stream_name, "pontra");
  EXPECT_EQ(pw_.properties, (std::vector<std::pair<std::string, std::string>>{
                                {"media.type", "Video"}, {"media.category", "Capture"}, {"media.role", "Screen"}}));
  EXPECT_EQ(pw_.target, 42u);
  EXPECT_EQ(pw_.direction, PW_DIRECTION_INPUT);
  EXPECT_EQ(pw_.flags, 5u);
  EXPECT_EQ(pw_.connect_params, std::vector<std::vector<std::uint8_t>>{spa_format_pod(25)});
  EXPECT_FALSE(remote_.closed());

  bool alive_at_loop_destroy = false;
  pw_.on_call = [&](const std::string& name) {
    if (name == "thread_loop_destroy") alive_at_loop_destroy = !keepalive.expired() && !sink.expired();
  };
  pw_.calls.clear();
  { CaptureHandle dropped = std::move(*handle); }
  EXPECT_EQ(pw_.calls,
            (std::vector<std::string>{"thread_loop_lock", "stream_destroy", "core_disconnect", "thread_loop_unlock",
                                      "thread_loop_stop", "context_destroy", "thread_loop_destroy"}));
  EXPECT_TRUE(alive_at_loop_destroy);
  EXPECT_TRUE(keepalive.expired());
  EXPECT_TRUE(sink.expired());
  EXPECT_TRUE(remote_.closed());
}

TEST_F(PwStream, EachStartFailureUndoesWhatWasDoneAndReleasesEverything) {
  struct Case {
    std::string fail_at;
    std::string error;
    std::vector<std::string> after;  // the calls that follow the failing one
  };
  const std::vector<std::string> unwind = {"thread_loop_unlock", "thread_loop_stop", "context_destroy",
                                           "thread_loop_destroy"};
  std::vector<std::string> connect_unwind = {"stream_destroy"};
  connect_unwind.insert(connect_unwind.end(), unwind.begin(), unwind.end());
  const Case cases[] = {
      {"thread_loop_new", "pw_thread_loop_new", {}},
      {"context_new", "pw_context_new", {"thread_loop_destroy"}},
      {"thread_loop_start", "pw_thread_loop_start", {"context_destroy", "thread_loop_destroy"}},
      {"context_connect_fd", "pw_context_connect_fd", unwind},
      {"stream_new", "pw_stream_new", unwind},
      {"stream_connect", "pw_stream_connect", connect_unwind},
  };
  for (const auto& c : cases) {
    test::FakePipeWire* fake = nullptr;
    Remote remote;
    Receiver receiver;
    std::weak_ptr<void> keepalive = receiver.keepalive;
    std::weak_ptr<const FrameSinkFn> sink = receiver.sink;
    {
      // The fixture's fake is the current one; reset its record for each case.
      fake = &pw_;
      fake->calls.clear();
      fake->fail_at = c.fail_at;
      PwCaptureOptions options;
      options.library = [fake] { return fake->library(); };
      auto r = pw_capture_start(remote.theirs, 1, 30, 1920, std::move(receiver.sink), std::move(receiver.keepalive),
                                options);
      ASSERT_FALSE(r) << c.fail_at;
      EXPECT_EQ(r.error().message, c.error);
    }
    const auto at = std::find(fake->calls.begin(), fake->calls.end(), c.fail_at);
    ASSERT_NE(at, fake->calls.end()) << c.fail_at;
    EXPECT_EQ(std::vector<std::string>(at + 1, fake->calls.end()), c.after) << c.fail_at;
    EXPECT_TRUE(keepalive.expired()) << c.fail_at;
    EXPECT_TRUE(sink.expired()) << c.fail_at;
    EXPECT_TRUE(remote.closed()) << c.fail_at;
  }
}

TEST_F(PwStream, MissingLibraryClosesTheDescriptorAndReleasesTheKeepAlive) {
  std::weak_ptr<void> keepalive = receiver_.keepalive;
  PwCaptureOptions options;
  options.library = [] { return static_cast<const PipeWireLibrary*>(nullptr); };
  auto r =
      pw_capture_start(remote_.theirs, 1, 30, 1920, std::move(receiver_.sink), std::move(receiver_.keepalive), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "brak biblioteki PipeWire");
  EXPECT_TRUE(remote_.closed());
  EXPECT_TRUE(keepalive.expired());
  EXPECT_TRUE(pw_.calls.empty());
}

// A width × height picture of distinct colours: its bytes in B, G, R, A order and in R, G, B, A order, with
// `pad` bytes after every row.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> picture(std::uint32_t width, std::uint32_t height,
                                                                        std::uint32_t pad, std::uint8_t alpha) {
  std::vector<std::uint8_t> bgra, rgba;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto r = static_cast<std::uint8_t>(40 * x + 7), g = static_cast<std::uint8_t>(90 * y + 11),
                 b = static_cast<std::uint8_t>(200 - 30 * x);
      bgra.insert(bgra.end(), {b, g, r, alpha});
      rgba.insert(rgba.end(), {r, g, b, alpha});
    }
    bgra.insert(bgra.end(), pad, 0x55);
    rgba.insert(rgba.end(), pad, 0x55);
  }
  return {bgra, rgba};
}

TEST_F(PwStream, RgbOrderedPicturesGiveTheSameFramesAsBgrOnes) {
  auto handle = start(30, 4096);
  ASSERT_TRUE(handle);
  struct Case {
    std::uint32_t bgr, rgb, pad;
    std::uint8_t alpha;
  };
  for (const Case c : {Case{kPwFormatBGRA, kPwFormatRGBA, 0, 0x80}, Case{kPwFormatBGRx, kPwFormatRGBx, 8, 0}}) {
    const auto [bgr_bytes, rgb_bytes] = picture(6, 4, c.pad, c.alpha);
    const std::int32_t stride = c.pad == 0 ? 0 : static_cast<std::int32_t>(6 * 4 + c.pad);
    test::FakePwBuffer bgr(bgr_bytes, stride), rgb(rgb_bytes, stride);
    receiver_.frames.clear();
    give_format({c.bgr, 6, 4});
    clock_.advance(1s);
    EXPECT_TRUE(feed(bgr));
    give_format({c.rgb, 6, 4});
    clock_.advance(1s);
    EXPECT_TRUE(feed(rgb));
    ASSERT_EQ(receiver_.frames.size(), 2u) << c.rgb;
    EXPECT_EQ(receiver_.frames[0].width, 6u);
    EXPECT_EQ(receiver_.frames[0].height, 4u);
    EXPECT_EQ(receiver_.frames[0].data, receiver_.frames[1].data) << c.rgb;
    // The producer's memory is read, never swapped in place.
    EXPECT_TRUE(std::equal(rgb_bytes.begin(), rgb_bytes.end(), rgb.memory.begin())) << c.rgb;
    EXPECT_EQ(receiver_.frames[0].data, video_to_i420(BgrxImage{bgr_bytes, 6 * 4 + c.pad, 6, 4}, 6, 4).data);
  }
}

TEST_F(PwStream, FormatWithoutSizeStopsFramesUntilACompleteOneArrives) {
  auto handle = start(30, 4096);
  ASSERT_TRUE(handle);
  test::LogCapture::get().take();
  const auto [bytes, unused] = picture(4, 2, 0, 0);
  test::FakePwBuffer b(bytes, 0);

  EXPECT_TRUE(feed(b)) << "before any format";
  EXPECT_TRUE(receiver_.frames.empty());
  give_format({kPwFormatBGRx, 4, 2});
  EXPECT_TRUE(feed(b));
  EXPECT_EQ(receiver_.frames.size(), 1u);

  const auto no_size = format_object({{0x20001, {4, 3, kPwFormatBGRx, 0}}});
  pw_.param_changed(SPA_PARAM_Format, as_pod(no_size));
  clock_.advance(1s);
  EXPECT_TRUE(feed(b));
  EXPECT_EQ(receiver_.frames.size(), 1u);

  give_format({kPwFormatBGRx, 4, 2});
  EXPECT_TRUE(feed(b));
  EXPECT_EQ(receiver_.frames.size(), 2u);
  // 29 ms later the next buffer goes back unconverted.
  clock_.advance(29ms);
  EXPECT_TRUE(feed(b));
  EXPECT_EQ(receiver_.frames.size(), 2u);

  // Every Format is answered with the buffer parameters; other parameters are not.
  pw_.param_changed(SPA_PARAM_Props, as_pod(no_size));
  pw_.param_changed(SPA_PARAM_Format, nullptr);
  EXPECT_EQ(pw_.updates, std::vector<std::vector<std::vector<std::uint8_t>>>(3, {spa_buffers_pod()}));
  std::vector<std::string> lines;
  for (const auto& r : test::LogCapture::get().take())
    if (r.message.starts_with("PipeWire: format")) lines.push_back(r.message);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"PipeWire: format 8 4x2", "PipeWire: format brak", "PipeWire: format 8 4x2"}));
}

TEST_F(PwStream, StreamErrorsAreKeptForTheOwner) {
  auto handle = start();
  ASSERT_TRUE(handle);
  test::LogCapture::get().take();
  pw_.state_changed(PW_STREAM_STATE_PAUSED, "ignored");
  EXPECT_EQ(handle->last_error(), std::nullopt);
  pw_.state_changed(PW_STREAM_STATE_ERROR, nullptr);
  EXPECT_EQ(handle->last_error(), "PipeWire");
  pw_.state_changed(PW_STREAM_STATE_ERROR, "link \xff failed");
  EXPECT_EQ(handle->last_error(), "link \xef\xbf\xbd failed");
  std::vector<std::pair<log::Level, std::string>> logged;
  for (const auto& r : test::LogCapture::get().take()) logged.emplace_back(r.level, r.message);
  EXPECT_EQ(logged, (std::vector<std::pair<log::Level, std::string>>{
                        {log::Level::warn, "PipeWire: strumien: PipeWire"},
                        {log::Level::warn, "PipeWire: strumien: link \xef\xbf\xbd failed"}}));
}

}  // namespace
}  // namespace pontra::capture
