#include "engine/session/audio_step.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "engine/log/log.hpp"
#include "engine/media/voice.hpp"
#include "engine/session/input_guard.hpp"
#include "engine/session/replies.hpp"
#include "engine/session/shared.hpp"

namespace pontra::session {
namespace {

// The landed pipeline reports no failure after its start.
class MediaAudioRun final : public AudioRun {
 public:
  explicit MediaAudioRun(media::AudioCapture capture) : capture_(std::move(capture)) {}
  std::optional<std::string> failure() override { return std::nullopt; }

 private:
  media::AudioCapture capture_;
};

json::Value mic_event(std::optional<std::string_view> reason, bool stopped) {
  json::Value data = json::Value::object();
  if (stopped) {
    data.add("stopped", true);
  } else {
    data.add("allowed", !reason);
  }
  if (reason) data.add("reason", std::string(*reason));
  return data;
}

void mic_timeline(AudioCtx& ctx, json::Value data) { ctx.fx.timeline.emplace_back("voice_mic", std::move(data)); }

// Takes the waiting microphone question and withdraws it; its task then hears its answer dropped.
void mic_question_cancel(AudioState& a, SessionShared& s) {
  if (auto id = std::exchange(a.mic_question, std::nullopt)) voice_mic_withdraw(s, *id);
}

// The microphone stops for `reason` ("no_device" or "session_changed") after a capture failure.
void mic_capture_failed(AudioState& a, AudioCtx& ctx, const std::string& text, std::string reason) {
  log::warn(kLogTarget, "sesja {}: mikrofon - przechwytywanie nieudane: {}", ctx.shared.session_id, text);
  mic_timeline(ctx, mic_event(reason, true));
  a.mic_on = false;
  a.mic_allowed = false;
  a.mic_reason = std::move(reason);
}

void voice_mic(AudioState& a, AudioCtx& ctx, bool on) {
  SessionShared& s = ctx.shared;
  if (!a.voice_possible) {
    log::info(kLogTarget, "sesja {}: mikrofon {} - host bez rozmowy glosowej", s.session_id, on);
    return;
  }
  if (on) {
    a.mic_on = true;
    a.mic_reason.reset();
    if (!a.mic_allowed && !a.mic_question) {
      a.mic_question = next_question_number();
      ctx.fx.mic_questions.push_back(*a.mic_question);
    }
    return;
  }
  if (a.mic_allowed) mic_timeline(ctx, mic_event("viewer", true));
  a.mic_on = false;
  a.mic_allowed = false;
  a.mic_reason.reset();
  mic_question_cancel(a, s);
}

void voice_mic_answer(AudioState& a, AudioCtx& ctx, const session_cmd::VoiceMicAnswer& answer) {
  SessionShared& s = ctx.shared;
  if (a.mic_question != answer.id) return;
  a.mic_question.reset();
  if (answer.reason.empty()) {
    voice_mic_state_msg(s, answer.id, "running", std::nullopt);
    // The viewer may have switched the microphone off meanwhile: then the agreement changes nothing.
    if (!a.mic_on) return;
    log::info(kLogTarget, "sesja {}: mikrofon - zgoda osoby przy komputerze", s.session_id);
    mic_timeline(ctx, mic_event(std::nullopt, false));
    a.mic_allowed = true;
    return;
  }
  voice_mic_state_msg(s, answer.id, "denied", answer.reason);
  log::info(kLogTarget, "sesja {}: mikrofon - {} przy komputerze", s.session_id, answer.reason);
  mic_timeline(ctx, mic_event(answer.reason, false));
  a.mic_on = false;
  a.mic_reason = answer.reason;
}

void voice_mic_off(AudioState& a, AudioCtx& ctx) {
  if (a.mic_allowed || a.mic_on) {
    log::info(kLogTarget, "sesja {}: mikrofon - wylaczony przy komputerze", ctx.shared.session_id);
    mic_timeline(ctx, mic_event(std::nullopt, true));
    a.mic_reason = "stopped";
  }
  a.mic_on = false;
  a.mic_allowed = false;
  mic_question_cancel(a, ctx.shared);
}

std::optional<std::string> sound_reason(const AudioState& a, const SessionShared& s) {
  const std::optional<Perm> perm = s.perm->copy();
  if (!a.track) return "unsupported";
  if (!perm || !perm->audio) return "no_permission";
  if (!a.host_audio_allowed) return "host_off";
  if (a.system_capture_failed) return "no_device";
  return std::nullopt;
}

// Step 2: the viewer's voice played while it is wanted; whether it plays.
bool playback_step(AudioState& a, AudioCtx& ctx) {
  SessionShared& s = ctx.shared;
  const bool wanted = a.voice_possible && a.viewer_talk && !a.speakers_failed;
  const bool running = s.voice_player.copy() != nullptr;
  if (wanted && !running) {
    auto player = ctx.starters.playback();
    if (!player) {
      log::warn(kLogTarget, "sesja {}: glos laczacego sie - glosniki niedostepne: {}", s.session_id,
                player.error().message);
      a.speakers_failed = true;
      return false;
    }
    log::info(kLogTarget, "sesja {}: glos laczacego sie - odtwarzanie wlaczone", s.session_id);
    json::Value data = json::Value::object();
    data.add("talk", true);
    ctx.fx.timeline.emplace_back("voice", std::move(data));
    // The previous playback, if any, goes outside the lock.
    auto previous = s.voice_player.with([&](auto& slot) { return std::exchange(slot, std::move(*player)); });
    return true;
  }
  if (!wanted && running) {
    auto stopped = s.voice_player.take();
    log::info(kLogTarget, "sesja {}: glos laczacego sie - odtwarzanie wylaczone", s.session_id);
    return false;
  }
  return running;
}

// Step 3: a new desktop user, or a failure of the running capture.
void failure_step(AudioState& a, AudioCtx& ctx) {
  SessionShared& s = ctx.shared;
  const std::uint64_t user = s.platform->user_session_id();
  const std::optional<std::string> failure = a.capture ? a.capture->failure() : std::nullopt;
  if (user != a.user_session || failure == "agent_changed") {
    a.user_session = user;
    // The consent given to the previous desktop user never carries over.
    if (a.mic_on || a.mic_allowed || a.mic_question) {
      log::info(kLogTarget, "sesja {}: mikrofon - koniec zgody (zmiana sesji uzytkownika)", s.session_id);
      mic_timeline(ctx, mic_event("session_changed", true));
      mic_question_cancel(a, s);
      a.mic_on = false;
      a.mic_allowed = false;
      a.mic_reason = "session_changed";
    }
  } else if (failure && (a.mic_on || a.mic_allowed)) {
    mic_capture_failed(a, ctx, *failure, "no_device");
  }
}

// Step 4: the wanted capture, started and dropped only on change.
void capture_step(AudioState& a, AudioCtx& ctx, bool playing) {
  SessionShared& s = ctx.shared;
  std::optional<AudioConfig> want;
  if (a.voice_possible && a.mic_on && a.mic_allowed) {
    want = AudioConfig{a.audio_on, true, true};
  } else if (a.audio_on) {
    want = AudioConfig{true, false, playing};
  }
  const std::optional<AudioConfig> running = a.capture ? std::optional(a.capture_config) : std::nullopt;
  if (want == running) return;
  const bool was_running = a.capture != nullptr;
  a.capture.reset();
  if (!want) {
    if (was_running) log::info(kLogTarget, "sesja {}: dzwiek - wysylanie wylaczone", s.session_id);
    return;
  }
  auto started = ctx.starters.capture(*want);
  if (!started) {
    const auto& error = started.error();
    if (error.microphone) {
      // Not kept: the next step tries again without the microphone.
      mic_capture_failed(a, ctx, error.message, error.message == "agent_changed" ? "session_changed" : "no_device");
    } else {
      log::warn(kLogTarget, "sesja {}: dzwiek - przechwytywanie nieudane: {}", s.session_id, error.message);
      a.system_capture_failed = true;
    }
    return;
  }
  log::info(kLogTarget, "sesja {}: dzwiek - wysylanie: system {}, mikrofon {}, mikser {}", s.session_id, want->system,
            want->mic, want->mixer);
  a.capture = std::move(*started);
  a.capture_config = *want;
}

// Steps 6 and 7: "voice_state" and the voice report, each only when it changed.
void voice_step(AudioState& a, AudioCtx& ctx, bool playing) {
  SessionShared& s = ctx.shared;
  const bool mic_captured = a.capture && a.capture_config.mic;
  std::string speaker = "on";
  if (!a.viewer_talk) {
    speaker = "off";
  } else if (a.speakers_failed) {
    speaker = "no_device";
  } else if (playing && a.speaker_volume == 0) {
    speaker = "muted";
  }
  std::string mic = "off";
  if (mic_captured) {
    mic = "on";
  } else if (a.mic_question) {
    mic = "asking";
  } else if (a.mic_reason) {
    mic = *a.mic_reason;
  }
  auto state = std::pair(speaker, mic);
  if (a.last_voice_state != state) {
    a.last_voice_state = state;
    host_msg::VoiceState msg{std::move(speaker), std::move(mic), std::nullopt};
    if (msg.mic == "session_changed") {
      msg.mic = "stopped";
      msg.why = "session_changed";
    }
    ctx.fx.messages.emplace_back(std::move(msg));
  }
  const std::pair report(playing, mic_captured);
  if (a.last_voice_report != report) {
    a.last_voice_report = report;
    (void)s.to_host.send(to_host::Voice{s.session_id, playing, mic_captured});
  }
}

}  // namespace

AudioStarters audio_pipelines(std::shared_ptr<platform::Platform> platform, media::AudioTrack track,
                              std::shared_ptr<std::atomic<float>> voice_gain) {
  auto activity = media::make_voice_activity();
  AudioStarters starters;
  starters.capture = [platform, track = std::move(track), activity](
                         const AudioConfig& config) -> Result<std::unique_ptr<AudioRun>, media::AudioStartError> {
    auto started = config.mixer ? media::audio_capture_start(track, *platform, config.system, config.mic, activity)
                                : media::audio_capture_start_direct(track, *platform);
    if (!started) return Unexpected<media::AudioStartError>(std::move(started).error());
    return std::unique_ptr<AudioRun>(std::make_unique<MediaAudioRun>(std::move(*started)));
  };
  starters.playback = [platform, voice_gain = std::move(voice_gain),
                       activity]() -> Result<std::shared_ptr<media::VoicePlayer>> {
    auto started = media::voice_playback_start(*platform, voice_gain, activity);
    if (!started) return fail(std::move(started).error());
    return std::make_shared<media::VoicePlayer>(std::move(*started));
  };
  return starters;
}

AudioState audio_state_init(bool negotiated, bool track, bool voice_possible, std::uint64_t user_session) {
  AudioState a;
  a.negotiated = negotiated;
  a.track = track;
  a.voice_possible = voice_possible;
  a.user_session = user_session;
  return a;
}

bool audio_command(AudioState& a, AudioCtx& ctx, const SessionCmd& cmd) {
  return std::visit(
      [&](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, session_cmd::Audio>) {
          a.viewer_audio_on = c.on;
          a.system_capture_failed = false;  // a new request tries the capture again
        } else if constexpr (std::is_same_v<C, session_cmd::HostAudio>) {
          a.host_audio_allowed = c.allowed;
        } else if constexpr (std::is_same_v<C, session_cmd::Voice>) {
          if (c.talk != a.viewer_talk) {
            json::Value data = json::Value::object();
            data.add("talk", c.talk);
            ctx.fx.timeline.emplace_back("voice", std::move(data));
          }
          a.viewer_talk = c.talk;
          a.speakers_failed = false;
        } else if constexpr (std::is_same_v<C, session_cmd::VoiceVolume>) {
          a.speaker_volume = std::min<std::uint8_t>(c.volume, 100);
          const float level = static_cast<float>(a.speaker_volume) / 100.0f;
          (void)ctx.shared.voice_gain->exchange(level * level);
        } else if constexpr (std::is_same_v<C, session_cmd::VoiceMic>) {
          voice_mic(a, ctx, c.on);
        } else if constexpr (std::is_same_v<C, session_cmd::VoiceMicAnswer>) {
          voice_mic_answer(a, ctx, c);
        } else if constexpr (std::is_same_v<C, session_cmd::VoiceMicOff>) {
          voice_mic_off(a, ctx);
        } else {
          return false;
        }
        return true;
      },
      cmd);
}

