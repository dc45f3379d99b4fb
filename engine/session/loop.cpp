#include "engine/session/loop.hpp"

#include <random>
#include <type_traits>
#include <variant>

#include "appconfig/hosts.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/inbox.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "engine/session/bitlocker_key.hpp"
#include "engine/session/camera_request.hpp"
#include "engine/session/candidates.hpp"
#include "engine/session/console_requests.hpp"
#include "engine/session/control.hpp"
#include "engine/session/dispatch.hpp"
#include "engine/session/fm_request_session.hpp"
#include "engine/session/module_run.hpp"
#include "engine/session/power_request.hpp"
#include "engine/session/privacy_mode.hpp"
#include "engine/session/readers.hpp"
#include "engine/session/recording_step.hpp"
#include "engine/session/side_tasks.hpp"
#include "engine/session/watcher_session.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/transfer/fm_upload.hpp"
#include "engine/transfer/offers.hpp"
#include "engine/transfer/receive.hpp"
#include "engine/transfer/records.hpp"

namespace pontra::session {

using namespace std::chrono_literals;

LoopTimers::LoopTimers(rt::TimePoint now)
    : bandwidth(now, 100ms, rt::MissedTicks::skip),
      second(now, 1s, rt::MissedTicks::burst),
      lossless(now, 40ms, rt::MissedTicks::skip),
      guards(now, 100ms, rt::MissedTicks::burst),
      cursor(now, 16ms, rt::MissedTicks::skip),
      hidden(now, 2s, rt::MissedTicks::skip) {}

rt::Interval* LoopTimers::of(Branch b) {
  switch (b) {
    case Branch::cursor:
      return &cursor;
    case Branch::hidden:
      return &hidden;
    case Branch::guards:
      return &guards;
    case Branch::lossless:
      return &lossless;
    case Branch::bandwidth:
      return &bandwidth;
    case Branch::second:
      return &second;
    default:
      return nullptr;
  }
}

LoopState::LoopState(std::shared_ptr<SessionShared> s, SessionStart st, rt::TimePoint now)
    : shared(std::move(s)),
      start(std::move(st)),
      video(video_quality_state(*shared->platform, start, now)),
      audio(audio_state_init(start.audio_negotiated, start.audio.has_value(), start.voice_possible,
                             shared->platform->user_session_id())),
      wallpaper_share(std::make_shared<WallpaperShare>(shared->platform)),
      recorder(*shared->clock),
      timers(now) {}

void loop_flush_journal(LoopState& st) {
  for (auto& e : st.recorder.take_pending()) journal_event(*st.shared, e.kind, e.data);
  auto pending = std::exchange(st.pending_journal, {});
  for (auto& [kind, data] : pending) journal_event(*st.shared, kind, data);
}

std::array<bool, kBranchCount> loop_enabled(const LoopState& st) {
  std::array<bool, kBranchCount> on{};
  on[static_cast<std::size_t>(Branch::inbox)] = true;
  on[static_cast<std::size_t>(Branch::channel)] = true;
  if (!st.media) return on;
  on[static_cast<std::size_t>(Branch::cursor)] = st.cursor_local;
  on[static_cast<std::size_t>(Branch::hidden)] = st.hidden_windows;
  on[static_cast<std::size_t>(Branch::guards)] = true;
  on[static_cast<std::size_t>(Branch::lossless)] = st.lossless_on && st.lossless_channel != nullptr;
  on[static_cast<std::size_t>(Branch::bandwidth)] = st.start.bwe.has_value();
  on[static_cast<std::size_t>(Branch::second)] = true;
  return on;
}

std::optional<std::size_t> loop_select(std::size_t start, const std::array<bool, kBranchCount>& enabled,
                                       const std::array<bool, kBranchCount>& ready) {
  for (std::size_t k = 0; k < kBranchCount; ++k) {
    const std::size_t i = (start + k) % kBranchCount;
    if (enabled[i] && ready[i]) return i;
  }
  return std::nullopt;
}

std::array<bool, kBranchCount> loop_ready(LoopState& st, rt::TimePoint now, bool inbox_ready, bool channel_ready) {
  std::array<bool, kBranchCount> ready{};
  ready[static_cast<std::size_t>(Branch::inbox)] = inbox_ready;
  ready[static_cast<std::size_t>(Branch::channel)] = channel_ready;
  for (std::size_t i = 2; i < kBranchCount; ++i) ready[i] = st.timers.of(static_cast<Branch>(i))->ready(now);
  return ready;
}

std::optional<rt::TimePoint> loop_next_deadline(LoopState& st) {
  const auto enabled = loop_enabled(st);
  std::optional<rt::TimePoint> next;
  for (std::size_t i = 2; i < kBranchCount; ++i) {
    if (!enabled[i]) continue;
    const auto due = st.timers.of(static_cast<Branch>(i))->due();
    if (!next || due < *next) next = due;
  }
  return next;
}

namespace {

// What the sound and camera handlers left: messages to the outbox, entries to the timeline, question tasks queued.
void media_effects_apply(LoopState& st, MediaEffects fx) {
  for (auto& m : fx.messages) st.outbox.push_back(std::move(m));
  for (auto& [kind, data] : fx.timeline) st.recorder.timeline_event(kind, std::move(data));
  st.mic_questions.insert(st.mic_questions.end(), fx.mic_questions.begin(), fx.mic_questions.end());
  if (fx.camera_question) st.camera_question = fx.camera_question;
}

}  // namespace

bool loop_media_command(LoopState& st, SessionCmd& cmd) {
  MediaEffects fx;
  AudioCtx audio{*st.shared, st.audio_starters, fx};
  CameraCtx camera{*st.shared, st.authorized, fx};
  const bool handled = audio_command(st.audio, audio, cmd) || camera_command(st.camera, camera, cmd);
  media_effects_apply(st, std::move(fx));
  return handled;
}

void loop_audio_step(LoopState& st) {
  if (!st.authorized || !st.audio.negotiated) return;
  MediaEffects fx;
  AudioCtx ctx{*st.shared, st.audio_starters, fx};
  audio_step(st.audio, ctx);
  media_effects_apply(st, std::move(fx));
}

bool loop_privacy_command(LoopState& st, SessionCmd& cmd, rt::TimePoint now) {
  PrivacyCtx ctx{*st.shared, st.privacy_fx};
  if (const auto* w = std::get_if<session_cmd::Wallpaper>(&cmd)) {
    wallpaper_request(st.privacy, ctx, w->hide, now, st.video.quality.request().mode, st.video.stats.estimate);
    return true;
  }
  if (std::holds_alternative<session_cmd::MasksChanged>(cmd)) {
    // Windows were masked or unmasked at the computer: the guard scans now, so that the viewer's masked-window
    // record and the banking rectangles the input guard refuses over follow without waiting for the next tick.
    if (st.media) privacy_guard_tick(st.privacy, ctx, now);
    return true;
  }
  return privacy_guard_command(st.privacy, ctx, cmd);
}

namespace {

void privacy_effects_apply(LoopState& st) {
  for (auto& m : std::exchange(st.privacy_fx.messages, {})) st.outbox.push_back(std::move(m));
  for (auto& [kind, data] : std::exchange(st.privacy_fx.timeline, {}))
    st.recorder.timeline_event(kind, std::move(data));
}

}  // namespace

rt::Awaitable<void> loop_privacy_effects(LoopState& st, rt::BlockingPool& pool, rt::Runtime& runtime) {
  PrivacyEffects& fx = st.privacy_fx;
  privacy_effects_apply(st);
  if (std::exchange(fx.privacy_task, false)) {
    PrivacyTaskEnv env;
    env.pool = &pool;
    (void)runtime.spawn(privacy_mode_task(st.shared, st.control_channel, env));
  }
  if (auto reason = std::exchange(fx.privacy_off, std::nullopt))
    co_await privacy_mode_off(st.shared, st.control_channel, std::move(*reason), &pool);
  if (auto change = std::exchange(fx.wallpaper, std::nullopt)) {
    std::function<std::optional<std::string>()> run = [share = st.wallpaper_share,
                                                       want = change->want]() -> std::optional<std::string> {
      if (!want) {
        share->restore();
        return std::nullopt;
      }
      auto hidden = share->hide();
      if (!hidden) return hidden.error().message;
      return std::nullopt;
    };
    auto done = co_await bounded_call(pool, std::move(run));
    PrivacyCtx ctx{*st.shared, fx};
    wallpaper_result(st.privacy, ctx, *change, done ? *done : std::optional<std::string>("timeout"));
    st.wallpaper_hidden = st.privacy.wallpaper_hidden;
    privacy_effects_apply(st);
  }
}

rt::Awaitable<void> loop_privacy_end(LoopState& st, rt::BlockingPool& pool) {
  if (st.shared->privacy_state.load() != kPrivacyOff)
    co_await privacy_mode_off(st.shared, st.control_channel, "session_end", &pool);
  std::function<bool()> run = [share = st.wallpaper_share] {
    share->restore();
    return true;
  };
  (void)co_await bounded_call(pool, std::move(run));
}

Next loop_command(LoopState& st, SessionCmd cmd, rt::TimePoint now) {
  if (control_command(st, cmd, now)) return Next::go_on();
  if (loop_privacy_command(st, cmd, now)) return Next::go_on();
  if (dispatch_command(st, cmd)) return Next::go_on();
  if (loop_media_command(st, cmd)) return Next::go_on();
  SessionShared& s = *st.shared;
  return std::visit(
      [&](auto& c) -> Next {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, session_cmd::Signal>) {
          if (st.start.pc) remote_candidate_step(s, *st.start.pc, c.data);
        } else if constexpr (std::is_same_v<C, session_cmd::SendJson>) {
          st.outbox.emplace_back(host_msg::Json{std::move(c.message)});
        } else if constexpr (std::is_same_v<C, session_cmd::ForwardJson>) {
          st.outbox.emplace_back(host_msg::Forwarded{std::move(c.message)});
        } else if constexpr (std::is_same_v<C, session_cmd::Waiting>) {
          st.outbox.emplace_back(host_msg::Waiting{std::move(c.reason)});
        } else if constexpr (std::is_same_v<C, session_cmd::SessionLimit>) {
          st.outbox.emplace_back(host_msg::SessionLimit{c.left_secs});
        } else if constexpr (std::is_same_v<C, session_cmd::Idle>) {
          st.outbox.emplace_back(host_msg::Idle{c.left_secs});
        } else if constexpr (std::is_same_v<C, session_cmd::Event>) {
          if (c.kind == "consent" || c.kind == "privacy_manual") {
            journal_event(s, c.kind, c.data);
          } else {
            st.recorder.timeline_event(c.kind, std::move(c.data));
          }
        } else if constexpr (std::is_same_v<C, session_cmd::PakeConfirm>) {
          st.pake_confirm = std::move(c.confirm);
        } else if constexpr (std::is_same_v<C, session_cmd::EndReason>) {
          if (!st.end_reason) st.end_reason = std::move(c.reason);
        } else if constexpr (std::is_same_v<C, session_cmd::Bye>) {
          st.bye_text = std::move(c.text);
          return Next::stop();
        } else if constexpr (std::is_same_v<C, session_cmd::Updating>) {
          st.outbox.emplace_back(host_msg::Updating{});
          return Next::stop_after(kStopDelay);
        } else if constexpr (std::is_same_v<C, session_cmd::Denied>) {
          journal_consent_end(s, c.reason);
          st.outbox.emplace_back(host_msg::AuthDenied{std::move(c.reason)});
          return Next::stop_after(kStopDelay);
        } else if constexpr (std::is_same_v<C, session_cmd::Stop>) {
          return Next::stop();
        } else if constexpr (std::is_same_v<C, session_cmd::SelectDisplay>) {
          video_select_display(st, c.index, now);
        } else if constexpr (std::is_same_v<C, session_cmd::Displays>) {
          video_displays(st);
        } else if constexpr (std::is_same_v<C, session_cmd::ResizeReplay>) {
          video_resize_replay(st);
        } else if constexpr (std::is_same_v<C, session_cmd::CaptureRefresh>) {
          video_capture_refresh(st, now);
        } else if constexpr (std::is_same_v<C, session_cmd::Quality>) {
          video_quality(st, c, now);
        } else if constexpr (std::is_same_v<C, session_cmd::Vstats>) {
          video_vstats(st, c, now);
        } else if constexpr (std::is_same_v<C, session_cmd::Recording>) {
          viewer_recording(st, c, now);
        } else if constexpr (std::is_same_v<C, session_cmd::HostRecording>) {
          host_recording(st, std::move(c), now);
        }
        // Every other kind is handled by the topic that owns it; until then it is taken and dropped.
        return Next::go_on();
      },
      cmd);
}

