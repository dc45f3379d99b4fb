#include "engine/session/video.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/rtc/rtcp_packet.hpp"
#include "engine/session/display_mode.hpp"
#include "engine/session/loop.hpp"
#include "engine/session/readers.hpp"

namespace pontra::session {

using namespace std::chrono_literals;

namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

std::string size_text(Size s) { return fmt::format("({}, {})", s.first, s.second); }

void to_host_capture(SessionShared& s, std::string text) {
  (void)s.to_host.send(to_host::Capture{s.session_id, std::move(text)});
}

// The loop's own clear of a still picture it started.
void still_clear(LoopState& st) {
  auto& ls = st.video.still;
  ls.still_generation->fetch_add(1);
  if (ls.shown) {
    ls.shown = false;
    st.video.lossless_out.push_back(still_cancel(0));
  }
}

// A media debug number: the shortest text that reads back the same, with ".0" for whole numbers.
std::string debug_f64(double v) {
  std::string text = fmt::format("{}", v);
  if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

template <class T>
std::string debug_opt(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_floating_point_v<T>) {
    return fmt::format("Some({})", debug_f64(*v));
  } else {
    return fmt::format("Some({})", *v);
  }
}

std::string_view mode_debug(QualityMode m) {
  switch (m) {
    case QualityMode::automatic:
      return "Auto";
    case QualityMode::best:
      return "Best";
    case QualityMode::balanced:
      return "Balanced";
    case QualityMode::speed:
      return "Speed";
  }
  return "Auto";
}

}  // namespace

Size display_size(platform::Platform& platform, std::uint32_t index) {
  if (index == kAllDisplays) {
    if (auto all = platform.all_displays_entry()) return {all->w, all->h};
    return kDefaultDisplaySize;
  }
  const auto displays = platform.display_list();
  if (index < displays.size()) return {displays[index].w, displays[index].h};
  return kDefaultDisplaySize;
}

VideoLoop video_quality_state(platform::Platform& platform, const SessionStart& start, rt::TimePoint now) {
  VideoLoop v;
  const auto kind = start.video.codec;
  v.encode_limit = start.hw_encoder ? kHardwareEncodeLimit : kSoftwareEncodeLimit;
  for (const auto& hw : start.hw_codecs) {
    if (hw.codec == kind) {
      v.encode_limit = {static_cast<std::uint32_t>(hw.max_width), static_cast<std::uint32_t>(hw.max_height)};
      break;
    }
  }
  const Size d = display_size(platform, 0);
  v.seen_size = d;
  v.quality = media::QualityCtl::create(d.first, d.second, v.encode_limit.first, v.encode_limit.second);
  const bool efficient = media::high_quality_profile(kind);
  v.quality.set_high_fps(start.caps.hq && (start.hw_encoder || efficient), efficient);
  const bool high = v.quality.high_quality();
  v.stats = stats_start(start.start_rate, high, now);
  const auto plan = v.quality.step(now, v.stats.link, false);
  v.shared = media::VideoShared::create(plan.target_width);
  v.shared->set_settings(plan);
  v.shared->capture_fps.store(high ? 240 : 60);
  v.shared->attach_bwe(start.bwe);
  if (start.video_track) {
    // The interceptors reduce each batch to the viewer's key-frame requests; any of them asks for a key frame.
    std::weak_ptr<media::VideoShared> weak = v.shared;
    start.video_track->on_rtcp([weak](rtc::RtcpBatch batch) {
      auto shared = weak.lock();
      if (!shared) return;
      for (const auto& p : batch.packets) {
        if (std::holds_alternative<rtc::Pli>(p) || std::holds_alternative<rtc::Fir>(p)) {
          shared->key_request.store(true);
          break;
        }
      }
    });
  }
  return v;
}

void video_sizes(LoopState& st, std::uint32_t d) {
  const Size size = display_size(*st.shared->platform, d);
  st.video.quality.set_sizes(size.first, size.second, st.video.encode_limit.first, st.video.encode_limit.second);
}

