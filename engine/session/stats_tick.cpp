#include "engine/session/stats_tick.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/log/log.hpp"
#include "engine/session/grade.hpp"
#include "engine/session/shared.hpp"
#include "engine/summary/recorder.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::session {
namespace {

std::uint64_t delta(std::uint64_t earlier, std::uint64_t later) { return later >= earlier ? later - earlier : 0; }

double clamp_estimate(double e) { return std::clamp(e, media::kMinEstimate, media::kMaxEstimate); }

std::optional<double> finite(std::optional<double> v) {
  if (v && std::isnan(*v)) return std::nullopt;
  return v;
}

MediaCounters media_counters(const media::EncoderStats& s) {
  MediaCounters c;
  c.frames_sent = s.frames;
  c.bytes_sent = s.bytes;
  c.encode_us = s.encode_us;
  c.latency_us = s.send_latency_us;
  c.latency_samples = s.send_count;
  c.frames_captured = s.captured;
  c.width = s.enc_width;
  c.height = s.enc_height;
  c.qp_sum = s.qp_sum;
  c.qp_samples = s.qp_count;
  c.keyframes = s.key_frames;
  c.dropped_a = s.dropped;
  c.dropped_b = s.session_counter;
  c.capture_busy_us = s.capture_us;
  c.qp_min = s.qp_min;
  c.qp_max = s.qp_max;
  c.refine_qp = s.refine_qp;
  c.encoder = s.encoder_name;
  if (!s.refine_name.empty()) c.refine_encoder = s.refine_name;
  return c;
}

QualityView quality_view(const media::QualityCtl& q, const media::EncoderSettings& plan, capture::CodecProfile codec) {
  QualityView v;
  v.target_bitrate = plan.bitrate;
  v.max_fps = plan.fps;
  v.mode = q.request().mode;
  v.capture_width = q.capture_w();
  v.capture_height = q.capture_h();
  v.scale = q.scale();
  v.viewer_fps_cap = q.fps_ceiling();
  v.hq = q.high_quality();
  v.reduced_rate = codec == capture::CodecProfile::H265Main || codec == capture::CodecProfile::Av1Main;
  v.lossless_requested = q.request().lossless;
  v.lossless_allowed = q.lossless_allowed();
  return v;
}

// Step 4 without fresh feedback: the legacy estimator, capped by the shared estimate when one exists.
void estimate_from_legacy(StatsState& state, std::optional<media::SharedBwe> bwe, rt::TimePoint now, bool new_report,
                          double loss, std::optional<double> report_rtt) {
  if (bwe) {
    const auto r =
        media::legacy_bwe_update(state.legacy, now, new_report, report_rtt.has_value(), loss, report_rtt.value_or(0));
    const auto [seen, shared_estimate] = bwe->estimate();
    const double capped = std::min(r.estimate, seen ? shared_estimate : 2 * state.start_rate);
    state.estimate = clamp_estimate(capped);
    bwe->set_estimate(state.estimate);
    state.link = media::NetStats{r.latest_rtt, capped, r.last_loss};
  } else {
    const auto r = media::legacy_bwe_update(state.legacy, now, new_report, false, loss, 0);
    state.estimate = clamp_estimate(r.estimate);
    state.link = media::NetStats{report_rtt, r.estimate, r.last_loss};
  }
}

std::string json_text(const json::Value& stats, std::string_view key) {
  const auto* v = stats.find(key);
  return v ? json::write(*v) : "null";
}

std::uint64_t kilo(const json::Value* v) {
  const auto n = v && v->is_integer() ? v->as_u64() : std::nullopt;
  return n.value_or(0) / 1000;
}

template <class T>
std::string count_text(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "?";
}

}  // namespace

StatsState stats_start(double start_rate, bool high_fps, rt::TimePoint started) {
  StatsState st;
  st.start_rate = start_rate;
  st.estimate = start_rate;
  st.previous_at = started;
  st.legacy = media::LegacyBwe::create(start_rate, high_fps);
  const auto r = media::legacy_bwe_update(st.legacy, started, false, false, 0, 0);
  st.link = media::NetStats{r.latest_rtt, r.estimate, r.last_loss};
  return st;
}

