#pragma once

// One live encoder of the codec library, behind the two generations of its binary interface. Internal to the
// OpenH264 encoder; the generation is chosen from the version the library reports.

#include <cstdint>
#include <memory>

#include "engine/capture/encoder.hpp"
#include "engine/capture/openh264_lib.hpp"

namespace pontra::capture {

// What a codec instance is built with; re-parameterisation on a size change reuses it with the new size.
struct OpenH264CodecConfig {
  int bitrate = 100'000;
  float fps = 1.0f;
  int qp_max = 51;
  int qp_min = 10;
  std::uint16_t threads = 1;
  bool frame_skip = false;
};

class OpenH264Codec {
 public:
  // Creates the library's encoder object; the codec itself is initialised by the first `prepare`.
  static Result<std::unique_ptr<OpenH264Codec>> create(OpenH264Library library, const OpenH264CodecConfig& config);
  virtual ~OpenH264Codec() = default;

  // Initialises the codec for this picture size, or re-parameterises it in place and asks for an IDR when the
  // size changed. Sizes beyond level 5.2 are refused and leave the codec as it was.
  virtual Result<void> prepare(int width, int height) = 0;
  // Encodes one I420 picture of the prepared size (its buffer holds at least width × height × 3 / 2 bytes).
  virtual Result<EncodedFrame> encode(const I420Frame& frame) = 0;
  virtual void force_idr() = 0;
  // Applies new rates to the running codec without a key frame; the library's answers are ignored. The rates also
  // become the configuration a later size change re-parameterises with.
  virtual void set_rates(bool lowering, int bitrate, float fps, bool frame_skip) = 0;

  const OpenH264CodecConfig& config() const { return config_; }

 protected:
  explicit OpenH264Codec(const OpenH264CodecConfig& config) : config_(config) {}
  OpenH264CodecConfig config_;
};

// True when a picture of this size is within H.264 level 5.2: each side at most 4096, at most 36864 macroblocks.
bool within_level_52(std::size_t width, std::size_t height);

}  // namespace pontra::capture