media::EncoderSettings video_plan(LoopState& st, rt::TimePoint now, bool motion) {
  const auto plan = st.video.quality.step(now, st.video.stats.link, motion);
  st.video.shared->set_settings(plan);
  return plan;
}

std::optional<std::string> capture_restart(MediaRecord& media, std::uint32_t display, std::uint32_t width,
                                           rt::TimePoint now) {
  media.capture_started = now;
  media.encoder.display = display;
  media.encoder.target_width = width;
  if (auto started = media.encoder.start_capture(); !started) return started.error().message;
  return std::nullopt;
}

void input_state_check(LoopState& st) {
  SessionShared& s = *st.shared;
  auto reason = s.platform->input_unavailable();
  s.input_unavailable.store(reason.has_value());
  if (reason == st.video.input_told) return;
  st.video.input_told = reason;
  if (!reason) return;
  log::warn(kLogTarget, "sesja {}: wejscie niedostepne: {}", s.session_id, *reason);
  st.outbox.emplace_back(host_msg::Error{"input_unavailable", *reason});
}

void capture_restart_selected(LoopState& st, rt::TimePoint now, bool report) {
  if (!st.media) return;
  SessionShared& s = *st.shared;
  auto& v = st.video;
  auto error = capture_restart(*st.media, s.shown_display.load(), v.shared->settings().target_width, now);
  if (!error) {
    v.capture_pause = std::chrono::seconds(0);
    v.capture_retry_at.reset();
    if (v.capture_told) {
      v.capture_told.reset();
      to_host_capture(s, std::string());
    }
    // The portal's grant, now known, says whether input reaches the desktop.
    input_state_check(st);
    return;
  }
  v.capture_pause = v.capture_pause.count() == 0 ? kCaptureRetryFirst : std::min(v.capture_pause * 2, kCaptureRetryMax);
  v.capture_retry_at = now + v.capture_pause;
  // Both people hear of a failure at once, and again only when its text changes.
  const bool changed = v.capture_told != error;
  if (changed) {
    v.capture_told = error;
    v.last_failure = std::make_pair(std::string("capture_failed"), now);
    log::warn(kLogTarget, "sesja {}: capture_failed: {}", s.session_id, *error);
    st.outbox.emplace_back(host_msg::Error{"capture_failed", *error});
  }
  if (report || changed) to_host_capture(s, std::move(*error));
}

void media_start(LoopState& st, rt::TimePoint now) {
  SessionShared& s = *st.shared;
  video_sizes(st, s.shown_display.load());
  video_plan(st, now);
  // A second admission keeps the running encoder thread: a second thread on the same shared state would encode
  // every picture twice into one stream.
  if (!st.media) {
    const auto profile = st.start.video.codec;
    auto bare = [&] { return media::EncoderThread(s.platform, st.video.shared, profile, std::nullopt); };
    if (st.video.start_encoder) {
      auto thread = st.video.start_encoder(st.video.shared);
      if (thread) {
        st.media.emplace(std::move(*thread));
      } else {
        log::warn(kLogTarget, "sesja {}: {}", s.session_id, thread.error().message);
        st.media.emplace(bare());
      }
    } else {
      st.media.emplace(bare());
    }
  }
  capture_restart_selected(st, now, true);
}

void capture_stop(LoopState& st) {
  if (!st.media) return;
  st.media->encoder.capture.reset();
  st.media->video->stop.store(true);
}

void media_drop(LoopState& st) { st.media.reset(); }

void capture_release(LoopState& st) {
  // The capture source lives in the capture handle, gone with the media record; a record still held here (an end
  // without the stop steps) lets it go now.
  if (st.media) st.media->encoder.capture.reset();
}

void display_mode_restore(LoopState& st) {
  auto& rs = st.video.resize;
  if (!rs.active) return;
  st.shared->platform->restore_display_size(rs.display);
  rs.active = false;
  st.resolution_changed = false;
}

