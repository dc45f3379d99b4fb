#pragma once

// The session's recording thread "krv-recorder": encoded frames arrive on a bounded channel of 120 and are
// stamped with their time since the first frame's capture instant, then either written into fragmented MP4
// files or handed to an asynchronous consumer. File work never runs on the encoder or the session's workers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/media/video_shared.hpp"
#include "engine/rt/bounded_channel.hpp"
#include "engine/rt/channel.hpp"
#include "engine/channels/channels.hpp"
#include "engine/util/result.hpp"

namespace pontra::mp4 {
class Mp4Output;
}

namespace pontra::session {

inline constexpr std::size_t kRecordingChannelCapacity = 120;
inline constexpr std::string_view kRecordingThreadFailed = "watek nagrywania";

// A frame handed on by the forwarding variant: its bytes and µs since the first frame.
struct RecordedFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t ts_us = 0;
};

// µs from the first instant seen (which `base` keeps) to `at`; 0 for an instant before it.
std::uint64_t recording_stamp(std::optional<std::chrono::steady_clock::time_point>& base,
                              std::chrono::steady_clock::time_point at);

// What the file variant writes and whom it tells at the end.
struct RecordingFile {
  std::filesystem::path folder;
  std::string name;     // base file name without ".mp4"
  std::string session;  // the recording's identification in the end notice
  std::shared_ptr<mp4::Mp4Output> output;  // where the files go; none: the disk
};

// The key-frame request flag: the encoder's `VideoShared::key_request`.
using KeyRequest = std::shared_ptr<std::atomic<bool>>;

// Starts the file variant; the session feeds the returned sender and drops it to end the recording. When the
// thread has closed its files it sends HostRecording{session, files written (none: empty), on false}. At the first
// failed write of a streak it sends HostRecording{session, {}, on true, gaps: the failure's code}, and when a write
// succeeds again HostRecording{session, {}, on true, gaps: "resumed"}; a streak of failed writes is logged when it
// starts and, with its count, when it ends.
Result<media::EncodedSender> recording_thread_start(RecordingFile target, KeyRequest key_request,
                                                    rt::Sender<SessionToHost> host);
// Starts the forwarding variant: frames go to `out` without waiting; a full `out` drops the frame and asks for a
// key frame.
Result<media::EncodedSender> recording_forward_start(rt::BoundedSender<RecordedFrame> out, KeyRequest key_request);

// The thread bodies, run until every sender of `frames` is gone.
void recording_writer_thread(rt::BoundedReceiver<media::EncodedFrame> frames, RecordingFile target,
                             KeyRequest key_request, rt::Sender<SessionToHost> host);
void recording_forward_thread(rt::BoundedReceiver<media::EncodedFrame> frames, rt::BoundedSender<RecordedFrame> out,
                              KeyRequest key_request);

}  // namespace pontra::session
