#include "engine/media/encoder_thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "engine/capture/encoder_probe.hpp"
#include "engine/capture/openh264_codec.hpp"
#include "engine/log/log.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr std::string_view kTarget = "krv_core::encoder";
constexpr Ms kBuildRetry{500};
constexpr std::size_t kBusyPictures = 16;  // pictures a second from which only the sampled signature is compared

std::string_view profile_name(CodecProfile p) { return capture::codec_profile_label(p); }

bool is_h264(CodecProfile p) { return !high_quality_profile(p); }

std::uint32_t refine_bitrate(const EncoderSettings& s) {
  if (s.hq) {
    const std::uint64_t tripled = 3ull * s.bitrate;
    std::uint32_t b =
        tripled > std::numeric_limits<std::uint32_t>::max() ? 40'000'000 : static_cast<std::uint32_t>(tripled);
    if (s.max_detail && s.bitrate < 6'000'000) return b;
    return std::clamp<std::uint32_t>(b, 8'000'000, 40'000'000);
  }
  if (s.bitrate >= (1u << 31)) return 16'000'000;
  return std::clamp<std::uint32_t>(2 * s.bitrate, 4'000'000, 16'000'000);
}

std::uint32_t refine_qp_cap(const EncoderSettings& s) {
  if (s.max_detail) return s.bitrate < 6'000'000 ? 22 : 10;
  if (s.hq) return 12;
  return (s.bitrate < 6'000'000 || s.qp_cap_on == 0) ? 22 : 16;
}

// The fields whose change makes the main encoder take the settings again.
bool settings_differ(const EncoderSettings& a, const EncoderSettings& b) {
  if (a.bitrate != b.bitrate || a.fps != b.fps || a.target_width != b.target_width ||
      a.openh264_main != b.openh264_main || a.refine != b.refine || a.fixed_size != b.fixed_size || a.hq != b.hq ||
      a.max_detail != b.max_detail || a.qp_cap_on != b.qp_cap_on)
    return true;
  return a.qp_cap_on != 0 && a.qp_cap != b.qp_cap;
}

std::uint8_t qp_byte(std::uint32_t qp) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(qp, 51)); }

capture::EncoderSettings build_settings(const CapturedFrame& p, std::uint32_t bitrate, std::uint32_t fps,
                                        CodecProfile profile) {
  return {p.width, p.height, bitrate, fps, profile};
}

std::span<const std::uint8_t> luma_of(const CapturedFrame& p) {
  return std::span<const std::uint8_t>(p.data).first(std::min(p.data.size(), p.width * p.height));
}

bool same_picture(const std::optional<CapturedFrame>& current, const CapturedFrame& p) {
  if (!current || current->data.empty() || p.data.empty()) return false;
  return current->width == p.width && current->height == p.height && current->data == p.data;
}

// The change tests of a new picture; sets whether it counts as still and counts it in `changed`.
void test_changes(EncoderLoop& loop, VideoShared& shared, const CapturedFrame& p) {
  bool changed = false;
  if (loop.recent.size() >= kBusyPictures) {
    loop.kept_luma.reset();
    loop.current_still = false;
    if (p.data.empty())
      changed = frame_changed(loop.signature, std::nullopt, p.width, p.height);
    else
      changed = frame_changed(loop.signature, std::span<const std::uint8_t>(p.data), p.width, p.height);
  } else {
    std::vector<std::uint8_t> blank;
    std::span<const std::uint8_t> luma;
    if (p.data.empty()) {
      blank.assign(p.width * p.height * 3 / 2, 16);
      luma = std::span<const std::uint8_t>(blank).first(p.width * p.height);
    } else {
      luma = luma_of(p);
    }
    // A picture whose bytes fall short of its size is kept as it came and compares with nothing.
    const bool comparable = loop.kept_luma && loop.kept_width == p.width && loop.kept_height == p.height &&
                            luma.size() == p.width * p.height && loop.kept_luma->size() == luma.size();
    loop.current_still = comparable && picture_still(*loop.kept_luma, luma, p.width, p.height);
    loop.kept_luma.emplace(luma.begin(), luma.end());
    loop.kept_width = p.width;
    loop.kept_height = p.height;
    changed = frame_changed(loop.signature, std::span<const std::uint8_t>(*loop.kept_luma), p.width, p.height);
  }
  if (changed) shared.with_stats([](EncoderStats& s) { ++s.changed; });
}

