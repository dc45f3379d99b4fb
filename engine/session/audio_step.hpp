#pragma once

// The session's sound and voice: after every loop event one step decides whether the computer's sound and the
// microphone are sent and whether the viewer's voice plays, starts and drops the pipelines only when that changes,
// and tells the viewer ("audio_state", "voice_state") and the host service (the voice report) only what changed.
// The microphone is used only after the person at the computer agreed: the viewer's wish starts a question, and
// only its agreement sets `mic_allowed`; the consent ends with the viewer, the person, a change of the desktop
// user or a capture failure.
//
// The state is a plain record of the loop; the pipelines are reached through `AudioStarters`, so tests count every
// start and drop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/channels/channels.hpp"
#include "engine/media/audio_capture.hpp"
#include "engine/protocol/host_msg.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::media {
class VoicePlayer;
}

namespace pontra::session {

struct SessionShared;

// What a capture was started with.
struct AudioConfig {
  bool system = false;  // the computer's sound
  bool mic = false;
  bool mixer = false;  // the mixed path; else the computer's sound goes straight to the encoder
  bool operator==(const AudioConfig&) const = default;
};

// A running capture as the step keeps it; dropping it stops the capture.
class AudioRun {
 public:
  virtual ~AudioRun() = default;
  // The failure the capture met since it started, once; none while it runs well.
  virtual std::optional<std::string> failure() = 0;
};

// How the step starts the pipelines.
struct AudioStarters {
  std::function<Result<std::unique_ptr<AudioRun>, media::AudioStartError>(const AudioConfig&)> capture;
  std::function<Result<std::shared_ptr<media::VoicePlayer>>()> playback;
};

// The real pipelines over the session's audio track: `audio_capture_start` for the mixed path,
// `audio_capture_start_direct` for the computer's sound alone, `voice_playback_start` for the viewer's voice, with
// the session's voice volume and one voice-activity cell shared by the playback and the mixer.
AudioStarters audio_pipelines(std::shared_ptr<platform::Platform> platform, media::AudioTrack track,
                              std::shared_ptr<std::atomic<float>> voice_gain);

struct AudioState {
  // Fixed at start-up.
  bool negotiated = false;  // the offer carries Opus
  bool track = false;       // the session has its audio track
  bool voice_possible = false;

  bool viewer_audio_on = false;
  bool host_audio_allowed = true;
  bool system_capture_failed = false;
  std::optional<std::string> audio_reason;
  bool audio_on = false;
  std::unique_ptr<AudioRun> capture;
  AudioConfig capture_config;  // of the running capture

  bool viewer_talk = false;
  bool speakers_failed = false;
  std::uint8_t speaker_volume = 100;

  bool mic_on = false;
  bool mic_allowed = false;
  std::optional<std::uint32_t> mic_question;
  std::optional<std::string> mic_reason;
  std::uint64_t user_session = 0;

  std::optional<std::pair<bool, std::optional<std::string>>> last_audio_state;
  std::optional<std::pair<std::string, std::string>> last_voice_state;
  std::pair<bool, bool> last_voice_report{false, false};  // (speaker playing, microphone captured)
};

// What the sound, voice and camera handlers leave for the loop's shell: messages for the viewer, timeline entries,
// microphone questions to start under their numbers, and whether a camera question is to be started.
struct MediaEffects {
  std::vector<HostMsg> messages;
  std::vector<std::pair<std::string, json::Value>> timeline;
  std::vector<std::uint32_t> mic_questions;
  std::optional<std::uint32_t> camera_question;
};

// The step's view of the session.
struct AudioCtx {
  SessionShared& shared;
  AudioStarters& starters;
  MediaEffects& fx;
};

// The state at start-up: the desktop user as the platform reports it now.
AudioState audio_state_init(bool negotiated, bool track, bool voice_possible, std::uint64_t user_session);

// Handles the sound and voice kinds (`Audio`, `HostAudio`, `Voice`, `VoiceVolume`, `VoiceMic`, `VoiceMicAnswer`,
// `VoiceMicOff`); false for every other kind.
bool audio_command(AudioState& a, AudioCtx& ctx, const SessionCmd& cmd);

// The step, once per loop iteration of an authorised session with Opus negotiated.
void audio_step(AudioState& a, AudioCtx& ctx);

// At the session's stop: the waiting microphone question withdrawn, the capture and the playback dropped, and the
// host service told that neither runs when it last heard otherwise.
void audio_stop(AudioState& a, SessionShared& s);

}  // namespace pontra::session
