#include "engine/session/recording_writer.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/mp4/recorder.hpp"
#include "engine/session/shared.hpp"
#include "engine/util/fs.hpp"

namespace pontra::session {
namespace {

// Long enough that an idle recording costs nothing; a closed channel wakes the thread at once.
constexpr auto kRecordingWait = std::chrono::hours(1);

std::optional<media::EncodedFrame> recording_next_frame(rt::BoundedReceiver<media::EncodedFrame>& frames) {
  for (;;) {
    auto f = frames.recv_for(kRecordingWait);
    if (f || frames.closed()) return f;
  }
}

template <class Body>
Result<media::EncodedSender> start_recording_thread(Body body) {
  auto [tx, rx] = rt::BoundedChannel<media::EncodedFrame>(kRecordingChannelCapacity);
  try {
    std::thread([rx = std::move(rx), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), "krv-recorder");
      body(std::move(rx));
    }).detach();
  } catch (const std::system_error&) {
    return fail(std::string(kRecordingThreadFailed));
  }
  return std::move(tx);
}

}  // namespace

std::uint64_t recording_stamp(std::optional<std::chrono::steady_clock::time_point>& base,
                              std::chrono::steady_clock::time_point at) {
  if (!base) base = at;
  if (at < *base) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - *base).count();
  return static_cast<std::uint64_t>(ns / 1'000'000'000) * 1'000'000 +
         static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000;
}

void recording_writer_thread(rt::BoundedReceiver<media::EncodedFrame> frames, RecordingFile target,
                             KeyRequest key_request, rt::Sender<SessionToHost> host) {
  mp4::Mp4Recorder recorder(target.folder, target.name, target.output ? target.output : mp4::mp4_disk_output());
  std::optional<std::chrono::steady_clock::time_point> base;
  // A full disk fails every fragment until space comes back: one line when such a streak starts, one with its count
  // when it ends (into a log that may sit on the same disk), and the person recording is told once.
  std::uint64_t failed = 0;
  bool told = false;
  auto streak_end = [&] {
    if (failed > 0) log::warn(kLogTarget, "nagrywanie: {} nieudanych zapisow pod rzad - w nagraniu sa przerwy", failed);
    failed = 0;
  };
  while (auto frame = recording_next_frame(frames)) {
    const std::uint64_t ts = recording_stamp(base, frame->at);
    auto pushed = mp4::mp4_push(recorder, frame->data, ts);
    if (!pushed) {
      if (failed++ == 0) log::warn(kLogTarget, "nagrywanie: {}", pushed.error().message);
      if (!told) {
        told = true;
        (void)host.send(to_host::HostRecording{target.session, {}, true, std::string(util::io_error_kind(pushed.error()))});
      }
      continue;
    }
    // Only data that reached the file ends a streak: a frame after a failed fragment may just be kept for later.
    // The person told of the failure is told that writing goes on again, and told anew at a later failure.
    if (pushed->wrote) {
      streak_end();
      if (told) {
        told = false;
        (void)host.send(to_host::HostRecording{target.session, {}, true, "resumed"});
      }
    }
    if (pushed->waiting) key_request->store(true);
  }
  streak_end();
  std::vector<std::string> files;
  if (auto closed = mp4::mp4_close(recorder, false, 0); !closed) {
    log::warn(kLogTarget, "nagrywanie: zamkniecie: {}", closed.error().message);
  } else if (recorder.files().empty()) {
    log::warn(kLogTarget, "nagrywanie: zamkniecie: {}", "brak pliku");
  } else {
    files = recorder.files();
  }
  (void)host.send(to_host::HostRecording{target.session, std::move(files), false, {}});
}

void recording_forward_thread(rt::BoundedReceiver<media::EncodedFrame> frames, rt::BoundedSender<RecordedFrame> out,
                              KeyRequest key_request) {
  std::optional<std::chrono::steady_clock::time_point> base;
  while (auto frame = recording_next_frame(frames)) {
    const std::uint64_t ts = recording_stamp(base, frame->at);
    const auto sent = out.try_send(RecordedFrame{std::move(frame->data), ts});
    if (sent.status == rt::SendStatus::closed) return;
    if (sent.status == rt::SendStatus::full) key_request->store(true);
  }
}

Result<media::EncodedSender> recording_thread_start(RecordingFile target, KeyRequest key_request,
                                                    rt::Sender<SessionToHost> host) {
  return start_recording_thread([target = std::move(target), key_request = std::move(key_request),
                                 host = std::move(host)](rt::BoundedReceiver<media::EncodedFrame> rx) mutable {
    recording_writer_thread(std::move(rx), std::move(target), std::move(key_request), std::move(host));
  });
}

Result<media::EncodedSender> recording_forward_start(rt::BoundedSender<RecordedFrame> out, KeyRequest key_request) {
  return start_recording_thread([out = std::move(out), key_request = std::move(key_request)](
                                    rt::BoundedReceiver<media::EncodedFrame> rx) mutable {
    recording_forward_thread(std::move(rx), std::move(out), std::move(key_request));
  });
}

}  // namespace pontra::session
