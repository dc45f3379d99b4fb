#include "engine/capture/x11_capture.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/capture/capture_start.hpp"
#include "engine/capture/x11_input.hpp"
#include "engine/capture/x11_monitors.hpp"
#include "support/frame_log.hpp"
#include "support/xvfb.hpp"

namespace pontra::capture {
namespace {

using namespace std::chrono_literals;
using test::FrameLog;
using test::Xvfb;
using test::XvfbOptions;

constexpr auto kLimit = 20s;  // for waits on the grab thread; reached only when something is broken

// Runs the grab thread one pass at a time on a hand-driven clock: the thread stops at the end of every pass
// until the test lets it go on.
class Stepper {
 public:
  std::function<void(std::chrono::nanoseconds)> hook() {
    return [this](std::chrono::nanoseconds d) {
      std::unique_lock lock(mu_);
      pauses_.push_back(d);
      cv_.notify_all();
      cv_.wait_for(lock, kLimit, [&] { return free_ || allowed_ >= pauses_.size(); });
    };
  }
  // The pause asked for at the end of pass n (from 1), once that pass has ended.
  std::optional<std::chrono::nanoseconds> pass(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLimit, [&] { return pauses_.size() >= n; })) return std::nullopt;
    return pauses_[n - 1];
  }
  // Moves the clock on and lets the thread run its next pass.
  void next(std::chrono::nanoseconds advance) {
    clock.advance(advance);
    std::lock_guard lock(mu_);
    ++allowed_;
    cv_.notify_all();
  }
  void free_run() {
    std::lock_guard lock(mu_);
    free_ = true;
    cv_.notify_all();
  }
  std::size_t passes() {
    std::lock_guard lock(mu_);
    return pauses_.size();
  }

  util::ManualClock clock;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> pauses_;
  std::size_t allowed_ = 0;
  bool free_ = false;
};

struct Yuv {
  int y, u, v;
  bool operator==(const Yuv&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Yuv& c) { return os << c.y << "/" << c.u << "/" << c.v; }

Yuv sample(const I420Frame& f, std::size_t x, std::size_t y) {
  const std::size_t cw = f.width / 2, ch = f.height / 2;
  const std::size_t c = (y / 2) * cw + x / 2;
  return {f.data[y * f.width + x], f.data[f.width * f.height + c], f.data[f.width * f.height + cw * ch + c]};
}

constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;
const Yuv kRedYuv{63, 102, 240}, kGreenYuv{172, 42, 26}, kBlueYuv{32, 240, 118}, kWhiteYuv{235, 128, 128};

// A capture run pass by pass; dropped before the log and the stepper it feeds.
struct SteppedCapture {
  ~SteppedCapture() {
    stepper.free_run();
    handle.reset();
  }
  // Lets one more pass run after moving the clock on; whether it delivered a frame.
  bool run_pass(std::chrono::nanoseconds advance) {
    const std::size_t before = log.count();
    const std::size_t n = stepper.passes() + 1;
    stepper.next(advance);
    EXPECT_TRUE(stepper.pass(n));
    return log.count() > before;
  }

  FrameLog log;
  Stepper stepper;
  std::optional<CaptureHandle> handle;
};

class X11Capture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    auto server = Xvfb::start(1920, 1080, XvfbOptions{.mit_shm = GetParam()});
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    state_ = x11_state_open(server_->display().c_str());
    ASSERT_NE(state_, nullptr);
    painter_.emplace(std::move(*x11_connect(server_->display().c_str())));
  }
  void TearDown() override {
    cap_.reset();
    set_cursor_in_frames(false);
  }

  // Fills a rectangle of the root window with a 0xRRGGBB colour.
  void fill(int x, int y, unsigned w, unsigned h, std::uint32_t rgb) {
    xcb_connection_t* c = painter_->get();
    const std::uint32_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, painter_->root(), XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                            static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c, painter_->root(), gc, 1, &r);
    xcb_free_gc(c, gc);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  X11CaptureOptions stepped_options(SteppedCapture& cap) {
    X11CaptureOptions options;
    options.display_name = server_->display();
    options.clock = &cap.stepper.clock;
    options.pause = cap.stepper.hook();
    return options;
  }
  // Starts a capture stepped pass by pass; the thread waits at the end of its first pass.
  SteppedCapture& start_stepped(std::uint32_t display, std::uint32_t fps, std::uint32_t max_width) {
    cap_ = std::make_unique<SteppedCapture>();
    auto handle = x11_capture_start(state_.get(), {display, fps, max_width, cap_->log.sink()}, stepped_options(*cap_));
    EXPECT_TRUE(handle) << handle.error().message;
    if (handle) cap_->handle.emplace(std::move(*handle));
    return *cap_;
  }

  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<X11State> state_;
  std::optional<X11Connection> painter_;
  std::unique_ptr<SteppedCapture> cap_;
};