void estimate_from_feedback(StatsState& state, const media::BweSnapshot& snapshot, std::optional<double> report_rtt) {
  state.estimate = clamp_estimate(snapshot.estimate);
  // The older estimator carries on from here when the feedback stalls.
  state.legacy.estimate = state.estimate;
  const auto a = finite(snapshot.rtt_ms);
  const auto b = finite(report_rtt);
  std::optional<double> rtt = a && b ? std::min(*a, *b) : a ? a : b;
  state.link = media::NetStats{rtt, snapshot.estimate, snapshot.loss};
}

std::uint32_t transfer_window(const media::NetStats& link) {
  if (!link.rtt_ms) return kMinTransferWindow;
  const double w = link.estimate * 0.125 * *link.rtt_ms / 1000;
  if (!(w >= kMinTransferWindow)) return kMinTransferWindow;  // NaN too
  if (w >= kMaxTransferWindow) return kMaxTransferWindow;
  return static_cast<std::uint32_t>(w);
}

std::string stats_route_line(std::string_view session_id, const json::Value& route, const media::NetStats& link,
                             std::optional<double> queue_delay_ms, const std::optional<viewer_msg::Vstats>& viewer) {
  const auto whole = [](std::optional<double> v) { return v ? fmt::format("{:.0f}", *v) : std::string("?"); };
  const viewer_msg::Vstats none;
  const auto& v = viewer ? *viewer : none;
  const bool seen = viewer.has_value();
  return fmt::format(
      "sesja {}: trasa {} | rtt {} ms kolejka {} ms | podglad bufor {} ms straty {} nack {} pli {} zamrozenia {} "
      "odebrane {} fps",
      session_id, route_label(route), whole(link.rtt_ms), whole(queue_delay_ms),
      media::opt_number_text(seen ? v.jb_ms : std::nullopt), count_text(seen ? v.lost : std::nullopt),
      count_text(seen ? v.nack : std::nullopt), count_text(seen ? v.pli : std::nullopt),
      count_text(seen ? v.freezes : std::nullopt), media::opt_number_text(seen ? v.recv_fps : std::nullopt));
}

std::string stats_media_line(std::string_view session_id, const json::Value& stats,
                             const media::EncoderSettings& plan) {
  const auto j = [&](std::string_view key) { return json_text(stats, key); };
  return fmt::format(
      "sesja {}: {} {}x{} {}fps {}kb/s cel {}kb/s qp {} (min {} max {}) dosylanie qp {} tryb {} plan {}px{} | "
      "przechwytywanie {} opoznienie {}ms kodowanie {}ms | przechwycone {}fps (zajete {}) kluczowe {}/s zgubione "
      "{}/s powod {}",
      session_id, j("encoder"), j("w"), j("h"), j("fps"), kilo(stats.find("bitrate")), plan.bitrate / 1000, j("qp"),
      j("qp_min"), j("qp_max"), j("refine_qp"), j("mode"), plan.target_width, plan.openh264_main ? " (programowy)" : "",
      j("capture"), j("lat_ms"), j("enc_ms"), j("cap_fps"), j("cap_busy"), j("keys_s"), j("dropped_s"),
      j("fps_reason"));
}

