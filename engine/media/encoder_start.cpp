#include "engine/media/encoder_start.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/peer_connection.hpp"

namespace pontra::media {
namespace {

constexpr std::string_view kStartTarget = "krv_core::encoder";
constexpr std::chrono::milliseconds kRestartPause{500};

}  // namespace

EncoderThread::EncoderThread(std::shared_ptr<platform::Platform> p, std::shared_ptr<VideoShared> s, CodecProfile prof,
                             std::optional<EncodedSender> sender)
    : started_at(std::chrono::steady_clock::now()),
      shared(std::move(s)),
      platform(std::move(p)),
      platform_sender(std::move(sender)),
      target_width(shared->settings().target_width),
      profile(prof) {}

Result<void> EncoderThread::start_capture() {
  started_at = std::chrono::steady_clock::now();
  capture.reset();
  // A platform that encodes by itself would take platform_sender here; this interface has only the picture
  // capture, which every platform answers.
  auto sink = capture::make_frame_sink(
      [shared = shared](capture::I420Frame frame) { shared->publish_frame(std::move(frame)); });
  auto started = platform->capture_start(display, shared->capture_fps.load(), target_width, std::move(sink));
  if (!started) {
    capture_error = started.error().message;
    return fail(started.error());
  }
  capture.emplace(std::move(*started));
  capture_error.reset();
  shared->key_request.store(true);
  return {};
}

void encoder_thread_supervisor(const std::shared_ptr<VideoShared>& shared, EncodedSender out, CodecProfile profile,
                               const EncoderDeps& deps) {
  while (!shared->stop.load() && !out.is_closed()) {
    try {
      encoder_thread_main(shared, out, profile, deps);
      break;
    } catch (...) {
      log::error(kStartTarget, "{}", kEncoderPanicLine);
      deps.sleep(kRestartPause);
    }
  }
}

Result<EncoderThread> start_video_path(std::shared_ptr<platform::Platform> platform,
                                       std::shared_ptr<VideoShared> shared, const rt::Executor& strand, RtpWriter write,
                                       std::uint32_t ssrc, std::uint8_t payload_type, CodecProfile profile,
                                       EncoderDeps deps) {
  auto [tx, rx] = rt::BoundedChannel<EncodedFrame>(kEncodedChannelCapacity);
  std::optional<EncodedSender> platform_sender;
  if (platform->takes_frame_channel()) {
    platform_sender = tx;
  } else {
    try {
      std::thread([shared, tx = std::move(tx), profile, deps = std::move(deps)]() mutable {
        pthread_setname_np(pthread_self(), "krv-encoder");
        encoder_thread_supervisor(shared, std::move(tx), profile, deps);
      }).detach();
    } catch (const std::system_error&) {
      return fail(std::string(kEncoderThreadFailed));
    }
  }
  MediaPump pump(shared, std::move(write), ssrc, payload_type, profile, std::chrono::steady_clock::now());
  rt::Task task =
      rt::spawn(strand, media_pump(std::move(rx), std::move(pump), [] { return std::chrono::steady_clock::now(); }));
  EncoderThread handle(std::move(platform), std::move(shared), profile, std::move(platform_sender));
  handle.pump_task = std::move(task);
  return handle;
}

Result<EncoderThread> start_encoder_thread(std::shared_ptr<platform::Platform> platform,
                                           std::shared_ptr<VideoShared> shared, const rt::Executor& strand,
                                           std::shared_ptr<rtc::LocalMediaTrack> track, std::uint32_t ssrc,
                                           std::uint8_t payload_type, CodecProfile profile, EncoderDeps deps) {
  RtpWriter write = [track = std::move(track)](rtc::Packet p) { return track->write_rtp(p); };
  return start_video_path(std::move(platform), std::move(shared), strand, std::move(write), ssrc, payload_type, profile,
                          std::move(deps));
}

EncoderStatus encoder_status(const EncoderStats& stats) {
  return EncoderStatus{stats.report_failure, stats.frames, stats.encoder_name};
}

CaptureStatus capture_status(const EncoderStats& stats, const EncoderThread& thread) {
  CaptureStatus s;
  s.frames = stats.captured;
  s.error = thread.capture_error;
  if (!s.error && thread.capture) s.error = thread.capture->last_error();
  return s;
}

}  // namespace pontra::media