namespace {

// The one-second statistics tick over the loop's state, the other topics' steps in their places.
void loop_second_tick(LoopState& st, rt::TimePoint now) {
  SessionShared& s = *st.shared;
  media::EncoderStats counters;
  bool size_changed = false;
  StatsHooks hooks;
  hooks.video_checks = [&](const StatsStep& step) {
    counters = step.counters;
    size_changed = video_tick_measures(st, step.now, step.counters, step.captured_fps, step.sent_fps);
  };
  hooks.plan_written = [&](const media::EncoderSettings&, rt::TimePoint t) { video_tick_capture(st, t, size_changed); };
  if (st.start.pc) {
    hooks.route_watch = [&](const rtc::StatsReport& report) {
      return route_watch_tick(st.route, s, report, RouteFacts{st.start.force_relay, st.start.vpn, st.authorized});
    };
  }
  hooks.journal_transfer = [&] { journal_transfer(s, st.recorder); };
  hooks.journal_watch = [&](rt::TimePoint) { journal_watch_send(s, st.outbox); };
  hooks.window_journal = [&](rt::TimePoint t) {
    if (window_journal_due(st.shared, t)) st.window_job = true;
  };
  hooks.host_screen = [&](rt::TimePoint t) { video_tick_host(st, t); };
  hooks.privacy_ended = [&](rt::TimePoint) {
    if (s.privacy_state.load() == kPrivacyOn && !st.perm.input) st.privacy_fx.privacy_off = "perm";
  };
  hooks.display_wake = [&](rt::TimePoint t) { video_tick_wake(st, t); };
  hooks.wallpaper_auto = [&](rt::TimePoint t) {
    PrivacyCtx privacy{s, st.privacy_fx};
    wallpaper_reevaluate(st.privacy, privacy, t, st.video.quality.request().mode, st.video.stats.estimate);
  };
  hooks.failures = [&](rt::TimePoint t) { video_tick_failures(st, t, counters); };

  const rtc::StatsReport report = st.start.pc ? st.start.pc->stats() : rtc::StatsReport{};
  std::optional<rtc::RemoteInboundStats> remote;
  if (st.start.video_track) remote = st.start.video_track->stats().remote;
  StatsCtx ctx{s,
               *st.video.shared,
               st.video.quality,
               st.start.bwe,
               st.recorder,
               st.outbox,
               st.pending_journal,
               report,
               remote,
               st.video.viewer_stats,
               s.platform->backend_name(),
               st.start.video.codec,
               st.lossless_channel != nullptr,
               hooks};
  stats_tick(st.video.stats, ctx, now);
}

}  // namespace

