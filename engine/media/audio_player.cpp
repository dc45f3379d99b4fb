#include "engine/media/audio_player.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/media/opus.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/util/child_process.hpp"

namespace pontra::media {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPlayerTarget = "krv_core::rtc_bridge";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<rt::Executor>{});

// The running "pacat": the pipe is closed before the child is killed and reaped.
struct Playback {
  util::ChildProcess child;
  asio::posix::stream_descriptor pipe;
};

Result<Playback> start_pacat(const rt::Executor& ex) {
  util::ChildSpec spec;
  spec.argv = pacat_command();
  spec.in = util::ChildStdio::pipe;
  auto child = util::ChildProcess::start(spec);
  if (!child) return fail(std::move(child).error());
  asio::posix::stream_descriptor pipe(ex, child->stdin_pipe().release());
  return Playback{std::move(*child), std::move(pipe)};
}

// Cancels the task when the last holder goes; Task::cancel may be called from any thread.
struct CancelOnDrop {
  explicit CancelOnDrop(rt::Task t) : task(std::move(t)) {}
  ~CancelOnDrop() { task.cancel(); }
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  rt::Task task;
};

}  // namespace

const std::vector<std::string>& pacat_command() {
  static const std::vector<std::string> argv{"pacat",        "--playback",         "--raw",
                                             "--format=s16le", "--rate=48000",      "--channels=2",
                                             "--latency-msec=60", "--client-name=Pontra"};
  return argv;
}

void pcm_to_s16le(std::span<const float> pcm, Bytes& out) {
  out.reserve(out.size() + 2 * pcm.size());
  for (float x : pcm) {
    // NaN has no integer value; it is written as silence.
    const float y = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(y));
    out.push_back(static_cast<std::uint8_t>(s & 0xff));
    out.push_back(static_cast<std::uint8_t>(s >> 8));
  }
}

rt::Awaitable<void> audio_player_task(rt::BoundedReceiver<Bytes> payloads, std::function<void()> on_start_failed,
                                      PlayerGain gain) {
  auto decoder = OpusDecoder::create(kAudioRate, kAudioChannels);
  if (!decoder) co_return;
  const rt::Executor ex = co_await asio::this_coro::executor;
  std::vector<float> pcm(kAudioPcmSamples, 0.0f);
  Bytes out;
  std::optional<Playback> player;
  for (;;) {
    auto payload = co_await payloads.recv();
    if (!payload) co_return;
    const int n = decoder->decode_float(*payload, pcm, static_cast<int>(kAudioPcmSamples / kAudioChannels), false);
    if (n < 0) continue;
    if (!player) {
      auto started = start_pacat(ex);
      if (!started) {
        log::warn(kPlayerTarget, "most: brak pacat, sesja bez dzwieku: {}", started.error().message);
        if (on_start_failed) on_start_failed();
        co_return;
      }
      player.emplace(std::move(*started));
    }
    out.clear();
    if (gain) {
      const float g = gain->load(std::memory_order_relaxed);
      if (g != 1.0f) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) * kAudioChannels; ++i) pcm[i] *= g;
      }
    }
    pcm_to_s16le(std::span<const float>(pcm).first(static_cast<std::size_t>(n) * kAudioChannels), out);
    if (out.empty()) continue;
    // A pacat that has exited gives EPIPE here (SIGPIPE is ignored by the program): the player ends.
    auto [ec, written] = co_await asio::async_write(player->pipe, asio::buffer(out), kTuple);
    if (ec || written < out.size()) co_return;
  }
}

void rtc_bridge_audio_player(const rt::Executor& strand, std::shared_ptr<rtc::RemoteMediaTrack> track,
                             PlayerGain gain) {
  auto [tx, rx] = rt::BoundedChannel<Bytes>(kAudioQueue);
  std::weak_ptr<rtc::RemoteMediaTrack> weak = track;
  rt::Task task = rt::spawn(strand, audio_player_task(std::move(rx), [weak] {
                              if (auto t = weak.lock()) t->on_rtp(nullptr);
                            }, std::move(gain)));
  // The player goes with the handler, also while it waits on a pipe that a stalled sound server does not drain.
  auto stop = std::make_shared<CancelOnDrop>(std::move(task));
  track->on_rtp([tx = std::move(tx), stop](rtc::ReceivedRtp p) {
    if (p.payload_type != kOpusPayloadType) return;
    // A full queue drops the packet: to the player it is simply lost.
    (void)tx.try_send(std::move(p.payload));
  });
}

}  // namespace pontra::media
