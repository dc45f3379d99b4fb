#pragma once

// The session loop's supervision of the video path: the quality state set up before the loop, the media record
// started at admission (encoder thread and capture), the display, resize, quality and decoding handlers, the
// 40 ms still-picture tick, the host screen's state and the encoder's and capture's failures.
//
// Like the rest of the loop these are synchronous handlers over the loop state with an explicit `now`, except the
// resize, which awaits the platform's blocking mode calls and the display's settling; its waits go through
// `ResizeEnv` so that a test drives them with its own clock. What must be started beside the loop (the resize
// replay, a still-picture task) is queued in `VideoLoop` for the shell.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/channels/channels.hpp"
#include "engine/media/encoder_start.hpp"
#include "engine/media/encoder_thread.hpp"
#include "engine/media/link.hpp"
#include "engine/media/quality.hpp"
#include "engine/media/video_shared.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/blocking_pool.hpp"
#include "engine/rt/task.hpp"
#include "engine/session/stats_tick.hpp"
#include "engine/session/still_image.hpp"

namespace pontra::session {

struct LoopState;
struct SessionStart;

// Sizes the video path falls back on: a display that is not listed, and the encode limits.
inline constexpr std::pair<std::uint32_t, std::uint32_t> kDefaultDisplaySize{1920, 1080};
inline constexpr std::pair<std::uint32_t, std::uint32_t> kSoftwareEncodeLimit{3840, 2160};
inline constexpr std::pair<std::uint32_t, std::uint32_t> kHardwareEncodeLimit{4096, 2304};
// The resolution change: requests within this time after a change wait for a replay; the display's new size is
// polled every 100 ms up to 3 s after the change, then 200 ms more pass before the capture restarts.
inline constexpr rt::Duration kResizeHold = std::chrono::seconds(3);
inline constexpr rt::Duration kResizePoll = std::chrono::milliseconds(100);
inline constexpr rt::Duration kResizeSettle = std::chrono::milliseconds(200);
// A still picture follows this long after the last change of the picture.
inline constexpr rt::Duration kStillDelay = std::chrono::milliseconds(250);
// A capture counts as stalled this many whole seconds after its start.
inline constexpr std::uint64_t kStallSeconds = 4;
// "hq_encoder_failed" is repeated after more than this.
inline constexpr rt::Duration kHqFailureRepeat = std::chrono::seconds(2);
// The display is woken at most this often while it is off.
inline constexpr rt::Duration kWakeEvery = std::chrono::seconds(5);

// The capture record: the encoder thread's handle with the running capture (absent after a failed start), the
// display and plan width the capture was last started with and its last start error; the start time on the
// loop's clock.
struct MediaRecord {
  explicit MediaRecord(media::EncoderThread thread) : video(thread.shared), encoder(std::move(thread)) {}

  std::shared_ptr<media::VideoShared> video;  // the encoder's shared state, as `VideoLoop::shared`
  media::EncoderThread encoder;
  rt::TimePoint capture_started{};
};

// A resolution change made for the viewer's window, and a request deferred until 3 s after it.
struct ResizeRecord {
  bool active = false;
  std::uint32_t display = 0;
  std::uint32_t former_w = 0, former_h = 0;
  std::optional<rt::TimePoint> last_change;
  bool pending = false;
  std::uint32_t pending_w = 0, pending_h = 0;
};

// The still pictures: which one is shown, when the picture last changed, and what the task shares.
struct StillState {
  bool shown = false;
  std::uint32_t display = 0;
  std::uint64_t counter = 0;  // the `distinct` count of the picture shown
  std::uint64_t last_counter = 0;
  std::optional<rt::TimePoint> last_change;
  std::shared_ptr<std::atomic<std::uint32_t>> still_generation = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> still_busy = std::make_shared<std::atomic<bool>>(false);
  // Set by the lossless channel's reader when the channel ends.
  std::shared_ptr<std::atomic<bool>> channel_closed = std::make_shared<std::atomic<bool>>(false);
};

// The loop's video state, set up before the loop from the negotiated codec and display 0.
inline constexpr std::chrono::seconds kCaptureRetryFirst{2};
inline constexpr std::chrono::seconds kCaptureRetryMax{60};

struct VideoLoop {
  std::shared_ptr<media::VideoShared> shared;
  media::QualityCtl quality;
  std::pair<std::uint32_t, std::uint32_t> encode_limit;
  // The statistics ticks' state: the session's bandwidth figure, the older estimator, the link sample and the
  // counters of the previous one-second tick.
  StatsState stats;
  std::pair<std::uint32_t, std::uint32_t> seen_size;  // the shown display's size at the last check
  std::uint64_t last_changes = 0;                     // `changed` of the counters at the last tick
  ResizeRecord resize;
  StillState still;
  std::optional<std::string> screen_state;  // none: normal
  std::optional<rt::TimePoint> wake_at;
  std::optional<std::pair<std::string, rt::TimePoint>> last_failure;
  std::optional<session_cmd::Vstats> viewer_stats;  // the viewer's last decoding report
  // After a failed capture start the tick tries again at `capture_retry_at`, each pause twice the one before, up to
  // `kCaptureRetryMax`; a start that works, or a refresh, ends the series.
  std::optional<rt::TimePoint> capture_retry_at;
  std::chrono::seconds capture_pause{0};
  // The failure both people were told of, until a start works.
  std::optional<std::string> capture_told;
  // The reason the viewer was told its input cannot reach this desktop; none while it can.
  std::optional<std::string> input_told;