void video_select_display(LoopState& st, std::uint32_t index, rt::TimePoint now) {
  SessionShared& s = *st.shared;
  platform::Platform& p = *s.platform;
  still_clear(st);
  st.video.still.last_change.reset();

  json::Value screen = json::Value::object();
  if (index == kAllDisplays) {
    screen.add("id", "all");
  } else {
    screen.add("id", index);
  }
  st.recorder.timeline_event("screen", std::move(screen));

  const bool listed = index == kAllDisplays ? p.all_displays_entry().has_value() : index < p.display_list().size();
  if (listed) {
    display_mode_restore(st);
    s.shown_display.store(index);
    video_sizes(st, index);
    video_plan(st, now);
    capture_restart_selected(st, now, true);
  }
  video_displays(st);
}

void video_displays(LoopState& st) { st.outbox.emplace_back(displays_msg(*st.shared)); }

void video_capture_refresh(LoopState& st, rt::TimePoint now) {
  // A refresh comes after something changed at the computer (a permission given): a new series of tries.
  st.video.capture_pause = std::chrono::seconds(0);
  st.video.capture_retry_at.reset();
  capture_restart_selected(st, now, false);
}

std::string quality_request_text(const media::Request& r) {
  return fmt::format("Request {{ mode: {}, max_fps: {}, max_bitrate: {}, scale: {}, lossless: {} }}",
                     mode_debug(r.mode), debug_opt(r.max_fps), debug_opt(r.max_bitrate), debug_opt(r.scale),
                     r.lossless);
}

void video_quality(LoopState& st, const session_cmd::Quality& q, rt::TimePoint now) {
  media::Request r;
  r.mode = q.mode.value_or(QualityMode::automatic);
  r.max_fps = q.max_fps;
  r.max_bitrate = q.max_bitrate;
  r.scale = q.scale;
  r.lossless = q.lossless;
  log::info(kLogTarget, "sesja {}: tryb jakosci {}", st.shared->session_id, quality_request_text(r));
  const bool was = st.video.quality.request().lossless;
  st.video.quality.apply_request(r);
  st.lossless_on = r.lossless;
  if (r.lossless != was) {
    still_clear(st);
    if (r.lossless) st.video.still.last_change.reset();
  }
  st.timers.second.reset_immediately(now);
}

std::string vstats_line(std::string_view session_id, const session_cmd::Vstats& v, std::uint32_t ceiling) {
  const std::string recv = v.recv_fps ? fmt::format("{:.1f}", *v.recv_fps) : std::string("?");
  return fmt::format("sesja {}: podglad dekoduje {:.1f} fps z {} odebranych (porzuca {:.1f}/s) - granica {} fps",
                     session_id, v.dec_fps, recv, v.drop_s, ceiling);
}

void video_vstats(LoopState& st, const session_cmd::Vstats& v, rt::TimePoint now) {
  const auto [changed, ceiling] = st.video.quality.fps_step(now, media::PlaybackReport::from(v));
  if (changed) log::info(kLogTarget, "{}", vstats_line(st.shared->session_id, v, ceiling));
  st.video.viewer_stats = v;
}

void video_resize_replay(LoopState& st) {
  auto& rs = st.video.resize;
  st.video.replay_running = false;
  if (!std::exchange(rs.pending, false)) return;
  session_cmd::Resize again;
  again.w = rs.pending_w;
  again.h = rs.pending_h;
  again.restore = false;
  if (auto tx = st.shared->inbox.upgrade()) (void)tx->send(SessionCmd{again});
}

