#pragma once

// The viewer's playback of the host's sound: the remote Opus track is decoded natively and its samples are fed to
// a "pacat" child, which plays them through the desktop's sound server. Best effort: no jitter buffer, no loss
// concealment, nothing reported to the page; when the player cannot work the session goes on without sound.
//
// The stack hands RTP to the track's handler and cannot be slowed, so payloads reach the player's task through a
// queue of 25 (0.5 s of 20 ms packets); one that finds the queue full is dropped like a lost packet. The task
// decodes each payload, starts "pacat" at the first one that decodes, and writes the samples to its standard input
// through a stream descriptor on the connection's strand, so no runtime thread blocks on the pipe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/rt/bounded_channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/result.hpp"

namespace pontra::rtc {
class RemoteMediaTrack;
}

namespace pontra::media {

using Bytes = std::vector<std::uint8_t>;
// The page's playback volume as a factor of the samples (1 is unchanged); null plays at full level.
using PlayerGain = std::shared_ptr<const std::atomic<float>>;

inline constexpr std::size_t kAudioQueue = 25;
inline constexpr std::uint8_t kOpusPayloadType = 111;
inline constexpr int kAudioRate = 48000;
inline constexpr int kAudioChannels = 2;
// 120 ms at 48 kHz, the longest Opus frame, for both channels.
inline constexpr std::size_t kAudioPcmSamples = 11520;

// The sound server's client: raw signed 16-bit little-endian, 48 kHz, two channels interleaved, 60 ms latency.
const std::vector<std::string>& pacat_command();

// Appends each sample as signed 16-bit little-endian: limited to −1…1, scaled by 32767 and truncated toward zero,
// so the most negative value written is −32767.
void pcm_to_s16le(std::span<const float> pcm, Bytes& out);

// Plays the Opus payloads of `payloads` until the queue ends, "pacat" cannot be started (`on_start_failed` then
// runs once, after the warning) or a write to it fails. The child, once started, is killed and reaped when the
// task ends in any way. Each decoded block is scaled by `gain` as it stands then.
rt::Awaitable<void> audio_player_task(rt::BoundedReceiver<Bytes> payloads, std::function<void()> on_start_failed,
                                      PlayerGain gain = nullptr);

// Starts playing a remote audio track: the track's RTP handler queues the payloads of payload type 111 and the
// player's task runs on `strand`, on which the handler is called. The player lives as long as the handler:
// replacing it (the peer's close does) cancels the task, which kills the child. A failed start of "pacat" takes
// the handler off the track.
void rtc_bridge_audio_player(const rt::Executor& strand, std::shared_ptr<rtc::RemoteMediaTrack> track,
                             PlayerGain gain = nullptr);

}  // namespace pontra::media