  // Starts the encoder thread on the shell's strand; unset (tests), the record has no thread, only capture.
  std::function<Result<media::EncoderThread>(std::shared_ptr<media::VideoShared>)> start_encoder;

  // For the shell: a resize replay due at this time (one runs at a time), a still-picture task to start, the
  // clears to send and a display wake.
  std::optional<rt::TimePoint> replay_at;
  bool replay_running = false;
  std::optional<StillJob> still_job;
  std::vector<std::vector<std::uint8_t>> lossless_out;  // the loop's clears for the lossless channel
  bool wake_pending = false;                            // wake the display on the blocking pool
};

// The size of display `index` (`kAllDisplays`: the whole-desktop entry); 1920 × 1080 when there is none.
std::pair<std::uint32_t, std::uint32_t> display_size(platform::Platform& platform, std::uint32_t index);

// The quality state before the loop: the encode limit of the negotiated codec, the controller for display 0, the
// older estimator's first sample and the first plan, the encoder's shared state with its frame-rate ceiling and
// bandwidth estimate, and the watch of the viewer's key-frame requests on the video track.
VideoLoop video_quality_state(platform::Platform& platform, const SessionStart& start, rt::TimePoint now);

// The controller's sizes for display `d`.
void video_sizes(LoopState& st, std::uint32_t d);
// `QualityCtl::step` on the current link sample with fewer than 2 frames per second captured; the plan goes into
// the encoder's settings and is returned.
media::EncoderSettings video_plan(LoopState& st, rt::TimePoint now, bool motion = false);

// Tells the viewer once, and marks the session, when the platform says input cannot reach this desktop.
void input_state_check(LoopState& st);

// Stops the running capture and starts one for `display` at `width`; the error text on failure.
std::optional<std::string> capture_restart(MediaRecord& media, std::uint32_t display, std::uint32_t width,
                                           rt::TimePoint now);
// Restarts the capture for the selected display with the current plan width, when the record exists; an error
// goes to the host service when `report` is set.
void capture_restart_selected(LoopState& st, rt::TimePoint now, bool report);

// The media start at admission: the plan for the selected display, the encoder thread and the capture.
void media_start(LoopState& st, rt::TimePoint now);
// Loop stop: the capture stops and the encoder thread is told to end.
void capture_stop(LoopState& st);
// End phase: the encoder thread's handle and the capture go.
void media_drop(LoopState& st);
// End phase: the capture source is released and a changed display mode restored.
void capture_release(LoopState& st);
void display_mode_restore(LoopState& st);

void video_select_display(LoopState& st, std::uint32_t index, rt::TimePoint now);
void video_displays(LoopState& st);
void video_capture_refresh(LoopState& st, rt::TimePoint now);
void video_quality(LoopState& st, const session_cmd::Quality& q, rt::TimePoint now);
void video_vstats(LoopState& st, const session_cmd::Vstats& v, rt::TimePoint now);
// The replay: a deferred request as a new `Resize` into the inbox.
void video_resize_replay(LoopState& st);

// The "sesja {}: tryb jakosci Request { ... }" text of a request.
std::string quality_request_text(const media::Request& r);
// The decoding line of a changed ceiling.
std::string vstats_line(std::string_view session_id, const session_cmd::Vstats& v, std::uint32_t ceiling);

// The waits of a resize, and where its blocking calls run.
struct ResizeEnv {
  rt::BlockingPool* pool = nullptr;
  std::function<rt::Awaitable<void>(rt::Duration)> sleep;
};
// The blocking mode calls are bounded by `kCallLimit`: a call that takes longer counts as failed.
rt::Awaitable<void> video_resize(LoopState& st, session_cmd::Resize req, ResizeEnv env);

// The 40 ms tick.
void video_lossless_tick(LoopState& st, rt::TimePoint now);

// One-second tick, the measures step: activity, the software encoder's limit, the scale step and the display size
// check. `captured_fps` and `sent_fps` are the frame rates of the last second. True when the display size changed.
bool video_tick_measures(LoopState& st, rt::TimePoint now, const media::EncoderStats& counters, double captured_fps,
                         double sent_fps);
// After the quality step: restarts the capture when the display size changed, the plan width moved or no capture
// runs.
void video_tick_capture(LoopState& st, rt::TimePoint now, bool size_changed);
// Host activity and the screen state, then the display wake.
void video_tick_host(LoopState& st, rt::TimePoint now);
void video_tick_wake(LoopState& st, rt::TimePoint now);
// Encoder and capture failures.
void video_tick_failures(LoopState& st, rt::TimePoint now, const media::EncoderStats& counters);

}  // namespace pontra::session
