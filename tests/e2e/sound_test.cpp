// Sound end to end, both ways: each program has a sound server of its own; a tone plays on one side's server, the
// viewer switches sound (or talking) on in its toolbar, and the tone is measured on the other side's sink;
// switched off, it stops.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session_pair.hpp"
#include "engine/util/child_process.hpp"
#include "support/eventually.hpp"
#include "support/sound_server.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

constexpr double kHz = 1000;
constexpr double kAmplitude = 0.4 * 32767;

// pacat on the host's server, fed a steady tone; the pipe's back pressure paces the writer.
class TonePlayer {
 public:
  explicit TonePlayer(const SoundServer& server) {
    util::ChildSpec spec;
    spec.argv = {"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=40"};
    spec.env_set = server.client_env();
    spec.in = util::ChildStdio::pipe;
    spec.out = util::ChildStdio::null;
    auto child = util::ChildProcess::start(spec);
    if (!child) return;
    child_.emplace(std::move(*child));
    writer_ = std::thread([this] {
      std::vector<std::int16_t> block(2 * 960);
      std::uint64_t n = 0;
      while (!stop_) {
        for (std::size_t i = 0; i < 960; ++i, ++n) {
          const auto s = static_cast<std::int16_t>(kAmplitude * std::sin(2 * std::numbers::pi * kHz * double(n) / 48000));
          block[2 * i] = block[2 * i + 1] = s;
        }
        const auto* p = reinterpret_cast<const char*>(block.data());
        std::size_t left = block.size() * 2;
        while (left > 0 && !stop_) {
          const ssize_t w = ::write(child_->stdin_pipe().get(), p, left);
          if (w <= 0) return;
          p += w;
          left -= static_cast<std::size_t>(w);
        }
      }
    });
  }
  ~TonePlayer() {
    stop_ = true;
    if (child_) child_->kill();
    if (writer_.joinable()) writer_.join();
  }
  bool ok() const { return child_.has_value(); }

