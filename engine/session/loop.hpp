#pragma once

// The event loop of a host session, as a plain state and synchronous handlers with an explicit `now`.
//
// The loop waits on eight branches: its command inbox, the viewer's new data channels and six timers. Every
// branch's handler here only changes the state and queues what must go out (`LoopState::outbox`, channels to
// close or to read); the asynchronous shell (`run_session_loop`) sends and closes them, and carries out the
// waits the handlers ask for (300 ms before a refused or updating session stops, the tool wait of the end phase,
// the 200 ms before the connection closes). Every blocking call the shell makes is bounded by `kCallLimit`; a
// call that takes longer counts as failed.
//
// Timers are `rt::Interval` deadlines: a disabled timer piles nothing up. All six are disabled until the viewer
// is admitted, which starts the media record.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/platform.hpp"
#include "engine/rt/interval.hpp"
#include "engine/session/audio_step.hpp"
#include "engine/session/camera.hpp"
#include "engine/session/privacy_guard.hpp"
#include "engine/session/route.hpp"
#include "engine/session/shared.hpp"
#include "engine/session/startup.hpp"
#include "engine/session/video.hpp"
#include "engine/session/wallpaper_shared.hpp"
#include "engine/summary/recorder.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

// The bound on each blocking platform call and on the connection's close.
inline constexpr rt::Duration kCallLimit = std::chrono::seconds(5);
// A refused or updating session stops this long after its last message.
inline constexpr rt::Duration kStopDelay = std::chrono::milliseconds(300);
// The end phase waits at most this long for running tool requests, checking every `kToolPoll`.
inline constexpr rt::Duration kToolWait = std::chrono::seconds(20);
inline constexpr rt::Duration kToolPoll = std::chrono::milliseconds(100);
// Between the last message and the connection's close.
inline constexpr rt::Duration kCloseDelay = std::chrono::milliseconds(200);

// A blocking call on the pool bounded by `kCallLimit`: none when it threw, was refused or took longer (it runs on
// regardless).
template <class T>
rt::Awaitable<std::optional<T>> bounded_call(rt::BlockingPool& pool, std::function<T()> run) {
  auto probe = std::make_shared<SharedProbe<std::optional<T>>>();
  probe_start<std::optional<T>>(probe, pool, [run = std::move(run)] { return std::optional<T>(run()); });
  auto done = co_await probe_wait(*probe, rt::SteadyClock::now() + kCallLimit);
  if (!done || !*done) co_return std::nullopt;
  co_return std::move(**done);
}

// The select's branches, in polling order from a random start.
enum class Branch : std::uint8_t { inbox, channel, cursor, hidden, guards, lossless, bandwidth, second };
inline constexpr std::size_t kBranchCount = 8;

// What the 16 ms cursor feed has told the viewer: the shapes whose picture went out in this session, and since
// the last cursor-mode change the serial last named (`named`) and the last position sent.
struct CursorFeed {
  std::set<std::uint64_t> shapes_sent;
  bool named = false;
  std::optional<std::uint64_t> serial;
  std::optional<std::pair<double, double>> position;
};

// What the admission's "caps" needs from the awaited probes.
struct CapsProbe {
  std::vector<platform::ConsoleShell> shells;  // empty unless the console is allowed
  bool hibernate = false;
};

// A data channel the shell must read on its own task, and what its end means.
enum class ChannelReader : std::uint8_t {
  control,   // `control_channel_task`: its end ends the session "closed"
  clip_bin,  // `clip_bin_receive_task`: the viewer's blobs
  pointer,   // `input_event_task`: pointer moves only
  lossless,  // drained for good: the viewer sends nothing of use there
};

// How a handler leaves the loop.
struct Next {
  enum class Kind : std::uint8_t { go_on, stop, stop_after } kind = Kind::go_on;
  rt::Duration delay{};  // for `stop_after`
  static Next go_on() { return {}; }
  static Next stop() { return {Kind::stop, {}}; }
  static Next stop_after(rt::Duration d) { return {Kind::stop_after, d}; }
};

// A transfer the shell cancels after the handler: a clipboard transfer (`clip_transfer_cancel`) or a file-manager
// transfer (`fm_transfer_cancel`). The shell awaits them one after the other in queue order, each bounded by
// `kCallLimit`.
struct TransferCancelStep {
  enum class Kind : std::uint8_t { clip, fm } kind = Kind::clip;
  std::uint32_t id = 0;
  std::optional<std::string> reason;
  bool operator==(const TransferCancelStep&) const = default;
};