TEST_P(X11Capture, ColoursReachTheFrame) {
  fill(0, 0, 960, 540, kRed);
  fill(960, 0, 960, 540, kGreen);
  fill(0, 540, 960, 540, kBlue);
  fill(960, 540, 960, 540, kWhite);
  struct Case {
    std::uint32_t max_width;
    std::size_t w, h;
  };
  for (const Case c : {Case{4096, 1920, 1080}, Case{1280, 1280, 720}}) {
    SCOPED_TRACE(c.max_width);
    SteppedCapture& cap = start_stepped(0, 30, c.max_width);
    ASSERT_TRUE(cap.stepper.pass(1));
    ASSERT_EQ(cap.log.count(), 1u);
    const I420Frame f = cap.log.last();
    ASSERT_EQ(f.width, c.w);
    ASSERT_EQ(f.height, c.h);
    EXPECT_EQ(sample(f, c.w / 4, c.h / 4), kRedYuv);
    EXPECT_EQ(sample(f, 3 * c.w / 4, c.h / 4), kGreenYuv);
    EXPECT_EQ(sample(f, c.w / 4, 3 * c.h / 4), kBlueYuv);
    EXPECT_EQ(sample(f, 3 * c.w / 4, 3 * c.h / 4), kWhiteYuv);
    EXPECT_EQ(cap.handle->last_error(), std::nullopt);
  }
}

TEST_P(X11Capture, StillScreenOnceASecondAndChangesAtOnce) {
  fill(0, 0, 1920, 1080, kBlue);
  SteppedCapture& cap = start_stepped(0, 10, 4096);
  EXPECT_EQ(cap.stepper.pass(1), 100ms);  // the whole interval is left: the manual clock did not move
  EXPECT_EQ(cap.log.count(), 1u);         // the first picture always goes out
  EXPECT_FALSE(cap.run_pass(100ms));
  EXPECT_FALSE(cap.run_pass(799ms));
  EXPECT_TRUE(cap.run_pass(101ms));  // one second after the last delivery
  EXPECT_FALSE(cap.run_pass(100ms));
  fill(10, 10, 20, 20, kRed);
  EXPECT_TRUE(cap.run_pass(1ms));  // a change goes out with the next pass
  EXPECT_EQ(sample(cap.log.last(), 20, 20), kRedYuv);
  EXPECT_FALSE(cap.run_pass(1ms));
}

TEST_P(X11Capture, FrameRateZeroMeansOneASecond) {
  SteppedCapture& cap = start_stepped(0, 0, 4096);
  EXPECT_EQ(cap.stepper.pass(1), 1s);
}

TEST_P(X11Capture, LayoutChangesAreFollowedWithinThirtyPasses) {
  ASSERT_TRUE(server_->set_monitors({{"small", 0, 0, 1280, 1024, true}}));
  SteppedCapture& cap = start_stepped(0, 30, 4096);
  ASSERT_TRUE(cap.stepper.pass(1));
  ASSERT_TRUE(server_->set_monitors({{"big", 0, 0, 1920, 1080, true}}));
  for (int pass = 2; pass < 30; ++pass) {
    ASSERT_TRUE(cap.run_pass(1s));  // a second apart, so every pass delivers
    ASSERT_EQ(cap.log.last().width, 1280u) << "pass " << pass;
  }
  ASSERT_TRUE(cap.run_pass(1s));
  EXPECT_EQ(cap.log.last().width, 1920u);
  EXPECT_EQ(cap.log.last().height, 1080u);
}

TEST_P(X11Capture, UnknownDisplayIsThePrimary) {
  ASSERT_TRUE(server_->set_monitors({{"left", 0, 0, 960, 1080, false}, {"right", 960, 0, 960, 1080, true}}));
  fill(0, 0, 960, 1080, kRed);
  fill(960, 0, 960, 1080, kGreen);
  SteppedCapture& cap = start_stepped(7, 30, 4096);
  ASSERT_TRUE(cap.stepper.pass(1));
  const I420Frame f = cap.log.last();
  EXPECT_EQ(f.width, 960u);
  EXPECT_EQ(sample(f, 0, 0), kGreenYuv);
  EXPECT_EQ(sample(f, 958, 1078), kGreenYuv);
}

TEST_P(X11Capture, FailedGrabsShowInTheHandleUntilTheyRecover) {
  // A monitor reaching past the screen cannot be read.
  ASSERT_TRUE(server_->set_monitors({{"past", 1000, 0, 1280, 1024, true}}));
  SteppedCapture& cap = start_stepped(0, 30, 4096);
  EXPECT_EQ(cap.stepper.pass(1), 200ms);
  EXPECT_EQ(cap.handle->last_error(), "odczyt obrazu X");
  EXPECT_EQ(cap.log.count(), 0u);
  ASSERT_TRUE(server_->set_monitors({{"inside", 0, 0, 1280, 1024, true}}));
  while (cap.stepper.passes() < 29) ASSERT_FALSE(cap.run_pass(200ms));
  EXPECT_TRUE(cap.run_pass(200ms));  // pass 30 reads the new rectangle
  EXPECT_EQ(cap.handle->last_error(), std::nullopt);
}