rt::Awaitable<void> video_resize(LoopState& st, session_cmd::Resize req, ResizeEnv env) {
  SessionShared& s = *st.shared;
  const util::Clock& clock = *s.clock;
  auto platform = s.platform;
  auto& rs = st.video.resize;

  if (!req.restore) {
    if (rs.last_change && clock.now() - *rs.last_change < kResizeHold) {
      rs.pending = true;
      rs.pending_w = req.w;
      rs.pending_h = req.h;
      if (!st.video.replay_running) {
        st.video.replay_running = true;
        st.video.replay_at = *rs.last_change + kResizeHold;
      }
      co_return;
    }
  } else {
    rs.pending = false;
  }

  const std::uint32_t i = s.shown_display.load();
  if (i == kAllDisplays) co_return;
  if (rs.active && rs.display != i) display_mode_restore(st);
  const Size former = rs.active ? Size{rs.former_w, rs.former_h} : display_size(*platform, i);

  std::optional<platform::DisplayMode> chosen;
  if (!req.restore && platform->display_list().size() <= 1 &&
      std::uint64_t{former.first} * 10 <= std::uint64_t{former.second} * 21) {
    std::function<std::vector<platform::DisplayMode>()> list = [platform, i] { return platform->display_modes(i); };
    const auto modes =
        (co_await bounded_call(*env.pool, std::move(list))).value_or(std::vector<platform::DisplayMode>());
    chosen = choose_display_mode(modes, req.w, req.h, former.first, former.second);
  }
  const Size target = chosen ? Size{chosen->w, chosen->h} : former;
  const Size before = display_size(*platform, i);

  if (target != before) {
    std::optional<std::string> failure;
    if (chosen) {
      std::function<std::string()> set = [platform, i, mode = *chosen]() -> std::string {
        auto r = platform->resize_display(i, mode.w, mode.h);
        return r ? std::string() : (r.error().message.empty() ? std::string("blad") : r.error().message);
      };
      auto done = co_await bounded_call(*env.pool, std::move(set));
      if (!done) {
        failure = "timeout";
      } else if (!done->empty()) {
        failure = std::move(*done);
      }
    } else {
      std::function<bool()> restore = [platform, i] {
        platform->restore_display_size(i);
        return true;
      };
      if (!co_await bounded_call(*env.pool, std::move(restore))) failure = "timeout";
    }
    if (failure) {
      log::warn(kLogTarget, "sesja {}: zmiana rozdzielczosci: {}", s.session_id, *failure);
    } else {
      rs.last_change = clock.now();
      rs.active = chosen.has_value();
      if (rs.active) {
        rs.display = i;
        rs.former_w = former.first;
        rs.former_h = former.second;
      }
      st.resolution_changed = rs.active;
      log::info(kLogTarget, "sesja {}: rozdzielczosc ekranu {} -> {} (okno {}x{})", s.session_id, i, size_text(target),
                req.w, req.h);
      // Bounded by count too, so that a clock that does not move with the waits cannot hold the loop.
      for (auto polls = kResizeHold / kResizePoll;
           polls > 0 && display_size(*platform, i) != target && clock.now() - *rs.last_change < kResizeHold; --polls) {
        co_await env.sleep(kResizePoll);
      }
      co_await env.sleep(kResizeSettle);
      video_sizes(st, i);
      const auto plan = video_plan(st, clock.now());
      if (st.media) {
        if (auto error = capture_restart(*st.media, i, plan.target_width, clock.now())) {
          to_host_capture(s, std::move(*error));
        }
      }
    }
  }

  const Size after = display_size(*platform, i);
  if (after != before) {
    json::Value data = json::Value::object();
    data.add("w", after.first);
    data.add("h", after.second);
    data.add("restore", !rs.active);
    st.recorder.timeline_event("display_mode", std::move(data));
  }
  st.outbox.emplace_back(host_msg::Resize{after.first, after.second, former.first, former.second, rs.active});
}

void video_lossless_tick(LoopState& st, rt::TimePoint now) {
  SessionShared& s = *st.shared;
  auto& ls = st.video.still;
  const std::uint64_t counter = st.video.shared->with_stats([](const media::EncoderStats& c) { return c.distinct; });
  const std::uint32_t i = s.shown_display.load();
  const bool hold = s.platform->blackout_active();
  if (hold && ls.shown) {
    still_clear(st);
    return;
  }
  if (counter != ls.last_counter) {
    ls.last_counter = counter;
    ls.last_change = now;
    still_clear(st);
    return;
  }
  const bool same = ls.shown && ls.display == i && ls.counter == counter;
  if (hold || !st.authorized || ls.still_busy->load() || !st.video.quality.lossless_ok() || same ||
      (ls.last_change && now - *ls.last_change < kStillDelay) || !st.lossless_channel) {
    return;
  }
  ls.shown = true;
  ls.display = i;
  ls.counter = counter;
  const std::uint32_t id = ls.still_generation->fetch_add(1) + 1;
  ls.still_busy->store(true);
  st.video.still_job =
      StillJob{st.lossless_channel, ls.still_busy, ls.still_generation, ls.channel_closed, nullptr, i, id};
}

