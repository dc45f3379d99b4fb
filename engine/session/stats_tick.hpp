#pragma once

// The host session's two statistics ticks, as a plain state and handlers with an explicit `now`.
//
// Once a second the session measures its video path and its link: it feeds the bandwidth estimate and the quality
// controller, sends the viewer its "stats" message, hands a media sample to the summary and, every thirtieth tick,
// logs a route line and a media line. Every 100 ms it keeps the encoder's bit rate in line with a fresh estimate.
// The steps that belong to other topics (video supervision, route watch, privacy, input, journal watch) run through
// `StatsHooks` in their fixed places; an unset hook does nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/capture/encoder.hpp"
#include "engine/media/bwe.hpp"
#include "engine/media/link.hpp"
#include "engine/media/quality.hpp"
#include "engine/media/video_shared.hpp"
#include "engine/protocol/host_msg.hpp"
#include "engine/protocol/viewer_msg.hpp"
#include "engine/rt/interval.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/rtc/rtcp_reports.hpp"
#include "engine/session/route.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::summary {
class SummaryRecorder;
}

namespace pontra::session {

struct SessionShared;

// The transfer window's bounds, in bytes.
inline constexpr std::uint32_t kMinTransferWindow = 131072;
inline constexpr std::uint32_t kMaxTransferWindow = 4194304;

struct StatsState {
  std::uint64_t remote_reports = 0;  // the remote report's measurement count seen last
  media::EncoderStats previous;      // the counters of the previous tick
  rt::TimePoint previous_at{};
  std::uint64_t ticks = 0;
  double start_rate = 0;  // the session's starting bit rate
  double estimate = 0;    // bit/s, within 300000..20000000 once the ticks run
  media::NetStats link;
  media::LegacyBwe legacy;
};

// The state at the session's start at `started`: the starting rate as the estimate, the legacy estimator cleared
// with its ceiling for `high_fps` and its first update (no report, no round trip) as the link.
StatsState stats_start(double start_rate, bool high_fps, rt::TimePoint started);

// What the video checks of the one-second tick read.
struct StatsStep {
  rt::TimePoint now;
  double dt = 0;  // seconds since the previous tick, at least 0.001
  const media::EncoderStats& counters;
  const media::EncoderStats& previous;
  double captured_fps = 0;
  double sent_fps = 0;
};

struct StatsHooks {
  // After the counters are copied: activity time, software encoder size, scale step, display-size check.
  std::function<void(const StatsStep&)> video_checks;
  // After the plan is written into the encoder settings: the capture restart when the video needs one.
  std::function<void(const media::EncoderSettings&, rt::TimePoint)> plan_written;
  // The route watch over this tick's report; its result is applied in three places of the tick.
  std::function<RouteTick(const rtc::StatsReport&)> route_watch;
  // The clipboard-transfer records to the journal and the timeline.
  std::function<void()> journal_transfer;
  // After the activity journal: the foreground-window journal.
  std::function<void(rt::TimePoint)> window_journal;
  // The end of the tick, in this order.
  std::function<void(rt::TimePoint)> journal_watch;
  std::function<void(rt::TimePoint)> input_agent;
  std::function<void(rt::TimePoint)> host_screen;
  std::function<void(rt::TimePoint)> privacy_ended;
  std::function<void(rt::TimePoint)> display_wake;
  std::function<void(rt::TimePoint)> wallpaper_auto;
  std::function<void(rt::TimePoint)> failures;
};

// What one one-second tick works on. The caller fetches the statistics report and the video track's remote report
// right before the tick.
struct StatsCtx {
  SessionShared& shared;  // the session id, the transfer window, the activity counters
  media::VideoShared& video;
  media::QualityCtl& quality;
  const std::optional<media::SharedBwe>& bwe;
  summary::SummaryRecorder& recorder;
  std::vector<HostMsg>& outbox;                               // the "stats" message goes here
  std::vector<std::pair<std::string, json::Value>>& journal;  // the "connected" entry goes here
  const rtc::StatsReport& report;                             // the peer connection's
  const std::optional<rtc::RemoteInboundStats>& remote;       // the viewer's report on the video track
  const std::optional<viewer_msg::Vstats>& viewer;            // the latest "vstats"
  std::string capture;                                        // the platform's capture backend name
  capture::CodecProfile codec = capture::CodecProfile::H264ConstrainedBaseline;
  bool lossless_channel = false;
  const StatsHooks& hooks;
};

// One one-second tick at `now`.
void stats_tick(StatsState& state, StatsCtx& ctx, rt::TimePoint now);

struct BitrateCtx {
  const std::optional<media::SharedBwe>& bwe;
  const media::QualityCtl& quality;
  media::VideoShared& video;
};

// One 100 ms tick: with feedback under 3 s old, the encoder's bit rate becomes the controller's limit for the
// estimate when the two differ by more than 3 % of the setting.
void bitrate_tick(const BitrateCtx& ctx, rt::TimePoint now);

// The estimate step with feedback under 3 s old: the session's estimate from the snapshot within 300000..20000000,
// the link from the snapshot with the smaller of its round trip and the report's (`report_rtt_ms`).
void estimate_from_feedback(StatsState& state, const media::BweSnapshot& snapshot, std::optional<double> report_rtt_ms);

// The bandwidth-delay product in bytes, within `kMinTransferWindow`..`kMaxTransferWindow`; the minimum without a
// round trip.
std::uint32_t transfer_window(const media::NetStats& link);

// "sesja {}: trasa {} | rtt {} ms kolejka {} ms | podglad bufor {} ms straty {} nack {} pli {} zamrozenia {} odebrane
// {} fps", "?" for each missing value. `queue_delay_ms`: none without a shared estimate.
std::string stats_route_line(std::string_view session_id, const json::Value& route, const media::NetStats& link,
                             std::optional<double> queue_delay_ms, const std::optional<viewer_msg::Vstats>& viewer);
// The media line over the "stats" message and the plan, message values in their JSON form.
std::string stats_media_line(std::string_view session_id, const json::Value& stats, const media::EncoderSettings& plan);

}  // namespace pontra::session
