#include "engine/capture/x11_capture.hpp"

#include <pthread.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/capture/i420.hpp"
#include "engine/capture/x11_grab.hpp"
#include "engine/capture/x11_monitors.hpp"
#include "engine/capture/x11_reply.hpp"
#include "engine/log/log.hpp"

namespace pontra::capture {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "krv_core::linux_x11";
constexpr auto kFailurePause = 200ms;
constexpr auto kStillRepeat = 1s;
constexpr unsigned kRectRefreshPasses = 30;

std::atomic<bool> g_cursor_in_frames{false};

// What the handle and the grab thread share: the stop request, and whether the thread has finished.
class GrabControl {
 public:
  void request_stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stop_;
  }
  // Waits up to `d`, less when the capture is stopped meanwhile.
  void pause(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return stop_; });
  }
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool wait_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool done_ = false;
};

// The screen content of the frame delivered last, with the sizes it was converted with: the grab thread compares
// each new grab with it, and the masking converts it again when it repaints without a new frame. Only the grab
// thread writes it, under the mutex.
struct DeliveredPicture {
  std::mutex mu;
  std::vector<std::uint8_t> bgrx;
  MonitorRect rect;
  std::size_t width = 0, height = 0;
};

struct GrabContext {
  const X11State* state;
  std::shared_ptr<DeliveredPicture> delivered;
  std::shared_ptr<GrabControl> control;
  std::shared_ptr<ErrorSlot> errors;
  FrameSink sink;
  MonitorRect rect;
  std::uint32_t fps;
  std::uint32_t display;
  std::uint32_t max_width;
  std::chrono::nanoseconds interval;
  std::string display_name;
  const util::Clock* clock;
  std::function<void(std::chrono::nanoseconds)> pause;
};

void pause_for(GrabContext& ctx, std::chrono::nanoseconds d) {
  if (ctx.pause) {
    ctx.pause(d);
  } else if (d > 0ns) {
    ctx.control->pause(d);
  }
}

void x11_capture_thread(GrabContext& ctx) {
  auto connection = x11_connect(ctx.display_name.empty() ? nullptr : ctx.display_name.c_str());
  if (!connection) {
    ctx.errors->set("polaczenie z X");
    return;
  }
  xcb_connection_t* conn = connection->get();
  const std::uint32_t root = connection->root();

  // The version handshake makes cursor-image requests legal on this connection; a request of an extension the
  // server lacks would close it, so look first.
  if (const auto* xfixes = xcb_get_extension_data(conn, &xcb_xfixes_id); xfixes != nullptr && xfixes->present) {
    x11_reply<xcb_xfixes_query_version_reply_t>(conn, xcb_xfixes_query_version(conn, 5, 0));
  }
  const bool use_shm = x11_shm_available(conn);
  // A server whose pictures do not have 4 bytes a pixel cannot be read as B, G, R, X: every grab fails.
  const bool readable = x11_root_is_32bpp(conn, root);
  log::info(kLogTarget, "X11: przechwytywanie {}x{} @{} ({})", ctx.rect.width, ctx.rect.height, ctx.fps,
            use_shm ? "MIT-SHM" : "GetImage");

  std::optional<ShmSegment> segment;
  std::vector<std::uint8_t> current;
  DeliveredPicture& delivered = *ctx.delivered;
  util::Clock::time_point last_delivery = ctx.clock->now() - 9s;
  unsigned pass = 0;
  while (!ctx.control->stopped()) {
    const util::Clock::time_point t0 = ctx.clock->now();
    ++pass;
    if (pass % kRectRefreshPasses == 0) {
      if (const auto rect = x11_monitor_rect(ctx.state, ctx.display)) ctx.rect = *rect;
    }
    const MonitorRect rect = ctx.rect;
    if (use_shm) {
      const std::size_t needed = std::size_t{rect.width} * rect.height * 4;
      if (!segment || segment->size < needed) {
        if (segment) shm_segment_release(conn, *segment);
        // When this fails the pass grabs with GetImage and the next one tries again.
        segment = shm_segment_create(conn, needed);
      }
    }
    if (!readable || !x11_grab(conn, root, rect, segment ? &*segment : nullptr, current)) {
      ctx.errors->set("odczyt obrazu X");
      pause_for(ctx, kFailurePause);
      continue;
    }
    ctx.errors->clear();
    if (cursor_in_frames()) x11_draw_cursor(conn, rect, current);
    // Read without the lock: no other thread writes it.
    const bool still = current == delivered.bgrx && ctx.clock->now() - last_delivery < kStillRepeat;
    if (!still) {
      const auto [w, h] = capture_output_size(rect.width, rect.height, ctx.max_width);
      I420Frame frame = video_to_i420(BgrxImage{current, std::size_t{rect.width} * 4, rect.width, rect.height}, w, h);
      const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(ctx.clock->now() - t0);
      capture_convert_us.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, spent.count())));
      // Kept before the frame goes on, so a repaint never answers an older picture than the one just sent.
      {
        std::lock_guard lock(delivered.mu);
        std::swap(current, delivered.bgrx);
        delivered.rect = rect;
        delivered.width = w;
        delivered.height = h;
      }
      (*ctx.sink)(std::move(frame));
      last_delivery = ctx.clock->now();
    }
    const auto elapsed = ctx.clock->now() - t0;
    pause_for(ctx, elapsed < ctx.interval ? ctx.interval - elapsed : 0ns);
  }
  if (segment) shm_segment_release(conn, *segment);
}