void take_picture(EncoderLoop& loop, VideoShared& shared, const EncoderSettings& s, CapturedFrame p, Instant now) {
  const bool boxed = loop.fixed_size && (p.width != loop.fixed_size->first || p.height != loop.fixed_size->second);
  std::optional<bool> same;  // compared once when the picture is not letterboxed in between
  if (s.max_detail) {
    same = same_picture(loop.current, p);
    if (!*same) shared.with_stats([](EncoderStats& st) { ++st.distinct; });
  }
  if (boxed) {
    p = letterbox(p, loop.fixed_size->first, loop.fixed_size->second);
    same.reset();
  }
  // The same bytes again (a source that republishes a still screen) are no new picture: encoding them again would
  // cost a full encode each time and hold off the refreshes of the unchanged screen, which key on the last new one.
  if (same ? *same : same_picture(loop.current, p)) return;
  loop.recent.push_back(now);
  while (!loop.recent.empty() && now - loop.recent.front() > 1s) loop.recent.pop_front();
  test_changes(loop, shared, p);
  loop.current = std::move(p);
  loop.last_new_picture = now;
  loop.pending = true;
  loop.pending_counted = false;
  loop.refreshed = false;
}

bool key_allowed(const EncoderLoop& loop, const VideoShared& shared, Instant now) {
  return shared.key_request.load() && (!loop.last_key || now - *loop.last_key >= 1500ms);
}

struct Step {
  bool key = false;  // a key frame is allowed now
  bool due = false;
  bool still = false;
  bool long_gap = false;
};

void queue_frame(EncoderLoop& loop, VideoShared& shared, const EncodedSender& out, std::vector<std::uint8_t> bytes,
                 bool due, Instant now) {
  const Instant at = due ? loop.current->captured : now;
  auto r = out.try_send(EncodedFrame{std::move(bytes), at});
  if (!r.sent()) {
    shared.with_stats([](EncoderStats& s) { ++s.dropped; });
    shared.key_request.store(true);
  }
}

// The QP of a frame of an H.264 profile; each encoder's stream keeps its own parameter sets.
std::optional<std::uint32_t> frame_qp(EncoderLoop& loop, capture::H264QpState& state,
                                      const std::vector<std::uint8_t>& bytes) {
  if (!is_h264(loop.profile)) return std::nullopt;
  auto qp = capture::h264_frame_qp(state, bytes);
  if (!qp) return std::nullopt;
  return static_cast<std::uint32_t>(std::max(*qp, 0));
}

std::uint64_t micros(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0));
}