bool video_tick_measures(LoopState& st, rt::TimePoint now, const media::EncoderStats& counters, double captured_fps,
                         double sent_fps) {
  SessionShared& s = *st.shared;
  auto& v = st.video;
  if (counters.changed != v.last_changes) {
    v.last_changes = counters.changed;
    activity_now(s);
  }
  if (counters.encoder_name == "openh264" && v.shared->settings().openh264_main != 0 &&
      v.encode_limit != kSoftwareEncodeLimit) {
    v.encode_limit = kSoftwareEncodeLimit;
    video_sizes(st, s.shown_display.load());
  }
  v.quality.scale_step(now, captured_fps >= 2.0, sent_fps);
  const std::uint32_t i = s.shown_display.load();
  const Size d = display_size(*s.platform, i);
  if (d == v.seen_size) return false;
  log::info(kLogTarget, "sesja {}: ekran {} ma teraz {}", s.session_id, i, size_text(d));
  v.seen_size = d;
  video_sizes(st, i);
  return true;
}

void video_tick_capture(LoopState& st, rt::TimePoint now, bool size_changed) {
  if (!st.media) return;
  const std::uint32_t width = st.video.shared->settings().target_width;
  const auto& retry_at = st.video.capture_retry_at;
  const bool retry = !st.media->encoder.capture && (!retry_at || now >= *retry_at);
  if (size_changed || width != st.media->encoder.target_width || retry) capture_restart_selected(st, now, true);
}

void video_tick_host(LoopState& st, rt::TimePoint now) {
  SessionShared& s = *st.shared;
  platform::Platform& p = *s.platform;
  if (auto idle = p.user_idle_time(); idle && *idle <= 2s) activity_now(s);
  auto state = p.screen_locked();
  if (state == st.video.screen_state) return;
  log::info(kLogTarget, "sesja {}: stan ekranu hosta {}", s.session_id,
            state ? fmt::format("Some(\"{}\")", *state) : std::string("None"));
  const std::string text = state.value_or("normal");
  if (st.authorized) {
    json::Value data = json::Value::object();
    data.add("state", text);
    st.pending_journal.emplace_back("host_state", std::move(data));
  }
  st.outbox.emplace_back(host_msg::HostState{text, p.secure_attention_available()});
  if (!state) capture_restart_selected(st, now, false);
  st.video.screen_state = std::move(state);
}

void video_tick_wake(LoopState& st, rt::TimePoint now) {
  auto& v = st.video;
  if (v.screen_state != std::optional<std::string>("display_off")) return;
  if (v.wake_at && now - *v.wake_at < kWakeEvery) return;
  v.wake_at = now;
  v.wake_pending = true;
}

void video_tick_failures(LoopState& st, rt::TimePoint now, const media::EncoderStats& counters) {
  if (!st.media) return;
  SessionShared& s = *st.shared;
  auto& v = st.video;
  // A start that failed was told at once; its retries do not repeat it.
  if (!st.media->encoder.capture && v.capture_told) return;
  const auto since = now - st.media->capture_started;
  const auto seconds = since.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(since).count() : 0;
  auto code =
      media::encoder_failure_code(media::encoder_status(counters), static_cast<std::uint64_t>(seconds),
                                  st.media->encoder.profile, media::capture_status(counters, st.media->encoder));
  if (!code) {
    v.last_failure.reset();
    return;
  }
  const bool repeat = v.last_failure && v.last_failure->first == code->code;
  if (repeat && !(code->code == "hq_encoder_failed" && now - v.last_failure->second > kHqFailureRepeat)) return;
  v.last_failure = std::make_pair(code->code, now);
  log::warn(kLogTarget, "sesja {}: {}: {}", s.session_id, code->code, code->message);
  st.outbox.emplace_back(host_msg::Error{code->code, code->message});
  if (code->code == "capture_failed") to_host_capture(s, code->message);
}

}  // namespace pontra::session
