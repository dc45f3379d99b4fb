#pragma once

// The start of a host session, from the call of the session body until its event loop takes over: the wait for the
// viewer's offer, the check of the viewer's signed DTLS statement, the codec choice, our own peer connection with
// its tracks, the signed answer and the local candidates after it.
//
// The start-up runs on the session task's strand, which becomes the peer connection's strand: every handler the
// connection calls runs there too. Each wait it makes is bounded: the hardware probes by one budget shared with
// each other (15 s), the VPN check (5 s) and each resolved server name (3 s).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/encoder_probe.hpp"
#include "engine/channels/channels.hpp"
#include "engine/media/audio_track.hpp"
#include "engine/media/bwe.hpp"
#include "engine/protocol/peer_channel.hpp"
#include "engine/rt/blocking_pool.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/notifier.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/rtc/pacer.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/session/negotiation.hpp"
#include "engine/session/shared.hpp"
#include "engine/session/task.hpp"
#include "engine/util/result.hpp"

namespace pontra::session {

// The result of one blocking probe, shared by every session that asks for it: the first asker starts the probe,
// later ones wait on the same result. A hung probe thus holds one pool thread however many sessions wait.
template <class T>
class SharedProbe {
 public:
  // True once for the first caller, who must start the probe.
  bool claim() {
    std::lock_guard lock(mu_);
    return !std::exchange(started_, true);
  }
  void finish(std::optional<T> result) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      result_ = std::move(result);
    }
    notifier_->notify();
  }
  // Done, with the result (none when the probe failed); not done yet: none in the outer optional.
  std::optional<std::optional<T>> peek() const {
    std::lock_guard lock(mu_);
    if (!done_) return std::nullopt;
    return result_;
  }
  const std::shared_ptr<rt::detail::Notifier>& notifier() const { return notifier_; }

 private:
  mutable std::mutex mu_;
  bool started_ = false;
  bool done_ = false;
  std::optional<T> result_;
  std::shared_ptr<rt::detail::Notifier> notifier_ = rt::detail::Notifier::make();
};

// Waits on `probe` until `deadline`; none when the deadline passed first, the empty T when the probe failed.
template <class T>
rt::Awaitable<std::optional<T>> probe_wait(SharedProbe<T>& probe, rt::TimePoint deadline) {
  const auto notifier = probe.notifier();
  for (;;) {
    const auto seen = notifier->epoch();
    if (auto done = probe.peek()) co_return done->value_or(T{});
    if (!co_await notifier->wait(seen, deadline)) {
      if (auto done = probe.peek()) co_return done->value_or(T{});
      co_return std::nullopt;
    }
  }
}

// Runs `run` on the pool into `probe`; a failure or a full pool finishes it empty.
template <class T>
void probe_start(std::shared_ptr<SharedProbe<T>> probe, rt::BlockingPool& pool, std::function<T()> run) {
  const bool queued = pool.submit([probe, run = std::move(run)] {
    try {
      probe->finish(run());
    } catch (...) {
      probe->finish(std::nullopt);
    }
  });
  if (!queued) probe->finish(std::nullopt);
}

// The platform's two hardware probes, shared by the sessions of one process.
struct EncoderProbes {
  std::shared_ptr<SharedProbe<std::vector<capture::HwEncoderInfo>>> codecs =
      std::make_shared<SharedProbe<std::vector<capture::HwEncoderInfo>>>();
  std::shared_ptr<SharedProbe<bool>> encoder = std::make_shared<SharedProbe<bool>>();

  static std::shared_ptr<EncoderProbes> process();
};

// Waits for `probe`'s result until `deadline`, starting `run` on `pool` when nobody has yet. Past the deadline it
// logs "wykrywanie koderow ({label}): brak odpowiedzi w 15 s - lacze w zwyklym trybie" and answers the empty
// result, leaving the probe running; a probe that threw answers the empty result without a line.
template <class T>
rt::Awaitable<T> encoder_probe_timed(rt::TimePoint deadline, std::string_view label,
                                     std::shared_ptr<SharedProbe<T>> probe, rt::BlockingPool& pool,
                                     std::function<T()> run);

// The VPN interface this computer reaches the internet through, or none.
std::optional<std::string> detect_vpn();

// Resolves each "host:port" within `limit` and appends the addresses to `out`; a name that fails or takes longer
// is skipped.
rt::Awaitable<void> resolve_hosts_task(std::vector<std::string> names,
                                       std::shared_ptr<util::Guarded<std::vector<std::string>>> out,
                                       rt::Duration limit);

// Reads and drops the RTCP the viewer sends about `track` (the host has no use for its reports on audio).
void control_drain_task(rtc::LocalMediaTrack& track);

// "sesja {}: ICE start: serwery {schemes joined by +}, {route policy}".
std::string ice_start_line(std::string_view session_id, const std::vector<IceServer>& servers, bool force_relay);

// What the start-up built for the loop.
struct SessionStart {
  std::shared_ptr<rtc::PeerConnection> pc;  // call and drop it on the session's strand only
  std::shared_ptr<rtc::LocalMediaTrack> video_track;
  std::shared_ptr<rtc::LocalMediaTrack> audio_track;  // none without Opus in the offer or without audio capture
  std::optional<media::AudioTrack> audio;             // the sound pipelines' view of `audio_track`
  bool audio_negotiated = false;                      // the offer carries Opus
  // The data channels the viewer opens, in the order they were announced.
  rt::Receiver<std::shared_ptr<PeerChannel>> channels;
  ViewerCaps caps;
  VideoChoice video;
  std::vector<capture::HwEncoderInfo> hw_codecs;
  bool hw_encoder = false;
  double start_rate = 0;
  std::optional<media::SharedBwe> bwe;  // none with the "bwe-legacy" marker
  std::shared_ptr<rtc::Pacer> pacer;
  bool force_relay = false;
  bool vpn = false;
  bool voice_possible = false;                         // an audio track and a playback program
  bool help = false;                                   // a help session: its journal feed is withheld
  std::shared_ptr<std::atomic<bool>> console_allowed;  // the host's console setting; null: not allowed
};

// Runs the start-up over `inbox`. None when it ended without a loop to run: the host stopped or refused the
// session, the inbox closed, or the viewer's statement failed (the session then recorded "failed"). An error is a
// failure of the WebRTC stack, with its text.
rt::Awaitable<Result<std::optional<SessionStart>>> session_startup(const SessionEnv& env, const SessionArgs& args,
                                                                   std::shared_ptr<SessionShared> shared,
                                                                   rt::Receiver<SessionCmd>& inbox);

}  // namespace pontra::session