void loop_tick(LoopState& st, Branch b, rt::TimePoint now) {
  auto* interval = st.timers.of(b);
  if (!interval || !interval->take(now)) return;
  // The statistics ticks measure the media pipeline: without it they have nothing to do.
  if ((b == Branch::bandwidth || b == Branch::second) && !st.media) return;
  switch (b) {
    case Branch::lossless:
      video_lossless_tick(st, now);
      break;
    case Branch::bandwidth:
      bitrate_tick(BitrateCtx{st.start.bwe, st.video.quality, *st.video.shared}, now);
      break;
    case Branch::second:
      loop_second_tick(st, now);
      break;
    case Branch::cursor:
      cursor_feed_tick(st, now);
      break;
    case Branch::guards:
      // The scan reads what the media pipeline's masking published.
      if (st.media) {
        PrivacyCtx ctx{*st.shared, st.privacy_fx};
        privacy_guard_tick(st.privacy, ctx, now);
      }
      break;
    default:
      break;  // the other timers' work comes with their topics
  }
}

void loop_channel(LoopState& st, std::shared_ptr<PeerChannel> channel) {
  if (!channel) return;
  const std::string& label = channel->label();
  auto& clip = *st.shared->clip;
  if (label == "control" && !st.control_channel) {
    st.control_channel = channel;
    clip.control.set(channel);
    st.to_read.emplace_back(std::move(channel), ChannelReader::control);
  } else if (label == "clip-bin" && !clip.clip_bin.copy()) {
    clip.clip_bin.set(channel);
    st.to_read.emplace_back(std::move(channel), ChannelReader::clip_bin);
  } else if (label == "ptr" && !st.pointer_channel_seen) {
    st.pointer_channel_seen = true;
    st.to_read.emplace_back(std::move(channel), ChannelReader::pointer);
  } else if (label == "lossless" && !st.lossless_channel) {
    st.lossless_channel = channel;
    st.video.still.shown = false;
    st.video.still.last_change.reset();
    st.to_read.emplace_back(std::move(channel), ChannelReader::lossless);
  } else {
    st.to_close.push_back(std::move(channel));
  }
}