 private:
  std::optional<util::ChildProcess> child_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// The level of the tone in the last 100 ms recorded.
double recent_level(const SoundRecorder& rec) {
  const auto samples = rec.samples();
  constexpr std::size_t kWindow = 2 * 4800;
  if (samples.size() < kWindow) return 0;
  const std::vector<std::int16_t> w(samples.end() - kWindow, samples.end());
  const std::size_t n = w.size() / 2;
  const double omega = 2 * std::numbers::pi * kHz / 48000.0;
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s0 = double(w[2 * i]) + 2 * std::cos(omega) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 2 * std::sqrt(s1 * s1 + s2 * s2 - 2 * std::cos(omega) * s1 * s2) / double(n);
}

// How many recordings the server serves now ("pactl list short source-outputs"), or -1 when pactl fails.
int recordings(const SoundServer& server) {
  util::ChildSpec spec;
  spec.argv = {"pactl", "list", "short", "source-outputs"};
  spec.env_set = server.client_env();
  spec.in = util::ChildStdio::null;
  spec.out = util::ChildStdio::pipe;
  spec.err = util::ChildStdio::null;
  auto child = util::ChildProcess::start(spec);
  if (!child) return -1;
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  if (child->wait() != 0) return -1;
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

class SoundEndToEnd : public ::testing::Test, protected SessionPair {
 protected:
  // Each program with a sound server of its own, in a session; skipped where no sound server can start.
  void SetUp() override {
    // A tone's writer meets a closed pipe when its player goes: a failed write, not the end of the test.
    util::ignore_sigpipe();
    auto host = SoundServer::start();
    if (!host) GTEST_SKIP() << "no sound server: " << host.error().message;
    auto viewer = SoundServer::start();
    ASSERT_TRUE(viewer) << viewer.error().message;
    host_sound = std::move(*host);
    viewer_sound = std::move(*viewer);
    PairOptions o;
    o.host_env = host_sound->client_env();
    o.viewer_env = viewer_sound->client_env();
    ASSERT_NO_FATAL_FAILURE(start(o));
    ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  }
  std::unique_ptr<SoundServer> host_sound, viewer_sound;
};

TEST_F(SoundEndToEnd, SoundOnCarriesTheHostsToneToTheViewersSpeakersAndOffStopsIt) {

  // The person at the computer allows its sound.
  ASSERT_TRUE(host_->wait_true(accept_label_, R"JS(
    const s = document.getElementById("dperm-audio");
    if (!s) return false;
    if (!s.checked && !s.disabled && !document.getElementById("confirm-yes")) s.click();
    document.getElementById("confirm-yes")?.click();
    return s.checked;)JS")) << page_text(*host_, accept_label_);

  TonePlayer tone(*host_sound);
  ASSERT_TRUE(tone.ok());
  auto heard = viewer_sound->record();
  ASSERT_TRUE(heard) << heard.error().message;

  ASSERT_TRUE(viewer_->wait_true(viewer_label_, R"JS(
    const b = document.querySelector("[data-role=audio]");
    if (!b) return false;
    if (b.getAttribute("aria-pressed") !== "true") b.click();
    return true;)JS")) << page_text(*viewer_, viewer_label_);
  double level = 0;
  EXPECT_TRUE(eventually([&] { return (level = recent_level(**heard)) > 0.5 * kAmplitude; }, 30s, 100ms))
      << "tone level at the viewer " << level << "\n" << page_text(*viewer_, viewer_label_);
  EXPECT_TRUE(viewer_->wait_true(viewer_label_,
                                 "return document.querySelector('[data-role=audio-state]')?.textContent === "
                                 "'Sound is on';"));

  ASSERT_TRUE(viewer_->eval(viewer_label_, "document.querySelector('[data-role=audio]').click(); return true;"));
  EXPECT_TRUE(eventually([&] { return (level = recent_level(**heard)) < 0.02 * kAmplitude; }, 20s, 100ms))
      << "tone level after sound off " << level;
}

// The technician's voice the other way: a tone played on the viewer's sound server is what its default input
// source (the null sink's monitor) records; with talking switched on in the viewer's toolbar it is measured on the
// host's sink, where the voice is played; switched off, it stops.
TEST_F(SoundEndToEnd, TalkCarriesTheViewersMicrophoneToTheHostsSpeakersAndOffStopsIt) {

  TonePlayer tone(*viewer_sound);
  ASSERT_TRUE(tone.ok());
  auto heard = host_sound->record();
  ASSERT_TRUE(heard) << heard.error().message;
  const std::string talk = R"JS(
    const b = document.querySelector("[data-role=talk]");
    if (!b) return false;
    if (b.getAttribute("aria-pressed") !== "%s") b.click();
    return b.getAttribute("aria-pressed") === "%s";)JS";
  const auto press = [&](const char* state) {
    std::string js = talk;
    for (std::size_t at; (at = js.find("%s")) != std::string::npos;) js.replace(at, 2, state);
    return viewer_->wait_true(viewer_label_, js);
  };

  // The viewer records nothing of its microphone before the technician talks.
  ASSERT_TRUE(viewer_->wait_true(viewer_label_, "return !!document.querySelector('[data-role=talk]');"))
      << page_text(*viewer_, viewer_label_);
  EXPECT_EQ(recordings(*viewer_sound), 0);

  ASSERT_TRUE(press("true")) << page_text(*viewer_, viewer_label_);
  EXPECT_TRUE(eventually([&] { return recordings(*viewer_sound) == 1; }, 10s, 100ms));
  double level = 0;
  EXPECT_TRUE(eventually([&] { return (level = recent_level(**heard)) > 0.5 * kAmplitude; }, 30s, 100ms))
      << "tone level at the host " << level << "\n"
      << page_text(*viewer_, viewer_label_) << "\n"
      << host_sound->log();
  EXPECT_TRUE(viewer_->wait_true(viewer_label_,
                                 "return document.querySelector('[data-role=voice-state]')?.textContent === "
                                 "'The computer plays your voice';"))
      << page_text(*viewer_, viewer_label_);

  ASSERT_TRUE(press("false"));
  EXPECT_TRUE(eventually([&] { return (level = recent_level(**heard)) < 0.02 * kAmplitude; }, 20s, 100ms))
      << "tone level after talking stopped " << level;
  EXPECT_TRUE(eventually([&] { return recordings(*viewer_sound) == 0; }, 10s, 100ms)) << "the microphone is let go";
}

}  // namespace
}  // namespace pontra::test