// The transfer and file-manager tasks the handlers queued for the shell to start.
struct TransferStarts {
  std::vector<session_cmd::FilesOffer> offers;  // `clip_offer_receive`
  std::vector<std::uint32_t> fetches;           // `clip_offer_fetch_task`
  std::vector<session_cmd::Fm> fm;              // `fm_request_task`, "fm_put" with its parts merged
};

// The console close the loop asks for: the id (none: whichever is open) and the reason. The id of the console
// actually closed, none when none with that id was open.
using ConsoleCloser =
    std::function<std::optional<std::uint32_t>(std::optional<std::uint32_t> id, const std::string& reason)>;

struct LoopTimers {
  explicit LoopTimers(rt::TimePoint now);
  rt::Interval bandwidth;  // 100 ms, skips
  rt::Interval second;     // 1 s, catches up
  rt::Interval lossless;   // 40 ms, skips
  rt::Interval guards;     // 100 ms, catches up
  rt::Interval cursor;     // 16 ms, skips
  rt::Interval hidden;     // 2 s, skips
  // The interval of a timer branch; null for the inbox and the channel branch.
  rt::Interval* of(Branch b);
};

struct LoopState {
  LoopState(std::shared_ptr<SessionShared> shared, SessionStart start, rt::TimePoint now);

  std::shared_ptr<SessionShared> shared;
  SessionStart start;  // its channel receiver is the shell's

  Perm perm;
  std::optional<Perm> last_host_perm;
  bool authorized = false;
  std::optional<bool> journaled_control;
  std::optional<std::string> end_reason;
  std::optional<std::string> bye_text;
  std::optional<std::string> pake_confirm;

  std::shared_ptr<PeerChannel> control_channel;
  std::shared_ptr<PeerChannel> lossless_channel;
  bool pointer_channel_seen = false;

  // Video: the capture record from admission on, and the quality state set up before the loop.
  std::optional<MediaRecord> media;
  VideoLoop video;
  std::vector<std::pair<std::string, json::Value>> pending_journal;
  std::vector<ScreenInfo> displays;
  bool cursor_local = false;
  bool cursor_hidden = false;
  CursorFeed cursor_feed;
  bool hidden_windows = false;  // decided with the capabilities
  bool lossless_on = false;
  std::optional<rt::TimePoint> end_started_at;
  // Read by the end phase; set by the topics that own them.
  bool viewer_recording_reported = false;
  // The viewer's recording: the `on` of its last "recording", refused or not, and the last key frame asked for it.
  bool viewer_recording = false;
  std::optional<rt::TimePoint> last_key_frame_request;
  bool wallpaper_hidden = false;
  bool resolution_changed = false;
  bool cursor_left_out = false;

  // Sound, voice and camera; the pipelines' starters are set by the shell (tests set their own).
  AudioState audio;
  AudioStarters audio_starters;
  CameraState camera;
  // The question tasks the sound and camera handlers queued.
  std::vector<std::uint32_t> mic_questions;
  std::optional<std::uint32_t> camera_question;

  // The privacy guards, what their handlers left for the shell, and this session's share of the hidden wallpaper
  // (given back when the state goes, on every path).
  PrivacyGuard privacy;
  PrivacyEffects privacy_fx;
  std::shared_ptr<WallpaperShare> wallpaper_share;

  summary::SummaryRecorder recorder;
  RouteWatch route;
  LoopTimers timers;

  // For the shell, in order: the messages to send, the channels to close and the readers to start.
  std::vector<HostMsg> outbox;
  std::vector<std::shared_ptr<PeerChannel>> to_close;
  std::vector<std::pair<std::shared_ptr<PeerChannel>, ChannelReader>> to_read;
  // The module runs, power, BitLocker key and console requests to start as tasks of their own.
  std::vector<session_cmd::ModuleRun> module_runs;
  std::vector<PowerAction> power_requests;
  std::vector<session_cmd::BitlockerKey> bitlocker_requests;
  // A system overview to produce (the shared running flag is already taken for it).
  bool diag_request = false;
  std::vector<std::variant<session_cmd::ConsoleOpen, session_cmd::ConsoleRun, session_cmd::ConsoleWindow>>
      console_requests;
  // The transfers to cancel and the transfer tasks to start, in order; a window-journal job to run on the pool.
  std::vector<TransferCancelStep> cancels;
  TransferStarts transfers;
  bool window_job = false;
  // Closes the remote console; unset: `console_closed` on the shared console slot.
  ConsoleCloser console_closer;
};