namespace {

// Reads and drops what arrives until the channel ends.
rt::Awaitable<void> drain_task(std::shared_ptr<PeerChannel> channel) {
  auto incoming = channel->take_incoming();
  while (co_await incoming.recv()) {
  }
}

// Reads and drops what arrives on "lossless" until it ends, then tells the still pictures it is gone.
rt::Awaitable<void> lossless_drain_task(std::shared_ptr<PeerChannel> channel,
                                        std::shared_ptr<std::atomic<bool>> closed) {
  co_await drain_task(std::move(channel));
  closed->store(true);
}

rt::Awaitable<void> send_outbox(LoopState& st) {
  auto out = std::exchange(st.outbox, {});
  for (auto& m : out) co_await send_control(st.control_channel, std::move(m));
  for (auto& bytes : std::exchange(st.video.lossless_out, {})) {
    if (st.lossless_channel) (void)co_await st.lossless_channel->send_binary(std::move(bytes));
  }
}

// What the video handlers queued to run beside the loop.
void start_video_jobs(LoopState& st, rt::Runtime& runtime) {
  auto& v = st.video;
  if (auto job = std::exchange(v.still_job, std::nullopt)) {
    job->pool = &runtime.blocking();
    (void)runtime.spawn(still_image_task(st.shared, std::move(*job)));
  }
  if (auto at = std::exchange(v.replay_at, std::nullopt)) {
    // The replay time is on the loop's clock; the timer sleeps on the steady clock.
    const auto wake = rt::SteadyClock::now() + (*at - st.shared->clock->now());
    (void)runtime.spawn(wake_timer_task(wake, st.shared->inbox, SessionCmd{session_cmd::ResizeReplay{}}));
  }
  if (std::exchange(v.wake_pending, false)) {
    (void)runtime.blocking().submit([platform = st.shared->platform] { platform->simulate_user_activity(); });
  }
}

// What the clipboard and file-manager tasks of this session work with.
transfer::ClipReceiveEnv clip_receive_env(const LoopState& st, const SessionEnv& env, rt::Runtime& runtime) {
  transfer::ClipReceiveEnv e;
  e.pool = &runtime.blocking();
  e.fm.data_dir = env.data_dir;
  e.fm.app_id = appconfig::app_identifier();
  e.fm.place_dir = [platform = st.shared->platform](std::string_view place) {
    return platform->named_place_dir(place);
  };
  return e;
}

// One queued cancel, run as a task of its own so that the loop can bound its wait.
rt::Awaitable<void> transfer_cancel_task(std::shared_ptr<transfer::ClipShared> clip, TransferCancelStep step) {
  if (step.kind == TransferCancelStep::Kind::clip) {
    co_await transfer::clip_transfer_cancel(*clip, step.id, std::move(step.reason));
  } else {
    (void)co_await transfer::fm_transfer_cancel(*clip, step.id, std::move(step.reason));
  }
}

}  // namespace

