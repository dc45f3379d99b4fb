#pragma once

// The host's video encoder interface and its implementation over the run-time loaded codec library, tuned for
// screen content: real-time screen usage, bit-rate control, no periodic key frames, key frames on request,
// BT.709 limited-range colour signalled in the stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/frame.hpp"
#include "engine/capture/openh264_lib.hpp"
#include "engine/util/result.hpp"

namespace pontra::capture {

enum class CodecProfile : std::uint8_t {
  H264ConstrainedBaseline = 0,
  H264Main = 1,
  H264High = 2,
  H265Main = 3,
  Av1Main = 4
};

// "H264 Constrained Baseline", "H264 Main", "H264 High", "H265 Main", "AV1 Main"
std::string_view codec_profile_label(CodecProfile profile);

struct EncoderSettings {
  std::size_t width = 0;
  std::size_t height = 0;
  std::uint32_t bitrate = 0;  // bit/s
  std::uint32_t fps = 0;
  CodecProfile codec = CodecProfile::H264ConstrainedBaseline;
};

// One access unit in Annex-B form (empty when the codec produced nothing for the frame).
struct EncodedFrame {
  std::vector<std::uint8_t> bytes;
  bool key = false;  // an IDR or I picture
};

// Owned by one thread and moved, never shared; dropping it releases the codec.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual std::string_view name() const = 0;
  virtual Result<EncodedFrame> encode(const I420Frame& frame, bool key_frame) = 0;
  virtual void reconfigure(std::uint32_t bitrate, std::uint32_t fps) = 0;
  virtual void set_qp_max(std::optional<std::uint8_t> qp_max) = 0;
};

// Where an encoder build gets its verified library instance; by default the process-wide state's `load`.
using LibrarySource = std::function<std::optional<OpenH264Library>()>;
LibrarySource default_library_source();

inline constexpr std::string_view kOpenH264Unavailable = "OpenH264 niedostepny (pobieranie od Cisco)";
inline constexpr std::string_view kLevel52Refusal =
    "Encoder max resolution: H.264 level 5.2 (36864 macroblocks, side up to 4096)";

class OpenH264Codec;

class OpenH264Encoder final : public VideoEncoder {
 public:
  ~OpenH264Encoder() override;
  OpenH264Encoder(OpenH264Encoder&&) noexcept;
  OpenH264Encoder& operator=(OpenH264Encoder&&) noexcept;

  std::string_view name() const override { return "openh264"; }
  Result<EncodedFrame> encode(const I420Frame& frame, bool key_frame) override;
  void reconfigure(std::uint32_t bitrate, std::uint32_t fps) override;
  void set_qp_max(std::optional<std::uint8_t> qp_max) override;

  const EncoderSettings& settings() const { return settings_; }
  std::uint8_t qp_max() const { return qp_max_; }
  std::uint16_t threads() const { return threads_; }
  bool produced() const { return produced_; }

 private:
  friend Result<OpenH264Encoder> openh264_encoder_new(const EncoderSettings&, std::uint8_t, LibrarySource);
  OpenH264Encoder(std::unique_ptr<OpenH264Codec> codec, EncoderSettings settings, std::uint16_t threads,
                  std::uint8_t qp_max, LibrarySource source);

  std::unique_ptr<OpenH264Codec> codec_;
  EncoderSettings settings_;
  std::uint16_t threads_ = 1;
  bool produced_ = false;
  std::uint8_t qp_max_ = 51;
  LibrarySource source_;
};

// A fresh codec instance for these settings (not yet initialised: that happens at the first frame).
Result<std::unique_ptr<OpenH264Codec>> openh264_encoder_build(const EncoderSettings& settings, std::uint8_t qp_max,
                                                              bool frame_skip, std::uint16_t threads,
                                                              const LibrarySource& source);

// `encoder_create` passes the cap 40; the high-quality mode of the encoder thread passes 16.
Result<OpenH264Encoder> openh264_encoder_new(const EncoderSettings& settings, std::uint8_t qp_max,
                                             LibrarySource source = default_library_source());

// Worker threads for large pictures: the processors this process may use (1 when unknown), at most 4.
std::uint16_t openh264_thread_count();

}  // namespace pontra::capture
