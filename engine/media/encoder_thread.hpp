#pragma once

// The host's encoder loop: paces captured pictures to the frame rate, tells new, still and unchanged pictures
// apart, keeps a main encoder and (for still pictures) a high-quality refine encoder, applies the failure rules,
// keeps the counters of VideoShared and queues each access unit for the media pump without ever waiting on it.
//
// One pass of the loop is `encoder_pass`, a function of the loop state, the settings copy, the picture taken
// and `now`; the thread around it only waits for pictures (until a waiting one is due) and sleeps the pauses a
// pass asks for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/capture/encoder.hpp"
#include "engine/capture/h264_parse.hpp"
#include "engine/media/video_shared.hpp"

namespace pontra::media {

using Instant = std::chrono::steady_clock::time_point;
using capture::CodecProfile;

// Where the loop gets its encoders and whether the codec library can be used.
struct EncoderDeps {
  // The platform's encoder for these settings; `first_choice` asks for its preferred (hardware) kind.
  std::function<Result<std::unique_ptr<capture::VideoEncoder>>(const capture::EncoderSettings&, bool first_choice)>
      make_encoder;
  // An encoder of the codec library with this maximum QP (rate skipping from fps >= 2, threads as the machine has).
  std::function<Result<std::unique_ptr<capture::VideoEncoder>>(const capture::EncoderSettings&, std::uint8_t qp_max)>
      openh264_build;
  // True when the codec library is loaded or loads now.
  std::function<bool()> library_ready;
  // The pauses of the failure rules and of the supervisor.
  std::function<void(std::chrono::milliseconds)> sleep;
  // What the thread reads `now` from.
  std::function<Instant()> now;
};

// Encoders from the platform's factory and the codec library of `source`; `ready` answers whether it is loaded.
EncoderDeps encoder_deps(capture::LibrarySource source, std::function<bool()> ready);
// The process-wide library state.
EncoderDeps default_encoder_deps();

bool high_quality_profile(CodecProfile profile);

// The sampled-signature state of `frame_changed`.
struct SignatureState {
  std::optional<std::vector<std::uint8_t>> signature;
  std::size_t width = 0, height = 0;
};

// Whether the luma plane changed against the kept signature (absent plane, zero size or a short plane: changed).
bool frame_changed(SignatureState& state, std::optional<std::span<const std::uint8_t>> luma, std::size_t width,
                   std::size_t height);

// Whether `luma` counts as still against `previous` of the same size: at most 2 % of its 16 × 16 blocks changed.
// Planes shorter than `width` × `height` never count as still.
bool picture_still(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> luma, std::size_t width,
                   std::size_t height);

// The picture scaled (nearest neighbour, aspect kept) and centred into a black W × H picture; the instant stays.
CapturedFrame letterbox(const CapturedFrame& picture, std::size_t width, std::size_t height);

struct ReplacementTracker {
  std::optional<Instant> first;
  std::uint32_t count = 0;
};

// Counts one replacement of a failing encoder (profiles 3 and 4 only); from the third, 3 s after the first, the
// viewer is to be told.
void note_replacement(bool high_quality, ReplacementTracker& tracker, VideoShared& shared, CodecProfile profile,
                      Instant now);

struct EncoderLoop {
  EncoderLoop(CodecProfile profile, EncoderDeps deps, Instant now);

  CodecProfile profile;
  EncoderDeps deps;

  std::unique_ptr<capture::VideoEncoder> main;
  std::size_t main_width = 0, main_height = 0;
  bool main_openh264 = false;  // built by the openh264_main rule
  bool main_delivered = false;
  std::optional<EncoderSettings> applied;  // none: apply before the next main encode
  std::unique_ptr<capture::VideoEncoder> refine;
  std::size_t refine_width = 0, refine_height = 0;
  std::uint32_t refine_q = 0;
  std::optional<std::pair<std::size_t, std::size_t>> fixed_size;

  std::optional<CapturedFrame> current;
  std::optional<std::vector<std::uint8_t>> kept_luma;
  std::size_t kept_width = 0, kept_height = 0;
  SignatureState signature;
  std::deque<Instant> recent;  // instants of the pictures taken within the last second
  bool current_still = false;
  capture::H264QpState qp_state, refine_qp_state;  // of the main and the refine encoder's streams

  Instant last_encode_start;
  Instant last_new_picture;
  Instant last_output;
  Instant built_at;
  std::optional<Instant> last_key;
  std::optional<Instant> handover;  // the main encoder took over from the refine encoder

  std::uint32_t encode_errors = 0;
  std::uint32_t build_failures = 0;
  std::uint32_t silences = 0;
  ReplacementTracker replacements;

  bool pending = false;
  bool pending_counted = false;
  bool refreshed = false;
  bool refine_active = false;
  bool first_choice = true;
};

struct PassResult {
  bool end = false;                   // stop is set or the pump is gone
  std::chrono::milliseconds pause{};  // to sleep before the next pass
  // A picture waits for the frame interval to pass: the instant it may be encoded, so that the thread wakes then
  // and not a polling period later (which would hold every following picture of a stream at the frame rate late).
  std::optional<Instant> due_at;
};

PassResult encoder_pass(EncoderLoop& loop, VideoShared& shared, const EncodedSender& out, EncoderSettings settings,
                        std::optional<CapturedFrame> picture, Instant now);

// The thread's loop: runs passes until stop is set or the pump's end of the channel is gone.
void encoder_thread_main(const std::shared_ptr<VideoShared>& shared, const EncodedSender& out, CodecProfile profile,
                         const EncoderDeps& deps);

}  // namespace pontra::media