TEST_P(X11Capture, CursorInFramesMakesMovesVisible) {
  fill(0, 0, 1920, 1080, kWhite);
  x11_move_pointer(state_.get(), 0, 0.5, 0.5);
  set_cursor_in_frames(true);
  SteppedCapture& cap = start_stepped(0, 30, 4096);
  ASSERT_TRUE(cap.stepper.pass(1));
  EXPECT_FALSE(cap.run_pass(1ms));
  x11_move_pointer(state_.get(), 0, 0.25, 0.25);
  EXPECT_TRUE(cap.run_pass(1ms));
  set_cursor_in_frames(false);
  EXPECT_TRUE(cap.run_pass(1ms));  // the cursor is gone from the picture
  x11_move_pointer(state_.get(), 0, 0.5, 0.5);
  EXPECT_FALSE(cap.run_pass(1ms));
}

TEST_P(X11Capture, DroppingTheHandleStopsAndReleasesTheSink) {
  FrameLog log;
  FrameSink sink = log.sink();
  const std::weak_ptr<const FrameSinkFn> watch = sink;
  X11CaptureOptions options;
  options.display_name = server_->display();
  auto started = x11_capture_start(state_.get(), {0, 60, 640, std::move(sink)}, std::move(options));
  ASSERT_TRUE(started);
  std::optional<CaptureHandle> handle(std::move(*started));
  ASSERT_TRUE(log.wait_for_count(2));
  handle.reset();  // joins the thread before it returns
  EXPECT_TRUE(watch.expired());
}

TEST_P(X11Capture, UnreachableServerIsReportedInTheHandle) {
  FrameLog log;
  FrameSink sink = log.sink();
  const std::weak_ptr<const FrameSinkFn> watch = sink;
  X11CaptureOptions options;
  options.display_name = ":9999";
  auto handle = x11_capture_start(state_.get(), {0, 30, 640, std::move(sink)}, std::move(options));
  ASSERT_TRUE(handle);
  // The thread lets go of the sink when it ends.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(handle->last_error(), "polaczenie z X");
  EXPECT_EQ(log.count(), 0u);
}

TEST_P(X11Capture, StartNeedsADisplayAndAppliesTheMasking) {
  FrameLog log;
  FrameSink sink = log.sink();
  const std::weak_ptr<const FrameSinkFn> watch = sink;
  auto none = x11_capture_start(nullptr, {0, 30, 640, std::move(sink)});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "brak ekranu X");
  EXPECT_TRUE(watch.expired());

  cap_ = std::make_unique<SteppedCapture>();
  std::vector<std::uint32_t> seen;
  std::size_t windows = 99;
  X11CaptureOptions options = stepped_options(*cap_);
  LastPictureQuery last_picture;
  std::vector<std::uint8_t> received;
  options.masking = [&](FrameSink down, std::uint32_t display, std::uint32_t rect_display, WindowListQuery list,
                        MaskPainter painter, LastPictureQuery picture) {
    I420Frame bare;
    const FrameRect mask{0, 0, 2, 2};
    seen = {display, rect_display, static_cast<std::uint32_t>(painter(bare, std::span(&mask, 1)))};
    windows = list().value_or(std::vector<WindowInfo>(5)).size();
    last_picture = std::move(picture);
    return make_frame_sink([down, &received](I420Frame f) {
      received = f.data;
      f.data[0] = 1;  // what a mask would paint
      (*down)(std::move(f));
    });
  };
  auto handle = capture_start(state_.get(), 3, 30, 640, cap_->log.sink(), std::move(options));
  ASSERT_TRUE(handle);
  cap_->handle.emplace(std::move(*handle));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{3, 3, 0}));
  EXPECT_EQ(windows, 0u);  // this server's window list: no stacking list, so empty
  ASSERT_TRUE(last_picture);
  ASSERT_TRUE(cap_->stepper.pass(1));
  EXPECT_EQ(cap_->log.last().data[0], 1);
  // The capture gives the masking the picture it delivered, as it was before the masking painted it.
  const auto again = last_picture();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, received);
  EXPECT_EQ(again->width, cap_->log.last().width);
  EXPECT_EQ(again->height, cap_->log.last().height);
}

TEST_P(X11Capture, WaylandWithoutPipeWireAsksNoPortal) {
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  FrameLog log;
  FrameSink sink = log.sink();
  const std::weak_ptr<const FrameSinkFn> watch = sink;
  bool asked = false;
  WaylandCaptureOptions wayland;
  wayland.library = [] { return static_cast<const PipeWireLibrary*>(nullptr); };
  wayland.portal = [&asked]() -> Result<std::shared_ptr<PortalSession>> {
    asked = true;
    return fail("asked");
  };
  auto handle = capture_start(state_.get(), 0, 30, 640, std::move(sink), {}, wayland);
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message, kPipeWireMissing);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(watch.expired());
}

INSTANTIATE_TEST_SUITE_P(Grab, X11Capture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "MitShm" : "GetImage"; });

}  // namespace
}  // namespace pontra::capture
