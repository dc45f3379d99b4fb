#include "engine/capture/encoder_probe.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "engine/log/log.hpp"

namespace pontra::capture {
namespace {

constexpr std::string_view kProbeTarget = "encoder";

EncoderFactory process_factory() {
  return [](const EncoderSettings& s) { return encoder_create(s, true); };
}

}  // namespace

Result<std::unique_ptr<VideoEncoder>> encoder_create(const EncoderSettings& settings, bool /*prefer_hw*/,
                                                     LibrarySource source) {
  if (settings.codec == CodecProfile::H265Main || settings.codec == CodecProfile::Av1Main)
    return fail(fmt::format("brak sprzetowego kodera {}", codec_profile_label(settings.codec)));
  auto encoder = openh264_encoder_new(settings, 40, std::move(source));
  if (!encoder) return fail(encoder.error());
  return std::unique_ptr<VideoEncoder>(std::make_unique<OpenH264Encoder>(std::move(*encoder)));
}

Result<void> encoder_probe(VideoEncoder& encoder, const EncoderSettings& settings) {
  I420Frame picture;
  picture.width = settings.width;
  picture.height = settings.height;
  picture.data.assign(settings.width * settings.height * 3 / 2, 128);
  for (std::size_t i = 0; i < 8; ++i) {
    // Each attempt differs from the one before, so the codec cannot treat it as a repeat.
    if (997 * i < picture.data.size()) picture.data[997 * i] = 200;
    picture.captured = std::chrono::steady_clock::now();
    auto out = encoder.encode(picture, i == 0);
    if (!out) return fail(out.error());
    if (!out->bytes.empty()) {
      if (out->key) return {};
      return fail("pierwsza klatka nie jest kluczowa");
    }
  }
  return fail("koder nie oddal zadnej klatki");
}

std::vector<HwEncoderInfo> detect_hw_encoders(const EncoderFactory& factory) {
  std::vector<HwEncoderInfo> found;
  for (const CodecProfile profile : {CodecProfile::Av1Main, CodecProfile::H265Main}) {
    const std::string_view label = codec_profile_label(profile);
    const EncoderSettings base{1280, 720, 8'000'000, 30, profile};
    auto works = [&](const EncoderSettings& s) -> Result<void> {
      auto encoder = factory(s);
      if (!encoder) return fail(encoder.error());
      return encoder_probe(**encoder, s);
    };
    if (auto ok = works(base); !ok) {
      log::info(kProbeTarget, "koder sprzetowy {}: niedostepny ({})", label, ok.error().message);
      continue;
    }
    HwEncoderInfo info{1920, 1080, profile};
    constexpr std::pair<std::size_t, std::size_t> sizes[] = {{7680, 4320}, {5120, 2880}, {4096, 2304},
                                                             {4096, 2160}, {3840, 2160}, {2560, 1440}};
    for (const auto& [w, h] : sizes) {
      EncoderSettings s = base;
      s.width = w;
      s.height = h;
      if (works(s)) {
        info.max_width = w;
        info.max_height = h;
        break;
      }
    }
    log::info(kProbeTarget, "koder sprzetowy {}: dostepny, do {}x{}", label, info.max_width, info.max_height);
    found.push_back(info);
  }
  return found;
}

bool detect_hw_h264(const EncoderFactory& factory) {
  auto encoder = factory(EncoderSettings{640, 480, 1'000'000, 30, CodecProfile::H264High});
  return encoder && (*encoder)->name() != "openh264";
}

// Function-local statics: the first caller runs the detection, concurrent ones wait for it.
std::vector<HwEncoderInfo> hw_encoders_detect() {
  static const std::vector<HwEncoderInfo> result = detect_hw_encoders(process_factory());
  return result;
}

bool hw_h264_detect() {
  static const bool result = detect_hw_h264(process_factory());
  return result;
}

}  // namespace pontra::capture
