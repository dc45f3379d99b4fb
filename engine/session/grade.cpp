#include "engine/session/grade.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/util/number.hpp"

namespace pontra::session {
namespace {

std::uint64_t delta(std::uint64_t earlier, std::uint64_t later) { return later >= earlier ? later - earlier : 0; }

json::Value number(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(); }

template <class T>
json::Value optional_value(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

std::string_view fps_reason(double fps, double cap_fps, double enc_ms, double dropped_s, double cap_busy,
                            double ceiling, bool net) {
  if (fps >= 0.8 * ceiling) return ceiling < 30 && net ? "network" : "ok";
  if (dropped_s > 0) return "network";
  if (fps * enc_ms >= 700 && cap_fps > fps + 1) return "encoder";
  if (cap_busy >= 0.7 && cap_fps < 0.8 * ceiling) return "capture";
  if (cap_fps <= fps + 1) return "static";
  if (std::max(std::min(cap_fps, ceiling), 1.0) * enc_ms >= 700) return "encoder";
  if (enc_ms >= 0.7 * 1000 / std::max(fps, 1.0)) return "encoder";
  return net ? "network" : "encoder";
}

std::string_view link_grade(const QualityView& q, const NetworkFigures& n) {
  const double k = q.reduced_rate ? 0.013 : 0.02;
  const double need = std::min(
      static_cast<double>(q.capture_width) * static_cast<double>(q.capture_height) * q.scale * q.scale * 15 * k, 3e6);
  const double rtt = n.rtt_ms.value_or(0);
  if (n.loss > 0.1 || rtt > 400 || 0.3 * need > n.estimate_bps) return "poor";
  if (rtt > 150 || n.loss > 0.02 || 0.8 * need > n.estimate_bps) return "fair";
  return "good";
}

}  // namespace

json::Value quality_grade(const MediaCounters& earlier, const MediaCounters& later, double seconds,
                          const QualityView& quality, const NetworkFigures& network, capture::CodecProfile codec,
                          bool lossless_channel) {
  const double t = seconds;
  const auto sent = delta(earlier.frames_sent, later.frames_sent);
  const double fps = static_cast<double>(sent) / t;
  const double cap_fps = util::round1(static_cast<double>(delta(earlier.frames_captured, later.frames_captured)) / t);
  const double enc_ms =
      sent == 0 ? 0.0
                : static_cast<double>(delta(earlier.encode_us, later.encode_us)) / static_cast<double>(sent) / 1000;
  const auto lat_samples = delta(earlier.latency_samples, later.latency_samples);
  const double lat_ms = lat_samples == 0
                            ? 0.0
                            : util::round1(static_cast<double>(delta(earlier.latency_us, later.latency_us)) /
                                           static_cast<double>(lat_samples) / 1000);
  const double dropped_s = util::round1(
      static_cast<double>(delta(earlier.dropped_a + earlier.dropped_b, later.dropped_a + later.dropped_b)) / t);
  const double cap_busy =
      util::round1(static_cast<double>(delta(earlier.capture_busy_us, later.capture_busy_us)) / 1e6 / t);
  const double keys_s = util::round1(static_cast<double>(delta(earlier.keyframes, later.keyframes)) / t);
  const auto bitrate = util::saturate_u64(static_cast<double>(delta(earlier.bytes_sent, later.bytes_sent)) * 8 / t);
  const auto qp_samples = delta(earlier.qp_samples, later.qp_samples);
  const json::Value qp = qp_samples == 0
                             ? json::Value()
                             : number(util::round1(static_cast<double>(delta(earlier.qp_sum, later.qp_sum)) /
                                                   static_cast<double>(qp_samples)));
  const double capture_width = quality.capture_width == 0 ? 1.0 : static_cast<double>(quality.capture_width);
  // The software encoder only ever sends Constrained Baseline, whatever was negotiated.
  const std::string_view codec_name = later.encoder == "openh264"
                                          ? capture::codec_profile_label(capture::CodecProfile::H264ConstrainedBaseline)
                                          : capture::codec_profile_label(codec);

  json::Value m = json::Value::object();
  m.add("t", "stats");
  m.add("fps", number(util::round1(fps)));
  m.add("cap_fps", number(cap_fps));
  m.add("captured_total", later.frames_captured);
  m.add("sent_total", later.frames_sent);
  m.add("bitrate", bitrate);
  m.add("target_bitrate", quality.target_bitrate);
  m.add("viewer_fps_cap", quality.viewer_fps_cap);
  m.add("max_fps", quality.max_fps);
  m.add("w", later.width);
  m.add("h", later.height);
  m.add("rtt_ms", network.rtt_ms ? number(util::round1(*network.rtt_ms)) : json::Value());
  m.add("loss", number(util::round3(network.loss)));
  m.add("encoder", later.encoder);
  m.add("codec", codec_name);
  m.add("hq", quality.hq);
  m.add("enc_ms", number(util::round1(enc_ms)));
  m.add("qp", qp);
  m.add("qp_min", optional_value(later.qp_min));
  m.add("qp_max", optional_value(later.qp_max));
  m.add("refine_qp", optional_value(later.refine_qp));
  m.add("refine_encoder", optional_value(later.refine_encoder));
  m.add("scale", number(util::round1(static_cast<double>(later.width) / capture_width)));
  m.add("lat_ms", number(lat_ms));
  m.add("mode", quality_mode_name(quality.mode));
  m.add("quality", link_grade(quality, network));
  m.add("keys_s", number(keys_s));
  m.add("dropped_s", number(dropped_s));
  m.add("cap_busy", number(cap_busy));
  m.add("fps_reason",
        fps_reason(fps, cap_fps, enc_ms, dropped_s, cap_busy, static_cast<double>(quality.max_fps), network.fps_net));
  m.add("fps_net", network.fps_net);
  m.add("lossless_ok",
        lossless_channel && quality.lossless_requested ? json::Value(quality.lossless_allowed) : json::Value());
  return m;
}

std::vector<std::string_view> caps_feature_list(bool help) {
  static constexpr std::string_view kBase[] = {"journal",
                                               "quality",
                                               "stats",
                                               "displays",
                                               "diag",
                                               "error",
                                               "clip",
                                               "chat",
                                               "recording",
                                               "perm",
                                               "clip_image",
                                               "files",
                                               "wallpaper",
                                               "privacy",
                                               "text",
                                               "cursor",
                                               "host_settings",
                                               "modules",
                                               "trust_request",
                                               "diag_upload",
                                               "clip_policy",
                                               "text_focus",
                                               "files_dest",
                                               "hq",
                                               "idle",
                                               "type_keys",
                                               "type_keys_stop",
                                               "fm",
                                               "uninstall_onscreen",
                                               "ptr",
                                               "multi_window"};
  std::vector<std::string_view> out(std::begin(kBase), std::end(kBase));
  if (help) out.erase(out.begin());
  return out;
}

std::vector<std::string> ice_url_schemes(const std::vector<IceServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers)
    for (const auto& url : s.urls) out.push_back(url.substr(0, url.find(':')));
  return out;
}

std::vector<std::string> display_texts(const std::vector<ScreenInfo>& displays) {
  std::vector<std::string> out;
  for (const auto& d : displays) out.push_back(fmt::format("{}x{}{}", d.w, d.h, d.primary ? " glowny" : ""));
  return out;
}

std::string hidden_window_texts(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

std::vector<std::string> tool_names(const json::Value& tools) {
  std::vector<std::string> out;
  if (const auto* items = tools.if_array()) {
    for (const auto& item : *items) {
      const auto* name = item.find("name");
      if (name && name->if_string()) out.push_back(*name->if_string());
    }
  }
  return out;
}

std::vector<std::filesystem::path> plain_file_paths(const std::vector<std::string>& names,
                                                    const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& name : names) {
    // "." and ".." would name the folder itself or its parent, which is not a file of the folder.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) continue;
    out.push_back(folder / name);
  }
  return out;
}

}  // namespace pontra::session