void run_grab_thread(GrabContext ctx) {
  pthread_setname_np(pthread_self(), "krv-x11-capture");
  try {
    x11_capture_thread(ctx);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "X11: watek przechwytywania przerwany: {}", e.what());
  } catch (...) {
    log::error(kLogTarget, "X11: watek przechwytywania przerwany");
  }
  // The sink goes before the thread reports that it has finished, so a caller that saw the handle stop in time
  // knows the sink is no longer held.
  ctx.sink.reset();
  const auto control = ctx.control;
  control->finish();
}

}  // namespace

bool set_cursor_in_frames(bool on) { return g_cursor_in_frames.exchange(on); }
bool cursor_in_frames() { return g_cursor_in_frames.load(); }

Result<CaptureHandle> x11_capture_start(const X11State* state, X11CaptureRequest request, X11CaptureOptions options) {
  const auto rect = x11_monitor_rect(state, request.display);
  if (!rect) return fail("brak ekranu X");
  const X11MaskingStart& masking = options.masking ? options.masking : X11MaskingStart(passthrough_masking);
  auto delivered = std::make_shared<DeliveredPicture>();
  LastPictureQuery last_picture = [delivered]() -> std::optional<I420Frame> {
    std::lock_guard lock(delivered->mu);
    if (delivered->bgrx.empty()) return std::nullopt;
    const MonitorRect& r = delivered->rect;
    return video_to_i420(BgrxImage{delivered->bgrx, std::size_t{r.width} * 4, r.width, r.height}, delivered->width,
                         delivered->height);
  };
  FrameSink sink = masking(
      std::move(request.sink), request.display, request.display, [state] { return x11_window_list(state); },
      MaskPainter(no_mask_painter), std::move(last_picture));

  auto control = std::make_shared<GrabControl>();
  auto errors = std::make_shared<ErrorSlot>();
  const std::uint32_t fps = request.fps == 0 ? 1 : request.fps;
  GrabContext ctx{state,
                  std::move(delivered),
                  control,
                  errors,
                  std::move(sink),
                  *rect,
                  request.fps,
                  request.display,
                  request.max_width,
                  std::chrono::nanoseconds(1'000'000'000 / fps),
                  std::move(options.display_name),
                  options.clock != nullptr ? options.clock : &util::system_clock(),
                  std::move(options.pause)};
  auto thread = std::make_shared<std::thread>();
  try {
    *thread = std::thread(run_grab_thread, std::move(ctx));
  } catch (const std::system_error& e) {
    return fail(std::strerror(e.code().value()), e.code().value());
  }
  const auto limit = options.stop_limit;
  return CaptureHandle(errors, [control, thread, limit] {
    control->request_stop();
    // Dropped from inside the sink: the thread cannot wait for itself, and ends after this pass.
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
      return;
    }
    if (control->wait_done(limit)) {
      thread->join();
    } else {
      log::warn(kLogTarget, "X11: watek przechwytywania nie zakonczyl sie w {} ms", limit.count());
      thread->detach();
    }
  });
}

}  // namespace pontra::capture