void audio_step(AudioState& a, AudioCtx& ctx) {
  SessionShared& s = ctx.shared;
  // 1: the sound decision.
  a.audio_reason = sound_reason(a, s);
  a.audio_on = !a.audio_reason && a.viewer_audio_on;
  const bool playing = playback_step(a, ctx);
  failure_step(a, ctx);
  capture_step(a, ctx, playing);
  // 5: "audio_state" when it changed.
  const bool on = a.capture && a.capture_config.system;
  std::optional<std::string> reason =
      a.system_capture_failed ? std::optional<std::string>("no_device") : a.audio_reason;
  auto state = std::pair(on, reason);
  if (a.last_audio_state != state) {
    a.last_audio_state = state;
    ctx.fx.messages.emplace_back(host_msg::AudioState{on, std::move(reason)});
  }
  if (a.voice_possible) voice_step(a, ctx, playing);
}

void audio_stop(AudioState& a, SessionShared& s) {
  mic_question_cancel(a, s);
  a.capture.reset();
  { auto stopped = s.voice_player.take(); }
  if (a.last_voice_report.first || a.last_voice_report.second) {
    a.last_voice_report = {false, false};
    (void)s.to_host.send(to_host::Voice{s.session_id, false, false});
  }
}

}  // namespace pontra::session