// Writes the recorder's new timeline events and `pending_journal` to the journal, emptying both.
void loop_flush_journal(LoopState& st);

// Which branches may be taken now (the inbox always).
std::array<bool, kBranchCount> loop_enabled(const LoopState& st);
// The first branch, polling from `start` and wrapping, that is enabled and ready; none when none is.
std::optional<std::size_t> loop_select(std::size_t start, const std::array<bool, kBranchCount>& enabled,
                                       const std::array<bool, kBranchCount>& ready);
// The ready timer branches at `now`, with the two channel branches as given.
std::array<bool, kBranchCount> loop_ready(LoopState& st, rt::TimePoint now, bool inbox_ready, bool channel_ready);
// The earliest due time of an enabled timer; none while all are disabled.
std::optional<rt::TimePoint> loop_next_deadline(LoopState& st);

// One command from the inbox (not `Authorize`: see `admit`).
Next loop_command(LoopState& st, SessionCmd cmd, rt::TimePoint now);
// The sound, voice and camera kinds; false for every other kind.
bool loop_media_command(LoopState& st, SessionCmd& cmd);
// The sound and voice step, run after every loop event once the session is authorised and Opus was negotiated.
void loop_audio_step(LoopState& st);
// The banking guard, privacy-mode and wallpaper kinds; false for every other kind.
bool loop_privacy_command(LoopState& st, SessionCmd& cmd, rt::TimePoint now);
// What the privacy handlers left: messages and timeline entries at once; then the privacy-mode task started, privacy
// mode ended and the wallpaper changed, each blocking call bounded by `kCallLimit`.
rt::Awaitable<void> loop_privacy_effects(LoopState& st, rt::BlockingPool& pool, rt::Runtime& runtime);
// At the session's end: privacy mode off ("session_end") and the wallpaper given back.
rt::Awaitable<void> loop_privacy_end(LoopState& st, rt::BlockingPool& pool);

// One tick of a timer branch, taken at `now`.
void loop_tick(LoopState& st, Branch b, rt::TimePoint now);
// A data channel the viewer opened: accepted by label once (queued for its reader) or queued for closing.
void loop_channel(LoopState& st, std::shared_ptr<PeerChannel> channel);
// Starts a reader task for each channel queued to be read; with "control" also the host clipboard watcher.
void loop_start_readers(LoopState& st, const SessionEnv& env, rt::Runtime& runtime);

// The queued transfer cancels one after the other, each awaited at most `kCallLimit` (one that takes longer runs
// on by itself).
rt::Awaitable<void> loop_run_cancels(LoopState& st, rt::Runtime& runtime);

// The probes the admission awaits, made at once (the shell bounds them with `kCallLimit`).
CapsProbe caps_probe(platform::Platform& platform, bool console_allowed);
// The "caps" message for this platform and session.
host_msg::Caps caps_msg(const LoopState& st, platform::Platform& platform, const CapsProbe& probe);
// Remembers what the host clipboard holds now (text, file list, picture) so that the watcher does not send it.
void clipboard_baseline(SessionShared& s);
// Admission: "auth_ok", "clip_policy" and "caps" queued in that order, the media record started.
void admit(LoopState& st, const session_cmd::Authorize& cmd, const CapsProbe& probe);

// The stop steps, from the ending flag to the end phase's start at `now`.
void stop_steps(LoopState& st, rt::TimePoint now);
// True while the end phase must still wait for running tool requests.
bool end_waiting_for_tools(const LoopState& st, rt::TimePoint now);
// The end phase after the tool wait: the summary and the journal's "end" for an admitted viewer, the releases,
// and "bye" last in the outbox. The shell then waits `kCloseDelay` and closes the connection.
void end_phase(LoopState& st);
// The end reason: the loop's own, else the one `end_session` recorded, else "closed".
std::string end_reason_resolved(const LoopState& st);

// The session's event loop over what the start-up built.
rt::Awaitable<Result<void>> run_session_loop(const SessionEnv& env, std::shared_ptr<SessionShared> shared,
                                             SessionStart start, rt::Receiver<SessionCmd> inbox);

}  // namespace pontra::session
