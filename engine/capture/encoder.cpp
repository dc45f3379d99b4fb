#include "engine/capture/encoder.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>

#include "engine/capture/openh264_codec.hpp"

namespace pontra::capture {
namespace {

constexpr std::uint32_t kMinBitrate = 100'000;
constexpr std::uint32_t kMaxCodecBitrate = 200'000'000;

std::uint8_t clamp_qp(unsigned qp) { return static_cast<std::uint8_t>(std::clamp(qp, 12u, 51u)); }

}  // namespace

std::string_view codec_profile_label(CodecProfile profile) {
  switch (profile) {
    case CodecProfile::H264ConstrainedBaseline:
      return "H264 Constrained Baseline";
    case CodecProfile::H264Main:
      return "H264 Main";
    case CodecProfile::H264High:
      return "H264 High";
    case CodecProfile::H265Main:
      return "H265 Main";
    case CodecProfile::Av1Main:
      return "AV1 Main";
  }
  return "?";
}

LibrarySource default_library_source() {
  return [] { return h264lib_load(); };
}

std::uint16_t openh264_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return static_cast<std::uint16_t>(std::clamp(n, 1, 4));
}

Result<std::unique_ptr<OpenH264Codec>> openh264_encoder_build(const EncoderSettings& settings, std::uint8_t qp_max,
                                                              bool frame_skip, std::uint16_t threads,
                                                              const LibrarySource& source) {
  OpenH264CodecConfig config;
  // The codec's rate fields are ints; 200 Mbit/s is the most the encoder is ever asked for.
  config.bitrate = static_cast<int>(std::min(std::max(settings.bitrate, kMinBitrate), kMaxCodecBitrate));
  config.fps = static_cast<float>(std::max<std::uint32_t>(settings.fps, 1));
  config.qp_max = clamp_qp(qp_max);
  config.qp_min = 10;
  // Slices encode in parallel, one per thread, only where the picture is large enough to gain from it.
  config.threads = settings.width * settings.height >= 1280 * 720 ? std::max<std::uint16_t>(threads, 1) : 1;
  config.frame_skip = frame_skip;
  auto library = source ? source() : std::nullopt;
  if (!library) return fail(std::string(kOpenH264Unavailable));
  return OpenH264Codec::create(std::move(*library), config);
}

Result<OpenH264Encoder> openh264_encoder_new(const EncoderSettings& settings, std::uint8_t qp_max,
                                             LibrarySource source) {
  const std::uint16_t threads = openh264_thread_count();
  EncoderSettings normalised = settings;
  normalised.bitrate = std::max(settings.bitrate, kMinBitrate);
  normalised.fps = std::max<std::uint32_t>(settings.fps, 1);
  const bool frame_skip = settings.fps >= 2;
  auto codec = openh264_encoder_build(normalised, qp_max, frame_skip, threads, source);
  if (!codec) return fail(codec.error());
  return OpenH264Encoder(std::move(*codec), normalised, threads, clamp_qp(qp_max), std::move(source));
}

OpenH264Encoder::OpenH264Encoder(std::unique_ptr<OpenH264Codec> codec, EncoderSettings settings, std::uint16_t threads,
                                 std::uint8_t qp_max, LibrarySource source)
    : codec_(std::move(codec)), settings_(settings), threads_(threads), qp_max_(qp_max), source_(std::move(source)) {}

OpenH264Encoder::~OpenH264Encoder() = default;
OpenH264Encoder::OpenH264Encoder(OpenH264Encoder&&) noexcept = default;
OpenH264Encoder& OpenH264Encoder::operator=(OpenH264Encoder&&) noexcept = default;

Result<EncodedFrame> OpenH264Encoder::encode(const I420Frame& frame, bool key_frame) {
  const std::size_t w = frame.width, h = frame.height;
  if (!within_level_52(w, h)) return fail(std::string(kLevel52Refusal));
  if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0)
    return fail(fmt::format("OpenH264: nieobslugiwany rozmiar klatki {}x{}", w, h));
  I420Frame grey;
  const I420Frame* source = &frame;
  if (frame.data.empty()) {
    // A frame without pixels (a capture that has nothing yet) is encoded as black in limited range.
    grey.data.assign(w * h * 3 / 2, 16);
    grey.width = w;
    grey.height = h;
    grey.captured = frame.captured;
    source = &grey;
  } else if (frame.data.size() < w * h * 3 / 2) {
    return fail(fmt::format("OpenH264: klatka {}x{} ma tylko {} B", w, h, frame.data.size()));
  }
  // A codec instance that has produced nothing starts with an IDR anyway.
  if (key_frame && produced_) codec_->force_idr();
  if (auto ready = codec_->prepare(static_cast<int>(w), static_cast<int>(h)); !ready) return fail(ready.error());
  auto out = codec_->encode(*source);
  if (!out) return fail(out.error());
  produced_ = true;
  return out;
}

void OpenH264Encoder::reconfigure(std::uint32_t bitrate, std::uint32_t fps) {
  const std::uint32_t rate = std::max(bitrate, kMinBitrate);
  const std::uint32_t frames = std::max<std::uint32_t>(fps, 1);
  if (rate == settings_.bitrate && frames == settings_.fps) return;
  const std::uint32_t old_rate = settings_.bitrate;
  settings_.bitrate = rate;
  settings_.fps = frames;
  const bool skip = frames >= 2;
  if (produced_) {
    codec_->set_rates(rate < old_rate, static_cast<int>(std::min(rate, kMaxCodecBitrate)), static_cast<float>(frames),
                      skip);
    return;
  }
  // Nothing encoded yet: a fresh instance is as cheap as changing options and starts clean.
  if (auto fresh = openh264_encoder_build(settings_, qp_max_, skip, threads_, source_)) codec_ = std::move(*fresh);
}

void OpenH264Encoder::set_qp_max(std::optional<std::uint8_t> qp_max) {
  const std::uint8_t cap = qp_max ? clamp_qp(*qp_max) : 51;
  if (cap == qp_max_) return;
  qp_max_ = cap;
  const bool skip = settings_.fps >= 2;
  if (auto fresh = openh264_encoder_build(settings_, cap, skip, threads_, source_)) {
    codec_ = std::move(*fresh);
    produced_ = false;
  }
}

}  // namespace pontra::capture
