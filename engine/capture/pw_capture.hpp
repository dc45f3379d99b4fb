#pragma once

// Capture of a screen-cast stream on a PipeWire remote given as a file descriptor: the stream offers 32-bit RGB
// pictures in shared or mapped memory, and on PipeWire's thread loop "pontra" each buffer is paced to the frame
// rate, converted to I420 (scaled down to the width limit) and handed to the caller's sink. Every PipeWire call
// goes through the run-time loaded table.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/capture/frame.hpp"
#include "engine/capture/pipewire_lib.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

struct spa_pod;

namespace pontra::capture {

// Picture formats in SPA's raw video numbering; the first two are read as B, G, R, X, the others swapped first.
inline constexpr std::uint32_t kPwFormatBGRx = 8;
inline constexpr std::uint32_t kPwFormatBGRA = 12;
inline constexpr std::uint32_t kPwFormatRGBx = 7;
inline constexpr std::uint32_t kPwFormatRGBA = 11;

// The negotiated picture.
struct PwFormat {
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PwFormat&) const = default;
};

// 90 % of the frame period (a frame rate of 0 counts as 1), to the nearest nanosecond.
std::chrono::nanoseconds pw_min_interval(std::uint32_t fps);

// The format object offered on connection: the four RGB formats (BGRx first), any size from 1 × 1 to
// 16384 × 16384 (1920 × 1080 preferred), any rate up to 240/1 (fps/1 preferred). No modifiers, so no DMA-BUF.
std::vector<std::uint8_t> spa_format_pod(std::uint32_t fps);
// The answer to a format: buffers as plain or file-descriptor memory, nothing else asked.
std::vector<std::uint8_t> spa_buffers_pod();
// The video format and size of a Format object (a choice counts by its default); none unless both are there
// with their full values inside the object.
std::optional<PwFormat> pw_parse_format(const spa_pod* param);

// What the process callback knows of a dequeued buffer's first plane.
struct PwBufferFacts {
  std::uint32_t planes = 0;
  bool data = false;   // the plane is mapped
  bool chunk = false;  // the plane has a chunk; the four fields below are read only then
  std::uint32_t chunk_offset = 0;
  std::uint32_t chunk_size = 0;
  std::int32_t chunk_stride = 0;
  std::uint32_t max_size = 0;  // of the mapped plane
};

// Where the picture lies in the plane and what frame it becomes.
struct PwPicture {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t stride = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t out_width = 0, out_height = 0;
  bool swap_rb = false;  // bytes in R, G, B order
  bool operator==(const PwPicture&) const = default;
};

enum class PwVerdict {
  paced,     // too soon after the last converted frame
  unusable,  // no mapped data, no chunk, no format yet, or a picture the plane does not hold
  convert,
};

struct PwDecision {
  PwVerdict verdict = PwVerdict::unusable;
  PwPicture picture;  // set for convert
};

// The per-buffer rule: pacing against the start time of the last converted frame, then the buffer's geometry
// (a chunk stride of 0 means 4 × width; a smaller one is refused) checked in 64 bits against the plane.
PwDecision pw_buffer_decision(const PwBufferFacts& facts, const std::optional<PwFormat>& format,
                              std::optional<util::Clock::time_point> last_frame, util::Clock::time_point now,
                              std::chrono::nanoseconds min_interval, std::uint32_t max_width);

struct PwCaptureOptions {
  // The PipeWire table; null when PipeWire cannot be used.
  std::function<const PipeWireLibrary*()> library = pipewire_library;
  // The frames' start times, for pacing and the conversion-time counter.
  const util::Clock* clock = &util::system_clock();
};

// Connects to the remote behind `fd` (owned by the call from now on) and captures node `node_id` into `sink`.
// Returns once the stream is connected. Fails with "brak biblioteki PipeWire" or the name of the PipeWire call
// that failed, after releasing the sink and `keepalive`. Stream errors show in the handle's last_error. Dropping
// the handle shuts PipeWire down, then releases `keepalive`; it must not be dropped inside the sink.
Result<CaptureHandle> pw_capture_start(int fd, std::uint32_t node_id, std::uint32_t fps, std::uint32_t max_width,
                                       FrameSink sink, std::shared_ptr<void> keepalive, PwCaptureOptions options = {});

}  // namespace pontra::capture