rt::Awaitable<void> loop_run_cancels(LoopState& st, rt::Runtime& runtime) {
  auto steps = std::exchange(st.cancels, {});
  for (auto& step : steps) {
    const std::uint32_t id = step.id;
    auto task = runtime.spawn(transfer_cancel_task(st.shared->clip, std::move(step)));
    auto join = task.join_for(kCallLimit);
    auto joined = co_await std::move(join);
    if (!joined) log::warn(kLogTarget, "sesja {}: przerwanie transferu {} trwa zbyt dlugo", st.shared->session_id, id);
  }
}

namespace {

// The transfer and file-manager tasks the handlers queued.
void start_transfer_tasks(LoopState& st, const SessionEnv& env, rt::Runtime& runtime) {
  auto starts = std::exchange(st.transfers, {});
  if (starts.offers.empty() && starts.fetches.empty() && starts.fm.empty()) return;
  auto fm = transfer::fm_session(st.shared, clip_receive_env(st, env, runtime));
  for (auto& offer : starts.offers) {
    (void)runtime.spawn(
        transfer::clip_offer_receive(st.shared->clip, fm.env, offer.id, std::move(offer.dest), std::move(offer.files)));
  }
  for (const auto id : starts.fetches) (void)runtime.spawn(transfer::clip_offer_fetch_task(st.shared->clip, id));
  for (auto& request : starts.fm) (void)runtime.spawn(transfer::fm_request_task(fm, std::move(request.request)));
}

// The request tasks the handlers queued.
void start_request_tasks(LoopState& st, const SessionEnv& env, rt::Runtime& runtime) {
  start_transfer_tasks(st, env, runtime);
  if (std::exchange(st.window_job, false)) {
    if (!runtime.blocking().submit([shared = st.shared] { window_journal_job(shared); }))
      st.shared->window_job_busy.store(false);
  }
  for (const auto number : std::exchange(st.mic_questions, {}))
    (void)runtime.spawn(voice_mic_question_task(st.shared, number, number, json::Value::object()));
  if (auto number = std::exchange(st.camera_question, std::nullopt))
    (void)runtime.spawn(camera_request_task(st.shared, st.control_channel, st.shared->inbox, *number));
  for (auto& request : std::exchange(st.module_runs, {})) {
    ModuleRunEnv module_env;
    module_env.pool = &runtime.blocking();
    (void)runtime.spawn(
        module_run_task(st.shared, request.id, std::move(request.module), std::move(request.args), module_env));
  }
  for (const auto action : std::exchange(st.power_requests, {})) {
    PowerTaskEnv power_env;
    power_env.pool = &runtime.blocking();
    power_env.data_dir = env.data_dir;
    (void)runtime.spawn(power_request_task(st.shared, action, std::move(power_env)));
  }
  if (std::exchange(st.diag_request, false)) (void)runtime.spawn(diag_report_task(st.shared, runtime.blocking()));
  for (auto& request : std::exchange(st.bitlocker_requests, {})) {
    BitlockerTaskEnv bitlocker_env;
    bitlocker_env.pool = &runtime.blocking();
    (void)runtime.spawn(
        bitlocker_key_task(st.shared, st.control_channel, request.id, std::move(request.drive), bitlocker_env));
  }
  for (auto& request : std::exchange(st.console_requests, {})) {
    ConsoleTaskEnv console_env;
    console_env.pool = &runtime.blocking();
    console_env.allowed = st.start.console_allowed;
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, session_cmd::ConsoleOpen>) {
            (void)runtime.spawn(console_open_task(st.shared, std::move(r.shell), r.id, console_env));
          } else if constexpr (std::is_same_v<R, session_cmd::ConsoleRun>) {
            (void)runtime.spawn(console_run_task(st.shared, std::move(r.cmd), r.id, r.seq, console_env));
          } else {
            (void)runtime.spawn(console_window_task(st.shared, std::move(r.shell), console_env));
          }
        },
        request);
  }
}