void stats_tick(StatsState& state, StatsCtx& ctx, rt::TimePoint now) {
  SessionShared& s = ctx.shared;
  const StatsHooks& hooks = ctx.hooks;

  // The viewer's report on the video stream counts as new when its measurement count moved.
  bool new_report = false;
  double loss = 0;
  if (ctx.remote && ctx.remote->round_trip_time_measurements != 0) {
    loss = ctx.remote->fraction_lost_ratio();
    new_report = ctx.remote->round_trip_time_measurements != state.remote_reports;
    state.remote_reports = ctx.remote->round_trip_time_measurements;
  }
  const auto report_rtt = rtt_from_stats(ctx.report);

  if (ctx.bwe && ctx.bwe->fresh_at(now)) {
    estimate_from_feedback(state, ctx.bwe->snapshot(), report_rtt);
  } else {
    estimate_from_legacy(state, ctx.bwe, now, new_report, loss, report_rtt);
  }
  s.clip->send_limit.store(transfer_window(state.link));

  const media::EncoderStats counters = ctx.video.take_stats();
  const double dt = std::max(0.001, std::chrono::duration<double>(now - state.previous_at).count());
  const double captured_fps = static_cast<double>(delta(state.previous.captured, counters.captured)) / dt;
  const double sent_fps = static_cast<double>(delta(state.previous.frames, counters.frames)) / dt;
  if (hooks.video_checks) hooks.video_checks(StatsStep{now, dt, counters, state.previous, captured_fps, sent_fps});

  RouteTick route;
  if (hooks.route_watch) route = hooks.route_watch(ctx.report);
  if (route.relayed) ctx.quality.set_relayed(*route.relayed);

  const media::EncoderSettings plan = ctx.quality.step(now, state.link, captured_fps >= 2.0);
  ctx.video.set_settings(plan);
  if (hooks.plan_written) hooks.plan_written(plan, now);

  const NetworkFigures network{state.link.rtt_ms, state.link.estimate, state.link.loss, ctx.quality.network_limited()};
  json::Value msg = quality_grade(media_counters(state.previous), media_counters(counters), dt,
                                  quality_view(ctx.quality, plan, ctx.codec), network, ctx.codec, ctx.lossless_channel);
  msg.add("capture", ctx.capture);

  if (const auto* keys = route.stats_keys.if_object())
    for (const auto& m : *keys) msg.add(m.key, m.value);
  for (const auto& line : route.log_lines) log::info(kLogTarget, "{}", line);

  if (state.ticks % 30 == 0 && log::enabled(log::Level::info, kLogTarget)) {
    const auto queue = ctx.bwe ? std::optional<double>(ctx.bwe->queue_delay_ms()) : std::nullopt;
    log::info(kLogTarget, "{}", stats_route_line(s.session_id, route.route, state.link, queue, ctx.viewer));
    log::info(kLogTarget, "{}", stats_media_line(s.session_id, msg, plan));
  }
  ++state.ticks;

  ctx.recorder.media_stats_entry(msg, ctx.quality.capture_w(), ctx.quality.capture_h());

  if (route.connected) ctx.journal.emplace_back("connected", std::move(*route.connected));
  if (route.cap_initial && ctx.bwe) media::SharedBwe(*ctx.bwe).cap_initial();  // a handle on the same estimate
  ctx.recorder.route_entry(std::move(route.route));

  ctx.outbox.emplace_back(host_msg::Json{std::move(msg)});

  if (hooks.journal_transfer) hooks.journal_transfer();
  if (state.ticks % 60 == 0) journal_activity(s);
  if (hooks.window_journal) hooks.window_journal(now);

  for (const auto* step : {&hooks.journal_watch, &hooks.input_agent, &hooks.host_screen, &hooks.privacy_ended,
                           &hooks.display_wake, &hooks.wallpaper_auto, &hooks.failures})
    if (*step) (*step)(now);

  state.previous = counters;
  state.previous_at = now;
}

void bitrate_tick(const BitrateCtx& ctx, rt::TimePoint now) {
  if (!ctx.bwe || !ctx.bwe->fresh_at(now)) return;
  const std::uint32_t limit = ctx.quality.bitrate_limit(ctx.bwe->estimate().second);
  media::EncoderSettings settings = ctx.video.settings();
  const double current = settings.bitrate;
  if (std::abs(static_cast<double>(limit) - current) <= 0.03 * current) return;
  settings.bitrate = limit;
  ctx.video.set_settings(settings);
}

}  // namespace pontra::session
