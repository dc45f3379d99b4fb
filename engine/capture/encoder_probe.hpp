#pragma once

// The encoder factory every host encoder comes from, the functional test that an encoder really yields a key
// frame, and the two once-per-process detections of platform (hardware) encoders built on them. This platform has
// no platform encoder: every H.264 profile is served by OpenH264 and H.265 and AV1 are refused, yet the
// detections run in full.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "engine/capture/encoder.hpp"

namespace pontra::capture {

struct HwEncoderInfo {
  std::size_t max_width = 0;
  std::size_t max_height = 0;
  CodecProfile codec = CodecProfile::H264ConstrainedBaseline;

  bool operator==(const HwEncoderInfo&) const = default;
};

// `prefer_hw` is not consulted on this platform (the probes pass true, the encoder thread its own setting).
Result<std::unique_ptr<VideoEncoder>> encoder_create(const EncoderSettings& settings, bool prefer_hw,
                                                     LibrarySource source = default_library_source());

// Success when the first non-empty result of up to eight slightly different mid-grey pictures is a key frame.
Result<void> encoder_probe(VideoEncoder& encoder, const EncoderSettings& settings);

using EncoderFactory = std::function<Result<std::unique_ptr<VideoEncoder>>(const EncoderSettings&)>;

// The detections with the factory given (tests); they log under the encoder target.
std::vector<HwEncoderInfo> detect_hw_encoders(const EncoderFactory& factory);
bool detect_hw_h264(const EncoderFactory& factory);

// Computed once per process with `encoder_create`; concurrent first callers wait for the one run.
std::vector<HwEncoderInfo> hw_encoders_detect();
bool hw_h264_detect();

}  // namespace pontra::capture
