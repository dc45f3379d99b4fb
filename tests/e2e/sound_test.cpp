// The host's sound end to end: each program has a sound server of its own; a tone plays on the host's, the
// viewer switches sound on in its toolbar, and the tone is measured on the viewer's playback sink; switched off,
// it stops.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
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

class SoundEndToEnd : public ::testing::Test, protected SessionPair {};

TEST_F(SoundEndToEnd, SoundOnCarriesTheHostsToneToTheViewersSpeakersAndOffStopsIt) {
  // The tone's writer meets a closed pipe when its player goes: a failed write, not the end of the test.
  util::ignore_sigpipe();
  auto host_sound = SoundServer::start();
  if (!host_sound) GTEST_SKIP() << "no sound server: " << host_sound.error().message;
  auto viewer_sound = SoundServer::start();
  ASSERT_TRUE(viewer_sound) << viewer_sound.error().message;
  PairOptions o;
  o.host_env = (*host_sound)->client_env();
  o.viewer_env = (*viewer_sound)->client_env();
  ASSERT_NO_FATAL_FAILURE(start(o));
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));

  // The person at the computer allows its sound.
  ASSERT_TRUE(host_->wait_true(accept_label_, R"JS(
    const s = document.getElementById("dperm-audio");
    if (!s) return false;
    if (!s.checked && !s.disabled && !document.getElementById("confirm-yes")) s.click();
    document.getElementById("confirm-yes")?.click();
    return s.checked;)JS")) << page_text(*host_, accept_label_);

  TonePlayer tone(**host_sound);
  ASSERT_TRUE(tone.ok());
  auto heard = (*viewer_sound)->record();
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

}  // namespace
}  // namespace pontra::test