// Refine step; false when no refine encoder is at hand and the main encoder is to encode instead.
bool refine_step(EncoderLoop& loop, VideoShared& shared, const EncodedSender& out, const EncoderSettings& s,
                 const Step& step, Instant now) {
  const CapturedFrame& pic = *loop.current;
  const std::uint32_t q = refine_qp_cap(s);
  const std::uint32_t b = refine_bitrate(s);
  if (!loop.refine || loop.refine_width != pic.width || loop.refine_height != pic.height || loop.refine_q != q) {
    auto built = loop.deps.openh264_build(build_settings(pic, std::max(b, 100'000u), 1, loop.profile),
                                          qp_byte(std::max<std::uint32_t>(q, 12)));
    if (built) {
      loop.refine = std::move(*built);
      loop.refine_width = pic.width;
      loop.refine_height = pic.height;
      loop.refine_q = q;
      loop.refine_active = false;
    } else {
      log::warn(kTarget, "OpenH264 do dosylania: {}", built.error().message);
      if (!loop.refine) return false;
    }
  }
  const bool key = key_allowed(loop, shared, now);
  if (key) shared.key_request.store(false);
  loop.refine->reconfigure(b, 1);
  loop.last_encode_start = now;
  const auto started = std::chrono::steady_clock::now();
  auto r = loop.refine->encode(pic, key || !loop.refine_active);
  const auto took = micros(std::chrono::steady_clock::now() - started);
  if (r && !r->bytes.empty()) {
    const auto qp = frame_qp(loop, loop.refine_qp_state, r->bytes);
    const std::size_t len = r->bytes.size();
    shared.with_stats([&](EncoderStats& st) {
      ++st.frames;
      st.bytes += len;
      st.encode_us += took;
      st.refine_name = "openh264";
      if (qp) st.refine_qp = *qp;
      if (r->key) ++st.key_frames;
    });
    if (r->key) loop.last_key = now;
    queue_frame(loop, shared, out, std::move(r->bytes), step.due, now);
    loop.refine_active = true;
  }
  loop.refreshed = true;
  loop.pending = false;
  return true;
}

void drop_main(EncoderLoop& loop) {
  loop.main.reset();
  loop.applied.reset();
}

void main_step(EncoderLoop& loop, VideoShared& shared, const EncodedSender& out, const EncoderSettings& s,
               const Step& step, Instant now) {
  const CapturedFrame& pic = *loop.current;
  const bool hq = high_quality_profile(loop.profile);
  if (!loop.applied || settings_differ(*loop.applied, s)) {
    loop.main->reconfigure(s.bitrate, s.fps);
    // The encoder built for the openh264_main rule keeps its own cap of 16 while the quality step sets none.
    std::optional<std::uint8_t> cap;
    if (s.qp_cap_on != 0)
      cap = qp_byte(s.qp_cap);
    else if (loop.main_openh264)
      cap = 16;
    loop.main->set_qp_max(cap);
    loop.applied = s;
  }
  const bool key = key_allowed(loop, shared, now);
  if (key) shared.key_request.store(false);
  if (loop.refine_active) loop.handover = now;
  const bool force_key = key || !loop.main_delivered || loop.refine_active;
  const std::uint32_t boost = refine_bitrate(s);
  if (step.still) loop.main->reconfigure(boost, 1);
  loop.last_encode_start = now;
  const auto started = std::chrono::steady_clock::now();
  auto r = loop.main->encode(pic, force_key);
  if (force_key && r && r->bytes.empty()) r = loop.main->encode(pic, true);
  const auto took = micros(std::chrono::steady_clock::now() - started);
  if (step.still) {
    loop.refreshed = true;
    loop.main->reconfigure(s.bitrate, s.fps);
  }
  loop.refine_active = false;
  loop.pending = false;

  if (!r) {
    const std::string name(loop.main->name());
    log::warn(kTarget, "kodowanie klatki ({}): {}", name, r.error().message);
    if (loop.first_choice) {
      ++loop.encode_errors;
      drop_main(loop);
      shared.key_request.store(true);
      note_replacement(hq, loop.replacements, shared, loop.profile, now);
      if (loop.encode_errors >= 3) {
        if (loop.encode_errors == 3)
          log::warn(kTarget, "koder sprzetowy: {} bledy z rzedu - przechodze na programowy", loop.encode_errors);
        loop.first_choice = false;
      }
    }
    return;
  }
  if (r->bytes.empty()) {
    const std::uint64_t run = shared.with_stats([](EncoderStats& st) { return ++st.no_output_run; });
    if (!loop.first_choice) return;
    const std::string name(loop.main->name());
    if (!loop.main_delivered && run >= 15) {
      log::warn(kTarget, "koder {} nie oddal zadnej klatki ({} prob) - przechodze na programowy", name, run);
      drop_main(loop);
      shared.with_stats([](EncoderStats& st) { st.no_output_run = 0; });
      shared.key_request.store(true);
      note_replacement(hq, loop.replacements, shared, loop.profile, now);
      loop.first_choice = false;
    } else if (loop.main_delivered && run >= 3 && now - loop.last_output >= 3s) {
      ++loop.silences;
      log::warn(kTarget, "koder {} zamilkl ({} prob bez klatki) - nowy koder, zamilkniecie nr {}", name, run,
                loop.silences);
      drop_main(loop);
      shared.with_stats([](EncoderStats& st) { st.no_output_run = 0; });
      shared.key_request.store(true);
      note_replacement(hq, loop.replacements, shared, loop.profile, now);
      loop.first_choice = loop.silences < 2;
    }
    return;
  }

  loop.encode_errors = 0;
  loop.last_output = now;
  const auto qp = frame_qp(loop, loop.qp_state, r->bytes);
  const std::size_t len = r->bytes.size();
  const bool reset_tracker = hq && loop.replacements.count != 0 && now - loop.built_at >= 5s;
  if (reset_tracker) loop.replacements = {};
  shared.with_stats([&](EncoderStats& st) {
    if (qp) {
      st.qp_sum += *qp;
      ++st.qp_count;
      st.qp_min = st.qp_min ? std::min(*st.qp_min, *qp) : *qp;
      st.qp_max = st.qp_max ? std::max(*st.qp_max, *qp) : *qp;
      if (step.still) st.refine_qp = *qp;
    }
    st.no_output_run = 0;
    ++st.frames;
    st.bytes += len;
    st.encode_us += took;
    if (reset_tracker) st.report_failure = false;
    if (r->key) ++st.key_frames;
  });
  if (r->key) loop.last_key = now;
  loop.main_delivered = true;
  queue_frame(loop, shared, out, std::move(r->bytes), step.due, now);
}

// Builds the main encoder when needed; false (with a pause asked for) when that failed.
bool ensure_main(EncoderLoop& loop, VideoShared& shared, const EncoderSettings& s, bool openh264_wanted, Instant now,
                 PassResult& result) {
  const CapturedFrame& pic = *loop.current;
  const bool rebuild = !loop.main || loop.main_width != pic.width || loop.main_height != pic.height ||
                       (openh264_wanted != loop.main_openh264 && (openh264_wanted || loop.first_choice));
  if (!rebuild) return true;
  drop_main(loop);
  Result<std::unique_ptr<capture::VideoEncoder>> built =
      openh264_wanted
          ? loop.deps.openh264_build(
                build_settings(pic, std::max(s.bitrate, 100'000u), std::max<std::uint32_t>(s.fps, 1), loop.profile), 16)
          : loop.deps.make_encoder(build_settings(pic, s.bitrate, s.fps, loop.profile), loop.first_choice);
  if (!built) {
    ++loop.build_failures;
    log::error(kTarget, "koder {}: {}", profile_name(loop.profile), built.error().message);
    if (high_quality_profile(loop.profile) && loop.build_failures >= 6) {
      const bool first_report =
          shared.with_stats([](EncoderStats& st) { return !std::exchange(st.report_failure, true); });
      if (first_report || loop.build_failures == 6)
        log::error(kTarget, "koder {}: {} nieudanych prob z rzedu - zglaszam podgladowi", profile_name(loop.profile),
                   loop.build_failures);
    }
    result.pause = kBuildRetry;
    return false;
  }
  loop.main = std::move(*built);
  loop.main_width = pic.width;
  loop.main_height = pic.height;
  loop.main_openh264 = openh264_wanted;
  loop.main_delivered = false;
  const std::string name(loop.main->name());
  log::info(kTarget, "koder {} {}x{} {}", name, pic.width, pic.height, profile_name(loop.profile));
  const bool clear_report = loop.replacements.count == 0;
  shared.with_stats([&](EncoderStats& st) {
    st.encoder_name = name;
    st.enc_width = pic.width;
    st.enc_height = pic.height;
    if (clear_report) st.report_failure = false;
  });
  shared.key_request.store(true);
  loop.build_failures = 0;
  loop.built_at = now;
  loop.last_output = now;
  return true;
}

}  // namespace

bool high_quality_profile(CodecProfile profile) {
  return profile == CodecProfile::H265Main || profile == CodecProfile::Av1Main;
}

EncoderDeps encoder_deps(capture::LibrarySource source, std::function<bool()> ready) {
  EncoderDeps d;
  d.make_encoder = [source](const capture::EncoderSettings& s, bool first_choice) {
    return capture::encoder_create(s, first_choice, source);
  };
  d.openh264_build = [source](const capture::EncoderSettings& s,
                              std::uint8_t qp_max) -> Result<std::unique_ptr<capture::VideoEncoder>> {
    auto e = capture::openh264_encoder_new(s, qp_max, source);
    if (!e) return fail(e.error());
    return std::unique_ptr<capture::VideoEncoder>(std::make_unique<capture::OpenH264Encoder>(std::move(*e)));
  };
  d.library_ready = std::move(ready);
  d.sleep = [](Ms d) { std::this_thread::sleep_for(d); };
  d.now = [] { return std::chrono::steady_clock::now(); };
  return d;
}

EncoderDeps default_encoder_deps() {
  return encoder_deps(capture::default_library_source(),
                      [] { return capture::h264lib_state() || capture::h264lib_load().has_value(); });
}

bool frame_changed(SignatureState& state, std::optional<std::span<const std::uint8_t>> luma, std::size_t width,
                   std::size_t height) {
  if (!luma || width == 0 || height == 0 || luma->size() < width * height) {
    state.signature.reset();
    return true;
  }
  auto sig = capture::frame_signature(*luma, width, height);
  if (!state.signature || state.width != width || state.height != height) {
    state.signature = std::move(sig);
    state.width = width;
    state.height = height;
    return true;
  }
  const auto& kept = *state.signature;
  const std::size_t n = std::min(kept.size(), sig.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < n; ++i) differing += kept[i] != sig[i];
  // At most 0.5 % of the samples: the same picture (noise, a blinking cursor).
  if (static_cast<double>(differing) <= 0.005 * static_cast<double>(sig.size())) return false;
  state.signature = std::move(sig);
  return true;
}

bool picture_still(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> luma, std::size_t width,
                   std::size_t height) {
  if (previous.size() < width * height || luma.size() < width * height) return false;
  const std::size_t bw = (width + 15) / 16, bh = (height + 15) / 16;
  const std::size_t blocks = bw * bh;
  const auto limit = static_cast<std::size_t>(std::floor(0.02 * static_cast<double>(std::max<std::size_t>(blocks, 1))));
  std::size_t changed = 0;
  for (std::size_t by = 0; by < bh; ++by) {
    for (std::size_t bx = 0; bx < bw; ++bx) {
      const std::size_t x0 = bx * 16, cols = std::min<std::size_t>(16, width - x0);
      for (std::size_t y = by * 16; y < std::min(height, by * 16 + 16); ++y) {
        if (std::memcmp(&previous[y * width + x0], &luma[y * width + x0], cols) != 0) {
          ++changed;
          break;
        }
      }
      if (changed > limit) return false;
    }
  }
  return static_cast<double>(changed) <= 0.02 * static_cast<double>(blocks);
}

CapturedFrame letterbox(const CapturedFrame& picture, std::size_t width, std::size_t height) {
  const std::size_t W = width, H = height;
  CapturedFrame out;
  out.width = W;
  out.height = H;
  out.captured = picture.captured;
  const std::size_t cw = W / 2, ch = H / 2;
  out.data.assign(W * H + 2 * cw * ch, 128);
  std::fill(out.data.begin(), out.data.begin() + static_cast<std::ptrdiff_t>(W * H), 16);
  const std::size_t w = std::max<std::size_t>(picture.width, 2), h = std::max<std::size_t>(picture.height, 2);
  const double scale =
      std::min(static_cast<double>(W) / static_cast<double>(w), static_cast<double>(H) / static_cast<double>(h));
  auto even = [](double v) { return static_cast<std::size_t>(std::floor(v)) & ~std::size_t{1}; };
  const std::size_t sw = std::min(std::max<std::size_t>(even(static_cast<double>(w) * scale), 2), W);
  const std::size_t sh = std::min(std::max<std::size_t>(even(static_cast<double>(h) * scale), 2), H);
  const std::size_t x = (W - sw) / 2 & ~std::size_t{1};
  const std::size_t y = 2 * ((H - sh) / 4);
  const std::size_t sw_src = picture.width, sh_src = picture.height;
  const auto& src = picture.data;
  // Pictures without pixels (or too short for their size) stay black.
  if (sw_src == 0 || sh_src == 0 || src.size() < sw_src * sh_src + 2 * (sw_src / 2) * (sh_src / 2)) return out;
  for (std::size_t r = 0; r < sh; ++r) {
    const std::size_t sr = std::min(r * h / sh, sh_src - 1);
    for (std::size_t c = 0; c < sw; ++c) {
      const std::size_t sc = std::min(c * w / sw, sw_src - 1);
      out.data[(y + r) * W + x + c] = src[sr * sw_src + sc];
    }
  }
  const std::size_t scw = sw_src / 2, sch = sh_src / 2;
  if (scw == 0 || sch == 0) return out;
  const std::size_t src_u = sw_src * sh_src, src_v = src_u + scw * sch;
  const std::size_t dst_u = W * H, dst_v = dst_u + cw * ch;
  const std::size_t csw = sw / 2, csh = sh / 2, cx = x / 2, cy = y / 2;
  for (std::size_t r = 0; r < csh && cy + r < ch; ++r) {
    const std::size_t sr = std::min(r * (h / 2) / std::max<std::size_t>(csh, 1), sch - 1);
    for (std::size_t c = 0; c < csw && cx + c < cw; ++c) {
      const std::size_t sc = std::min(c * (w / 2) / std::max<std::size_t>(csw, 1), scw - 1);
      out.data[dst_u + (cy + r) * cw + cx + c] = src[src_u + sr * scw + sc];
      out.data[dst_v + (cy + r) * cw + cx + c] = src[src_v + sr * scw + sc];
    }
  }
  return out;
}

void note_replacement(bool high_quality, ReplacementTracker& tracker, VideoShared& shared, CodecProfile profile,
                      Instant now) {
  if (!high_quality) return;
  ++tracker.count;
  if (!tracker.first) tracker.first = now;
  if (tracker.count < 3 || now - *tracker.first < 3s) return;
  const bool newly = shared.with_stats([](EncoderStats& st) { return !std::exchange(st.report_failure, true); });
  if (newly)
    log::error(kTarget, "koder {}: {} wymian po awarii kodowania z rzedu - zglaszam podgladowi", profile_name(profile),
               tracker.count);
}

EncoderLoop::EncoderLoop(CodecProfile p, EncoderDeps d, Instant now)
    : profile(p),
      deps(std::move(d)),
      last_encode_start(now - 1s),
      last_new_picture(now),
      last_output(now),
      built_at(now) {}

PassResult encoder_pass(EncoderLoop& loop, VideoShared& shared, const EncodedSender& out, EncoderSettings s,
                        std::optional<CapturedFrame> picture, Instant now) {
  PassResult result;
  if (shared.stop.load() || out.is_closed()) {
    loop.main.reset();
    loop.refine.reset();
    loop.current.reset();
    loop.kept_luma.reset();
    result.end = true;
    return result;
  }
  const bool hq = high_quality_profile(loop.profile);
  if (hq) {
    s.openh264_main = 0;
    s.refine = 0;
    loop.first_choice = true;
  }
  if (!s.fixed_size) loop.fixed_size.reset();

  if (picture) take_picture(loop, shared, s, std::move(*picture), now);
  if (!loop.current) return result;

  const auto interval = std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(s.fps, 1));
  Step step;
  step.key = key_allowed(loop, shared, now);
  step.due = loop.pending && now - loop.last_encode_start + 4ms >= interval;
  if (!loop.pending && !loop.refreshed) {
    const bool handing_over = s.bitrate >= 3'000'000 && s.refine && !s.openh264_main && !loop.refine_active &&
                              loop.handover && now - *loop.handover < 2s;
    const auto t = handing_over ? 750ms : 300ms;
    step.still = now - loop.last_new_picture >= t;
  }
  step.long_gap = now - loop.last_encode_start >= 2s;
  if (!step.key && !step.due && !step.still && !step.long_gap) {
    if (loop.pending) result.due_at = loop.last_encode_start + interval - 4ms;
    return result;
  }

  // The encode step.
  if (!out.has_room() || s.paused) {
    if (loop.pending && !loop.pending_counted) {
      shared.with_stats([](EncoderStats& st) { ++st.dropped; });
      loop.pending_counted = true;
    }
    return result;
  }
  const bool lib_ok = (s.openh264_main || s.refine) && loop.deps.library_ready && loop.deps.library_ready();
  const bool openh264_wanted = lib_ok && s.openh264_main;
  if (!ensure_main(loop, shared, s, openh264_wanted, now, result)) return result;
  if (s.fixed_size && !loop.fixed_size) loop.fixed_size.emplace(loop.main_width, loop.main_height);

  const bool eligible = ((s.refine && lib_ok) || (openh264_wanted && !s.fixed_size)) &&
                        capture::within_level_52(loop.main_width, loop.main_height) && loop.main_delivered &&
                        (openh264_wanted || loop.refine_active || s.bitrate >= 3'000'000);
  bool use_refine = false;
  if (eligible) {
    if (step.still)
      use_refine = true;
    else if (loop.refine_active)
      use_refine = step.long_gap || key_allowed(loop, shared, now) ||
                   (step.due && loop.current_still && loop.recent.size() < kBusyPictures);
  }
  if (use_refine && refine_step(loop, shared, out, s, step, now)) return result;
  main_step(loop, shared, out, s, step, now);
  return result;
}

void encoder_thread_main(const std::shared_ptr<VideoShared>& shared, const EncodedSender& out, CodecProfile profile,
                         const EncoderDeps& deps) {
  EncoderLoop loop(profile, deps, deps.now());
  std::optional<Instant> due_at;
  for (;;) {
    const EncoderSettings settings = shared->settings();
    // Waits for a new picture, at most until the waiting one is due.
    std::chrono::microseconds wait = Ms(10);
    if (due_at)
      wait = std::clamp(std::chrono::ceil<std::chrono::microseconds>(*due_at - deps.now()),
                        std::chrono::microseconds(0), wait);
    auto picture = shared->take_frame(wait);
    const auto r = encoder_pass(loop, *shared, out, settings, std::move(picture), deps.now());
    if (r.end) return;
    due_at = r.due_at;
    if (r.pause.count() > 0) deps.sleep(r.pause);
  }
}

}  // namespace pontra::media
