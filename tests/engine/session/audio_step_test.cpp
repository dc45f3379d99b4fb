// The session's sound decision, voice playback and microphone consent over fake pipeline starters: what starts
// and drops, and what the viewer and the host service hear.
#include "engine/session/audio_step.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/media/voice.hpp"
#include "engine/session/loop.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

// Records every start and drop as text, and fails a start when told to.
struct FakePipelines {
  std::vector<std::string> events;
  std::optional<media::AudioStartError> capture_fails;  // every capture start fails while set
  std::optional<std::string> playback_fails;
  std::optional<std::string> failure;  // reported once by the running capture
  std::vector<media::StopFlag> players;

  class Run final : public AudioRun {
   public:
    explicit Run(FakePipelines& p) : p_(p) {}
    ~Run() override { p_.events.push_back("drop"); }
    std::optional<std::string> failure() override { return std::exchange(p_.failure, std::nullopt); }

   private:
    FakePipelines& p_;
  };

  AudioStarters starters() {
    AudioStarters s;
    s.capture = [this](const AudioConfig& c) -> Result<std::unique_ptr<AudioRun>, media::AudioStartError> {
      events.push_back(fmt::format("start system={} mic={} mixer={}", c.system, c.mic, c.mixer));
      if (capture_fails) return Unexpected<media::AudioStartError>(*capture_fails);
      return std::unique_ptr<AudioRun>(std::make_unique<Run>(*this));
    };
    s.playback = [this]() -> Result<std::shared_ptr<media::VoicePlayer>> {
      events.push_back("play");
      if (playback_fails) return fail(*playback_fails);
      auto [tx, rx] = rt::BoundedChannel<media::VoicePacket>(4);
      auto stop = std::make_shared<std::atomic<bool>>(false);
      players.push_back(stop);
      return std::make_shared<media::VoicePlayer>(tx, stop);
    };
    return s;
  }
  std::vector<std::string> take() { return std::exchange(events, {}); }
};

struct AudioStep : ::testing::Test {
  AudioStep() {
    h.build();
    st.emplace(h.shared, SessionStart{}, h.clock.now());
    st->audio.negotiated = true;
    st->audio.track = true;
    st->audio.voice_possible = true;
    st->audio_starters = pipes.starters();
    session_cmd::Authorize a;
    a.perm = Perm{.audio = true};
    admit(*st, a, CapsProbe{});
    st->outbox.clear();
    (void)h.host_messages();
  }
  ~AudioStep() override { st.reset(); }