rt::Awaitable<void> serve_channels(LoopState& st, const SessionEnv& env, rt::Runtime& runtime) {
  loop_start_readers(st, env, runtime);
  auto closing = std::move(st.to_close);
  st.to_close.clear();
  for (auto& channel : closing) (void)co_await channel->close(kCallLimit);
}

}  // namespace

void loop_start_readers(LoopState& st, const SessionEnv& env, rt::Runtime& runtime) {
  for (auto& [channel, kind] : std::exchange(st.to_read, {})) {
    switch (kind) {
      case ChannelReader::control:
        (void)runtime.spawn(control_channel_task(st.shared, channel));
        // Once per session: "control" is accepted once.
        (void)runtime.spawn(
            transfer::clipboard_watch_task(channel, transfer::clip_watch_session(st.shared, runtime.blocking())));
        break;
      case ChannelReader::pointer:
        (void)runtime.spawn(input_event_task(st.shared, channel));
        break;
      case ChannelReader::clip_bin:
        (void)runtime.spawn(transfer::clip_bin_receive_task(
            st.shared->clip, transfer::fm_session(st.shared, clip_receive_env(st, env, runtime)).env, channel));
        break;
      case ChannelReader::lossless:
        (void)runtime.spawn(lossless_drain_task(channel, st.video.still.channel_closed));
        break;
      default:
        (void)runtime.spawn(drain_task(channel));
        break;
    }
  }
}

