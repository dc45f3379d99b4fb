#pragma once

// The viewer's video path from the remote track to the page: RTP payloads are put back in sequence order
// (`RtpReorderBuffer`), joined into Annex B access units (`H264Assembler`) and handed over a queue of 10 to a
// decoder thread, which decodes them with OpenH264 and leaves each picture as a type-0 frame in the connection's
// `FrameSlot`. Nothing queues up behind a slow decoder or page: access units and pictures are dropped instead,
// and the loss is repaired by asking the host for a key frame (a picture-loss indication at most every 500 ms
// while the picture is broken).
//
// The reorder buffer, the assembler and `VideoReceiver` (the reader's rules) are plain code that takes its
// instants as arguments; `rtc_bridge_video_reader` runs them on the peer connection's strand, as the track's RTP
// handler plus one timer for the reorder deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/capture/encoder.hpp"
#include "engine/capture/openh264_decoder.hpp"
#include "engine/media/rtc_bridge.hpp"
#include "engine/rt/bounded_channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/rtc/h264_rtp.hpp"

namespace pontra::rtc {
class RemoteMediaTrack;
}

namespace pontra::media {

inline constexpr auto kReorderWait = std::chrono::milliseconds(150);
inline constexpr std::size_t kReorderPendingLimit = 2048;
// Late packets in a row after which the sender is taken to have restarted its numbering.
inline constexpr unsigned kReorderLateRestart = 100;
inline constexpr std::size_t kDecoderQueue = 10;
inline constexpr auto kPliInterval = std::chrono::milliseconds(500);
// An access unit that grows past this without its marker is taken as broken.
inline constexpr std::size_t kMaxAccessUnit = 32u << 20;

// One payload leaving the reorder buffer; `gap` is the number of sequence numbers given up right before it.
struct ReorderedPayload {
  Bytes payload;
  bool marker = false;
  std::uint16_t gap = 0;
  std::uint32_t timestamp = 0;  // the packet's RTP time stamp
};

class RtpReorderBuffer {
 public:
  // Takes packet `seq`; what is now in order is appended to `out`. False when the packet is late or a duplicate of
  // one already delivered: it is dropped.
  bool push(std::uint16_t seq, Bytes payload, bool marker, rt::TimePoint now, std::vector<ReorderedPayload>& out,
            std::uint32_t timestamp = 0);
  // True when `seq` is behind the next expected number.
  bool late(std::uint16_t seq) const;
  // When the hole in front of the waiting packets is given up; none while nothing waits.
  std::optional<rt::TimePoint> deadline() const;
  // At the deadline: gives up the hole and delivers what follows it.
  void expire(rt::TimePoint now, std::vector<ReorderedPayload>& out);
  // Forgets everything: the next packet starts a new sequence.
  void reset();

  std::size_t pending() const { return pending_.size(); }

 private:
  struct Entry {
    Bytes payload;
    bool marker = false;
    std::uint32_t timestamp = 0;
  };
  void skip_hole(rt::TimePoint now, std::vector<ReorderedPayload>& out);
  void drain(std::uint16_t gap, rt::TimePoint now, std::vector<ReorderedPayload>& out);

  std::optional<std::uint16_t> expected_;
  std::map<std::uint16_t, Entry> pending_;
  std::optional<rt::TimePoint> waiting_since_;
};

// Joins payloads into access units; the RTP marker bit alone ends one. While `need_key` is set only an access
// unit holding an IDR slice passes, and it clears the flag.
class H264Assembler {
 public:
  // A complete access unit, or nothing.
  std::optional<Bytes> push(std::span<const std::uint8_t> payload, bool marker);
  // Drops the unit being built and the fragment state, and waits for a key frame.
  void break_unit();
  // As at the start: nothing built, a key frame awaited.
  void reset();

  bool need_key = true;
  bool broken = false;
  // Units dropped because they grew past kMaxAccessUnit (in a fragment or as a whole) without their end.
  std::uint64_t oversized = 0;

 private:
  rtc::H264Depacketizer depacketizer_{kMaxAccessUnit};
  Bytes buffer_;
};

// True when the access unit holds 00 00 01 followed by a NAL header of type 5 (an IDR slice).
bool has_idr_slice(std::span<const std::uint8_t> access_unit);

// The RTP step of the video clock between two packets taken to be one frame apart (30 frames a second), used
// across a change of stream, whose time stamps continue nothing.
inline constexpr std::uint32_t kRtpFrameStep = 3000;

// The reader's rules over the reorder buffer, the assembler, the counters of `slot` and the decoder queue. While
// the page records, every access unit the assembler gives is also queued in `slot` as a type-2 frame, stamped
// with its RTP time stamp unwrapped and taken to microseconds, before the decoder sees it.
class VideoReceiver {
 public:
  VideoReceiver(std::shared_ptr<FrameSlot> slot, rt::BoundedSender<Bytes> decoder_queue);

  // One packet read from the track. False once the decoder thread is gone: the reader ends.
  bool on_packet(std::uint32_t ssrc, std::uint16_t seq, bool marker, Bytes payload, rt::TimePoint now,
                 std::uint32_t timestamp = 0);
  // The reorder deadline has been reached.
  bool on_deadline(rt::TimePoint now);
  std::optional<rt::TimePoint> deadline() const { return reorder_.deadline(); }
  // After a round: the media SSRC to send a picture-loss indication for, when one is due now (and it is then
  // taken as sent). One is due while the picture waits for a key frame, and while the recording's stream does.
  std::optional<std::uint32_t> pli_due(rt::TimePoint now);

  const H264Assembler& assembler() const { return assembler_; }

 private:
  void restart();
  bool deliver(std::vector<ReorderedPayload>& items);
  // The 90 kHz RTP time stamp, unwrapped, in microseconds.
  std::uint64_t micros(std::uint32_t timestamp);

  std::shared_ptr<FrameSlot> slot_;
  rt::BoundedSender<Bytes> queue_;
  RtpReorderBuffer reorder_;
  H264Assembler assembler_;
  std::uint32_t ssrc_ = 0;
  unsigned late_run_ = 0;
  std::optional<rt::TimePoint> last_pli_;
  std::vector<ReorderedPayload> items_;
  std::optional<std::uint32_t> last_timestamp_;
  std::uint64_t ticks_ = 0;  // the unwrapped RTP time
};

// Builds the type-0 frame of a decoded picture in one buffer (a spare one of the slot when there is one).
Bytes picture_frame(FrameSlot& slot, const capture::DecodedPicture& picture);

// Decodes what arrives on `queue` into `slot` until the queue is closed and empty. Without a decoder it logs
// "most: brak dekodera OpenH264" once and ends, which the reader sees at its next hand-over.
void rtc_bridge_decoder_thread(rt::BoundedReceiver<Bytes> queue, std::shared_ptr<FrameSlot> slot,
                               capture::LibrarySource source);

// Starts reading the remote video track: the decoder thread (detached), then the track's RTP handler and the
// reorder timer on the connection's strand. Must be called on that strand. The reader lives in the track's
// handler: replacing the handler (the peer's close does) ends it, and with it the queue and the decoder thread.
void rtc_bridge_video_reader(const rt::Executor& strand, std::shared_ptr<rtc::RemoteMediaTrack> track,
                             std::shared_ptr<FrameSlot> slot, capture::LibrarySource source);

}  // namespace pontra::media
