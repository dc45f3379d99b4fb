#pragma once

// The start of one host session's video path: the channel of capacity 4 between encoder and network, the
// "krv-encoder" thread under a supervisor that runs its loop again after an exception, and the media pump on the
// session's strand; then capture of the chosen display into VideoShared. The session keeps the returned handle;
// dropping it stops only the capture, the thread and the pump end through VideoShared's stop flag.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capture/frame.hpp"
#include "engine/media/encoder_thread.hpp"
#include "engine/media/link.hpp"
#include "engine/media/pump.hpp"
#include "engine/media/video_shared.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/rt/task.hpp"
#include "engine/util/result.hpp"

namespace pontra::platform {
class Platform;
}
namespace pontra::rtc {
class LocalMediaTrack;
}

namespace pontra::media {

inline constexpr std::string_view kEncoderThreadFailed = "watek kodera";
inline constexpr std::string_view kEncoderPanicLine = "watek kodera: panika, uruchamiam od nowa";
inline constexpr std::size_t kEncodedChannelCapacity = 4;

class EncoderThread {
 public:
  EncoderThread(std::shared_ptr<platform::Platform> platform, std::shared_ptr<VideoShared> shared, CodecProfile profile,
                std::optional<EncodedSender> platform_sender);

  // (Re)starts capture of `display` into the shared record. On success a key frame follows; on failure the text
  // is kept in capture_error and key_request is left alone.
  Result<void> start_capture();

  std::optional<std::string> capture_error;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<VideoShared> shared;
  std::shared_ptr<platform::Platform> platform;
  std::optional<capture::CaptureHandle> capture;
  std::optional<EncodedSender> platform_sender;  // only for a platform that encodes by itself
  std::uint32_t display = 0;
  std::uint32_t target_width = 0;
  CodecProfile profile;
  // The pump's task; not owned (dropping the handle leaves it running), for waiting on its end.
  rt::Task pump_task;
};

// The thread's body: runs the encoder loop again after an exception (logged, then a 500 ms pause) until stop is
// set, the pump's end is gone or the loop returns.
void encoder_thread_supervisor(const std::shared_ptr<VideoShared>& shared, EncodedSender out, CodecProfile profile,
                               const EncoderDeps& deps);

// Starts the path with the pump writing through `write`; fails with kEncoderThreadFailed when the thread cannot
// be made. The pump is spawned on `strand`, where the track lives.
Result<EncoderThread> start_video_path(std::shared_ptr<platform::Platform> platform,
                                       std::shared_ptr<VideoShared> shared, const rt::Executor& strand, RtpWriter write,
                                       std::uint32_t ssrc, std::uint8_t payload_type, CodecProfile profile,
                                       EncoderDeps deps = default_encoder_deps());

// The session's call: the pump writes to `track` (call on the strand of its peer connection).
Result<EncoderThread> start_encoder_thread(std::shared_ptr<platform::Platform> platform,
                                           std::shared_ptr<VideoShared> shared, const rt::Executor& strand,
                                           std::shared_ptr<rtc::LocalMediaTrack> track, std::uint32_t ssrc,
                                           std::uint8_t payload_type, CodecProfile profile,
                                           EncoderDeps deps = default_encoder_deps());

// What the failure codes of the link rules read from the counters and the handle.
EncoderStatus encoder_status(const EncoderStats& stats);
CaptureStatus capture_status(const EncoderStats& stats, const EncoderThread& thread);

}  // namespace pontra::media