  // One loop event and the step after it.
  void run(SessionCmd cmd) {
    (void)loop_command(*st, std::move(cmd), h.clock.now());
    loop_audio_step(*st);
  }
  std::vector<std::string> sent(std::string_view tag) {
    std::vector<std::string> out;
    std::vector<HostMsg> rest;
    for (auto& m : std::exchange(st->outbox, {})) {
      auto text = host_msg_json(m);
      if (text.find(fmt::format("\"t\":\"{}\"", tag)) != std::string::npos) out.push_back(text);
    }
    return out;
  }
  std::vector<std::string> states() { return sent("audio_state"); }
  std::vector<std::string> voice() { return sent("voice_state"); }
  std::vector<to_host::Voice> voice_reports() {
    std::vector<to_host::Voice> out;
    for (auto& m : h.host_messages())
      if (auto* v = std::get_if<to_host::Voice>(&m)) out.push_back(*v);
    return out;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> mic_states() {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (auto& m : h.host_messages())
      if (auto* r = std::get_if<to_host::RequestState>(&m); r && r->module == "voice_mic")
        out.emplace_back(r->state, r->detail);
    return out;
  }
  std::uint32_t asked() {
    EXPECT_EQ(st->mic_questions.size(), 1u);
    const std::uint32_t id = st->mic_questions.empty() ? 0 : st->mic_questions.back();
    st->mic_questions.clear();
    return id;
  }
  bool playing() const { return h.shared->voice_player.copy() != nullptr; }

  FakePipelines pipes;
  test::SessionHarness h;
  std::optional<LoopState> st;
};

using Strings = std::vector<std::string>;

TEST_F(AudioStep, PermissionAndHostSwitchDecideAndTheStateGoesOutOnlyWhenItChanges) {
  run(session_cmd::SetPerm{Perm{}});
  run(session_cmd::Audio{true});
  EXPECT_EQ(states(), Strings{R"({"t":"audio_state","on":false,"reason":"no_permission"})"});
  EXPECT_TRUE(pipes.take().empty());

  // Granting the permission starts the sound without a new request.
  run(session_cmd::SetPerm{Perm{.audio = true}});
  EXPECT_EQ(pipes.take(), Strings{"start system=true mic=false mixer=false"});
  EXPECT_EQ(states(), Strings{R"({"t":"audio_state","on":true})"});

  run(session_cmd::HostAudio{true});
  EXPECT_TRUE(pipes.take().empty()) << "nothing changed";
  EXPECT_TRUE(states().empty());

  // The host's switch wins over the granted permission.
  run(session_cmd::HostAudio{false});
  EXPECT_EQ(pipes.take(), Strings{"drop"});
  EXPECT_EQ(states(), Strings{R"({"t":"audio_state","on":false,"reason":"host_off"})"});
  run(session_cmd::Audio{false});
  run(session_cmd::HostAudio{true});
  EXPECT_TRUE(pipes.take().empty()) << "the viewer no longer wants it";
  EXPECT_EQ(states(), Strings{R"({"t":"audio_state","on":false})"});
}

TEST_F(AudioStep, AFailedCaptureReadsNoDeviceUntilTheNextRequestWhichRetriesOnce) {
  pipes.capture_fails = media::AudioStartError{false, "parec: nie ma"};
  run(session_cmd::Audio{true});
  EXPECT_EQ(pipes.take().size(), 1u);
  EXPECT_EQ(states(), Strings{R"({"t":"audio_state","on":false,"reason":"no_device"})"});
  run(session_cmd::HostAudio{true});
  run(session_cmd::Voice{false});
  EXPECT_TRUE(pipes.take().empty()) << "no retry without a request";
  EXPECT_TRUE(states().empty());

  pipes.capture_fails.reset();
  run(session_cmd::Audio{true});
  EXPECT_EQ(pipes.take(), Strings{"start system=true mic=false mixer=false"});
  EXPECT_EQ(states(), Strings{R"({"t":"audio_state","on":true})"});
}

TEST_F(AudioStep, ThePipelinesChangeOnlyWhenTheWantedConfigurationDoes) {
  struct Step {
    SessionCmd cmd;
    Strings events;
  };
  const std::vector<Step> steps = {
      {session_cmd::Audio{true}, {"start system=true mic=false mixer=false"}},
      {session_cmd::Audio{true}, {}},
      // The viewer's voice plays: the computer's sound goes through the mixer, which lowers it meanwhile.
      {session_cmd::Voice{true}, {"play", "drop", "start system=true mic=false mixer=true"}},
      {session_cmd::VoiceVolume{40}, {}},
      {session_cmd::Voice{false}, {"drop", "start system=true mic=false mixer=false"}},
      {session_cmd::Audio{false}, {"drop"}},
      {session_cmd::Voice{true}, {"play"}},  // playback alone: no capture
      {session_cmd::Audio{false}, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    run(steps[i].cmd);
    EXPECT_EQ(pipes.take(), steps[i].events) << "step " << i;
  }
  ASSERT_EQ(pipes.players.size(), 2u);
  EXPECT_TRUE(pipes.players[0]->load()) << "the first playback was dropped";
  EXPECT_FALSE(pipes.players[1]->load());
  // The host service heard the playback start, stop and start again; the microphone was never captured.
  const auto reports = voice_reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[0].speaker);
  EXPECT_FALSE(reports[1].speaker);
  EXPECT_TRUE(reports[2].speaker);
  for (const auto& r : reports) EXPECT_FALSE(r.mic);

  // The session's stop drops both and tells the host service once.
  stop_steps(*st, h.clock.now());
  EXPECT_TRUE(pipes.players[1]->load());
  const auto last = voice_reports();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_FALSE(last[0].speaker);
  EXPECT_FALSE(last[0].mic);
}

TEST_F(AudioStep, SpeakerStatesAndTheVolumeGain) {
  run(session_cmd::Voice{true});
  EXPECT_EQ(voice(), Strings{R"({"t":"voice_state","speaker":"on","mic":"off"})"});
  run(session_cmd::VoiceVolume{0});
  EXPECT_EQ(voice(), Strings{R"({"t":"voice_state","speaker":"muted","mic":"off"})"});
  EXPECT_EQ(h.shared->voice_gain->load(), 0.0f);
  run(session_cmd::VoiceVolume{50});
  EXPECT_EQ(voice(), Strings{R"({"t":"voice_state","speaker":"on","mic":"off"})"});
  EXPECT_FLOAT_EQ(h.shared->voice_gain->load(), 0.25f);
  run(session_cmd::VoiceVolume{255});
  EXPECT_EQ(st->audio.speaker_volume, 100);
  EXPECT_FLOAT_EQ(h.shared->voice_gain->load(), 1.0f);
  EXPECT_TRUE(voice().empty());

  // Speakers that cannot play stay off until the next "voice".
  run(session_cmd::Voice{false});
  EXPECT_FALSE(playing());
  pipes.playback_fails = "pacat: nie ma";
  run(session_cmd::Voice{true});
  run(session_cmd::Audio{false});
  EXPECT_EQ(voice(), (Strings{R"({"t":"voice_state","speaker":"off","mic":"off"})",
                              R"({"t":"voice_state","speaker":"no_device","mic":"off"})"}));
  EXPECT_EQ(pipes.take(), (Strings{"play", "play"})) << "the failed playback is not retried by itself";
}

TEST_F(AudioStep, TheMicrophoneIsAskedOnceAndCapturedOnlyAfterTheAgreement) {
  run(session_cmd::VoiceMic{true});
  run(session_cmd::VoiceMic{true});
  const std::uint32_t id = asked();
  EXPECT_EQ(voice(), Strings{R"({"t":"voice_state","speaker":"off","mic":"asking"})"});
  EXPECT_TRUE(pipes.take().empty()) << "nothing is captured while the question waits";

  run(session_cmd::VoiceMicAnswer{id + 2, ""});  // not the waiting question
  EXPECT_FALSE(st->audio.mic_allowed);
  run(session_cmd::VoiceMicAnswer{id, ""});
  EXPECT_TRUE(st->audio.mic_allowed);
  EXPECT_EQ(pipes.take(), Strings{"start system=false mic=true mixer=true"});
  EXPECT_EQ(voice(), Strings{R"({"t":"voice_state","speaker":"off","mic":"on"})"});
  EXPECT_EQ(mic_states(), (std::vector<std::pair<std::string, std::optional<std::string>>>{{"running", {}}}));

  // The viewer switches it off: the consent ends.
  run(session_cmd::VoiceMic{false});
  EXPECT_EQ(pipes.take(), Strings{"drop"});
  EXPECT_EQ(voice(), Strings{R"({"t":"voice_state","speaker":"off","mic":"off"})"});

  // An agreement after the viewer withdrew changes nothing; the withdrawn question is cancelled for the shell.
  run(session_cmd::VoiceMic{true});
  const std::uint32_t second = asked();
  EXPECT_NE(second, id);
  run(session_cmd::VoiceMic{false});
  EXPECT_EQ(mic_states(), (std::vector<std::pair<std::string, std::optional<std::string>>>{{"cancelled", {}}}));
  run(session_cmd::VoiceMicAnswer{second, ""});
  EXPECT_FALSE(st->audio.mic_allowed);
  EXPECT_TRUE(pipes.take().empty());
}

TEST_F(AudioStep, ARefusalShowsUntilTheNextRequest) {
  run(session_cmd::VoiceMic{true});
  const std::uint32_t id = asked();
  (void)voice();
  run(session_cmd::VoiceMicAnswer{id, "timeout"});
  EXPECT_EQ(voice(), Strings{R"({"t":"voice_state","speaker":"off","mic":"timeout"})"});
  EXPECT_EQ(mic_states(),
            (std::vector<std::pair<std::string, std::optional<std::string>>>{{"denied", std::string("timeout")}}));
  run(session_cmd::Audio{true});
  EXPECT_TRUE(voice().empty());
  run(session_cmd::VoiceMic{true});
  (void)asked();
  EXPECT_EQ(voice(), Strings{R"({"t":"voice_state","speaker":"off","mic":"asking"})"});
}

TEST_F(AudioStep, ANewDesktopUserEndsTheConsentAndAnOtherFailureMeansNoDevice) {
  struct Case {
    std::string name;
    std::function<void(AudioStep&)> trigger;
    std::string voice_state;
  };
  const std::vector<Case> cases = {
      {"agent_changed", [](AudioStep& t) { t.pipes.failure = "agent_changed"; },
       R"({"t":"voice_state","speaker":"off","mic":"stopped","why":"session_changed"})"},
      {"user switch", [](AudioStep& t) { ++t.h.platform->user_session; },
       R"({"t":"voice_state","speaker":"off","mic":"stopped","why":"session_changed"})"},
      {"other failure", [](AudioStep& t) { t.pipes.failure = "parec: koniec"; },
       R"({"t":"voice_state","speaker":"off","mic":"no_device"})"},
  };
  for (const auto& c : cases) {
    run(session_cmd::Audio{true});
    run(session_cmd::VoiceMic{true});
    run(session_cmd::VoiceMicAnswer{asked(), ""});
    ASSERT_TRUE(st->audio.capture && st->audio.capture_config.mic) << c.name;
    (void)voice();
    (void)pipes.take();
    c.trigger(*this);
    run(session_cmd::HostAudio{true});
    EXPECT_EQ(voice(), Strings{c.voice_state}) << c.name;
    EXPECT_EQ(pipes.take(), (Strings{"drop", "start system=true mic=false mixer=false"})) << c.name;
    EXPECT_FALSE(st->audio.mic_allowed) << c.name;
  }
  // A failure text while the microphone is not in use is dropped.
  pipes.failure = "parec: koniec";
  run(session_cmd::HostAudio{true});
  EXPECT_TRUE(voice().empty());
  EXPECT_TRUE(pipes.take().empty());
}

TEST_F(AudioStep, AMicrophoneThatCannotStartIsDroppedFromTheNextTry) {
  run(session_cmd::Audio{true});
  run(session_cmd::VoiceMic{true});
  (void)pipes.take();
  pipes.capture_fails = media::AudioStartError{true, "agent_changed"};
  run(session_cmd::VoiceMicAnswer{asked(), ""});
  EXPECT_EQ(pipes.take(), (Strings{"drop", "start system=true mic=true mixer=true"}));
  EXPECT_EQ(voice().back(), R"({"t":"voice_state","speaker":"off","mic":"stopped","why":"session_changed"})");
  pipes.capture_fails.reset();
  run(session_cmd::HostAudio{true});
  EXPECT_EQ(pipes.take(), Strings{"start system=true mic=false mixer=false"});
  EXPECT_EQ(states().back(), R"({"t":"audio_state","on":true})");
}

TEST_F(AudioStep, WithoutVoiceTheMicrophoneIsNeverAskedAndWithoutATrackSoundIsUnsupported) {
  st->audio.voice_possible = false;
  run(session_cmd::VoiceMic{true});
  EXPECT_TRUE(st->mic_questions.empty());
  EXPECT_TRUE(voice().empty()) << "no voice_state without voice";
  st->audio.track = false;
  run(session_cmd::Audio{true});
  EXPECT_EQ(states(), Strings{R"({"t":"audio_state","on":false,"reason":"unsupported"})"});
  EXPECT_TRUE(pipes.take().empty());
}

}  // namespace
}  // namespace pontra::session