// The async shell over the handlers: the select, the sends and closes, and every wait.
rt::Awaitable<Result<void>> run_session_loop(const SessionEnv& env, std::shared_ptr<SessionShared> shared,
                                             SessionStart start, rt::Receiver<SessionCmd> inbox) {
  rt::Runtime& runtime = *env.runtime;
  auto channels = std::move(start.channels);
  rt::Inbox<SessionCmd, std::shared_ptr<PeerChannel>> sources(std::move(inbox), std::move(channels));
  LoopState st(shared, std::move(start), env.clock->now());
  if (st.start.video_track) {
    const rt::Executor strand = co_await boost::asio::this_coro::executor;
    st.video.start_encoder = [strand, platform = shared->platform, track = st.start.video_track, pt = st.start.video.pt,
                              profile = st.start.video.codec,
                              deps = env.encoder_deps ? env.encoder_deps() : media::default_encoder_deps()](
                                 std::shared_ptr<media::VideoShared> video) {
      return media::start_encoder_thread(platform, std::move(video), strand, track, track->ssrc(), pt, profile, deps);
    };
  }
  if (st.start.audio) st.audio_starters = audio_pipelines(shared->platform, *st.start.audio, shared->voice_gain);
  const ResizeEnv resize_env{&runtime.blocking(), [](rt::Duration d) { return rt::sleep_for(d); }};
  std::mt19937 rng{std::random_device{}()};
  bool channels_open = true;
  Next next;

  for (;;) {
    loop_flush_journal(st);
    const auto enabled = [&] {
      auto on = loop_enabled(st);
      on[static_cast<std::size_t>(Branch::channel)] = channels_open;
      return on;
    }();
    const auto seen = sources.epoch();
    const rt::TimePoint now = env.clock->now();
    auto ready = loop_ready(st, now, true, channels_open);
    const std::size_t first = std::uniform_int_distribution<std::size_t>(0, kBranchCount - 1)(rng);
    bool served = false;
    while (!served) {
      const auto pick = loop_select(first, enabled, ready);
      if (!pick) break;
      const std::size_t i = *pick;
      // A queue branch counts as ready until polled; an empty one drops out of this round.
      ready[i] = false;
      if (i == static_cast<std::size_t>(Branch::inbox)) {
        auto item = sources.try_recv_at(0);
        if (!item) continue;
        served = true;
        if (item->index() != 0) {
          next = Next::stop();  // the inbox closed: as `Stop`
          break;
        }
        auto cmd = std::get<0>(std::move(*item));
        if (auto* auth = std::get_if<session_cmd::Authorize>(&cmd)) {
          const bool console = st.start.console_allowed && st.start.console_allowed->load();
          std::function<CapsProbe()> run = [platform = shared->platform, console] {
            return caps_probe(*platform, console);
          };
          auto probe = co_await bounded_call(runtime.blocking(), std::move(run));
          admit(st, *auth, probe.value_or(CapsProbe{}));
        } else if (auto* resize = std::get_if<session_cmd::Resize>(&cmd)) {
          co_await video_resize(st, *resize, resize_env);
        } else {
          next = loop_command(st, std::move(cmd), env.clock->now());
        }
      } else if (i == static_cast<std::size_t>(Branch::channel)) {
        auto item = sources.try_recv_at(1);
        if (!item) continue;
        served = true;
        if (item->index() == 1) {
          loop_channel(st, std::get<1>(std::move(*item)));
        } else {
          channels_open = false;
        }
      } else {
        served = true;
        loop_tick(st, static_cast<Branch>(i), now);
      }
    }
    loop_audio_step(st);
    co_await loop_privacy_effects(st, runtime.blocking(), runtime);
    co_await send_outbox(st);
    co_await serve_channels(st, env, runtime);
    co_await loop_run_cancels(st, runtime);
    start_video_jobs(st, runtime);
    start_request_tasks(st, env, runtime);
    if (next.kind != Next::Kind::go_on) break;
    if (served) continue;
    const auto deadline = loop_next_deadline(st).value_or(now + std::chrono::hours(1));
    // Another clock than the system's (a test's) does not move with real time: look again every 100 ms.
    auto real_deadline = rt::SteadyClock::now() + (deadline - now);
    if (env.clock != &util::system_clock()) real_deadline = std::min(real_deadline, rt::SteadyClock::now() + 100ms);
    (void)co_await sources.wait_until(seen, real_deadline);
  }

  if (next.kind == Next::Kind::stop_after) co_await rt::sleep_for(next.delay);
  stop_steps(st, env.clock->now());
  co_await loop_privacy_end(st, runtime.blocking());
  while (end_waiting_for_tools(st, env.clock->now())) co_await rt::sleep_for(kToolPoll);
  end_phase(st);
  co_await send_outbox(st);
  co_await rt::sleep_for(kCloseDelay);
  if (st.start.pc) st.start.pc->close();
  co_return Result<void>{};
}

}  // namespace pontra::session
